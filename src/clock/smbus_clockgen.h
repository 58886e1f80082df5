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
#include "os/sync.h"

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

// A further test of the platform on its PCI identifiers.
using PlatformTest = bool (*)(const hw::IOInterface& io);

struct Platform {
  uint16_t sockets;
  uint16_t firstSouthBridge, lastSouthBridge;  // SMBus host codes, inclusive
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
  SmbusClockGenIo(machine::MachineState& machine, const ChipRow& row);
  const char* ClassName() const override { return row_.identity.className; }

  // Host, memory controller, socket, south bridge, platform test, identification; then the
  // detection's side effects.
  bool Detect() override;
  void SetWatchdogTime(int seconds) override;
  void EnableWatchdog(bool on) override;

 protected:
  // One register transaction: holds the hardware lock, and pauses before giving it up on chips
  // that need the pause (at least `pauseMs`, for sequences that need one of their own).
  class Transaction {
   public:
    explicit Transaction(SmbusClockGenIo& chip, double pauseMs = 0.0);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    uint8_t Get(int reg) { return chip_.ReadRegister(chip_.row_.access, reg); }
    void Put(int reg, uint8_t value) { chip_.WriteRegister(chip_.row_.access, reg, value); }
    // Register = (register & keep) | set; returns what was read.
    uint8_t Modify(int reg, uint8_t keep, uint8_t set);
    // Block transfers of image entries first..first + count - 1; the number of bytes moved.
    int ReadBlock(RegisterImage& image, int first, int count) {
      return chip_.ReadImage(image, first, count);
    }
    int WriteBlock(const RegisterImage& image, int first, int count) {
      return chip_.WriteImage(image, first, count);
    }

   private:
    SmbusClockGenIo& chip_;
    double pauseMs_;
    os::SemaphoreGuard guard_;
  };

  // One register in a transaction of its own.
  uint8_t Read(int reg);
  void Modify(int reg, uint8_t keep, uint8_t set);
  // Whether the chip's watchdog runs now.
  bool WatchdogEnabled();
  // The SMBus host code of the south bridge.
  static uint16_t SouthBridge();

 private:
  bool PlatformMatches() const;
  bool IdMatches();
  void ApplyTweak();

  // The Super I/O watchdog; the caller holds the lock between opening and closing.
  void OpenSuperIoWatchdog();
  void CloseSuperIo();

  const ChipRow& row_;
};

// ---- Families --------------------------------------------------------------------------------

using Family = clocks::Family<I2cClockGenIo>;

Family IcsByteFamily();
Family IcsBlockFamily();
Family RtmDirectFamily();
Family RtmDecimalFamily();
Family Rtm862Family();

template <typename Class, typename Row, size_t N>
std::unique_ptr<I2cClockGenIo> CreateFromRows(const std::array<Row, N>& rows, std::string_view name,
                                              machine::MachineState& machine) {
  for (const Row& row : rows)
    if (name == row.chip.identity.className) return std::make_unique<Class>(machine, row);
  return nullptr;
}

template <typename Row, size_t N>
void AppendNames(const std::array<Row, N>& rows, std::vector<std::string_view>& out) {
  for (const Row& row : rows)
    out.push_back(row.chip.identity.className);
}

}  // namespace clocks::gen
