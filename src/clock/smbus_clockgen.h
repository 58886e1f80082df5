// What the SMBus clock-generator chips share. A model is a row: its identity, how its registers
// are reached, the boards it is tried on and how it answers there, and where its watchdog sits.
// Each family builds its PLL arithmetic on this base, one class per way of programming the
// PLL, one row per chip.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clock/family.h"
#include "clock/i2c_clockgen.h"
#include "hw/smbus.h"
#include "hw/update_bits.h"

namespace clocks::gen {

struct Identity {
  const char* className;
  const char* name;
  const char* description;
  int32_t watchdogTicks;
  int32_t watchdogTickMs;
};

// ---- Where a chip is tried ------------------------------------------------------------------

// A set of board family codes (machine::CpuSocketCode), one bit per code.
constexpr uint16_t Sockets(std::initializer_list<uint8_t> codes) {
  uint16_t set = 0;
  for (const uint8_t c : codes)
    set = static_cast<uint16_t>(set | 1u << c);
  return set;
}

// A further test of the platform on its PCI identifiers; false when they cannot be read.
using PlatformTest = bool (*)(const hw::IOInterface& io);

// The south bridges a chip is tried on: any of one PCI vendor's, or some named ones.
struct SouthBridgeMatch {
  uint16_t vendor = 0;
  std::array<hw::HostCode, 4> codes{};
  size_t count = 0;
  bool Matches(const hw::SouthBridgeRow* row) const;
};
inline constexpr uint16_t kVendorIntel = 0x8086, kVendorVia = 0x1106, kVendorAti = 0x1002;
constexpr SouthBridgeMatch VendorSouthBridges(uint16_t vendor) {
  return {vendor, {}, 0};
}
constexpr SouthBridgeMatch TheseSouthBridges(std::initializer_list<hw::HostCode> codes) {
  SouthBridgeMatch m{};
  for (const hw::HostCode c : codes)
    if (m.count < m.codes.size()) m.codes[m.count++] = c;
  return m;
}

struct Platform {
  uint16_t sockets;
  SouthBridgeMatch southBridges;
  PlatformTest test = nullptr;
};

// ---- How a chip answers ----------------------------------------------------------------------

// Register `reg`, masked, reads one of `values`.
struct IdTest {
  int reg = -1;  // -1: no test
  uint8_t mask = 0xFF;
  std::array<uint8_t, 4> values{};
  size_t count = 0;
  bool Matches(uint8_t value) const;
};
constexpr IdTest IdIs(int reg, uint8_t mask, std::initializer_list<uint8_t> values) {
  IdTest t{reg, mask, {}, 0};
  for (const uint8_t v : values)
    if (t.count < t.values.size()) t.values[t.count++] = v;
  return t;
}

struct IdRule {
  bool any = false;  // one test suffices; else all must hold
  std::array<IdTest, 2> tests{};
  // Block chips read the registers blockFirst .. blockFirst + blockCount - 1 in one transfer
  // and test the bytes of it.
  int blockFirst = 0, blockCount = 0;
};
constexpr IdRule AllOf(IdTest a, IdTest b = {}) {
  return {false, {a, b}};
}
constexpr IdRule AnyOf(IdTest a, IdTest b = {}) {
  return {true, {a, b}};
}
constexpr IdRule InBlock(IdRule rule, int first, int count) {
  rule.blockFirst = first;
  rule.blockCount = count;
  return rule;
}

// Bits the detection sets once the chip is recognised.
struct DetectTweak {
  enum class Target { kNone, kChipRegister, kHostBridgeConfig };
  Target target = Target::kNone;
  int reg = 0;
  uint8_t bits = 0;
  // Block chips write the block from here to `reg` (-1: the register alone).
  int blockFirst = -1;
};

struct Detection {
  Platform platform;
  IdRule id;
  DetectTweak tweak{};
  // The chip steps the FSB in one write up to 100 MHz, and the slider reaches 999 MHz.
  bool fsbStep100 = false;
  bool wideRange = false;
};

// ---- Watchdog --------------------------------------------------------------------------------

struct Watchdog {
  enum class Kind {
    kRegister,  // one register: timer field and enable bit
    kSuperIo,   // the Super I/O chip's watchdog timer instead of the PLL's
    kOwn,       // the class drives it
  };
  Kind kind = Kind::kOwn;
  int reg = 0;
  uint8_t timeBits = 0;    // SetWatchdogTime sets them: the field's maximum
  uint8_t onBits = 0;      // EnableWatchdog(true) sets them
  uint8_t offKeep = 0xFF;  // EnableWatchdog(false) keeps these
  // The bit that runs the timer: set when enabling, cleared when disabling.
  uint8_t EnableBit() const { return static_cast<uint8_t>(onBits & ~offKeep); }
};

struct ChipRow {
  Identity identity;
  RegisterAccess access;
  Detection detection;
  Watchdog watchdog;
  // Milliseconds the chip needs between transactions; the lock is held through the pause.
  double pauseMs = 0.0;
};

// ---- Register values from clocks --------------------------------------------------------------

// The integer nearest `value`, as formatting with the pattern "0" rounds it; nothing for a
// value beyond any register (not finite, or beyond +-2^30).
std::optional<int> Nearest(double value);
// The integer part of `value` (toward zero); nothing likewise.
std::optional<int> IntegerPart(double value);

// ---- Default FSB by band ---------------------------------------------------------------------

// Chips whose straps cannot be read give the default FSB by the band the current FSB lies in.
struct DefaultBand {
  double low, high;
  bool inclusive;  // the bounds belong to the band
  double defaultFsb;
};
struct DefaultBands {
  std::span<const DefaultBand> bands;
  std::optional<double> otherwise;  // nothing: the current FSB itself
  double For(double currentFsb) const;
};

// ---- The base class --------------------------------------------------------------------------

class SmbusClockGenIo : public I2cClockGenIo {
 public:
  SmbusClockGenIo(machine::MachineState& machine, hw::HardwareContext& hw, const ChipRow& row);
  const char* ClassName() const override { return row_.identity.className; }

  // Host, memory controller, socket, south bridge, platform test, identification; then the
  // detection's side effects.
  bool Detect() override;
  hw::Status SetWatchdogTime(int seconds) override;
  hw::Status EnableWatchdog(bool on) override;

 protected:
  // One register transaction: holds the SMBus for its whole length, and pauses before giving
  // it up on chips that need the pause (at least `pauseMs`, for sequences that need one of
  // their own). Check it before use: taking the bus may have failed.
  class Transaction {
   public:
    explicit Transaction(SmbusClockGenIo& chip, double pauseMs = 0.0);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    explicit operator bool() const { return hold_.has_value(); }
    hw::Error error() const { return hold_.error(); }

    hw::Result<uint8_t> Get(int reg) { return chip_.ReadRegister(chip_.row_.access, reg); }
    // Register = (register & ~mask) | (value & mask), as hw::UpdateBits does it: the register
    // is read first unless the mask covers it whole, nothing is written when that read failed,
    // and a value the register already holds is written again only when `unchanged` asks for
    // it (a register whose write makes the PLL take its setting).
    hw::Status UpdateBits(int reg, uint8_t mask, uint8_t value,
                          hw::UnchangedWrite unchanged = hw::UnchangedWrite::kSkip);
    // Block transfers of image entries first..first + count - 1.
    hw::Status ReadBlock(RegisterImage& image, int first, int count) {
      return chip_.ReadImage(image, first, count);
    }
    hw::Status WriteBlock(const RegisterImage& image, int first, int count) {
      return chip_.WriteImage(image, first, count);
    }

   private:
    SmbusClockGenIo& chip_;
    double pauseMs_;
    hw::Result<hw::LockGuard> hold_;
  };

  // One register in a transaction of its own.
  hw::Result<uint8_t> Read(int reg);
  hw::Status UpdateBits(int reg, uint8_t mask, uint8_t value);
  // Whether the chip's watchdog runs now.
  hw::Result<bool> WatchdogEnabled();
  // Arms the watchdog around a PLL write and leaves it as it was found, so that a guard the
  // caller armed stays armed and one it did not arm does not run out on its own: `write` runs
  // with the watchdog on, then an unarmed watchdog is disarmed again. The bus stays held.
  template <typename Write>
  hw::Status WithWatchdogArmed(Write write);
  // The detected south bridge.
  const hw::SouthBridgeRow* SouthBridge() const { return hw_.SouthBridge().row; }

 private:
  bool PlatformMatches() const;
  bool IdMatches();
  hw::Status ApplyTweak();

  const ChipRow& row_;
};

template <typename Write>
hw::Status SmbusClockGenIo::WithWatchdogArmed(Write write) {
  auto hold = LockChip();
  if (!hold) return hold.error();
  const hw::Result<bool> wasArmed = WatchdogEnabled();
  if (!wasArmed) return wasArmed.error();
  auto disarm = [this] { return EnableWatchdog(false); };
  hw::Status written = EnableWatchdog(true);
  if (written) written = write();
  if (*wasArmed) return written;
  // A failed enable may still have reached the chip: it is stopped either way.
  return hw::FirstFailure(written, Restore(disarm));
}

// ---- Families --------------------------------------------------------------------------------

using Family = clocks::Family<I2cClockGenIo>;

Family IcsByteFamily();
Family IcsBlockFamily();
Family RtmDirectFamily();
Family RtmDecimalFamily();
Family Rtm862Family();

template <typename Class, typename Row, size_t N>
std::unique_ptr<I2cClockGenIo> CreateFromRows(const std::array<Row, N>& rows, std::string_view name,
                                              machine::MachineState& machine,
                                              hw::HardwareContext& hw) {
  for (const Row& row : rows)
    if (name == row.chip.identity.className) return std::make_unique<Class>(machine, hw, row);
  return nullptr;
}

template <typename Row, size_t N>
void AppendNames(const std::array<Row, N>& rows, std::vector<std::string_view>& out) {
  for (const Row& row : rows)
    out.push_back(row.chip.identity.className);
}

}  // namespace clocks::gen
