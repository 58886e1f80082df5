/*
 * Models four families of SMBus host controllers as port devices. Each In/Out turns the port into
 * an offset from the base. A start runs the transfer on the I2cBus through the shared
 * WriteTransfer, ReadTransfer and ReadBlockTransfer helpers, and the outcome is then reported in
 * the status register. A start is a control write with the start bit, or for nForce any nonzero
 * protocol write. The PIIX, nForce and SiS models finish each transfer inside that one write. The
 * ICH model instead spreads a block over later calls: status writes that clear byte-done move the
 * next byte, and status reads settle whether a read byte was the last.
 */
#include "sim/smbus_controllers.h"

#include <algorithm>

namespace sim {
namespace {

// Block counts from software or a device are clamped to this, or to the 32-byte buffer a helper is
// given, before data bytes move.
constexpr size_t kBlockMax = 32;

// Intel ICH and PIIX4-style registers.
namespace ich {
constexpr uint8_t kStatus = 0x00, kControl = 0x02, kCommand = 0x03, kAddress = 0x04, kData0 = 0x05,
                  kData1 = 0x06, kBlockData = 0x07;
constexpr uint8_t kStsBusy = 0x01, kStsIntr = 0x02, kStsDevErr = 0x04, kStsFailed = 0x10,
                  kStsByteDone = 0x80;
constexpr uint8_t kStsWriteClear = 0xFE;  // every bit but busy is write-one-to-clear
constexpr uint8_t kCtlKill = 0x02, kCtlLastByte = 0x20, kCtlStart = 0x40;
// The protocol field is bits 2-4 of the control register.
constexpr uint8_t kCtlProtocolMask = 0x1C;
constexpr uint8_t kProtoByte = 0x04, kProtoByteData = 0x08, kProtoWordData = 0x0C,
                  kProtoBlock = 0x14;
}  // namespace ich

namespace nv {
constexpr uint8_t kProtocol = 0x00, kStatus = 0x01, kAddress = 0x02, kCommand = 0x03, kData = 0x04,
                  kByteCount = 0x24;
constexpr uint8_t kRead = 0x01;
constexpr uint8_t kProtoByte = 0x04, kProtoByteData = 0x06, kProtoWordData = 0x08,
                  kProtoBlock = 0x0A;
constexpr uint8_t kStsDone = 0x80, kStsNoAck = 0x10;
}  // namespace nv

namespace sis {
constexpr uint8_t kStatus = 0x00, kHostControl = 0x03, kAddress = 0x04, kCommand = 0x05,
                  kCount = 0x07, kData = 0x08;
constexpr uint8_t kStart = 0x10, kProtocolMask = 0x07;
constexpr uint8_t kProtoByteData = 0x02, kProtoWordData = 0x03, kProtoBlock = 0x05;
constexpr uint8_t kStsBusy = 0x01, kStsFailed = 0x02, kStsDone = 0x08;
}  // namespace sis

// A whole transfer on the bus. Returns false when the slave left its address or a byte
// unanswered.
bool WriteTransfer(I2cBus& bus, uint8_t address, uint8_t command,
                   std::initializer_list<uint8_t> bytes, std::span<const uint8_t> tail = {}) {
  // The command phase always uses the write form of the address, whatever bit 0 software left set.
  bool ok = bus.Start(address & 0xFE) && bus.Write(command);
  // Short-circuit: after the first unanswered byte no further bytes are written, but Stop is still
  // sent.
  for (uint8_t b : bytes)
    ok = ok && bus.Write(b);
  for (uint8_t b : tail)
    ok = ok && bus.Write(b);
  bus.Stop();
  return ok;
}

// Command phase, then a repeated start with the read bit set, then `out` is filled. Only the
// address, command or read-address phases can fail; the read bytes themselves always succeed.
bool ReadTransfer(I2cBus& bus, uint8_t address, uint8_t command, std::span<uint8_t> out) {
  if (!bus.Start(address & 0xFE) || !bus.Write(command) || !bus.Start(address | 1)) {
    bus.Stop();
    return false;
  }
  for (uint8_t& b : out)
    b = bus.Read();
  bus.Stop();
  return true;
}

// Block read: the device's count first, then that many bytes (at most 32) into `out`.
bool ReadBlockTransfer(I2cBus& bus, uint8_t address, uint8_t command, uint8_t& count,
                       std::span<uint8_t> out) {
  if (!bus.Start(address & 0xFE) || !bus.Write(command) || !bus.Start(address | 1)) {
    bus.Stop();
    return false;
  }
  // `count` keeps the device's value unclamped, so a device reporting 40 returns count 40 while
  // only 32 bytes are read into a 32-byte `out`.
  count = bus.Read();
  const size_t n = std::min<size_t>(count, out.size());
  for (size_t i = 0; i < n; ++i)
    out[i] = bus.Read();
  bus.Stop();
  return true;
}

}  // namespace

// Only the four plain registers map here; status, control and block data are handled by each
// controller, so they and unknown offsets give null, which reads return as 0 and writes drop.
uint8_t* HostStatusDataRegisters::At(int offset) {
  switch (offset) {
    case ich::kCommand:
      return &command;
    case ich::kAddress:
      return &address;
    case ich::kData0:
      return &data0;
    case ich::kData1:
      return &data1;
    default:
      return nullptr;
  }
}

// ---- Intel ICH ----------------------------------------------------------------------------

uint8_t IchSmbusController::In(uint16_t port) {
  switch (port - base_) {
    case ich::kStatus:
      // The status read is where a pending read byte's fate is decided: if last-byte is set or the
      // count is reached, the block ends before status is returned.
      if (decisionPending_) DecideLastByte();
      return status_;
    case ich::kControl:
      // Start is self-clearing: it never reads back as set.
      return control_ & static_cast<uint8_t>(~ich::kCtlStart);  // start reads as 0
    case ich::kBlockData:
      return blockData_;
    default: {
      const uint8_t* r = regs_.At(port - base_);
      return r ? *r : 0;
    }
  }
}

void IchSmbusController::Out(uint16_t port, uint8_t value) {
  switch (port - base_) {
    case ich::kStatus: {
      // Only a 1 written to a byte-done bit that is currently set counts as a clear; this must be
      // taken before the next line changes status_.
      const bool byteDoneCleared = (value & ich::kStsByteDone) && (status_ & ich::kStsByteDone);
      // Busy is not write-one-to-clear: writing 0xFF to status 0x81 leaves 0x01.
      status_ &= static_cast<uint8_t>(~(value & ich::kStsWriteClear));
      // After the last byte, its byte-done clear raises INTR; during a block it moves the next
      // byte instead.
      if (byteDoneCleared && completionPending_) {
        Complete();
      } else if (byteDoneCleared && blockActive_) {
        NextBlockByte();
      }
      break;
    }
    case ich::kControl:
      control_ = value;
      // Kill wins over start when both bits arrive in one write.
      if (value & ich::kCtlKill) {
        Abort(ich::kStsFailed);
      } else if (value & ich::kCtlStart) {
        Start();
      }
      break;
    case ich::kBlockData:
      blockData_ = value;
      break;
    default:
      if (uint8_t* r = regs_.At(port - base_)) *r = value;
      break;
  }
}

void IchSmbusController::Abort(uint8_t errorBits) {
  bus_.Stop();
  blockActive_ = false;
  decisionPending_ = false;
  completionPending_ = false;
  status_ = static_cast<uint8_t>((status_ & ~ich::kStsBusy) | errorBits);
}

void IchSmbusController::Complete() {
  bus_.Stop();
  blockActive_ = false;
  decisionPending_ = false;
  completionPending_ = false;
  status_ = static_cast<uint8_t>((status_ & ~ich::kStsBusy) | ich::kStsIntr);
}

void IchSmbusController::Start() {
  // A start while busy is ignored. Busy stays set until Complete, Abort or a kill; on a stuck
  // controller only a kill clears it.
  if (status_ & ich::kStsBusy) return;
  status_ |= ich::kStsBusy;
  if (stuck_) return;
  // The address register holds the 8-bit form, bit 0 choosing the direction.
  const bool read = regs_.address & 1;
  switch (control_ & ich::kCtlProtocolMask) {
    case ich::kProtoByte: {
      // Byte protocol: the address goes out as written, then one byte is read into data 0 or the
      // command register is sent.
      bool ok = bus_.Start(regs_.address);
      if (ok && read) regs_.data0 = bus_.Read();
      if (ok && !read) ok = bus_.Write(regs_.command);
      bus_.Stop();
      return ok ? Complete() : Abort(ich::kStsDevErr);
    }
    case ich::kProtoByteData:
    case ich::kProtoWordData: {
      const bool word = (control_ & ich::kCtlProtocolMask) == ich::kProtoWordData;
      if (read) {
        std::array<uint8_t, 2> d{};
        if (!ReadTransfer(bus_, regs_.address, regs_.command, std::span(d).first(word ? 2 : 1)))
          return Abort(ich::kStsDevErr);
        regs_.data0 = d[0];
        if (word) regs_.data1 = d[1];
        return Complete();
      }
      const bool ok =
          word ? WriteTransfer(bus_, regs_.address, regs_.command, {regs_.data0, regs_.data1})
               : WriteTransfer(bus_, regs_.address, regs_.command, {regs_.data0});
      return ok ? Complete() : Abort(ich::kStsDevErr);
    }
    case ich::kProtoBlock: {
      blockRead_ = read;
      blockDone_ = 0;
      // The count byte and data follow the command phase, sent with the write address.
      if (!bus_.Start(regs_.address & 0xFE) || !bus_.Write(regs_.command))
        return Abort(ich::kStsDevErr);
      if (read) {
        if (!bus_.Start(regs_.address)) return Abort(ich::kStsDevErr);
        // The device's first byte is its count; data 0 keeps it unclamped, so a count of 40 leaves
        // data 0 at 40 and blockCount_ at 32.
        regs_.data0 = bus_.Read();
        blockCount_ = std::min<size_t>(regs_.data0, kBlockMax);
        if (blockCount_ == 0) return Complete();
      } else {
        // For a write, data 0 is the count software wants; it goes out as the count byte, and a
        // count of 0 completes with no data bytes.
        blockCount_ = std::min<size_t>(regs_.data0, kBlockMax);
        if (!bus_.Write(regs_.data0)) return Abort(ich::kStsDevErr);
        if (blockCount_ == 0) return Complete();
      }
      // The first data byte moves within the start write, so a write's first byte must already be
      // in block data; later bytes each wait for a byte-done clear.
      blockActive_ = true;
      NextBlockByte();
      return;
    }
    default:
      return Abort(ich::kStsFailed);
  }
}

// Moves the next byte of a block. A read's byte arrives at once, but whether the controller
// acknowledges it (more to come) or ends the transfer is settled while the byte is on the wire,
// which is what software sees at its next status read: setting last-byte before that read
// makes this byte the last.
void IchSmbusController::NextBlockByte() {
  // A byte-done clear that comes before any status read still settles the previous read byte
  // first, so the block may end here and no further byte is read.
  if (decisionPending_) DecideLastByte();
  if (!blockActive_) return;
  if (blockRead_) {
    blockData_ = bus_.Read();
    ++blockDone_;
    status_ |= ich::kStsByteDone;
    // Whether this read byte was the last is left to the next status read or byte-done clear.
    decisionPending_ = true;
    return;
  }
  if (!bus_.Write(blockData_)) return Abort(ich::kStsDevErr);
  ++blockDone_;
  status_ |= ich::kStsByteDone;
  // A write of count 3 sends one byte at start and one at each of two clears; the third clear then
  // raises INTR, giving four status events.
  if (blockDone_ >= blockCount_) EndBlock();
}

void IchSmbusController::DecideLastByte() {
  decisionPending_ = false;
  // With count 4, setting last-byte before the status read that follows the second byte ends the
  // block after two bytes.
  if ((control_ & ich::kCtlLastByte) || blockDone_ >= blockCount_) EndBlock();
}

void IchSmbusController::EndBlock() {
  bus_.Stop();
  blockActive_ = false;
  // Busy stays set here; it clears only when Complete raises INTR.
  completionPending_ = true;
}

// ---- VIA / ATI (PIIX4 register set) -------------------------------------------------------

uint8_t PiixSmbusController::In(uint16_t port) {
  switch (port - base_) {
    case ich::kStatus:
      return status_;
    case ich::kControl:
      // Reading control rewinds the block buffer index, so the next block data accesses start at
      // byte 0.
      index_ = 0;
      return control_ & static_cast<uint8_t>(~ich::kCtlStart);
    case ich::kBlockData:
      // The index wraps: the 33rd access after a rewind reaches byte 0 again.
      return block_[index_++ % block_.size()];
    default: {
      const uint8_t* r = regs_.At(port - base_);
      return r ? *r : 0;
    }
  }
}

void PiixSmbusController::Out(uint16_t port, uint8_t value) {
  switch (port - base_) {
    case ich::kStatus:
      status_ &= static_cast<uint8_t>(~(value & ich::kStsWriteClear));
      break;
    case ich::kControl:
      control_ = value;
      if (value & ich::kCtlKill) {
        bus_.Stop();
        // Transfers here are synchronous, so a kill only stops the bus and reports failure.
        status_ = static_cast<uint8_t>((status_ & ~ich::kStsBusy) | ich::kStsFailed);
      } else if (value & ich::kCtlStart) {
        Start();
      }
      break;
    case ich::kBlockData:
      block_[index_++ % block_.size()] = value;
      break;
    default:
      if (uint8_t* r = regs_.At(port - base_)) *r = value;
      break;
  }
}

void PiixSmbusController::Start() {
  if (status_ & ich::kStsBusy) return;
  status_ |= ich::kStsBusy;
  if (stuck_) return;
  const bool read = regs_.address & 1;
  // `ok` starts false: any protocol not listed below, byte protocol included, ends with the
  // device-error bit.
  bool ok = false;
  switch (control_ & ich::kCtlProtocolMask) {
    case ich::kProtoByteData:
    case ich::kProtoWordData: {
      const bool word = (control_ & ich::kCtlProtocolMask) == ich::kProtoWordData;
      if (read) {
        std::array<uint8_t, 2> d{};
        ok = ReadTransfer(bus_, regs_.address, regs_.command, std::span(d).first(word ? 2 : 1));
        if (ok) {
          regs_.data0 = d[0];
          if (word) regs_.data1 = d[1];
        }
      } else {
        ok = word ? WriteTransfer(bus_, regs_.address, regs_.command, {regs_.data0, regs_.data1})
                  : WriteTransfer(bus_, regs_.address, regs_.command, {regs_.data0});
      }
      break;
    }
    case ich::kProtoBlock:
      if (read) {
        uint8_t count = 0;
        // The block is read into the buffer from byte 0 whatever the index, and data 0 gets the
        // device's unclamped count.
        ok = ReadBlockTransfer(bus_, regs_.address, regs_.command, count, block_);
        if (ok) regs_.data0 = count;
      } else {
        const size_t n = std::min<size_t>(regs_.data0, kBlockMax);
        // Sends data 0 as the count byte, then the first min(data 0, 32) buffer bytes.
        ok = WriteTransfer(bus_, regs_.address, regs_.command, {regs_.data0},
                           std::span(block_).first(n));
      }
      break;
    default:
      break;
  }
  // Busy clears and INTR or device error is set in one step, all inside the start write.
  status_ =
      static_cast<uint8_t>((status_ & ~ich::kStsBusy) | (ok ? ich::kStsIntr : ich::kStsDevErr));
}

// ---- nVidia -------------------------------------------------------------------------------

uint8_t NforceSmbusController::In(uint16_t port) {
  // Data registers span offsets 0x04-0x23, so the byte count at 0x24 follows the last one.
  const size_t r = RegisterOffset(port);
  if (r == nv::kProtocol) return protocol_;
  if (r == nv::kStatus) return status_;
  if (r == nv::kAddress) return address_;
  if (r == nv::kCommand) return command_;
  if (r >= nv::kData && r < nv::kData + kBlockMax) return data_[r - nv::kData];
  if (r == nv::kByteCount) return count_;
  return 0;
}

void NforceSmbusController::Out(uint16_t port, uint8_t value) {
  const size_t r = RegisterOffset(port);
  if (r == nv::kProtocol) {
    protocol_ = value;
    // Writing 0 clears status without a transfer; any other value starts one.
    if (value == 0)
      status_ = 0;
    else
      Start(value);
  } else if (r == nv::kStatus) {
    // Every bit written as 1 is cleared.
    status_ &= static_cast<uint8_t>(~value);
  } else if (r == nv::kAddress) {
    address_ = value;
  } else if (r == nv::kCommand) {
    command_ = value;
  } else if (r >= nv::kData && r < nv::kData + kBlockMax) {
    data_[r - nv::kData] = value;
  } else if (r == nv::kByteCount) {
    count_ = value;
  }
}

void NforceSmbusController::Start(uint8_t protocol) {
  // Status is zeroed at start and stays 0 when stuck: no done bit ever appears.
  status_ = 0;
  if (stuck_) return;
  const bool read = protocol & nv::kRead;
  // The address register holds the 8-bit write address; the protocol says the direction.
  const auto address = static_cast<uint8_t>((address_ & 0xFE) | (read ? 1 : 0));
  bool ok = false;
  // The direction bit is stripped before the protocol is matched.
  switch (protocol & static_cast<uint8_t>(~nv::kRead)) {
    case nv::kProtoByte:
      ok = bus_.Start(address);
      if (ok) {
        if (read)
          data_[0] = bus_.Read();
        else
          ok = bus_.Write(command_);
      }
      bus_.Stop();
      break;
    case nv::kProtoByteData:
    case nv::kProtoWordData: {
      // A word read, protocol 0x09, masks to 0x08 and moves 2 bytes.
      const size_t n = (protocol & 0x0E) == nv::kProtoWordData ? 2 : 1;
      if (read)
        ok = ReadTransfer(bus_, address, command_, std::span(data_).first(n));
      else
        ok = n == 2 ? WriteTransfer(bus_, address, command_, {data_[0], data_[1]})
                    : WriteTransfer(bus_, address, command_, {data_[0]});
      break;
    }
    case nv::kProtoBlock:
      if (read) {
        // count_ receives the device's unclamped count; at most 32 bytes land in data_.
        ok = ReadBlockTransfer(bus_, address, command_, count_, data_);
      } else {
        const size_t n = std::min<size_t>(count_, kBlockMax);
        ok = WriteTransfer(bus_, address, command_, {count_}, std::span(data_).first(n));
      }
      break;
    default:
      break;
  }
  // Done is always set; no-ack is added on failure, unknown protocols included.
  status_ = ok ? nv::kStsDone : static_cast<uint8_t>(nv::kStsDone | nv::kStsNoAck);
}

// ---- SiS 96x ------------------------------------------------------------------------------

uint8_t Sis96xSmbusController::In(uint16_t port) {
  const size_t r = RegisterOffset(port);
  if (r == sis::kStatus) return status_;
  // Start is self-clearing here as well.
  if (r == sis::kHostControl) return hostControl_ & static_cast<uint8_t>(~sis::kStart);
  if (r == sis::kAddress) return address_;
  if (r == sis::kCommand) return command_;
  if (r == sis::kCount) return count_;
  if (r >= sis::kData && r < sis::kData + kBlockMax) return data_[r - sis::kData];
  return 0;
}

void Sis96xSmbusController::Out(uint16_t port, uint8_t value) {
  const size_t r = RegisterOffset(port);
  if (r == sis::kStatus) {
    // Status is write-one-to-clear for every bit.
    status_ &= static_cast<uint8_t>(~value);
  } else if (r == sis::kHostControl) {
    hostControl_ = value;
    if (value & sis::kStart) Start(value);
  } else if (r == sis::kAddress) {
    address_ = value;
  } else if (r == sis::kCommand) {
    command_ = value;
  } else if (r == sis::kCount) {
    count_ = value;
  } else if (r >= sis::kData && r < sis::kData + kBlockMax) {
    data_[r - sis::kData] = value;
  }
}

void Sis96xSmbusController::Start(uint8_t control) {
  // Start replaces the whole status with busy; a stuck controller stays busy.
  status_ = sis::kStsBusy;
  if (stuck_) return;
  // Unlike nForce, the direction comes from bit 0 of the address register.
  const bool read = address_ & 1;
  bool ok = false;
  switch (control & sis::kProtocolMask) {
    case sis::kProtoByteData:
    case sis::kProtoWordData: {
      const size_t n = (control & sis::kProtocolMask) == sis::kProtoWordData ? 2 : 1;
      if (read)
        ok = ReadTransfer(bus_, address_, command_, std::span(data_).first(n));
      else
        ok = n == 2 ? WriteTransfer(bus_, address_, command_, {data_[0], data_[1]})
                    : WriteTransfer(bus_, address_, command_, {data_[0]});
      break;
    }
    case sis::kProtoBlock:
      if (read) {
        ok = ReadBlockTransfer(bus_, address_, command_, count_, data_);
      } else {
        const size_t n = std::min<size_t>(count_, kBlockMax);
        ok = WriteTransfer(bus_, address_, command_, {count_}, std::span(data_).first(n));
      }
      break;
    default:
      break;
  }
  // Busy is replaced by done or failed; protocols not listed, byte protocol included, fail.
  status_ = ok ? sis::kStsDone : sis::kStsFailed;
}

}  // namespace sim
