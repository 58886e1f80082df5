#include "clock/smbus_clockgen.h"

#include <algorithm>
#include <cmath>

#include "os/clock.h"

namespace clocks::gen {
namespace {

// A chip that programs the FSB in one write up to this step.
constexpr int32_t kWideFsbStepMHz = 100;

// The Super I/O chip's configuration ports. Four writes of the key to the index port open the
// configuration registers; register 7 selects a logical device, and register 2 bit 1 closes
// the configuration again. Logical device 7 carries the watchdog timer: its time-out count in
// 0x73, and in 0x72 the outputs through which its expiry resets the board (bits 5-4).
constexpr uint32_t kSioIndexPort = 0x2E, kSioDataPort = 0x2F;
constexpr std::array<uint8_t, 4> kSioEnterKey{0x87, 0x01, 0x55, 0x55};
constexpr uint8_t kSioConfigControl = 0x02;
constexpr uint8_t kSioExitConfig = 0x02;
constexpr uint8_t kSioLogicalDevice = 0x07;
constexpr uint8_t kSioWatchdogDevice = 0x07;
constexpr uint8_t kSioWatchdogConfig = 0x72;
constexpr uint8_t kSioWatchdogResetOutputs = 0x30;
constexpr uint8_t kSioWatchdogTimeout = 0x73;
constexpr uint8_t kSioWatchdogLongestTime = 0xF0;

constexpr uint8_t kPciConfigWordMask = 0xFE;

// Values beyond this fit no register of any chip (and no int).
constexpr double kLargestRegisterValue = 1 << 30;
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
  return static_cast<int>(std::trunc(value));
}

bool IdTest::Matches(uint8_t value) const {
  const auto masked = static_cast<uint8_t>(value & mask);
  return std::find(values.begin(), values.begin() + count, masked) != values.begin() + count;
}

double DefaultBands::For(double currentFsb) const {
  for (const DefaultBand& b : bands) {
    const bool inside = b.inclusive ? currentFsb >= b.low && currentFsb <= b.high
                                    : currentFsb > b.low && currentFsb < b.high;
    if (inside) return b.defaultFsb;
  }
  return otherwise.value_or(currentFsb);
}

SmbusClockGenIo::SmbusClockGenIo(machine::MachineState& machine, const ChipRow& row)
    : I2cClockGenIo(machine, row.identity.name, row.identity.description,
                    row.identity.watchdogTicks, row.identity.watchdogTickMs),
      row_(row) {}

SmbusClockGenIo::Transaction::Transaction(SmbusClockGenIo& chip, double pauseMs)
    : chip_(chip), pauseMs_(std::max(pauseMs, chip.row_.pauseMs)), guard_(chip.HwLock()) {}

SmbusClockGenIo::Transaction::~Transaction() {
  if (pauseMs_ > 0) os::Clock::Sleep(pauseMs_);
}

uint8_t SmbusClockGenIo::Transaction::Modify(int reg, uint8_t keep, uint8_t set) {
  const uint8_t v = Get(reg);
  Put(reg, static_cast<uint8_t>((v & keep) | set));
  return v;
}

uint8_t SmbusClockGenIo::Read(int reg) {
  Transaction t(*this);
  return t.Get(reg);
}

void SmbusClockGenIo::Modify(int reg, uint8_t keep, uint8_t set) {
  Transaction t(*this);
  t.Modify(reg, keep, set);
}

uint16_t SmbusClockGenIo::SouthBridge() {
  return hw::SmbusHostType;
}

bool SmbusClockGenIo::Detect() {
  if (!HasSmbus() || machine_.Mch == nullptr) return false;
  if (!PlatformMatches() || !IdMatches()) return false;
  ApplyTweak();
  if (row_.detection.fsbStep100) machine_.ClockStepMHz = kWideFsbStepMHz;
  if (row_.detection.wideRange) machine_.WideClockRange = true;
  return true;
}

bool SmbusClockGenIo::PlatformMatches() const {
  const Platform& p = row_.detection.platform;
  if (machine_.CpuSocket >= 16 || !(p.sockets >> machine_.CpuSocket & 1u)) return false;
  const uint16_t sb = SouthBridge();
  if (sb < p.firstSouthBridge || sb > p.lastSouthBridge) return false;
  return p.test == nullptr || p.test(*this);
}

bool SmbusClockGenIo::IdMatches() {
  const IdRule& id = row_.detection.id;
  // A silent chip leaves zeros, which no identification matches.
  RegisterImage seen{};
  {
    Transaction t(*this);
    if (id.blockCount > 0) {
      t.ReadBlock(seen, id.blockFirst, id.blockCount);
    } else {
      for (const IdTest& test : id.tests)
        if (test.reg >= 0) seen[test.reg] = t.Get(test.reg);
    }
  }
  bool all = true, any = false;
  for (const IdTest& test : id.tests) {
    if (test.reg < 0) continue;
    const bool match = test.Matches(static_cast<uint8_t>(seen[test.reg]));
    all = all && match;
    any = any || match;
  }
  return id.any ? any : all;
}

void SmbusClockGenIo::ApplyTweak() {
  const DetectTweak& tweak = row_.detection.tweak;
  switch (tweak.target) {
    case DetectTweak::Target::kNone:
      return;
    case DetectTweak::Target::kChipRegister: {
      Transaction t(*this);
      if (row_.access != RegisterAccess::kBlock) {
        t.Modify(tweak.reg, 0xFF, tweak.bits);
        return;
      }
      const int first = tweak.blockFirst >= 0 ? tweak.blockFirst : tweak.reg;
      const int count = tweak.reg - first + 1;
      RegisterImage image{};
      if (t.ReadBlock(image, first, count) != count) return;  // never write back what was not read
      image[tweak.reg] |= tweak.bits;
      t.WriteBlock(image, first, count);
      return;
    }
    case DetectTweak::Target::kHostBridgeConfig: {
      const auto reg = static_cast<uint8_t>(tweak.reg);
      const uint16_t word = ReadPciWord(0, 0, 0, reg & kPciConfigWordMask);
      const auto byte = static_cast<uint8_t>(reg & 1 ? word >> 8 : word);
      WritePciByte(0, 0, 0, reg, static_cast<uint8_t>(byte | tweak.bits));
      return;
    }
  }
}

void SmbusClockGenIo::SetWatchdogTime(int) {
  const Watchdog& w = row_.watchdog;
  switch (w.kind) {
    case Watchdog::Kind::kRegister:
      Modify(w.reg, 0xFF, w.timeBits);
      return;
    case Watchdog::Kind::kSuperIo: {
      const os::SemaphoreGuard lock(HwLock());
      OpenSuperIoWatchdog();
      WriteIndexed(kSioIndexPort, kSioDataPort, kSioWatchdogTimeout, kSioWatchdogLongestTime);
      CloseSuperIo();
      return;
    }
    case Watchdog::Kind::kOwn:
      return;
  }
}

void SmbusClockGenIo::EnableWatchdog(bool on) {
  const Watchdog& w = row_.watchdog;
  switch (w.kind) {
    case Watchdog::Kind::kRegister:
      if (on)
        Modify(w.reg, 0xFF, w.onBits);
      else
        Modify(w.reg, w.offKeep, 0);
      return;
    case Watchdog::Kind::kSuperIo: {
      const os::SemaphoreGuard lock(HwLock());
      OpenSuperIoWatchdog();
      uint32_t config = 0;
      ReadIndexed(kSioIndexPort, kSioDataPort, kSioWatchdogConfig, config);
      config =
          on ? config | kSioWatchdogResetOutputs : config & ~uint32_t{kSioWatchdogResetOutputs};
      WriteIndexed(kSioIndexPort, kSioDataPort, kSioWatchdogConfig, config & 0xFF);
      CloseSuperIo();
      return;
    }
    case Watchdog::Kind::kOwn:
      return;
  }
}

bool SmbusClockGenIo::WatchdogEnabled() {
  const Watchdog& w = row_.watchdog;
  switch (w.kind) {
    case Watchdog::Kind::kRegister:
      return (Read(w.reg) & w.EnableBit()) != 0;
    case Watchdog::Kind::kSuperIo: {
      const os::SemaphoreGuard lock(HwLock());
      OpenSuperIoWatchdog();
      uint32_t config = 0;
      ReadIndexed(kSioIndexPort, kSioDataPort, kSioWatchdogConfig, config);
      CloseSuperIo();
      return (config & kSioWatchdogResetOutputs) != 0;
    }
    case Watchdog::Kind::kOwn:
      return false;
  }
  return false;
}

// Enters the configuration registers and selects the watchdog's logical device.
void SmbusClockGenIo::OpenSuperIoWatchdog() {
  for (const uint8_t k : kSioEnterKey)
    WritePortByte(kSioIndexPort, k);
  WriteIndexed(kSioIndexPort, kSioDataPort, kSioLogicalDevice, kSioWatchdogDevice);
}

void SmbusClockGenIo::CloseSuperIo() {
  uint32_t control = 0;
  ReadIndexed(kSioIndexPort, kSioDataPort, kSioConfigControl, control);
  WriteIndexed(kSioIndexPort, kSioDataPort, kSioConfigControl, (control | kSioExitConfig) & 0xFF);
}

}  // namespace clocks::gen
