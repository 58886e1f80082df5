// The SMBus host controllers, one adapter class per behaviour. Each transfer waits for the
// controller to be free, programs address, command and data, starts it, waits a fixed settling
// time, polls for completion, collects the data, clears the status and waits until the
// controller is free again. Every wait is bounded by kSmbusTimeoutMs and also ends on an error
// bit. A transfer that times out stops the controller (kill), clears it and checks that it is
// free again; when it is not, the failure says so (kBusBusy).
#include <algorithm>
#include <array>

#include "hw/smbus.h"
#include "os/clock.h"

namespace hw {
namespace {

// Registers and bits shared by the Intel ICH/PCH and the VIA/ATI (PIIX4-style) controllers.
namespace hst {
constexpr uint8_t kStatus = 0x00;
constexpr uint8_t kControl = 0x02;
constexpr uint8_t kCommand = 0x03;
constexpr uint8_t kSlaveAddress = 0x04;
constexpr uint8_t kData0 = 0x05;
constexpr uint8_t kData1 = 0x06;
constexpr uint8_t kBlockData = 0x07;

constexpr uint8_t kStsBusy = 0x01;
constexpr uint8_t kStsDone = 0x02;  // INTR: the transaction completed
constexpr uint8_t kStsDeviceError = 0x04;
constexpr uint8_t kStsBusError = 0x08;
constexpr uint8_t kStsFailed = 0x10;
constexpr uint8_t kStsByteDone = 0x80;
constexpr uint8_t kStsClearAll = 0xFF;
constexpr uint8_t kStsErrors = kStsDeviceError | kStsBusError | kStsFailed;
constexpr uint8_t kIntelActivityMask = 0x3F;  // status bits 0..5: busy, done and errors
constexpr uint8_t kViaErrorMask = 0x3C;
constexpr uint8_t kViaInUseClear = 0x40;

constexpr uint8_t kCtlKill = 0x02;
constexpr uint8_t kCtlLastByte = 0x20;
constexpr uint8_t kCtlStartByteData = 0x48;
constexpr uint8_t kCtlStartWordData = 0x4C;
constexpr uint8_t kCtlStartBlock = 0x54;

constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kDataPreset = 0xFF;
}  // namespace hst

// Settling times after a start (ms).
constexpr double kSettleMs = 5;
constexpr double kByteReadSettleMs = 10;
constexpr double kBlockReadSettleMs = 15;
constexpr double kKillSettleMs = 1;
constexpr double kPollIntervalMs = 1.0;
constexpr unsigned kBitsPerByte = 8;

uint8_t Low(uint16_t word) {
  return static_cast<uint8_t>(word);
}
uint8_t High(uint16_t word) {
  return static_cast<uint8_t>(word >> kBitsPerByte);
}
uint16_t Word(uint8_t low, uint8_t high) {
  return static_cast<uint16_t>(high << kBitsPerByte | low);
}

// Repeats `test` until it says done (or fails), pausing with `step` between rounds; kTimeout
// when the bound runs out first (or `expired`, when given).
template <typename Test, typename Step>
Status Until(Test test, Step step, Error expired = Error::kTimeout) {
  const os::Deadline deadline(kSmbusTimeoutMs);
  for (;;) {
    const Result<bool> done = test();
    if (!done) return done.error();
    if (*done) return {};
    if (deadline.Expired()) return expired;
    if (Status s = step(); !s) return s;
  }
}

Status PollPause() {
  os::Clock::Sleep(kPollIntervalMs);
  return {};
}

// The first failure of a sequence of register writes.
Status All(std::initializer_list<Status> steps) {
  for (const Status& s : steps)
    if (!s) return s;
  return {};
}

// ---- Intel ICH/PCH and PIIX4-style (VIA, ATI) ------------------------------------------------

// What the two share: the register set, the shape of byte and word transfers, the status
// decoding. They differ in how they wait for the controller, in their settling times and in how
// blocks move.
class HostStatusAdapter : public SmbusAdapter {
 protected:
  using SmbusAdapter::SmbusAdapter;

  // Makes the controller free for a new transfer.
  virtual Status PrepareTransfer() = 0;
  // Waits until the controller is free again after a transfer.
  virtual Status WaitFree() = 0;
  virtual Status ClearStatus() = 0;
  virtual Result<uint8_t> ReadStatus() = 0;
  // The status as a poll for completion reads it.
  virtual Result<uint8_t> PollStatus() { return ReadStatus(); }
  // Settling times after starting a read and a write (0: none).
  virtual double ReadSettleMs() const = 0;
  virtual double WriteSettleMs() const = 0;

  // Why the status register says a transfer failed: the slave did not answer, or the bus or
  // the controller gave up.
  static Error ErrorOf(uint8_t status) {
    return (status & hst::kStsDeviceError) != 0 ? Error::kNoAnswer : Error::kBusBusy;
  }

  // Completion, ended early by an error bit.
  Status WaitStatus(uint8_t doneBit) {
    Error failure = Error::kTimeout;
    bool failed = false;
    const Status s = Until(
        [&]() -> Result<bool> {
          const Result<uint8_t> st = PollStatus();
          if (!st) return st.error();
          if ((*st & hst::kStsErrors) != 0) {
            failed = true;
            failure = ErrorOf(*st);
            return true;
          }
          return (*st & doneBit) != 0;
        },
        PollPause);
    if (!s) return s;
    if (failed) return failure;
    return {};
  }
  Status WaitDone() { return WaitStatus(hst::kStsDone); }

  // Ends whatever the controller is doing: the kill bit stops a transfer in progress, then the
  // status is cleared and the controller must read free again. The failure to report: `why`,
  // or kBusBusy when the controller could not be brought back.
  Error Fail(Error why) {
    (void)Out(hst::kControl, hst::kCtlKill);
    Delay(kKillSettleMs);
    (void)Out(hst::kControl, 0);
    (void)ClearStatus();
    if (!WaitFree()) return Error::kBusBusy;
    return why;
  }
  // After a completed transfer: cleared and free again.
  Status Finish() {
    if (Status s = ClearStatus(); !s) return Fail(s.error());
    if (Status s = WaitFree(); !s) return Fail(s.error());
    return {};
  }

  Result<uint16_t> ReadData(uint8_t address, uint8_t command, uint8_t control, bool word) {
    if (Status s = PrepareTransfer(); !s) return Fail(s.error());
    if (Status s = All({Out(hst::kSlaveAddress, address | hst::kReadBit),
                        Out(hst::kCommand, command), Out(hst::kStatus, hst::kStsClearAll),
                        Out(hst::kData0, hst::kDataPreset), Out(hst::kControl, control)});
        !s)
      return Fail(s.error());
    Delay(ReadSettleMs());
    const Result<uint8_t> early = ReadStatus();
    if (!early) return Fail(early.error());
    if ((*early & hst::kStsErrors) != 0) {
      // The slave did not answer: nothing runs any more, the status only needs clearing.
      (void)ClearStatus();
      return ErrorOf(*early);
    }
    if (Status s = WaitDone(); !s) return Fail(s.error());
    const Result<uint8_t> low = In(hst::kData0);
    if (!low) return Fail(low.error());
    uint8_t high = 0;
    if (word) {
      const Result<uint8_t> h = In(hst::kData1);
      if (!h) return Fail(h.error());
      high = *h;
    }
    if (Status s = Finish(); !s) return s.error();
    return Word(*low, high);
  }

  Status WriteData(uint8_t address, uint8_t command, uint8_t control, uint8_t data0,
                   uint8_t data1) {
    if (Status s = PrepareTransfer(); !s) return Fail(s.error());
    if (Status s = All({Out(hst::kSlaveAddress, address), Out(hst::kCommand, command),
                        Out(hst::kData0, data0), Out(hst::kData1, data1),
                        Out(hst::kStatus, hst::kStsClearAll), Out(hst::kControl, control)});
        !s)
      return Fail(s.error());
    if (WriteSettleMs() > 0) Delay(WriteSettleMs());
    if (Status s = WaitDone(); !s) return Fail(s.error());
    return Finish();
  }

  Result<uint8_t> DoReadByteData(uint8_t address, uint8_t command) override {
    const Result<uint16_t> w = ReadData(address, command, hst::kCtlStartByteData, false);
    if (!w) return w.error();
    return Low(*w);
  }
  Status DoWriteByteData(uint8_t address, uint8_t command, uint8_t value) override {
    return WriteData(address, command, hst::kCtlStartByteData, value, 0);
  }
  Result<uint16_t> DoReadWordData(uint8_t address, uint8_t command) override {
    return ReadData(address, command, WordControl(), true);
  }
  Status DoWriteWordData(uint8_t address, uint8_t command, uint16_t value) override {
    return WriteData(address, command, WordControl(), Low(value), High(value));
  }

 private:
  uint8_t WordControl() const {
    return Supports(feature::kWordStartsLastByte)
               ? static_cast<uint8_t>(hst::kCtlStartWordData | hst::kCtlLastByte)
               : hst::kCtlStartWordData;
  }
};

// Intel ICH and PCH. Blocks move byte by byte through the block data register: the
// controller raises byte-done after each byte and waits until it is cleared; the last-byte bit
// makes it end a read after the next byte.
class IntelIchAdapter final : public HostStatusAdapter {
 public:
  using HostStatusAdapter::HostStatusAdapter;

 protected:
  Result<uint8_t> ReadStatus() override {
    Settle();
    return In(hst::kStatus);
  }
  Status ClearStatus() override {
    Settle();
    const Status s = Out(hst::kStatus, hst::kStsClearAll);
    Delay(kSettleMs);
    return s;
  }
  Status PrepareTransfer() override { return WaitIdle(false); }
  Status WaitFree() override { return WaitIdle(false); }
  double ReadSettleMs() const override { return kByteReadSettleMs; }
  double WriteSettleMs() const override { return 0; }

  Result<size_t> DoReadBlockData(uint8_t address, uint8_t command, std::span<uint8_t> out,
                                 size_t count) override {
    if (Status s = WaitIdle(true); !s) return Fail(s.error());
    const uint8_t start = count == 1 ? static_cast<uint8_t>(hst::kCtlStartBlock | hst::kCtlLastByte)
                                     : hst::kCtlStartBlock;
    if (Status s = All({Out(hst::kSlaveAddress, address | hst::kReadBit),
                        Out(hst::kCommand, command), Out(hst::kControl, start)});
        !s)
      return Fail(s.error());
    Delay(kSettleMs);
    if (count == 0) {
      // The device's count arrives before the first byte: once that byte is done, data 0
      // holds it.
      if (Status s = WaitStatus(hst::kStsByteDone); !s) return Fail(s.error());
      const Result<uint8_t> n = In(hst::kData0);
      if (!n) return Fail(n.error());
      count = std::min<size_t>(*n, out.size());
      if (count == 0) return Fail(Error::kNoAnswer);
    }
    size_t i = 0;
    for (;;) {
      if (count > 1 && i + 1 == count) {
        if (Status s = SetLastByte(); !s) return Fail(s.error());
      }
      if (Status s = WaitStatus(hst::kStsByteDone); !s) return Fail(s.error());
      const Result<uint8_t> b = In(hst::kBlockData);
      if (!b) return Fail(b.error());
      out[i++] = *b;
      const Result<uint8_t> st = ReadStatus();
      if (!st) return Fail(st.error());
      if ((*st & hst::kStsDone) != 0) break;
      // Clearing byte-done releases the next byte or, after the last one, lets the
      // controller report completion.
      if (Status s = ClearStatus(); !s) return Fail(s.error());
      if (i >= count) {
        if (Status s = WaitDone(); !s) return Fail(s.error());
        break;
      }
    }
    if (Status s = ClearStatus(); !s) return Fail(s.error());
    if (Status s = WaitIdle(false); !s) return Fail(s.error());
    return i;
  }

  Status DoWriteBlockData(uint8_t address, uint8_t command,
                          std::span<const uint8_t> data) override {
    const size_t count = data.size();
    if (Status s = WaitIdle(true); !s) return Fail(s.error());
    const uint8_t start = count == 1 ? static_cast<uint8_t>(hst::kCtlStartBlock | hst::kCtlLastByte)
                                     : hst::kCtlStartBlock;
    if (Status s =
            All({Out(hst::kSlaveAddress, address), Out(hst::kData0, static_cast<uint8_t>(count)),
                 Out(hst::kCommand, command), Out(hst::kData1, 0), Out(hst::kBlockData, data[0]),
                 Out(hst::kControl, start)});
        !s)
      return Fail(s.error());
    Delay(kSettleMs);
    size_t i = 1;
    for (;;) {
      if (Status s = WaitStatus(hst::kStsByteDone); !s) return Fail(s.error());
      const Result<uint8_t> st = ReadStatus();
      if (!st) return Fail(st.error());
      if ((*st & hst::kStsDone) != 0) break;
      if (i >= count) {
        // The last byte went out; completion follows the clearing of its byte-done.
        if (Status s = ClearStatus(); !s) return Fail(s.error());
        if (Status s = WaitDone(); !s) return Fail(s.error());
        break;
      }
      if (Status s = Out(hst::kBlockData, data[i]); !s) return Fail(s.error());
      ++i;
      if (count > 1 && i == count) {
        if (Status s = SetLastByte(); !s) return Fail(s.error());
      }
      if (Status s = ClearStatus(); !s) return Fail(s.error());
    }
    if (Status s = ClearStatus(); !s) return Fail(s.error());
    if (Status s = WaitIdle(true); !s) return Fail(s.error());
    return {};
  }

 private:
  void Settle() {
    if (Supports(feature::kSettleBeforeStatus)) Delay(kSettleMs);
  }
  // Clears the status until the controller reads idle (with a further settle after each
  // clearing in the settled form).
  Status WaitIdle(bool settled) {
    return Until(
        [this]() -> Result<bool> {
          const Result<uint8_t> st = ReadStatus();
          if (!st) return st.error();
          return (*st & hst::kIntelActivityMask) == 0;
        },
        [this, settled]() -> Status {
          const Status s = ClearStatus();
          if (settled) Delay(kSettleMs);
          return s;
        },
        Error::kBusBusy);
  }
  Status SetLastByte() {
    const Result<uint8_t> control = In(hst::kControl);
    if (!control) return control.error();
    const Status s = Out(hst::kControl, static_cast<uint8_t>(*control | hst::kCtlLastByte));
    Delay(kSettleMs);
    return s;
  }
};

// VIA south bridges and the ATI SB600: the PIIX4 register set. Blocks go through a 32-byte
// buffer behind the block data register whose index a read of the control register resets.
class Piix4Adapter final : public HostStatusAdapter {
 public:
  using HostStatusAdapter::HostStatusAdapter;

 protected:
  Result<uint8_t> ReadStatus() override { return In(hst::kStatus); }
  // Each poll releases the controller's in-use flag before it reads the status bits.
  Result<uint8_t> PollStatus() override {
    if (const Result<bool> idle = Idle(); !idle) return idle.error();
    return In(hst::kStatus);
  }
  Status ClearStatus() override {
    const Status s = Out(hst::kStatus, hst::kStsClearAll);
    Delay(kSettleMs);
    return s;
  }
  Status PrepareTransfer() override { return Prepare(false); }
  Status WaitFree() override {
    return Until([this] { return NotBusy(); }, [] { return Status(); }, Error::kBusBusy);
  }
  double ReadSettleMs() const override { return kSettleMs; }
  double WriteSettleMs() const override { return kSettleMs; }

  Result<size_t> DoReadBlockData(uint8_t address, uint8_t command, std::span<uint8_t> out,
                                 size_t count) override {
    if (Status s = Prepare(true); !s) return Fail(s.error());
    // A read of the control register resets the block buffer's index.
    if (const Result<uint8_t> c = In(hst::kControl); !c) return Fail(c.error());
    if (Status s =
            All({Out(hst::kSlaveAddress, address | hst::kReadBit), Out(hst::kCommand, command),
                 Out(hst::kStatus, hst::kStsClearAll), Out(hst::kData0, hst::kDataPreset),
                 Out(hst::kControl, hst::kCtlStartBlock)});
        !s)
      return Fail(s.error());
    Delay(kBlockReadSettleMs);
    if (Status s = WaitDone(); !s) return Fail(s.error());
    if (count == 0) {
      const Result<uint8_t> n = In(hst::kData0);
      if (!n) return Fail(n.error());
      count = std::min<size_t>(*n, out.size());
      if (count == 0) return Fail(Error::kNoAnswer);
    }
    for (size_t i = 0; i < count; ++i) {
      const Result<uint8_t> b = In(hst::kBlockData);
      if (!b) return Fail(b.error());
      out[i] = *b;
    }
    if (Status s = Finish(); !s) return s.error();
    return count;
  }

  Status DoWriteBlockData(uint8_t address, uint8_t command,
                          std::span<const uint8_t> data) override {
    if (Status s = Prepare(true); !s) return Fail(s.error());
    if (const Result<uint8_t> c = In(hst::kControl); !c) return Fail(c.error());
    if (Status s = All({Out(hst::kSlaveAddress, address), Out(hst::kCommand, command),
                        Out(hst::kData0, static_cast<uint8_t>(data.size())), Out(hst::kData1, 0)});
        !s)
      return Fail(s.error());
    for (const uint8_t b : data)
      if (Status s = Out(hst::kBlockData, b); !s) return Fail(s.error());
    if (Status s =
            All({Out(hst::kStatus, hst::kStsClearAll), Out(hst::kControl, hst::kCtlStartBlock)});
        !s)
      return Fail(s.error());
    Delay(kSettleMs);
    if (Status s = WaitDone(); !s) return Fail(s.error());
    return Finish();
  }

 private:
  // Reading the status takes the controller's in-use flag; writing it back releases it. The
  // controller is free when no error bit is set and it is not busy.
  Result<bool> Idle() {
    const Result<uint8_t> st = In(hst::kStatus);
    if (!st) return st.error();
    Delay(kSettleMs);
    if (Status s = Out(hst::kStatus, hst::kViaInUseClear); !s) return s.error();
    return (*st & hst::kViaErrorMask) == 0;
  }
  Result<bool> NotBusy() {
    const Result<bool> idle = Idle();
    if (!idle) return idle.error();
    if (!*idle) return true;
    const Result<uint8_t> st = In(hst::kStatus);
    if (!st) return st.error();
    return (*st & hst::kStsBusy) == 0;
  }
  // Clears the status and stops a transfer still in progress.
  Status Prepare(bool settled) {
    if (Status s = ClearStatus(); !s) return s;
    return Until([this] { return NotBusy(); },
                 [this, settled]() -> Status {
                   const Status s = All({Out(hst::kControl, hst::kCtlKill), ClearStatus()});
                   if (settled)
                     Delay(kSettleMs);
                   else
                     os::Clock::Sleep(kPollIntervalMs);
                   return s;
                 },
                 Error::kBusBusy);
  }
};

// ---- nVidia nForce/MCP -----------------------------------------------------------------------
// A protocol register starts a transfer, the status register reports it, and blocks go through
// 32 data registers with a byte-count register.
namespace nv {
constexpr uint8_t kProtocol = 0x00;
constexpr uint8_t kStatus = 0x01;
constexpr uint8_t kAddress = 0x02;
constexpr uint8_t kCommand = 0x03;
constexpr uint8_t kData = 0x04;  // 32 data registers, 0x04..0x23
constexpr uint8_t kByteCount = 0x24;

constexpr uint8_t kPrtclClear = 0x00;
constexpr uint8_t kPrtclWriteByteData = 0x06;
constexpr uint8_t kPrtclReadByteData = 0x07;
constexpr uint8_t kPrtclWriteBlock = 0x0A;
constexpr uint8_t kPrtclReadBlock = 0x0B;

constexpr uint8_t kStsDone = 0x80;
constexpr uint8_t kStsActivity = 0x1F;
constexpr uint8_t kStsAnyError = 0x7F;
constexpr double kRegisterSettleMs = 5;
}  // namespace nv

class NvidiaAdapter final : public SmbusAdapter {
 public:
  using SmbusAdapter::SmbusAdapter;

 protected:
  // The address is written on every transfer: the controller may have served another slave
  // (or another program) since.
  Result<uint8_t> DoReadByteData(uint8_t address, uint8_t command) override {
    if (Status s = WaitIdle(); !s) return Fail(s.error());
    if (Status s = Steps({{nv::kAddress, address},
                          {nv::kCommand, command},
                          {nv::kProtocol, nv::kPrtclReadByteData}});
        !s)
      return Fail(s.error());
    Delay(kByteReadSettleMs - nv::kRegisterSettleMs);
    const Result<uint8_t> early = In(nv::kStatus);
    if (!early) return Fail(early.error());
    if ((*early & nv::kStsAnyError) != 0) {
      (void)ClearStatus();
      return Error::kNoAnswer;
    }
    if (Status s = WaitDone(); !s) return Fail(s.error());
    const Result<uint8_t> v = In(nv::kData);
    if (!v) return Fail(v.error());
    if (Status s = Finish(); !s) return s.error();
    return *v;
  }

  Status DoWriteByteData(uint8_t address, uint8_t command, uint8_t value) override {
    if (Status s = WaitIdle(); !s) return Fail(s.error());
    if (Status s = Steps({{nv::kAddress, address},
                          {nv::kCommand, command},
                          {nv::kData, value},
                          {nv::kProtocol, nv::kPrtclWriteByteData}});
        !s)
      return Fail(s.error());
    if (Status s = WaitDone(); !s) return Fail(s.error());
    return Finish();
  }

  Result<uint16_t> DoReadWordData(uint8_t, uint8_t) override { return Error::kNotSupported; }
  Status DoWriteWordData(uint8_t, uint8_t, uint16_t) override { return Error::kNotSupported; }

  // One block read per byte, starting one register further each time; the first data
  // register holds the byte at the starting register.
  Result<size_t> DoReadBlockData(uint8_t address, uint8_t command, std::span<uint8_t> out,
                                 size_t count) override {
    if (Status s = WaitIdleSettled(); !s) return Fail(s.error());
    if (Status s = All({Out(nv::kAddress, address), Out(nv::kCommand, command),
                        Out(nv::kProtocol, nv::kPrtclReadBlock)});
        !s)
      return Fail(s.error());
    Delay(kBlockReadSettleMs);
    if (count == 0) {
      // The count the device sent lands in the byte-count register.
      if (Status s = WaitDone(); !s) return Fail(s.error());
      const Result<uint8_t> n = In(nv::kByteCount);
      if (!n) return Fail(n.error());
      count = std::min<size_t>(*n, out.size());
      if (count == 0) return Fail(Error::kNoAnswer);
    }
    size_t i = 0;
    for (;;) {
      if (Status s = Steps({{nv::kCommand, static_cast<uint8_t>(command + i)},
                            {nv::kProtocol, nv::kPrtclReadBlock}});
          !s)
        return Fail(s.error());
      if (Status s = WaitDone(); !s) return Fail(s.error());
      const Result<uint8_t> b = In(nv::kData);
      if (!b) return Fail(b.error());
      out[i++] = *b;
      if (i == count) break;
      if (Status s = ClearStatus(); !s) return Fail(s.error());
    }
    if (Status s = Finish(); !s) return s.error();
    return i;
  }

  // The block goes into the data registers with its length in the byte-count register; the
  // protocol register at offset 0 only starts the transfer.
  Status DoWriteBlockData(uint8_t address, uint8_t command,
                          std::span<const uint8_t> data) override {
    if (Status s = WaitIdleSettled(); !s) return Fail(s.error());
    if (Status s = All({Out(nv::kAddress, address), Out(nv::kCommand, command),
                        Out(nv::kByteCount, static_cast<uint8_t>(data.size()))});
        !s)
      return Fail(s.error());
    for (size_t i = 0; i < data.size(); ++i)
      if (Status s = Out(static_cast<uint8_t>(nv::kData + i), data[i]); !s) return Fail(s.error());
    if (Status s = Out(nv::kProtocol, nv::kPrtclWriteBlock); !s) return Fail(s.error());
    Delay(kSettleMs);
    if (Status s = WaitDone(); !s) return Fail(s.error());
    return Finish();
  }

 private:
  struct Step {
    uint8_t reg, value;
  };
  // Register writes with the controller's settle after each.
  Status Steps(std::initializer_list<Step> steps) {
    for (const Step& st : steps) {
      if (Status s = Out(st.reg, st.value); !s) return s;
      Delay(nv::kRegisterSettleMs);
    }
    return {};
  }
  Status ClearStatus() {
    const Status s = Out(nv::kProtocol, nv::kPrtclClear);
    Delay(kSettleMs);
    return s;
  }
  Result<bool> Idle() {
    const Result<uint8_t> st = In(nv::kStatus);
    if (!st) return st.error();
    return (*st & nv::kStsActivity) == 0;
  }
  Status WaitIdle() {
    return Until([this] { return Idle(); }, [this] { return ClearStatus(); }, Error::kBusBusy);
  }
  Status WaitIdleSettled() {
    return Until([this] { return Idle(); },
                 [this]() -> Status {
                   const Status s = ClearStatus();
                   Delay(kSettleMs);
                   return s;
                 },
                 Error::kBusBusy);
  }
  // Completion; any error bit ends the wait as a failure: the slave did not answer.
  Status WaitDone() {
    bool failed = false;
    const Status s = Until(
        [&]() -> Result<bool> {
          const Result<uint8_t> st = In(nv::kStatus);
          if (!st) return st.error();
          failed = *st != nv::kStsDone && (*st & nv::kStsAnyError) != 0;
          return *st == nv::kStsDone || failed;
        },
        PollPause);
    if (!s) return s;
    if (failed) return Error::kNoAnswer;
    return {};
  }
  Status Finish() {
    if (Status s = ClearStatus(); !s) return Fail(s.error());
    if (Status s = WaitIdle(); !s) return Fail(s.error());
    return {};
  }
  // The controller has no kill bit: clearing the protocol register stops it.
  Error Fail(Error why) {
    (void)ClearStatus();
    if (!WaitIdle()) return Error::kBusBusy;
    return why;
  }
};

// ---- SiS 96x ---------------------------------------------------------------------------------
// Block transfers only, with the byte count and up to 32 data bytes in registers.
namespace sis {
constexpr uint8_t kStatus = 0x00;
constexpr uint8_t kHostControl = 0x03;
constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kCommand = 0x05;
constexpr uint8_t kCount = 0x07;
constexpr uint8_t kData = 0x08;

constexpr uint8_t kStartBlock = 0x15;  // start bit 0x10, block protocol 5
constexpr uint8_t kStsFailed = 0x02;
constexpr uint8_t kStsCollision = 0x04;
constexpr uint8_t kStsDone = 0x08;
constexpr uint8_t kStsClearAll = 0xFF;
constexpr uint8_t kStsErrors = kStsFailed | kStsCollision;
}  // namespace sis

class SisAdapter final : public SmbusAdapter {
 public:
  using SmbusAdapter::SmbusAdapter;

 protected:
  Result<uint8_t> DoReadByteData(uint8_t, uint8_t) override { return Error::kNotSupported; }
  Status DoWriteByteData(uint8_t, uint8_t, uint8_t) override { return Error::kNotSupported; }
  Result<uint16_t> DoReadWordData(uint8_t, uint8_t) override { return Error::kNotSupported; }
  Status DoWriteWordData(uint8_t, uint8_t, uint16_t) override { return Error::kNotSupported; }

  Status DoWriteBlockData(uint8_t address, uint8_t command,
                          std::span<const uint8_t> data) override {
    if (Status s = WaitIdleSettled(); !s) return Fail(s.error());
    if (Status s = All({Out(sis::kAddress, address), Out(sis::kCommand, command),
                        Out(sis::kCount, static_cast<uint8_t>(data.size()))});
        !s)
      return Fail(s.error());
    for (size_t i = 0; i < data.size(); ++i)
      if (Status s = Out(static_cast<uint8_t>(sis::kData + i), data[i]); !s) return Fail(s.error());
    if (Status s = Out(sis::kHostControl, sis::kStartBlock); !s) return Fail(s.error());
    Delay(kByteReadSettleMs);
    if (Status s = WaitDone(); !s) return Fail(s.error());
    return ClearStatus();
  }

  // The controller reads the block the device sends, with its count; the first `count` bytes
  // of it (all with `count` 0) are the result.
  Result<size_t> DoReadBlockData(uint8_t address, uint8_t command, std::span<uint8_t> out,
                                 size_t count) override {
    if (Status s = WaitIdleSettled(); !s) return Fail(s.error());
    if (Status s = All({Out(sis::kAddress, address | hst::kReadBit), Out(sis::kCommand, command),
                        Out(sis::kHostControl, sis::kStartBlock)});
        !s)
      return Fail(s.error());
    Delay(kByteReadSettleMs);
    if (Status s = WaitDone(); !s) return Fail(s.error());
    const Result<uint8_t> sent = In(sis::kCount);
    if (!sent) return Fail(sent.error());
    const size_t available = std::min<size_t>(*sent, out.size());
    const size_t n = count == 0 ? available : std::min(count, available);
    if (n == 0) return Fail(Error::kNoAnswer);
    for (size_t i = 0; i < n; ++i) {
      const Result<uint8_t> b = In(static_cast<uint8_t>(sis::kData + i));
      if (!b) return Fail(b.error());
      out[i] = *b;
    }
    if (Status s = ClearStatus(); !s) return s.error();
    return n;
  }

 private:
  Status ClearStatus() {
    const Status s = Out(sis::kStatus, sis::kStsClearAll);
    Delay(kSettleMs);
    return s;
  }
  Result<bool> Idle() {
    const Result<uint8_t> st = In(sis::kStatus);
    if (!st) return st.error();
    return *st == 0;
  }
  Status WaitIdleSettled() {
    return Until([this] { return Idle(); },
                 [this]() -> Status {
                   const Status s = ClearStatus();
                   Delay(kSettleMs);
                   return s;
                 },
                 Error::kBusBusy);
  }
  Status WaitDone() {
    Error failure = Error::kTimeout;
    bool failed = false;
    const Status s = Until(
        [&]() -> Result<bool> {
          const Result<uint8_t> st = In(sis::kStatus);
          if (!st) return st.error();
          if ((*st & sis::kStsErrors) != 0) {
            failed = true;
            failure = (*st & sis::kStsFailed) != 0 ? Error::kNoAnswer : Error::kBusBusy;
            return true;
          }
          return (*st & sis::kStsDone) != 0;
        },
        PollPause);
    if (!s) return s;
    if (failed) return failure;
    return {};
  }
  Error Fail(Error why) {
    (void)ClearStatus();
    if (!Until([this] { return Idle(); }, [this] { return ClearStatus(); }, Error::kBusBusy))
      return Error::kBusBusy;
    return why;
  }
};

}  // namespace

std::unique_ptr<SmbusAdapter> CreateSmbusAdapter(const IOInterface& io,
                                                 const SouthBridgeInfo& found, bool forceWrites) {
  // A controller the BIOS left without an I/O base would decode at ports 0x00-0x3F, where the
  // DMA and interrupt controllers are: never drive it.
  if (found.row == nullptr || found.base == 0) return nullptr;
  const SouthBridgeRow& row = *found.row;
  SmbusWritePolicy policy{found.kernelDriver, forceWrites};
  switch (row.behaviour) {
    case HostBehaviour::kIntelIch:
      return std::unique_ptr<SmbusAdapter>(new IntelIchAdapter(io, row, found.base, policy));
    case HostBehaviour::kPiix4:
      return std::unique_ptr<SmbusAdapter>(new Piix4Adapter(io, row, found.base, policy));
    case HostBehaviour::kNvidia:
      return std::unique_ptr<SmbusAdapter>(new NvidiaAdapter(io, row, found.base, policy));
    case HostBehaviour::kSis:
      return std::unique_ptr<SmbusAdapter>(new SisAdapter(io, row, found.base, policy));
    case HostBehaviour::kNone:
      break;
  }
  return nullptr;
}

}  // namespace hw
