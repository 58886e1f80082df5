/*
 * Implements the behaviour that the SMBus clock-generator chips described by a ChipRow have in
 * common: detection, register transactions and watchdog control. Detect checks the platform, then
 * reads the chip's identification registers, then applies the row's tweak, and only after all of
 * these succeed does it widen the machine's FSB step and range. Register access runs inside a
 * Transaction, which holds the chip lock for its lifetime and sleeps for the pause before giving
 * the lock up. The watchdog methods dispatch on the row's Watchdog kind: a chip register, the
 * Super I/O device, or nothing when the subclass drives it.
 */
#include "clock/smbus_clockgen.h"

#include <algorithm>
#include <cmath>

#include "os/clock.h"

namespace clocks::gen {
namespace {

// A chip that programs the FSB in one write up to this step.
constexpr int32_t kWideFsbStepMHz = 100;

// The Super I/O chip's watchdog timer, in logical device 7: its time-out count in 0x73, and in
// 0x72 the unit of that count (bit 7: seconds, else minutes) and the outputs through which its
// expiry resets the board (bits 5-4).
constexpr uint8_t kSioWatchdogDevice = 0x07;
constexpr uint8_t kSioWatchdogConfig = 0x72;
constexpr uint8_t kSioWatchdogSeconds = 0x80;
constexpr uint8_t kSioWatchdogResetOutputs = 0x30;
constexpr uint8_t kSioWatchdogTimeout = 0x73;
// The count register is one byte, so 255 is the longest count that can be loaded.
constexpr int kSioWatchdogLongestCount = 0xFF;

// Values beyond this fit no register of any chip (and no int).
constexpr double kLargestRegisterValue = 1 << 30;
// NaN, infinities and magnitudes of 2^30 or more are rejected, so the int casts in Nearest and
// IntegerPart cannot overflow; 1e10, for example, gives nothing.
bool Representable(double value) {
  return std::isfinite(value) && std::fabs(value) < kLargestRegisterValue;
}

}  // namespace

std::optional<int> Nearest(double value) {
  if (!Representable(value)) return std::nullopt;
  return static_cast<int>(RoundTo(value, 0));
}

std::optional<int> IntegerPart(double value) {
  if (!Representable(value)) return std::nullopt;
  // Truncates toward zero: 2.7 gives 2 and -2.7 gives -2.
  return static_cast<int>(std::trunc(value));
}

bool IdTest::Matches(uint8_t value) const {
  // The mask applies before the search, and only the first `count` values are searched: with mask
  // 0xF0, 0x3A is compared as 0x30. A test with count 0 never matches.
  const auto masked = static_cast<uint8_t>(value & mask);
  return std::find(values.begin(), values.begin() + count, masked) != values.begin() + count;
}

double DefaultBands::For(double currentFsb) const {
  // Bands are tried in order and the first that contains the FSB wins. With an inclusive band
  // 100..133, 133 falls inside; with an exclusive band it does not.
  for (const DefaultBand& b : bands) {
    const bool inside = b.inclusive ? currentFsb >= b.low && currentFsb <= b.high
                                    : currentFsb > b.low && currentFsb < b.high;
    if (inside) return b.defaultFsb;
  }
  return otherwise.value_or(currentFsb);
}

bool SouthBridgeMatch::Matches(const hw::SouthBridgeRow* row) const {
  if (row == nullptr) return false;
  // A nonzero vendor is the whole test and the codes are ignored. Otherwise only the first `count`
  // codes are searched, so an empty list matches no south bridge.
  if (vendor != 0) return row->vendor == vendor;
  return std::find(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(count), row->code) !=
         codes.begin() + static_cast<std::ptrdiff_t>(count);
}

SmbusClockGenIo::SmbusClockGenIo(machine::MachineState& machine, hw::HardwareContext& hw,
                                 const ChipRow& row)
    : I2cClockGenIo(machine, hw, row.identity.name, row.identity.description,
                    row.identity.watchdogTicks, row.identity.watchdogTickMs),
      row_(row) {}

// The pause is the larger of the caller's and the row's. hold_ is declared last, so the lock is
// taken after chip_ and pauseMs_ are set.
SmbusClockGenIo::Transaction::Transaction(SmbusClockGenIo& chip, double pauseMs)
    : chip_(chip), pauseMs_(std::max(pauseMs, chip.row_.pauseMs)), hold_(chip.LockChip()) {}

SmbusClockGenIo::Transaction::~Transaction() {
  // The sleep runs in the destructor body, before the hold_ member is destroyed, so the lock stays
  // held through the pause. When taking the lock failed, there is no pause.
  if (hold_ && pauseMs_ > 0) os::Clock::Sleep(pauseMs_);
}

hw::Status SmbusClockGenIo::Transaction::UpdateBits(int reg, uint8_t mask, uint8_t value,
                                                    hw::UnchangedWrite unchanged) {
  return hw::UpdateBits(
      mask, value, [&] { return Get(reg); },
      [&](uint8_t next) { return chip_.WriteRegister(chip_.row_.access, reg, next); }, unchanged);
}

hw::Result<uint8_t> SmbusClockGenIo::Read(int reg) {
  Transaction t(*this);
  if (!t) return t.error();
  return t.Get(reg);
}

hw::Status SmbusClockGenIo::UpdateBits(int reg, uint8_t mask, uint8_t value) {
  Transaction t(*this);
  if (!t) return t.error();
  return t.UpdateBits(reg, mask, value);
}

bool SmbusClockGenIo::Detect() {
  // The platform and identification come before the tweak, so the tweak is never written to a chip
  // that was not recognised.
  if (Smbus() == nullptr || machine_.Mch == nullptr) return false;
  if (!PlatformMatches() || !IdMatches()) return false;
  if (!ApplyTweak()) return false;
  // The machine's step and range change only once every check has passed, so a failed detection
  // leaves them as they were.
  if (row_.detection.fsbStep100) machine_.ClockStepMHz = kWideFsbStepMHz;
  if (row_.detection.wideRange) machine_.WideClockRange = true;
  return true;
}

bool SmbusClockGenIo::PlatformMatches() const {
  const Platform& p = row_.detection.platform;
  // The socket set has 16 bits, so codes of 16 or more are rejected before the shift. For example,
  // Sockets({3,5}) is 0x28, and socket 3 finds its bit set.
  if (machine_.CpuSocket >= 16 || !(p.sockets >> machine_.CpuSocket & 1u)) return false;
  if (!p.southBridges.Matches(SouthBridge())) return false;
  return p.test == nullptr || p.test(Io());
}

bool SmbusClockGenIo::IdMatches() {
  const IdRule& id = row_.detection.id;
  RegisterImage seen{};
  {
    Transaction t(*this);
    if (!t) return false;
    if (id.blockCount > 0) {
      if (!t.ReadBlock(seen, id.blockFirst, id.blockCount)) return false;
    } else {
      for (const IdTest& test : id.tests) {
        if (test.reg < 0) continue;
        const hw::Result<uint8_t> v = t.Get(test.reg);
        if (!v) return false;  // a silent chip is no chip
        seen[static_cast<size_t>(test.reg)] = *v;
      }
    }
  }
  bool all = true, any = false;
  for (const IdTest& test : id.tests) {
    if (test.reg < 0) continue;
    const bool match = test.Matches(seen[static_cast<size_t>(test.reg)]);
    all = all && match;
    any = any || match;
  }
  // When no test names a register, `all` stays true and `any` stays false: such a rule matches
  // under AllOf and fails under AnyOf.
  return id.any ? any : all;
}

hw::Status SmbusClockGenIo::ApplyTweak() {
  const DetectTweak& tweak = row_.detection.tweak;
  switch (tweak.target) {
    case DetectTweak::Target::kNone:
      return {};
    case DetectTweak::Target::kChipRegister: {
      Transaction t(*this);
      if (!t) return t.error();
      // On a non-block chip, passing the bits as both mask and value sets them in one
      // read-modify-write.
      if (row_.access != RegisterAccess::kBlock)
        return t.UpdateBits(tweak.reg, tweak.bits, tweak.bits);
      const int first = tweak.blockFirst >= 0 ? tweak.blockFirst : tweak.reg;
      // The block runs from blockFirst through reg. For example, blockFirst 0 and reg 5 give 6
      // bytes; with blockFirst -1, only reg is transferred.
      const int count = tweak.reg - first + 1;
      RegisterImage image{};
      if (hw::Status s = t.ReadBlock(image, first, count); !s)
        return s;  // never write back what was not read
      image[static_cast<size_t>(tweak.reg)] |= tweak.bits;
      return t.WriteBlock(image, first, count);
    }
    case DetectTweak::Target::kHostBridgeConfig:
      // Sets the bits in the host bridge's PCI configuration byte at offset `reg`, outside any
      // chip transaction.
      return Io().UpdatePciByte(hw::kHostBridge, static_cast<uint8_t>(tweak.reg), tweak.bits,
                                tweak.bits);
  }
  return {};
}

hw::Status SmbusClockGenIo::SetWatchdogTime(int seconds) {
  const Watchdog& w = row_.watchdog;
  switch (w.kind) {
    case Watchdog::Kind::kRegister:
      // On a register watchdog, `seconds` is ignored and the time field is set to its maximum.
      return UpdateBits(w.reg, w.timeBits, w.timeBits);
    case Watchdog::Kind::kSuperIo: {
      // The count is loaded in seconds: counted in minutes (the unit bit clear, as the chip
      // powers up), a hang would not be reset for hours.
      const auto count = static_cast<uint8_t>(std::clamp(seconds, 1, kSioWatchdogLongestCount));
      auto sio = hw_.SuperIo().Enter(hw::SuperIoKey::kIte);
      if (!sio) return sio.error();
      if (hw::Status s = sio->SelectDevice(kSioWatchdogDevice); !s) return s;
      if (hw::Status s =
              sio->UpdateBits(kSioWatchdogConfig, kSioWatchdogSeconds, kSioWatchdogSeconds);
          !s)
        return s;
      if (hw::Status s = sio->Write(kSioWatchdogTimeout, count); !s) return s;
      return sio->Exit();
    }
    case Watchdog::Kind::kOwn:
      return {};
  }
  return {};
}

hw::Status SmbusClockGenIo::EnableWatchdog(bool on) {
  const Watchdog& w = row_.watchdog;
  switch (w.kind) {
    case Watchdog::Kind::kRegister:
      if (on) return UpdateBits(w.reg, w.onBits, w.onBits);
      // Clears every bit outside offKeep. With onBits 0x81 and offKeep 0x7F, only 0x80 is cleared.
      return UpdateBits(w.reg, static_cast<uint8_t>(~w.offKeep), 0);
    case Watchdog::Kind::kSuperIo: {
      auto sio = hw_.SuperIo().Enter(hw::SuperIoKey::kIte);
      if (!sio) return sio.error();
      if (hw::Status s = sio->SelectDevice(kSioWatchdogDevice); !s) return s;
      // Only the reset-output bits, 5 and 4, are toggled; the seconds unit set by SetWatchdogTime
      // is kept.
      if (hw::Status s = sio->UpdateBits(kSioWatchdogConfig, kSioWatchdogResetOutputs,
                                         on ? kSioWatchdogResetOutputs : 0);
          !s)
        return s;
      return sio->Exit();
    }
    case Watchdog::Kind::kOwn:
      return {};
  }
  return {};
}

hw::Result<bool> SmbusClockGenIo::WatchdogEnabled() {
  const Watchdog& w = row_.watchdog;
  switch (w.kind) {
    case Watchdog::Kind::kRegister: {
      const hw::Result<uint8_t> v = Read(w.reg);
      if (!v) return v.error();
      // With onBits 0x81 and offKeep 0x7F, EnableBit is 0x80, so only that bit decides the result.
      return (*v & w.EnableBit()) != 0;
    }
    case Watchdog::Kind::kSuperIo: {
      auto sio = hw_.SuperIo().Enter(hw::SuperIoKey::kIte);
      if (!sio) return sio.error();
      if (hw::Status s = sio->SelectDevice(kSioWatchdogDevice); !s) return s.error();
      const hw::Result<uint8_t> config = sio->Read(kSioWatchdogConfig);
      if (!config) return config.error();
      // A failed exit is reported instead of the configuration value that was read.
      if (hw::Status s = sio->Exit(); !s) return s.error();
      return (*config & kSioWatchdogResetOutputs) != 0;
    }
    case Watchdog::Kind::kOwn:
      // A watchdog driven by the subclass always reports itself as stopped here.
      return false;
  }
  return false;
}

}  // namespace clocks::gen
