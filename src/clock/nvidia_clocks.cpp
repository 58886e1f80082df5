// The clocks built into nVidia chipsets. The FSB PLL sits in the chipset: in a PCI function's
// configuration space (MCP7A, NF630i) or in an I/O block whose base the LPC function 0:1.1
// holds (MCP78, NF520/560/570LT, NF630a, MCP61). Beside it the chipset has a watchdog timer
// that resets the board when a clock change hangs it.
//
// One class per way of programming the PLL: the MCP7A and the MCP78 search an M/N pair, the
// NF630i and the table members (NF520, NF630a, MCP61, one row each) take it from a table.
#include "clock/nvidia_clocks.h"

#include <array>
#include <atomic>
#include <cmath>
#include <optional>
#include <span>

#include "clock/mn_search.h"
#include "clock/nvidia_pll_tables.h"
#include "hw/update_bits.h"
#include "os/clock.h"

namespace clocks {
namespace {

constexpr const char* kDescription = "nVidianTune Programmable Timing Control Hub for AMD";

// The chipset's clocks to the PCI-Express and PCI slots do not follow the FSB.
constexpr double kPcieMHz = 100.0;
constexpr double kPciMHz = 33.3;

using PciLocation = hw::PciAddress;
constexpr PciLocation kNvLpc{0, 1, 1};       // nForce: PLL and watchdog bases, watchdog routing
constexpr PciLocation kMcp7aSmbus{0, 3, 2};  // MCP7A: PM and watchdog bases, watchdog routing
constexpr PciLocation kMcp7aPll{0, 3, 3};    // MCP7A: FSB PLL
constexpr PciLocation kMcp73Smbus{0, 3, 1};  // NF630i: watchdog routing
constexpr PciLocation kMcp73Pll{0, 3, 4};    // NF630i: FSB PLL

// I/O bases in configuration space; bit 0 marks I/O space.
constexpr uint8_t kWatchdogBaseRegister = 0x64;
constexpr uint8_t kPllBaseRegister = 0x68;  // the PLL block (nForce), power management (MCP7A)
constexpr uint16_t kIoBaseMask = 0xFFFE;

// ---- Watchdog --------------------------------------------------------------------------------
// A timer block at the watchdog base + 0x40: the count in +0x41 (high) and +0x40 (low), status
// bytes +0x44..+0x47 (written with ones to clear them), +0x48 bit 4 resets the system when the
// count runs out, +0x49 starts (0x20) or stops (0x10) the timer. Configuration byte 0xEB of the
// routing function passes the timer's expiry to the reset logic (2) or holds it back (0).
// Boards other than the MCP78's and MCP7A's have the block at the fixed base 0x1400.

constexpr uint16_t kFixedWatchdogPort = 0x1400;
constexpr uint16_t kWdCountLow = 0x40, kWdCountHigh = 0x41;
constexpr uint16_t kWdStatus = 0x44, kWdStatusBytes = 4;
constexpr uint16_t kWdControl = 0x48, kWdCommand = 0x49;
constexpr uint8_t kWdStatusClear = 0xFF;
constexpr uint8_t kWdResetOnExpiry = 0x10;
constexpr uint8_t kWdStart = 0x20, kWdStop = 0x10;
constexpr uint8_t kWdRouting = 0xEB;
constexpr uint8_t kWdRouteToReset = 0x02, kWdRouteNone = 0x00;

struct WatchdogDef {
  PciLocation routing;
  uint8_t countHigh, countLow;  // the count SetWatchdogTime loads (the chip's longest)
  bool clearStatusOnTime;       // SetWatchdogTime clears the status first
  bool clearStatusOnEnable;     // EnableWatchdog clears the status first
  bool disableStopsOnly;        // EnableWatchdog(false) only stops the timer
};

constexpr WatchdogDef kMcp78Watchdog{.routing = kNvLpc,
                                     .countHigh = 0x0F,
                                     .countLow = 0x0F,
                                     .clearStatusOnTime = false,
                                     .clearStatusOnEnable = false,
                                     .disableStopsOnly = false};
constexpr WatchdogDef kMcp7aWatchdog{.routing = kMcp7aSmbus,
                                     .countHigh = 0x0F,
                                     .countLow = 0xFF,
                                     .clearStatusOnTime = true,
                                     .clearStatusOnEnable = true,
                                     .disableStopsOnly = false};
constexpr WatchdogDef kNf630iWatchdog{.routing = kMcp73Smbus,
                                      .countHigh = 0x0F,
                                      .countLow = 0xFF,
                                      .clearStatusOnTime = true,
                                      .clearStatusOnEnable = true,
                                      .disableStopsOnly = false};
constexpr WatchdogDef kNf520Watchdog{.routing = kNvLpc,
                                     .countHigh = 0x14,
                                     .countLow = 0x14,
                                     .clearStatusOnTime = false,
                                     .clearStatusOnEnable = true,
                                     .disableStopsOnly = false};
constexpr WatchdogDef kNf630aWatchdog{.routing = kNvLpc,
                                      .countHigh = 0x0F,
                                      .countLow = 0xFF,
                                      .clearStatusOnTime = false,
                                      .clearStatusOnEnable = true,
                                      .disableStopsOnly = false};
constexpr WatchdogDef kMcp61Watchdog{.routing = kNvLpc,
                                     .countHigh = 0x0F,
                                     .countLow = 0xFF,
                                     .clearStatusOnTime = false,
                                     .clearStatusOnEnable = true,
                                     .disableStopsOnly = true};

// What the members share: no SMBus, fixed PCI-Express and PCI clocks, no output dividers, the
// chipset watchdog, and port and configuration access. The PLL block and the watchdog belong
// to the chip object alone, which holds its own lock across each sequence.
class NvidiaChipsetClock : public I2cClockGenIo {
 public:
  NvidiaChipsetClock(machine::MachineState& machine, hw::HardwareContext& hw, const char* name,
                     int32_t ticks, int32_t tickMs, const WatchdogDef& watchdog)
      : I2cClockGenIo(machine, hw, name, kDescription, ticks, tickMs), watchdog_(watchdog) {}

  hw::Result<unsigned> GetCpuDivider() override { return 0u; }
  hw::Result<int> GetPcieDivider() override { return 0; }
  hw::Result<int> GetPciDivider() override { return 0; }
  hw::Result<double> GetPcieClock(double) override { return kPcieMHz; }
  hw::Result<double> GetPciClock(double) override { return RoundTo(kPciMHz, 1); }

  hw::Status SetWatchdogTime(int) override {
    if (watchdogPort_ == 0) return {};
    auto hold = LockChip();
    if (!hold) return hold.error();
    if (watchdog_.clearStatusOnTime) {
      if (hw::Status s = ClearWatchdogStatus(); !s) return s;
    }
    if (hw::Status s = OutByte(watchdogPort_ + kWdCountHigh, watchdog_.countHigh); !s) return s;
    return OutByte(watchdogPort_ + kWdCountLow, watchdog_.countLow);
  }

  hw::Status EnableWatchdog(bool on) override {
    if (watchdogPort_ == 0) return {};
    auto hold = LockChip();
    if (!hold) return hold.error();
    if (!on && watchdog_.disableStopsOnly) return OutByte(watchdogPort_ + kWdCommand, kWdStop);
    if (watchdog_.clearStatusOnEnable) {
      if (hw::Status s = ClearWatchdogStatus(); !s) return s;
    }
    if (on) {
      if (hw::Status s = WriteConfig(watchdog_.routing, kWdRouting, kWdRouteToReset); !s) return s;
      if (hw::Status s = OutByte(watchdogPort_ + kWdControl, kWdResetOnExpiry); !s) return s;
      return OutByte(watchdogPort_ + kWdCommand, kWdStart);
    }
    if (hw::Status s = WriteConfig(watchdog_.routing, kWdRouting, kWdRouteNone); !s) return s;
    return OutByte(watchdogPort_ + kWdCommand, kWdStop);
  }

 protected:
  // Board family and south bridge of the member, and a detected memory controller.
  bool OnPlatform(uint8_t socket, hw::HostCode southBridge) const {
    const hw::SouthBridgeRow* sb = hw_.SouthBridge().row;
    return machine_.Mch != nullptr && machine_.CpuSocket == socket && sb != nullptr &&
           sb->code == southBridge;
  }

  hw::Result<uint8_t> ConfigByte(PciLocation at, uint8_t reg) const {
    return Io().ReadPciByte(at, reg);
  }
  hw::Result<uint16_t> ConfigWord(PciLocation at, uint8_t reg) const {
    return Io().ReadPciWord(at, reg);
  }
  hw::Status WriteConfig(PciLocation at, uint8_t reg, uint8_t value) const {
    return Io().WritePciByte(at, reg, value);
  }
  // An I/O base the BIOS programmed; 0 when the function decodes none or cannot be read.
  uint16_t IoBase(PciLocation at, uint8_t reg) const {
    const hw::Result<uint16_t> base = ConfigWord(at, reg);
    return base ? static_cast<uint16_t>(*base & kIoBaseMask) : 0;
  }

  hw::Result<uint8_t> InByte(uint16_t port) const { return Io().ReadPortByte(port); }
  hw::Result<uint32_t> InDword(uint16_t port) const { return Io().ReadPortDword(port); }
  hw::Status OutByte(uint16_t port, uint8_t value) const { return Io().WritePortByte(port, value); }
  hw::Status OutDword(uint16_t port, uint32_t value) const {
    return Io().WritePortDword(port, value);
  }
  // Port byte = (byte & ~mask) | (value & mask), as hw::UpdateBits does it: nothing is written
  // when the read failed or the port already holds the value.
  hw::Status UpdatePortByte(uint16_t port, uint8_t mask, uint8_t value) const {
    return hw::UpdateBits(
        mask, value, [&] { return InByte(port); },
        [&](uint8_t next) { return OutByte(port, next); });
  }

  uint16_t watchdogPort_ = 0;

 private:
  hw::Status ClearWatchdogStatus() const {
    for (uint16_t i = 0; i < kWdStatusBytes; ++i)
      if (hw::Status s =
              OutByte(static_cast<uint16_t>(watchdogPort_ + kWdStatus + i), kWdStatusClear);
          !s)
        return s;
    return {};
  }

  const WatchdogDef& watchdog_;
};

// The whole-megahertz part of a clock.
int Whole(double mhz) {
  return static_cast<int>(std::trunc(mhz));
}

// ---- MCP7A -----------------------------------------------------------------------------------
// The FSB PLL in 0:3.3 runs from the 25 MHz crystal through a reference stage RefN (0x79) /
// (RefM (0x78) x post divider (0x47 bits 3-2: 1, 2, 4, 8)) with the pair it holds in 0x4C (M)
// and 0x4D-0x4E bits 8-1 (N). A new pair is written to 0x44 (M) and 0x45-0x46 bits 8-1 (N) and
// taken by pulsing 0x47 bit 7. The FSB strap is in 0xB8-0xB9 bits 8-6.

constexpr uint8_t kMcp7aM = 0x44;
constexpr uint8_t kMcp7aNLow = 0x45;   // bits 7-1: N bits 6-0; bit 0 another setting, kept
constexpr uint8_t kMcp7aNHigh = 0x46;  // bit 0: N bit 7
// N sits in bits 8-1 of the word at 0x45 (and of the one at 0x4D).
constexpr int kMcp7aNShift = 1;
constexpr uint16_t kMcp7aNMask = 0xFF;
constexpr uint8_t kMcp7aNLowKeep = 0x01, kMcp7aNHighBit = 0x01;
constexpr uint8_t kMcp7aControl = 0x47;
constexpr uint8_t kMcp7aLoad = 0x80;
constexpr int kMcp7aPostDivShift = 2;
constexpr uint8_t kMcp7aPostDivMask = 0x03;
constexpr uint8_t kMcp7aCurrentM = 0x4C;
constexpr uint8_t kMcp7aCurrentN = 0x4D;  // word: bits 8-1
constexpr uint8_t kMcp7aRefM = 0x78, kMcp7aRefN = 0x79;
constexpr uint8_t kMcp7aStrap = 0xB8;  // word: bits 8-6
constexpr int kStrapShift = 6;
constexpr uint16_t kStrapMask = 0x7;
constexpr std::array<int, 4> kMcp7aPostDiv{1, 2, 4, 8};

// Detection sets two registers of the power-management block before the PLL is programmed.
constexpr uint16_t kMcp7aPmControl = 0x00, kMcp7aPmSecond = 0x9C;
constexpr uint8_t kMcp7aPmControlValue = 0x06, kMcp7aPmSecondValue = 0x00;

// Default FSB by strap, and the pair that makes it.
struct Mcp7aStrap {
  double mhz;
  nvidia::PllPair pair;
};
constexpr Mcp7aStrap kMcp7a200{200.0, {0x48, 0x39}};
constexpr std::array<Mcp7aStrap, 8> kMcp7aStraps{
    Mcp7aStrap{266.66, {0x20, 0x2B}},
    Mcp7aStrap{133.33, {0x20, 0x2B}},
    kMcp7a200,
    kMcp7a200,
    Mcp7aStrap{333.33, {0x79, 0x3B}},
    kMcp7a200,
    kMcp7a200,
    kMcp7a200,
};
// A target this close to the default FSB is the default pair itself.
constexpr double kDefaultMatchMHz = 0.01;

class NvidiaMcp7aClock final : public NvidiaChipsetClock {
 public:
  NvidiaMcp7aClock(machine::MachineState& m, hw::HardwareContext& hw)
      : NvidiaChipsetClock(m, hw, "nVidia MCP7A", 3, 600, kMcp7aWatchdog) {}
  const char* ClassName() const override { return "nVidiaMCP7AClock"; }

  hw::Result<int> GetRefDivider() override { return 0; }
  hw::Result<int> GetVcoMultiplier() override { return 0; }

  bool Detect() override {
    if (!OnPlatform(machine::kSocket775, hw::HostCode::kNvidiaMcp7a)) return false;
    const uint16_t pmPort = IoBase(kMcp7aSmbus, kPllBaseRegister);
    const uint16_t watchdogPort = IoBase(kMcp7aSmbus, kWatchdogBaseRegister);
    if (pmPort == 0 || watchdogPort == 0) return false;
    const hw::Result<Mcp7aStrap> strap = ReadStrap();
    if (!strap) return false;
    auto hold = LockChip();
    if (!hold) return false;
    const hw::Result<uint8_t> refN = ConfigByte(kMcp7aPll, kMcp7aRefN);
    const hw::Result<uint8_t> refM = ConfigByte(kMcp7aPll, kMcp7aRefM);
    const hw::Result<uint8_t> control = ConfigByte(kMcp7aPll, kMcp7aControl);
    if (!refN || !refM || !control) return false;
    if (!OutByte(static_cast<uint16_t>(pmPort + kMcp7aPmControl), kMcp7aPmControlValue) ||
        !OutByte(static_cast<uint16_t>(pmPort + kMcp7aPmSecond), kMcp7aPmSecondValue))
      return false;
    reference_.refN = *refN;
    reference_.refM = *refM;
    reference_.postDiv = kMcp7aPostDiv[(*control >> kMcp7aPostDivShift) & kMcp7aPostDivMask];
    strap_ = *strap;
    watchdogPort_ = watchdogPort;
    machine_.WideClockRange = true;
    machine_.ClockStepMHz = 1;
    machine_.TurboStep3MHz = 1;
    machine_.TurboStep6MHz = 2;
    machine_.TurboStep9MHz = 3;
    return true;
  }

  hw::Result<double> GetDefaultFsb() override {
    const hw::Result<Mcp7aStrap> strap = ReadStrap();
    if (!strap) return strap.error();
    return strap->mhz;
  }

  // The PLL's M and N in one hold.
  hw::Result<double> GetFsb() override {
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<uint16_t> nWord = ConfigWord(kMcp7aPll, kMcp7aCurrentN);
    if (!nWord) return nWord.error();
    const hw::Result<uint8_t> m = ConfigByte(kMcp7aPll, kMcp7aCurrentM);
    if (!m) return m.error();
    const int n = (*nWord >> kMcp7aNShift) & kMcp7aNMask;
    const double divisor = reference_.postDiv * static_cast<double>(*m) * reference_.refM;
    if (divisor == 0.0) return 0.0;
    return n * mcp7a::kCrystalMHz * reference_.refN / divisor;
  }

  hw::Status SetFsb(double mhz) override {
    if (!std::isfinite(mhz)) return hw::Error::kRefused;
    auto hold = LockChip();
    if (!hold) return hold.error();
    const nvidia::PllPair def = strap_.pair;
    if (def.m != 0 && std::fabs(mhz - strap_.mhz) <= kDefaultMatchMHz) {
      const hw::Result<uint8_t> m = ConfigByte(kMcp7aPll, kMcp7aM);
      if (!m) return m.error();
      const hw::Result<int> n = ProgrammedN();
      if (!n) return n.error();
      if (*m != def.m || *n != def.n) return Program(def.n, def.m);
      return {};
    }
    const hw::Result<double> fsb = GetFsb();
    if (!fsb) return fsb.error();
    const auto pair = mcp7a::Search(mhz, !(mhz < std::trunc(*fsb)), reference_);
    if (!pair) return hw::Error::kRefused;
    return Program(pair->n, pair->m);
  }

 private:
  hw::Result<Mcp7aStrap> ReadStrap() const {
    const hw::Result<uint16_t> word = ConfigWord(kMcp7aPll, kMcp7aStrap);
    if (!word) return word.error();
    return kMcp7aStraps[(*word >> kStrapShift) & kStrapMask];
  }

  hw::Result<int> ProgrammedN() const {
    const hw::Result<uint8_t> low = ConfigByte(kMcp7aPll, kMcp7aNLow);
    if (!low) return low.error();
    const hw::Result<uint8_t> high = ConfigByte(kMcp7aPll, kMcp7aNHigh);
    if (!high) return high.error();
    const auto word = static_cast<uint16_t>(*low | *high << 8);
    return (word >> kMcp7aNShift) & kMcp7aNMask;
  }

  // Pulses the load bit, keeping the post divider and the other bits of its register.
  hw::Status PulseLoad() const {
    const hw::Result<uint8_t> control = ConfigByte(kMcp7aPll, kMcp7aControl);
    if (!control) return control.error();
    if (hw::Status s = WriteConfig(kMcp7aPll, kMcp7aControl, *control | kMcp7aLoad); !s) return s;
    return WriteConfig(kMcp7aPll, kMcp7aControl, static_cast<uint8_t>(*control & ~kMcp7aLoad));
  }

  // The caller holds the lock. N bit 7 is written either way: a bit left set from a higher
  // clock would add 128 to every N below 128 (all the default pairs).
  hw::Status Program(int n, int m) const {
    if (hw::Status s = PulseLoad(); !s) return s;
    const auto field = static_cast<uint16_t>(n << kMcp7aNShift);
    const hw::IOInterface& io = Io();
    if (hw::Status s =
            io.UpdatePciByte(kMcp7aPll, kMcp7aNLow, static_cast<uint8_t>(~kMcp7aNLowKeep),
                             static_cast<uint8_t>(field));
        !s)
      return s;
    if (hw::Status s = io.UpdatePciByte(kMcp7aPll, kMcp7aNHigh, kMcp7aNHighBit,
                                        static_cast<uint8_t>(field >> 8));
        !s)
      return s;
    if (hw::Status s = WriteConfig(kMcp7aPll, kMcp7aM, static_cast<uint8_t>(m)); !s) return s;
    return PulseLoad();
  }

  // Set by Detect, before any other thread uses the object.
  mcp7a::Reference reference_;
  Mcp7aStrap strap_{0.0, {}};
};

// ---- nForce PLL block (MCP78 and the table members) ------------------------------------------
// The PLL word at PllPort + 8: N in bits 16-9, M in bits 7-0 (bit 8 is M bit 8 on the table
// members). GetFsb reads a PLL below 200 MHz as 200 MHz; once it has seen such a reading and a
// clock has been set, it reports the whole megahertz last set instead of the PLL. The two
// values are read without the lock and written by SetFsb from another thread.

constexpr uint16_t kPllControl = 0x00;  // MCP78 bits 1-0: cleared by detection
constexpr uint32_t kPllControlHold = 0x3;
constexpr uint16_t kPllWord = 0x08;
// Bytes of the word: M bits 7-0; N bits 6-0 in bits 7-1 and M bit 8 in bit 0; N bit 7 in bit 0.
constexpr uint16_t kPllWordM = 0x08, kPllWordN = 0x09, kPllWordNHigh = 0x0A;
constexpr int kPllNShift = 9;
constexpr double kPllFloorMHz = 200.0;

class NforcePllClock : public NvidiaChipsetClock {
 public:
  using NvidiaChipsetClock::NvidiaChipsetClock;

  hw::Result<int> GetRefDivider() override {
    const hw::Result<Pll> pll = ReadPll(false);
    if (!pll) return pll.error();
    return pll->m;
  }
  hw::Result<int> GetVcoMultiplier() override {
    const hw::Result<Pll> pll = ReadPll(false);
    if (!pll) return pll.error();
    return pll->n;
  }

  // From the current FSB: 98-130 MHz is the 100 MHz class, 131-197 the 133, all else 200.
  bool DefaultFollowsFsb() const override { return true; }
  hw::Result<double> GetDefaultFsb() override {
    const hw::Result<double> fsb = GetFsb();
    if (!fsb) return fsb.error();
    const double f = *fsb;
    if (f > 98 && f < 130) return 100.0;
    if (f > 131 && f < 197) return 133.33;
    return 200.0;
  }

 protected:
  struct Pll {
    int m, n;
  };
  // The PLL's N, and its M with `mHighBit` (bit 8 of the word) on the table members; the bytes
  // of the word in one hold.
  hw::Result<Pll> ReadPll(bool mHighBit) {
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<uint8_t> m = InByte(static_cast<uint16_t>(pllPort_ + kPllWordM));
    if (!m) return m.error();
    const hw::Result<uint8_t> n = InByte(static_cast<uint16_t>(pllPort_ + kPllWordN));
    if (!n) return n.error();
    const hw::Result<uint8_t> nHigh = InByte(static_cast<uint16_t>(pllPort_ + kPllWordNHigh));
    if (!nHigh) return nHigh.error();
    return Pll{mHighBit ? *m | (*n & 1) << 8 : *m, (*n >> 1) | (*nHigh & 1) << 7};
  }

  // The FSB as GetFsb reports it, from the PLL's reading.
  double Reported(double pllMHz) {
    if (floorFlag_ != 0 && lastTarget_ != 0) return lastTarget_.load();
    if (pllMHz < kPllFloorMHz) {
      floorFlag_ = static_cast<int>(kPllFloorMHz);
      return kPllFloorMHz;
    }
    return pllMHz;
  }

  bool DetectPllPort(uint8_t socket, hw::HostCode southBridge) {
    if (!OnPlatform(socket, southBridge)) return false;
    pllPort_ = IoBase(kNvLpc, kPllBaseRegister);
    return pllPort_ != 0;
  }

  uint16_t pllPort_ = 0;
  std::atomic<int> floorFlag_{0};
  std::atomic<int> lastTarget_{0};
};

// ---- MCP78 -----------------------------------------------------------------------------------
// f = N x 50 / M. Writing the PLL word takes the new pair at once.

constexpr uint32_t kMcp78KeepBits = 0xFFFE0100;  // bits 31-17 and 8 are not N and M

class NvidiaMcp78Clock final : public NforcePllClock {
 public:
  NvidiaMcp78Clock(machine::MachineState& m, hw::HardwareContext& hw)
      : NforcePllClock(m, hw, "nVIDIA MCP78", 40, 40, kMcp78Watchdog) {}
  const char* ClassName() const override { return "nVidiaMCP78Clock"; }

  bool Detect() override {
    if (!DetectPllPort(machine::kSocket940, hw::HostCode::kNvidiaMcp78)) return false;
    const uint16_t watchdogPort = IoBase(kNvLpc, kWatchdogBaseRegister);
    if (watchdogPort == 0) return false;
    {
      auto hold = LockChip();
      if (!hold) return false;
      const auto port = static_cast<uint16_t>(pllPort_ + kPllControl);
      const hw::Result<uint32_t> control = InDword(port);
      if (!control) return false;
      if ((*control & kPllControlHold) != 0 && !OutDword(port, *control & ~kPllControlHold))
        return false;
    }
    watchdogPort_ = watchdogPort;
    machine_.WideClockRange = true;
    return true;
  }

  hw::Result<double> GetFsb() override {
    const hw::Result<Pll> pll = ReadPll(false);
    if (!pll) return pll.error();
    return Reported(pll->m == 0 ? 0.0 : mcp78::Frequency(pll->n, pll->m));
  }

  hw::Status SetFsb(double mhz) override {
    if (pllPort_ == 0) return hw::Error::kRefused;
    {
      auto hold = LockChip();
      if (!hold) return hold.error();
      const hw::Result<double> fsb = GetFsb();
      if (!fsb) return fsb.error();
      const auto pair = mcp78::Search(mhz, !(mhz < std::trunc(*fsb)));
      if (!pair) return hw::Error::kRefused;
      const auto port = static_cast<uint16_t>(pllPort_ + kPllWord);
      const hw::Result<uint32_t> word = InDword(port);
      if (!word) return word.error();
      if (hw::Status s = OutDword(port, (*word & kMcp78KeepBits) |
                                            static_cast<uint32_t>(pair->n) << kPllNShift |
                                            static_cast<uint32_t>(pair->m));
          !s)
        return s;
    }
    lastTarget_ = Whole(mhz);
    return {};
  }
};

// ---- Table members: NF520/560/570LT, NF630a, MCP61 -------------------------------------------
// The PLL word is written whole: N x 512 + loop settings + M, the pair from the member's table
// for the whole megahertz of the target. The NF520 and NF630a take the word once +0xB8 bit 0 is
// cleared; the MCP61 takes it when +0x0D bit 2 is set.

constexpr uint16_t kPllStrapControl = 0xB8;
constexpr uint8_t kPllStrapControlBit = 0x01;
constexpr uint16_t kPllLoad = 0x0D;
constexpr uint8_t kPllLoadBit = 0x04;

// A pair that is not in the table, for one whole megahertz, with its loop settings.
struct FixedRow {
  int mhz;
  nvidia::PllPair pair;
  uint32_t loopBits;
};

struct TableClockModel {
  const char* className;
  const char* name;
  hw::HostCode southBridge;
  double referenceMHz;  // c of N x c / M
  int firstMHz;
  std::span<const nvidia::PllPair> table;  // first row: firstMHz
  uint32_t loopBits;                       // the bits of the word beside N and M
  std::optional<FixedRow> fixed;
  bool armsWatchdog;          // SetFsb enables the watchdog first
  bool releasesStrapControl;  // SetFsb clears +0xB8 bit 0 first
  bool loadBit;               // the word is taken by setting +0x0D bit 2 (pulsed for table rows)
  const WatchdogDef& watchdog;
};

constexpr std::array kTableClockModels{
    TableClockModel{.className = "nVidiaNF520Clock",
                    .name = "nVIDIA NF520/560/570LT",
                    .southBridge = hw::HostCode::kNvidiaNf520,
                    .referenceMHz = nvidia::kNf520ReferenceMHz,
                    .firstMHz = nvidia::kNf520FirstMHz,
                    .table = nvidia::kNf520Table,
                    .loopBits = 0x21C60000,
                    .fixed = std::nullopt,
                    .armsWatchdog = false,
                    .releasesStrapControl = true,
                    .loadBit = false,
                    .watchdog = kNf520Watchdog},
    TableClockModel{.className = "nVidiaNF630aClock",
                    .name = "nVIDIA ID0547",
                    .southBridge = hw::HostCode::kNvidiaNf630a,
                    .referenceMHz = nvidia::kNf630aReferenceMHz,
                    .firstMHz = nvidia::kNf630aFirstMHz,
                    .table = nvidia::kNf630aTable,
                    .loopBits = 0x20060000,
                    .fixed = std::nullopt,
                    .armsWatchdog = true,
                    .releasesStrapControl = true,
                    .loadBit = false,
                    .watchdog = kNf630aWatchdog},
    TableClockModel{.className = "nVidiaMCP61Clock",
                    .name = "nVidia 61/520LE",
                    .southBridge = hw::HostCode::kNvidiaMcp61,
                    .referenceMHz = nvidia::kMcp61ReferenceMHz,
                    .firstMHz = nvidia::kMcp61FirstMHz,
                    .table = nvidia::kMcp61Table,
                    .loopBits = 0xA1E60000,
                    .fixed = FixedRow{nvidia::kMcp61FixedMHz, nvidia::kMcp61FixedPair, 0x21C60000},
                    .armsWatchdog = true,
                    .releasesStrapControl = false,
                    .loadBit = true,
                    .watchdog = kMcp61Watchdog},
};

class NvidiaTableClock final : public NforcePllClock {
 public:
  NvidiaTableClock(machine::MachineState& m, hw::HardwareContext& hw, const TableClockModel& model)
      : NforcePllClock(m, hw, model.name, 40, 40, model.watchdog), model_(model) {
    watchdogPort_ = kFixedWatchdogPort;
  }
  const char* ClassName() const override { return model_.className; }

  bool Detect() override { return DetectPllPort(machine::kSocket940, model_.southBridge); }
  bool SetFsbArmsWatchdog() const override { return model_.armsWatchdog; }

  hw::Result<int> GetRefDivider() override {
    const hw::Result<Pll> pll = ReadPll(true);
    if (!pll) return pll.error();
    return pll->m;
  }

  hw::Result<double> GetFsb() override {
    const hw::Result<Pll> pll = ReadPll(true);
    if (!pll) return pll.error();
    return Reported(pll->m == 0 ? 0.0 : std::trunc(pll->n * model_.referenceMHz / pll->m));
  }

  // A target without a row (outside the member's range) is refused before anything is written.
  hw::Status SetFsb(double mhz) override {
    if (pllPort_ == 0 || !std::isfinite(mhz)) return hw::Error::kRefused;
    const auto row = RowFor(mhz);
    if (!row) return hw::Error::kRefused;
    auto hold = LockChip();
    if (!hold) return hold.error();
    if (model_.armsWatchdog) {
      if (hw::Status s = EnableWatchdog(true); !s) return s;
    }
    if (model_.releasesStrapControl) {
      if (hw::Status s = UpdatePortByte(static_cast<uint16_t>(pllPort_ + kPllStrapControl),
                                        kPllStrapControlBit, 0);
          !s)
        return s;
    }
    lastTarget_ = Whole(mhz);
    if (hw::Status s = OutDword(static_cast<uint16_t>(pllPort_ + kPllWord),
                                static_cast<uint32_t>(row->pair.n) << kPllNShift | row->loopBits |
                                    static_cast<uint32_t>(row->pair.m));
        !s)
      return s;
    if (!model_.loadBit) return {};
    const auto loadPort = static_cast<uint16_t>(pllPort_ + kPllLoad);
    const hw::Result<uint8_t> load = InByte(loadPort);
    if (!load) return load.error();
    if (hw::Status s = OutByte(loadPort, *load | kPllLoadBit); !s) return s;
    if (!row->fixedPair) return OutByte(loadPort, static_cast<uint8_t>(*load & ~kPllLoadBit));
    return {};
  }

 private:
  struct Row {
    nvidia::PllPair pair;
    uint32_t loopBits;
    bool fixedPair;
  };

  std::optional<Row> RowFor(double mhz) const {
    if (model_.fixed && mhz >= model_.fixed->mhz && mhz < model_.fixed->mhz + 1)
      return Row{model_.fixed->pair, model_.fixed->loopBits, true};
    const double last = model_.firstMHz + static_cast<double>(model_.table.size());
    if (!(mhz >= model_.firstMHz && mhz < last)) return std::nullopt;
    return Row{model_.table[static_cast<size_t>(Whole(mhz) - model_.firstMHz)], model_.loopBits,
               false};
  }

  const TableClockModel& model_;
};

// ---- NF630i ----------------------------------------------------------------------------------
// The FSB PLL in 0:3.4 runs from a reference PLL (0x7D N / 0x7C M on the 25 MHz crystal) with
// the pair it holds in 0xBD (N) and 0xBC (M), halved when 0xBE bits 1-0 read 01. A new pair is
// written to 0xB0 (N) and 0xB1 (M) and taken while 0xB3 bit 6 is set. The FSB strap in
// 0xB8-0xB9 bits 8-6 picks the default FSB and the table of pairs from it upwards.

constexpr uint8_t kNf630iControl = 0x58;
constexpr uint8_t kNf630iControlBit = 0x01;  // cleared by detection
constexpr uint8_t kNf630iRefM = 0x7C, kNf630iRefN = 0x7D;
constexpr uint8_t kNf630iN = 0xB0, kNf630iM = 0xB1;
constexpr uint8_t kNf630iLoad = 0xB3;  // the high byte of the word at 0xB2
constexpr uint8_t kNf630iLoadBit = 0x40;
constexpr uint8_t kNf630iStrap = 0xB8;  // word: bits 8-6
constexpr uint8_t kNf630iCurrentM = 0xBC, kNf630iCurrentN = 0xBD;
constexpr uint8_t kNf630iMode = 0xBE;
constexpr uint8_t kNf630iModeMask = 0x03, kNf630iModeHalf = 0x01;
constexpr double kNf630iLoadMs = 500.0;  // the PLL relocks while the load bit is held

struct Nf630iStrap {
  double mhz;
  const nvidia::Nf630iTable* table;
  bool setsTurboSteps;
};
constexpr Nf630iStrap kNf630i200{200.0, &nvidia::kNf630iTable200, false};
constexpr std::array<Nf630iStrap, 8> kNf630iStraps{
    Nf630iStrap{266.66, &nvidia::kNf630iTable266, true},
    Nf630iStrap{133.33, &nvidia::kNf630iTable133, true},
    kNf630i200,
    kNf630i200,
    Nf630iStrap{333.33, &nvidia::kNf630iTable333, true},
    kNf630i200,
    kNf630i200,
    kNf630i200,
};

class NvidiaNf630iClock final : public NvidiaChipsetClock {
 public:
  NvidiaNf630iClock(machine::MachineState& m, hw::HardwareContext& hw)
      : NvidiaChipsetClock(m, hw, "nVidia NF630i", 3, 600, kNf630iWatchdog) {
    watchdogPort_ = kFixedWatchdogPort;
  }
  const char* ClassName() const override { return "nVidiaNF630iClock"; }

  hw::Result<int> GetRefDivider() override { return 0; }
  hw::Result<int> GetVcoMultiplier() override { return 0; }

  bool Detect() override {
    if (!OnPlatform(machine::kSocket775, hw::HostCode::kNvidiaNf630i)) return false;
    const hw::Result<Nf630iStrap> strap = ReadStrap();
    if (!strap) return false;
    auto hold = LockChip();
    if (!hold) return false;
    if (!Io().UpdatePciByte(kMcp73Pll, kNf630iControl, kNf630iControlBit, 0)) return false;
    machine_.ClockStepMHz = 1;
    if (strap->setsTurboSteps) {
      machine_.TurboStep3MHz = 1;
      machine_.TurboStep6MHz = 2;
      machine_.TurboStep9MHz = 3;
    }
    return true;
  }

  hw::Result<double> GetDefaultFsb() override {
    const hw::Result<Nf630iStrap> strap = ReadStrap();
    if (!strap) return strap.error();
    return strap->mhz;
  }

  // The reference and the PLL's pair in one hold.
  hw::Result<double> GetFsb() override {
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<uint8_t> refM = ConfigByte(kMcp73Pll, kNf630iRefM);
    const hw::Result<uint8_t> m = ConfigByte(kMcp73Pll, kNf630iCurrentM);
    const hw::Result<uint8_t> refN = ConfigByte(kMcp73Pll, kNf630iRefN);
    const hw::Result<uint8_t> n = ConfigByte(kMcp73Pll, kNf630iCurrentN);
    const hw::Result<uint8_t> mode = ConfigByte(kMcp73Pll, kNf630iMode);
    if (!refM || !m || !refN || !n || !mode) return hw::Error::kIo;
    const double divisor = static_cast<double>(*refM) * *m;
    if (divisor == 0.0) return 0.0;
    double f = *refN * mcp7a::kCrystalMHz * *n / divisor;
    if ((*mode & kNf630iModeMask) == kNf630iModeHalf) f /= 2;
    return f;
  }

  // Row k of the strap's table is the default FSB + k MHz; a target within 0.01 MHz of the
  // default FSB is row 0. A target below the default or 100 MHz or more above it has no row
  // and is refused. Nothing is written when the PLL already runs the row's pair.
  hw::Status SetFsb(double mhz) override {
    if (!std::isfinite(mhz)) return hw::Error::kRefused;
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<Nf630iStrap> strap = ReadStrap();
    if (!strap) return strap.error();
    const double def = strap->mhz;
    int offset = 0;
    if (std::fabs(mhz - def) > kDefaultMatchMHz) {
      const double first = std::trunc(def);
      if (!(mhz >= first && mhz < first + nvidia::kNf630iRows)) return hw::Error::kRefused;
      offset = Whole(mhz) - Whole(def);
    }
    const nvidia::PllPair pair = (*strap->table)[static_cast<size_t>(offset)];
    const hw::Result<uint8_t> currentM = ConfigByte(kMcp73Pll, kNf630iCurrentM);
    const hw::Result<uint8_t> currentN = ConfigByte(kMcp73Pll, kNf630iCurrentN);
    if (!currentM || !currentN) return hw::Error::kIo;
    if (*currentM == pair.m && *currentN == pair.n) return {};
    if (hw::Status s = WriteConfig(kMcp73Pll, kNf630iM, static_cast<uint8_t>(pair.m)); !s) return s;
    if (hw::Status s = WriteConfig(kMcp73Pll, kNf630iN, static_cast<uint8_t>(pair.n)); !s) return s;
    // The PLL relocks to the new pair while the load bit is held.
    if (hw::Status s = Io().UpdatePciByte(kMcp73Pll, kNf630iLoad, kNf630iLoadBit, kNf630iLoadBit);
        !s)
      return s;
    os::Clock::Sleep(kNf630iLoadMs);
    return Restore([&] { return Io().UpdatePciByte(kMcp73Pll, kNf630iLoad, kNf630iLoadBit, 0); });
  }

 private:
  hw::Result<Nf630iStrap> ReadStrap() const {
    const hw::Result<uint16_t> word = ConfigWord(kMcp73Pll, kNf630iStrap);
    if (!word) return word.error();
    return kNf630iStraps[(*word >> kStrapShift) & kStrapMask];
  }
};

const TableClockModel& TableModel(std::string_view className) {
  for (const TableClockModel& model : kTableClockModels)
    if (className == model.className) return model;
  return kTableClockModels.front();
}

}  // namespace

std::unique_ptr<I2cClockGenIo> CreateNvidiaMcp7aClock(machine::MachineState& machine,
                                                      hw::HardwareContext& hw) {
  return std::make_unique<NvidiaMcp7aClock>(machine, hw);
}
std::unique_ptr<I2cClockGenIo> CreateNvidiaMcp78Clock(machine::MachineState& machine,
                                                      hw::HardwareContext& hw) {
  return std::make_unique<NvidiaMcp78Clock>(machine, hw);
}
std::unique_ptr<I2cClockGenIo> CreateNvidiaNf630iClock(machine::MachineState& machine,
                                                       hw::HardwareContext& hw) {
  return std::make_unique<NvidiaNf630iClock>(machine, hw);
}
std::unique_ptr<I2cClockGenIo> CreateNvidiaNf520Clock(machine::MachineState& machine,
                                                      hw::HardwareContext& hw) {
  return std::make_unique<NvidiaTableClock>(machine, hw, TableModel("nVidiaNF520Clock"));
}
std::unique_ptr<I2cClockGenIo> CreateNvidiaNf630aClock(machine::MachineState& machine,
                                                       hw::HardwareContext& hw) {
  return std::make_unique<NvidiaTableClock>(machine, hw, TableModel("nVidiaNF630aClock"));
}
std::unique_ptr<I2cClockGenIo> CreateNvidiaMcp61Clock(machine::MachineState& machine,
                                                      hw::HardwareContext& hw) {
  return std::make_unique<NvidiaTableClock>(machine, hw, TableModel("nVidiaMCP61Clock"));
}

}  // namespace clocks
