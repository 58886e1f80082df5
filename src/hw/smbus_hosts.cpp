// The SMBus host classes. Each transfer waits for the controller to be free, programs address,
// command and data, starts it, waits a fixed settling time, polls for completion, collects the
// data, clears the status and waits until the controller is free again. Every wait is bounded
// by kSmbusTimeoutMs and also ends on an error bit; a transfer that fails leaves the
// controller cleared and reports the failure.
#include <algorithm>
#include <array>

#include "driver/driver.h"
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
constexpr uint8_t kCtlStartWordDataLast = 0x6C;
constexpr uint8_t kCtlStartBlock = 0x54;
constexpr uint8_t kCtlStartBlockLast = 0x74;

constexpr uint8_t kReadBit = 0x01;
}  // namespace hst

// Settling times after a start (ms).
constexpr uint32_t kSettleMs = 5;
constexpr uint32_t kByteReadSettleMs = 10;
constexpr uint32_t kBlockReadSettleMs = 15;
constexpr double kPollIntervalMs = 1.0;

// Repeats `step` until `done` holds; false when the bound runs out first.
template <typename Done, typename Step>
bool Until(Done done, Step step) {
  const os::Deadline deadline(kSmbusTimeoutMs);
  while (!done()) {
    if (deadline.Expired()) return false;
    step();
  }
  return true;
}

void Sleep1() {
  os::Clock::Sleep(kPollIntervalMs);
}

// Polls a status register until `done` holds for it; an error bit of `errors`, or the bound
// running out, ends the wait as a failure.
template <typename Read, typename Done>
bool PollStatus(Read read, Done done, uint8_t errors) {
  bool error = false;
  const bool finished = Until(
      [&] {
        const uint8_t status = read();
        error = (status & errors) != 0;
        return done(status) || error;
      },
      Sleep1);
  return finished && !error;
}

// How many bytes of a block starting at `command` the buffer holds, at most an SMBus block.
int BlockRoom(uint8_t command, size_t bufferSize) {
  const int room = command < bufferSize ? static_cast<int>(bufferSize - command) : 0;
  return std::min(kSmbusBlockMax, room);
}

// Clamps a block count to the SMBus limit and to what the buffer holds from `command` on.
int FitBlock(int count, uint8_t command, size_t bufferSize) {
  return std::clamp(count, 0, BlockRoom(command, bufferSize));
}

// The Intel ICH/PCH and the PIIX4-style (VIA, ATI) controllers share their register set and
// the shape of byte and word transfers; they differ in how they wait for the controller, in
// their settling times and in how blocks move.
class HostStatusSmbusIo : public I2CIo {
 public:
  const char* ClassName() const override { return model_.className; }

  bool ReadByte(uint32_t& out, uint8_t command) override {
    return ReadData(out, command, hst::kCtlStartByteData, hst::kData0);
  }
  bool WriteByte(uint8_t value, uint8_t command) override {
    return WriteData(command, hst::kCtlStartByteData, [&] {
      Out(hst::kData0, value);
      Out(hst::kData1, 0);
    });
  }
  bool ReadWord(uint32_t& out, uint8_t command) override {
    return ReadData(out, command, model_.word.control, model_.word.resultOffset);
  }
  bool WriteWord(uint8_t value, uint8_t command) override {
    return WriteData(command, model_.word.control, [&] {
      switch (model_.word.write) {
        case WordWrite::kLowByte:
          Out(hst::kData0, value);
          Out(hst::kData1, 0);
          break;
        case WordWrite::kHighByte:
          Out(hst::kData1, value);
          break;
        case WordWrite::kBothBytes:
          Out(hst::kData0, value);
          Out(hst::kData1, value);
          break;
      }
    });
  }

 protected:
  HostStatusSmbusIo(const SmbusHostModel& model, uint8_t address) : I2CIo(address), model_(model) {}

  // Makes the controller free for a new transfer.
  virtual bool PrepareTransfer() = 0;
  // Waits until the controller is free again after a transfer.
  virtual bool WaitFree() = 0;
  // Settling times after starting a read and a write (0: none).
  virtual uint32_t ReadSettleMs() const = 0;
  virtual uint32_t WriteSettleMs() const = 0;

  bool HasError() { return (In(hst::kStatus) & hst::kStsErrors) != 0; }
  // Completion, ended early by an error bit.
  bool WaitDone() {
    bool error = false;
    const bool done = Until([&] { return IsDone() || (error = HasError()); }, Sleep1);
    return done && !error;
  }
  bool Finish() {
    if (!WaitDone()) return Fail();
    ClearStatus();
    WaitFree();
    return true;
  }
  // Ends whatever the controller is doing: the kill bit stops a transfer in progress, then the
  // status is cleared and the controller must read free again.
  bool Fail() {
    Out(hst::kControl, hst::kCtlKill);
    Delay(1);
    Out(hst::kControl, 0);
    ClearStatus();
    WaitFree();
    return false;
  }
  int FailBlock() {
    Fail();
    return 0;
  }

  const SmbusHostModel& model_;

 private:
  bool ReadData(uint32_t& out, uint8_t command, uint8_t control, uint8_t resultOffset) {
    if (!PrepareTransfer()) return Fail();
    Out(hst::kSlaveAddress, Address() | hst::kReadBit);
    Out(hst::kCommand, command);
    Out(hst::kStatus, hst::kStsClearAll);
    Out(hst::kData0, 0xFF);
    Out(hst::kControl, control);
    Delay(ReadSettleMs());
    if (HasError()) {
      ClearStatus();
      return false;
    }
    if (!WaitDone()) return Fail();
    uint32_t v = 0;
    if (!ReadPortByte(SmbusBase + resultOffset, v)) return Fail();
    out = v;
    ClearStatus();
    WaitFree();
    return true;
  }

  // Address, command, the data `load` puts in place, then the start.
  template <typename Load>
  bool WriteData(uint8_t command, uint8_t control, Load load) {
    if (!PrepareTransfer()) return Fail();
    Out(hst::kSlaveAddress, Address());
    Out(hst::kCommand, command);
    load();
    Out(hst::kStatus, hst::kStsClearAll);
    Out(hst::kControl, control);
    if (WriteSettleMs() > 0) Delay(WriteSettleMs());
    return Finish();
  }
};

// Intel ICH and PCH. Blocks move byte by byte through the block data register: the
// controller raises byte-done after each byte and waits until it is cleared; the last-byte bit
// makes it end a read after the next byte.
class IntelIchSmbusIo final : public HostStatusSmbusIo {
 public:
  IntelIchSmbusIo(const SmbusHostModel& model, uint8_t address)
      : HostStatusSmbusIo(model, address) {}

  void ClearStatus() override {
    Settle();
    Out(hst::kStatus, hst::kStsClearAll);
    Delay(5);
  }
  bool IsByteDone() override { return StatusBits(hst::kStsByteDone); }
  bool IsHostBusy() override { return StatusBits(hst::kStsBusy); }
  bool IsIdle() override {
    Settle();
    return (In(hst::kStatus) & hst::kIntelActivityMask) == 0;
  }
  bool IsDone() override { return StatusBits(hst::kStsDone); }

  int ReadBlock(std::span<uint32_t> buffer, uint8_t command, int count) override {
    // A count of 0 asks the device for its count.
    if (count < 0 || BlockRoom(command, buffer.size()) == 0) return 0;
    count = FitBlock(count, command, buffer.size());
    if (!WaitIdleSettled()) return FailBlock();
    Out(hst::kSlaveAddress, Address() | hst::kReadBit);
    Out(hst::kCommand, command);
    Out(hst::kControl, count == 1 ? hst::kCtlStartBlockLast : hst::kCtlStartBlock);
    Delay(5);
    if (count == 0) {
      // The device's count arrives before the first byte: once that byte is done, data 0
      // holds it.
      if (!WaitByteDone()) return FailBlock();
      count = FitBlock(In(hst::kData0), command, buffer.size());
      if (count == 0) return FailBlock();
    }
    int i = 0;
    for (;;) {
      if (count > 1 && i + 1 == count) SetLastByte();
      if (!WaitByteDone()) return FailBlock();
      buffer[command + i] = In(hst::kBlockData);
      ++i;
      if (IsDone()) break;
      // Clearing byte-done releases the next byte or, after the last one, lets the
      // controller report completion.
      ClearStatus();
      if (i >= count) {
        if (!WaitDone()) return FailBlock();
        break;
      }
    }
    ClearStatus();
    WaitIdle();
    return i;
  }

  int WriteBlock(std::span<const uint32_t> values, uint8_t command, int count) override {
    count = FitBlock(count, command, values.size());
    if (count == 0) return 0;
    if (!WaitIdleSettled()) return FailBlock();
    Out(hst::kSlaveAddress, Address());
    Out(hst::kData0, static_cast<uint8_t>(count));
    Out(hst::kCommand, command);
    Out(hst::kData1, 0);
    Out(hst::kBlockData, static_cast<uint8_t>(values[command]));
    Out(hst::kControl, count == 1 ? hst::kCtlStartBlockLast : hst::kCtlStartBlock);
    Delay(5);
    int i = 1;
    for (;;) {
      if (!WaitByteDone()) return FailBlock();
      if (IsDone()) break;
      if (i >= count) {
        // The last byte went out; completion follows the clearing of its byte-done.
        ClearStatus();
        if (!WaitDone()) return FailBlock();
        break;
      }
      Out(hst::kBlockData, static_cast<uint8_t>(values[command + i]));
      ++i;
      if (count > 1 && i == count) SetLastByte();
      ClearStatus();
    }
    ClearStatus();
    WaitIdleSettled();
    return i;
  }

 private:
  bool PrepareTransfer() override { return WaitIdle(); }
  bool WaitFree() override { return WaitIdle(); }
  uint32_t ReadSettleMs() const override { return kByteReadSettleMs; }
  uint32_t WriteSettleMs() const override { return 0; }

  void Settle() {
    if (model_.settleBeforeStatus) Delay(5);
  }
  bool StatusBits(uint8_t mask) {
    Settle();
    return (In(hst::kStatus) & mask) != 0;
  }
  bool WaitByteDone() {
    bool error = false;
    const bool done = Until([&] { return IsByteDone() || (error = HasError()); }, Sleep1);
    return done && !error;
  }
  void SetLastByte() {
    const uint8_t control = In(hst::kControl);
    Out(hst::kControl, static_cast<uint8_t>(control | hst::kCtlLastByte));
    Delay(5);
  }
};

// VIA south bridges and the ATI SB600: the PIIX4 register set. Blocks go through a 32-byte
// buffer behind the block data register whose index a read of the control register resets.
class ViaSmbusIo final : public HostStatusSmbusIo {
 public:
  ViaSmbusIo(const SmbusHostModel& model, uint8_t address) : HostStatusSmbusIo(model, address) {}

  void ClearStatus() override {
    Out(hst::kStatus, hst::kStsClearAll);
    Delay(5);
  }
  bool IsIdle() override {
    const uint8_t status = In(hst::kStatus);
    Delay(5);
    Out(hst::kStatus, hst::kViaInUseClear);
    return (status & hst::kViaErrorMask) == 0;
  }
  bool IsHostBusy() override { return IsIdle() && (In(hst::kStatus) & hst::kStsBusy) != 0; }
  bool IsByteDone() override { return IsIdle() && (In(hst::kStatus) & hst::kStsByteDone) != 0; }
  bool IsDone() override { return IsIdle() && (In(hst::kStatus) & hst::kStsDone) != 0; }

  int ReadBlock(std::span<uint32_t> buffer, uint8_t command, int count) override {
    // A count of 0 asks the device for its count.
    if (count < 0 || BlockRoom(command, buffer.size()) == 0) return 0;
    count = FitBlock(count, command, buffer.size());
    if (!Prepare(Delay5)) return FailBlock();
    In(hst::kControl);  // resets the block buffer index
    Out(hst::kSlaveAddress, Address() | hst::kReadBit);
    Out(hst::kCommand, command);
    Out(hst::kStatus, hst::kStsClearAll);
    Out(hst::kData0, 0xFF);
    Out(hst::kControl, hst::kCtlStartBlock);
    Delay(kBlockReadSettleMs);
    if (!WaitDone()) return FailBlock();
    if (count == 0) count = FitBlock(In(hst::kData0), command, buffer.size());
    for (int i = 0; i < count; ++i)
      buffer[command + i] = In(hst::kBlockData);
    ClearStatus();
    WaitNotBusy();
    return count;
  }

  int WriteBlock(std::span<const uint32_t> values, uint8_t command, int count) override {
    count = FitBlock(count, command, values.size());
    if (count == 0) return 0;
    if (!Prepare(Delay5)) return FailBlock();
    In(hst::kControl);  // resets the block buffer index
    Out(hst::kSlaveAddress, Address());
    Out(hst::kCommand, command);
    Out(hst::kData0, static_cast<uint8_t>(count));
    Out(hst::kData1, 0);
    for (int i = 0; i < count; ++i)
      Out(hst::kBlockData, static_cast<uint8_t>(values[command + i]));
    Out(hst::kStatus, hst::kStsClearAll);
    Out(hst::kControl, hst::kCtlStartBlock);
    Delay(5);
    if (!WaitDone()) return FailBlock();
    ClearStatus();
    WaitNotBusy();
    return count;
  }

 private:
  bool PrepareTransfer() override { return Prepare(Sleep1); }
  bool WaitFree() override { return WaitNotBusy(); }
  uint32_t ReadSettleMs() const override { return kSettleMs; }
  uint32_t WriteSettleMs() const override { return kSettleMs; }

  static void Delay5() { os::Clock::Delay(5); }

  // Clears the status and stops a transfer still in progress.
  template <typename Pause>
  bool Prepare(Pause pause) {
    ClearStatus();
    return Until([this] { return !IsHostBusy(); },
                 [&] {
                   Out(hst::kControl, hst::kCtlKill);
                   ClearStatus();
                   pause();
                 });
  }
  bool WaitNotBusy() {
    return Until([this] { return !IsHostBusy(); }, [] {});
  }
};

// nVidia nForce/MCP controllers: a protocol register starts a transfer, the status register
// reports it, and blocks go through 32 data registers with a byte-count register.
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
constexpr uint8_t kStsHostBusy = 0x1A;
constexpr uint8_t kStsActivity = 0x1F;
constexpr uint8_t kStsAnyError = 0x7F;
}  // namespace nv

class NvidiaSmbusIo final : public I2CIo {
 public:
  NvidiaSmbusIo(const SmbusHostModel& model, uint8_t address) : I2CIo(address), model_(model) {}
  const char* ClassName() const override { return model_.className; }

  void ClearStatus() override {
    Out(nv::kProtocol, nv::kPrtclClear);
    Delay(5);
  }
  bool IsIdle() override { return (In(nv::kStatus) & nv::kStsActivity) == 0; }
  bool IsHostBusy() override { return In(nv::kStatus) == nv::kStsHostBusy; }
  bool IsByteDone() override { return In(nv::kStatus) == nv::kStsDone; }
  bool IsDone() override { return In(nv::kStatus) == nv::kStsDone; }

  // The word operations move one register with the byte-data protocol.
  bool ReadByte(uint32_t& out, uint8_t command) override {
    if (!WaitIdle()) return Fail();
    // The address is written on every transfer: the controller may have served another slave
    // (or another program) since this object last used it.
    Out(nv::kAddress, Address());
    Delay(5);
    Out(nv::kCommand, command);
    Delay(5);
    Out(nv::kProtocol, nv::kPrtclReadByteData);
    Delay(kByteReadSettleMs);
    if (In(nv::kStatus) & nv::kStsAnyError) {
      ClearStatus();
      return false;
    }
    if (!WaitDone()) return Fail();
    uint32_t v = 0;
    if (!ReadPortByte(SmbusBase + nv::kData, v)) return Fail();
    out = v;
    ClearStatus();
    WaitIdle();
    return true;
  }
  bool WriteByte(uint8_t value, uint8_t command) override {
    if (!WaitIdle()) return Fail();
    Out(nv::kAddress, Address());
    Delay(5);
    Out(nv::kCommand, command);
    Delay(5);
    Out(nv::kData, value);
    Delay(5);
    Out(nv::kProtocol, nv::kPrtclWriteByteData);
    Delay(5);
    if (!WaitDone()) return Fail();
    ClearStatus();
    WaitIdle();
    return true;
  }
  bool ReadWord(uint32_t& out, uint8_t command) override { return ReadByte(out, command); }
  bool WriteWord(uint8_t value, uint8_t command) override { return WriteByte(value, command); }

  // One block read per byte, starting one register further each time; the first data
  // register holds the byte at the starting register.
  int ReadBlock(std::span<uint32_t> buffer, uint8_t command, int count) override {
    // A count of 0 asks the device for its count.
    if (count < 0 || BlockRoom(command, buffer.size()) == 0) return 0;
    count = FitBlock(count, command, buffer.size());
    if (!WaitIdleSettled()) return FailBlock();
    Out(nv::kAddress, Address());
    Out(nv::kCommand, command);
    Out(nv::kProtocol, nv::kPrtclReadBlock);
    Delay(kBlockReadSettleMs);
    if (count == 0) {
      // The count the device sent lands in the byte-count register.
      if (!WaitDone()) return FailBlock();
      count = FitBlock(In(nv::kByteCount), command, buffer.size());
      if (count == 0) return FailBlock();
    }
    int i = 0;
    for (;;) {
      Out(nv::kCommand, static_cast<uint8_t>(command + i));
      Delay(5);
      Out(nv::kProtocol, nv::kPrtclReadBlock);
      Delay(5);
      if (!WaitDone()) return FailBlock();
      buffer[command + i] = In(nv::kData);
      ++i;
      if (i == count) break;
      ClearStatus();
    }
    ClearStatus();
    WaitIdle();
    return i;
  }

  // The block goes into the data registers with its length in the byte-count register; the
  // protocol register at offset 0 only starts the transfer.
  int WriteBlock(std::span<const uint32_t> values, uint8_t command, int count) override {
    count = FitBlock(count, command, values.size());
    if (count == 0) return 0;
    if (!WaitIdleSettled()) return FailBlock();
    Out(nv::kAddress, Address());
    Out(nv::kCommand, command);
    Out(nv::kByteCount, static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i)
      Out(nv::kData + i, static_cast<uint8_t>(values[command + i]));
    Out(nv::kProtocol, nv::kPrtclWriteBlock);
    Delay(5);
    if (!WaitDone()) return FailBlock();
    ClearStatus();
    WaitIdle();
    return count;
  }

 private:
  // Completion; any error bit ends the wait as a failure.
  bool WaitDone() {
    return PollStatus([this] { return In(nv::kStatus); },
                      [](uint8_t st) { return st == nv::kStsDone; }, nv::kStsAnyError);
  }
  bool Fail() {
    ClearStatus();
    WaitIdle();
    return false;
  }
  int FailBlock() {
    Fail();
    return 0;
  }

  const SmbusHostModel& model_;
};

// SiS 96x: block transfers only, with the byte count and up to 32 data bytes in registers.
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
constexpr uint8_t kStsByteDone = 0x10;
constexpr uint8_t kStsClearAll = 0xFF;
constexpr uint8_t kStsErrors = kStsFailed | kStsCollision;
// The clock chips' byte-count register: how many bytes a block read returns.
constexpr uint8_t kByteCountRegister = 8;
}  // namespace sis

class SisSmbusIo final : public I2CIo {
 public:
  SisSmbusIo(const SmbusHostModel& model, uint8_t address) : I2CIo(address), model_(model) {}
  const char* ClassName() const override { return model_.className; }

  void ClearStatus() override {
    Out(sis::kStatus, sis::kStsClearAll);
    Delay(5);
  }
  bool IsIdle() override { return In(sis::kStatus) == 0; }
  bool IsHostBusy() override { return In(sis::kStatus) != 0; }
  bool IsByteDone() override { return (In(sis::kStatus) & sis::kStsByteDone) != 0; }
  bool IsDone() override { return (In(sis::kStatus) & sis::kStsDone) != 0; }

  // Chip code on SiS platforms uses block transfers only.
  bool ReadByte(uint32_t&, uint8_t) override { return false; }
  bool WriteByte(uint8_t, uint8_t) override { return false; }
  bool ReadWord(uint32_t&, uint8_t) override { return false; }
  bool WriteWord(uint8_t, uint8_t) override { return false; }

  int WriteBlock(std::span<const uint32_t> values, uint8_t command, int count) override {
    count = FitBlock(count, command, values.size());
    if (count == 0) return 0;
    if (!WaitIdleSettled()) return FailBlock();
    Out(sis::kAddress, Address());
    Out(sis::kCommand, command);
    Out(sis::kCount, static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i)
      Out(sis::kData + i, static_cast<uint8_t>(values[command + i]));
    Out(sis::kHostControl, sis::kStartBlock);
    Delay(kByteReadSettleMs);
    if (!WaitDone()) return FailBlock();
    ClearStatus();
    return count;
  }

  // The device's byte-count register is loaded first, so that the block read returns the
  // bytes asked for.
  int ReadBlock(std::span<uint32_t> buffer, uint8_t command, int count) override {
    // A count of 0 asks the device for its count.
    if (count < 0 || BlockRoom(command, buffer.size()) == 0) return 0;
    count = FitBlock(count, command, buffer.size());
    if (count > 0) {
      std::array<uint32_t, sis::kByteCountRegister + 1> load{};
      load[sis::kByteCountRegister] = static_cast<uint32_t>(count);
      if (WriteBlock(load, sis::kByteCountRegister, 1) != 1) return 0;
    }
    if (!WaitIdleSettled()) return FailBlock();
    Out(sis::kAddress, Address() | hst::kReadBit);
    Out(sis::kCommand, command);
    Out(sis::kHostControl, sis::kStartBlock);
    Delay(kByteReadSettleMs);
    if (!WaitDone()) return FailBlock();
    if (count == 0) {
      count = FitBlock(In(sis::kCount), command, buffer.size());
      if (count == 0) return FailBlock();
    }
    for (int i = 0; i < count; ++i)
      buffer[command + i] = In(sis::kData + i);
    ClearStatus();
    return count;
  }

 private:
  bool WaitDone() {
    return PollStatus([this] { return In(sis::kStatus); },
                      [](uint8_t st) { return (st & sis::kStsDone) != 0; }, sis::kStsErrors);
  }
  int FailBlock() {
    ClearStatus();
    Until([this] { return IsIdle(); }, [this] { ClearStatus(); });
    return 0;
  }

  const SmbusHostModel& model_;
};

constexpr WordProtocol kWordLow{hst::kCtlStartWordData, hst::kData0, WordWrite::kLowByte};
constexpr WordProtocol kWordHigh{hst::kCtlStartWordDataLast, hst::kData1, WordWrite::kHighByte};
constexpr WordProtocol kViaWordHigh{hst::kCtlStartWordData, hst::kData1, WordWrite::kHighByte};
constexpr WordProtocol kViaWordAsByte{hst::kCtlStartByteData, hst::kData0, WordWrite::kLowByte};
// The byte-data protocol sends data 0 only, so the value goes there too.
constexpr WordProtocol kViaWordAsByteBoth{hst::kCtlStartByteData, hst::kData0,
                                          WordWrite::kBothBytes};
constexpr WordProtocol kNoWord{0, 0, WordWrite::kLowByte};

constexpr std::array kModels{
    SmbusHostModel{101, "IntelICH2Io", HostFamily::kIntel, kWordLow, false},
    SmbusHostModel{102, "IntelICH4Io", HostFamily::kIntel, kWordLow, false},
    SmbusHostModel{103, "IntelICH5Io", HostFamily::kIntel, kWordLow, false},
    SmbusHostModel{104, "IntelICH6Io", HostFamily::kIntel, kWordHigh, false},
    SmbusHostModel{105, "IntelICH7Io", HostFamily::kIntel, kWordHigh, true},
    SmbusHostModel{106, "IntelICH8Io", HostFamily::kIntel, kWordHigh, false},
    SmbusHostModel{107, "IntelICH9Io", HostFamily::kIntel, kWordHigh, false},
    SmbusHostModel{108, "IntelICH10Io", HostFamily::kIntel, kWordHigh, false},
    SmbusHostModel{109, "IntelPCHIo", HostFamily::kIntel, kWordHigh, false},
    SmbusHostModel{301, "VIA8233AI2CIo", HostFamily::kVia, kViaWordAsByte, false},
    SmbusHostModel{302, "VIA8235I2CIo", HostFamily::kVia, kViaWordAsByteBoth, false},
    SmbusHostModel{303, "VIA8237I2CIo", HostFamily::kVia, kViaWordHigh, false},
    SmbusHostModel{304, "VIA8237SI2CIo", HostFamily::kVia, kViaWordHigh, false},
    SmbusHostModel{305, "VIACX700MI2CIo", HostFamily::kVia, kViaWordHigh, false},
    SmbusHostModel{501, "Sis962Io", HostFamily::kSis, kNoWord, false},
    SmbusHostModel{503, "Sis964Io", HostFamily::kSis, kNoWord, false},
    SmbusHostModel{909, "nVidiaNF630aIo", HostFamily::kNvidia, kNoWord, false},
    SmbusHostModel{910, "nVidiaNF520Io", HostFamily::kNvidia, kNoWord, false},
    SmbusHostModel{911, "nVidiaNF630iIo", HostFamily::kNvidia, kNoWord, false},
    SmbusHostModel{912, "nVidiaMCP78Io", HostFamily::kNvidia, kNoWord, false},
    SmbusHostModel{1102, "ATISB600I2cIo", HostFamily::kVia, kViaWordHigh, false},
};

// A host whose controller the operating system's own driver also programs: reads go ahead,
// writes fail without touching the controller.
class ReadOnlySmbusIo final : public I2CIo {
 public:
  explicit ReadOnlySmbusIo(std::unique_ptr<I2CIo> host)
      : I2CIo(host->Address()), host_(std::move(host)) {}
  const char* ClassName() const override { return host_->ClassName(); }

  void ClearStatus() override { host_->ClearStatus(); }
  bool IsByteDone() override { return host_->IsByteDone(); }
  bool IsHostBusy() override { return host_->IsHostBusy(); }
  bool IsIdle() override { return host_->IsIdle(); }
  bool IsDone() override { return host_->IsDone(); }
  int ReadBlock(std::span<uint32_t> buffer, uint8_t command, int count) override {
    return host_->ReadBlock(buffer, command, count);
  }
  bool ReadByte(uint32_t& out, uint8_t command) override { return host_->ReadByte(out, command); }
  bool ReadWord(uint32_t& out, uint8_t command) override { return host_->ReadWord(out, command); }
  int WriteBlock(std::span<const uint32_t>, uint8_t, int) override { return 0; }
  bool WriteByte(uint8_t, uint8_t) override { return false; }
  bool WriteWord(uint8_t, uint8_t) override { return false; }

 private:
  std::unique_ptr<I2CIo> host_;
};

std::unique_ptr<I2CIo> CreateHostOfFamily(const SmbusHostModel& m, uint8_t address) {
  switch (m.family) {
    case HostFamily::kIntel:
      return std::make_unique<IntelIchSmbusIo>(m, address);
    case HostFamily::kVia:
      return std::make_unique<ViaSmbusIo>(m, address);
    case HostFamily::kNvidia:
      return std::make_unique<NvidiaSmbusIo>(m, address);
    case HostFamily::kSis:
      return std::make_unique<SisSmbusIo>(m, address);
  }
  return nullptr;
}

}  // namespace

bool I2CIo::WaitIdle() {
  return Until([this] { return IsIdle(); }, [this] { ClearStatus(); });
}

bool I2CIo::WaitIdleSettled() {
  return Until([this] { return IsIdle(); },
               [this] {
                 ClearStatus();
                 Delay(5);
               });
}

uint8_t I2CIo::In(uint32_t offset) const {
  uint32_t v = 0;
  ReadPortByte(SmbusBase + offset, v);
  return static_cast<uint8_t>(v);
}

void I2CIo::Out(uint32_t offset, uint8_t value) const {
  WritePortByte(SmbusBase + offset, value);
}

std::span<const SmbusHostModel> SmbusHostModels() {
  return kModels;
}

const SmbusHostModel* FindSmbusHostModel(uint16_t code) {
  for (const SmbusHostModel& m : kModels)
    if (m.code == code) return &m;
  return nullptr;
}

std::unique_ptr<I2CIo> CreateSmbusHost(uint16_t code, uint8_t address) {
  const SmbusHostModel* m = FindSmbusHostModel(code);
  if (m == nullptr) return nullptr;
  std::unique_ptr<I2CIo> host = CreateHostOfFamily(*m, address);
  if (host && !SmbusWritesAllowed()) return std::make_unique<ReadOnlySmbusIo>(std::move(host));
  return host;
}

}  // namespace hw
