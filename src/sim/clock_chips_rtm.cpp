// RTM clock generators, written from their register descriptions.
//
// All answer at 0x69. A register command (0x80 + n) carries a count byte first, as a block
// does: a read answers the count 1 and then register n, a write's first data byte is a count
// the chip ignores and its second byte the value. Commands below 0x80 are blocks from register
// n. Wired identification and strap registers keep their values whatever is written to them.
//
// The watchdog of every part sits in one register: bits 7-4 count seconds, bit 2 runs the
// timer (set: it starts counting; clear: it stops).
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "sim/board.h"
#include "sim/clock_chip_models.h"

namespace sim {
namespace {

constexpr size_t kRegisters = 32;
constexpr size_t kRegPllSelect = 31;
constexpr uint8_t kFieldMask = 0x07;
constexpr uint8_t kDividerShift = 4;

WatchdogField RtmWatchdog(size_t reg) {
  return {reg, 0x04, 4, 0x0F, 1000.0};
}

using Ids = std::span<const WiredRegister>;  // wired identification registers

constexpr std::array<unsigned, 8> kDividerF{2, 3, 4, 6, 8, 5, 4, 5};

double Over(double mhz, unsigned divider) {
  return divider == 0 ? 0.0 : mhz / divider;
}

// The common part of the RTM models: framing, wired registers and the watchdog.
class RtmModel : public ClockChipModel {
 public:
  RtmModel(Board& board, const ClockGenDef& def, Ids ids, std::optional<size_t> watchdogReg)
      : ClockChipModel(board, kClockChipAddress, kRegisters),
        def_(def),
        ids_(ids),
        watchdogReg_(watchdogReg) {
    SetRegisterFraming(RegisterFraming::kCounted);
  }

 protected:
  // The straps as the chip reads them: register and bits.
  virtual void WireStraps() = 0;
  // The PLL takes the setting its registers hold now.
  virtual void Latch() = 0;
  // Register n was written and is not an identification, strap or watchdog register.
  virtual void Written(size_t n, uint8_t before) = 0;

  void WireIds() {
    for (const WiredRegister& id : ids_)
      SetReg(id.reg, id.value);
  }
  void Restored() override {
    WireIds();
    WireStraps();
    Latch();
  }
  void OnRegisterWritten(size_t n, uint8_t before) override {
    WireIds();
    WireStraps();
    if (n == watchdogReg_)
      WatchdogWritten(RtmWatchdog(n), before);
    else
      Written(n, before);
  }
  // Power-on contents: zero but for the wired registers, watchdog off.
  void Clear() {
    for (size_t r = 0; r < kRegisters; ++r)
      SetReg(r, 0);
    WireIds();
    WireStraps();
    StopWatchdog();
  }

  ClockGenDef def_;

 private:
  Ids ids_;
  std::optional<size_t> watchdogReg_;
};

// ---- RTM885N-914, RTM885T-926, RTM875T-509/529, RTM880N-793: one 11-bit VCO value ------------
// The CPU PLL's value is the VCO frequency in MHz; the FSB is the VCO over the CPU divider
// (register 28 bits 6-4), or over 2 on the RTM880N. Register 31 selects the PLLs' setting: with
// a PLL's bit clear the chip runs it at the strapped frequency (the PCI-Express PLL at its
// nominal 100 MHz); a write of register 31 with the bit set loads the PLL from its value
// registers. The output modes (registers 29 and 30) pick each output's source and divisor.
namespace rtmdirect {
struct Pll {
  size_t low, high;
  uint8_t highShift;
  uint8_t select;  // register 31 bit; 0: always from the registers
};
struct Mode {
  enum class Source { kOff, kFixed, kCpuPll, kPciePll };
  Source source = Source::kOff;
  double divisor = 0.0;
  double nominal = 0.0;  // kFixed: the clock; PLL sources: the clock while the PLL runs strapped
};
struct Outputs {
  std::optional<size_t> modeReg;  // nothing: one mode
  uint8_t modeShift;
  std::array<Mode, 8> modes;
};
using Src = Mode::Source;
constexpr Mode kOff{};
constexpr Mode Fixed(double mhz) {
  return {Src::kFixed, 0.0, mhz};
}
constexpr Mode Cpu(double divisor, double nominal) {
  return {Src::kCpuPll, divisor, nominal};
}
constexpr Mode Pcie(double divisor, double nominal) {
  return {Src::kPciePll, divisor, nominal};
}
constexpr double kPcieMHz = 100.0, kPciMHz = 33.33;

struct Chip {
  Ids ids;
  size_t strapReg;
  uint8_t strapMask;
  uint8_t strap400Bit;  // a strap bit that selects 400 MHz; 0: none
  std::span<const double> strapMHz;
  const std::array<unsigned, 8>* dividers;
  unsigned fixedScale;  // the FSB is the VCO over this instead of the divider; 0: none
  Pll cpu, pcie;
  int pcieValueAtPowerOn;
  Outputs pcieOut, pciOut;
  size_t watchdogReg;
};

// RTM885: divider codes 5 and 6 are reserved (no output).
constexpr std::array<unsigned, 8> k885Dividers{2, 3, 4, 6, 8, 0, 0, 1};
constexpr Outputs k885Pcie{29,
                           0,
                           {Pcie(10, kPcieMHz), Pcie(8, kPcieMHz), kOff, Fixed(kPcieMHz),
                            Cpu(10, kPcieMHz), Cpu(8, kPcieMHz), kOff, kOff}};
constexpr Outputs k885Pci{30,
                          4,
                          {Pcie(30, kPciMHz), Pcie(24, kPciMHz), kOff, Fixed(kPciMHz),
                           Cpu(30, kPciMHz), Cpu(24, kPciMHz), kOff, kOff}};
constexpr Outputs k875Pcie{29,
                           0,
                           {Cpu(8, kPcieMHz), Cpu(10, kPcieMHz), Pcie(8, kPcieMHz), Fixed(kPcieMHz),
                            kOff, kOff, kOff, Cpu(8, kPcieMHz)}};
constexpr Outputs k875Pci{30,
                          4,
                          {Cpu(24, kPciMHz), Cpu(30, kPciMHz), Pcie(24, kPciMHz), Fixed(kPciMHz),
                           kOff, kOff, kOff, Cpu(24, kPciMHz)}};
constexpr Outputs k880Pcie{std::nullopt, 0, {Pcie(6, kPcieMHz)}};
constexpr Outputs k880Pci{std::nullopt, 0, {Fixed(kPciMHz)}};

// RTM880N straps (register 3 bits 4-0): 180 to 196 MHz in steps of 4, then 200 to 252 in 2.
constexpr std::array<double, 32> k880StrapMHz = [] {
  constexpr size_t kCode200 = 5;  // the last code a step of 4 reaches
  std::array<double, 32> t{};
  t[0] = 180.0;
  for (size_t code = 1; code < t.size(); ++code)
    t[code] = t[code - 1] + (code <= kCode200 ? 4.0 : 2.0);
  return t;
}();

// RTM885 and RTM875T: CPU value in registers 17 and 19 bits 6-4 (register 31 bit 0),
// PCI-Express value in 18 and 19 bits 2-0 (bit 2); a PCI-Express value of 1000 makes 100 MHz
// in mode 0.
constexpr Pll k885Cpu{17, 19, 4, 0x01}, k885PciePll{18, 19, 0, 0x04};
constexpr std::array k885nIds{WiredRegister{7, 0x5E}};
constexpr Chip k885n{.ids = k885nIds,
                     .strapReg = 0,
                     .strapMask = 0x07,
                     .strap400Bit = 0,
                     .strapMHz = kBselMHz,
                     .dividers = &k885Dividers,
                     .fixedScale = 0,
                     .cpu = k885Cpu,
                     .pcie = k885PciePll,
                     .pcieValueAtPowerOn = 1000,
                     .pcieOut = k885Pcie,
                     .pciOut = k885Pci,
                     .watchdogReg = 27};
// RTM885T: five strap bits, the BSEL codes repeated.
constexpr std::array k885tIds{WiredRegister{7, 0x6E}};
constexpr Chip k885t{.ids = k885tIds,
                     .strapReg = 0,
                     .strapMask = 0x1F,
                     .strap400Bit = 0,
                     .strapMHz = kBselMHz,
                     .dividers = &k885Dividers,
                     .fixedScale = 0,
                     .cpu = k885Cpu,
                     .pcie = k885PciePll,
                     .pcieValueAtPowerOn = 1000,
                     .pcieOut = k885Pcie,
                     .pciOut = k885Pci,
                     .watchdogReg = 27};
// RTM875T: register 0 bit 7 is a strap selecting 400 MHz.
constexpr std::array k875tIds{WiredRegister{7, 0x2E}};
constexpr Chip k875t{.ids = k875tIds,
                     .strapReg = 0,
                     .strapMask = 0x07,
                     .strap400Bit = 0x80,
                     .strapMHz = kBselMHz,
                     .dividers = &kDividerF,
                     .fixedScale = 0,
                     .cpu = k885Cpu,
                     .pcie = k885PciePll,
                     .pcieValueAtPowerOn = 1000,
                     .pcieOut = k875Pcie,
                     .pciOut = k875Pci,
                     .watchdogReg = 16};
// RTM880N: CPU value in registers 15 and 17 bits 6-4 (register 31 bit 7), PCI-Express value
// in 16 and 17 bits 2-0, always from the registers; 600 makes 100 MHz.
constexpr std::array k880nIds{WiredRegister{6, 0x42}, WiredRegister{7, 0x3E}};
constexpr Chip k880n{.ids = k880nIds,
                     .strapReg = 3,
                     .strapMask = 0x1F,
                     .strap400Bit = 0,
                     .strapMHz = k880StrapMHz,
                     .dividers = &kDividerF,
                     .fixedScale = 2,
                     .cpu = {15, 17, 4, 0x80},
                     .pcie = {16, 17, 0, 0x00},
                     .pcieValueAtPowerOn = 600,
                     .pcieOut = k880Pcie,
                     .pciOut = k880Pci,
                     .watchdogReg = 9};
}  // namespace rtmdirect

class RtmDirectModel final : public RtmModel {
 public:
  RtmDirectModel(Board& board, const ClockGenDef& def, const rtmdirect::Chip& chip)
      : RtmModel(board, def, chip.ids, chip.watchdogReg), chip_(chip) {
    Clear();
    SetReg(kRegCpuDivider,
           static_cast<uint8_t>((def_.cpuDividerCode & kFieldMask) << kDividerShift));
    const auto vco = static_cast<int>(std::lround(Strap() * Scale()));
    SetValue(chip_.cpu, vco);
    SetValue(chip_.pcie, chip_.pcieValueAtPowerOn);
    Latch();
  }

  double GeneratedFsbMHz() const override {
    if (!Selected(chip_.cpu)) return Strap();
    return Over(latchedCpu_, latchedScale_);
  }
  double GeneratedPcieMHz() const override { return OutputMHz(chip_.pcieOut); }
  double GeneratedPciMHz() const override { return OutputMHz(chip_.pciOut); }

 protected:
  static constexpr size_t kRegCpuDivider = 28;

  void WireStraps() override {
    const uint8_t strap =
        (def_.frequencySelect & chip_.strapMask) | (def_.strap400 ? chip_.strap400Bit : 0);
    const uint8_t wired = static_cast<uint8_t>(chip_.strapMask | chip_.strap400Bit);
    SetReg(chip_.strapReg, static_cast<uint8_t>((Reg(chip_.strapReg) & ~wired) | strap));
  }
  void Latch() override {
    if (Selected(chip_.cpu)) {
      latchedCpu_ = Value(chip_.cpu);
      latchedScale_ = Scale();
    }
    if (Selected(chip_.pcie)) latchedPcie_ = Value(chip_.pcie);
    OutputChanged();
  }
  void Written(size_t n, uint8_t) override {
    if (n == kRegPllSelect) Latch();
    if (n == kRegPllSelect || n == chip_.pcieOut.modeReg || n == chip_.pciOut.modeReg)
      OutputChanged();
  }

 private:
  double Strap() const {
    if (def_.strap400 && chip_.strap400Bit) return 400.0;
    return StrapMHz(chip_.strapMHz, def_.frequencySelect & chip_.strapMask);
  }
  unsigned Scale() const {
    if (chip_.fixedScale) return chip_.fixedScale;
    return (*chip_.dividers)[Reg(kRegCpuDivider) >> kDividerShift & kFieldMask];
  }
  bool Selected(const rtmdirect::Pll& pll) const {
    return pll.select == 0 || (Reg(kRegPllSelect) & pll.select) != 0;
  }
  int Value(const rtmdirect::Pll& pll) const {
    return (Reg(pll.high) >> pll.highShift & kFieldMask) << 8 | Reg(pll.low);
  }
  void SetValue(const rtmdirect::Pll& pll, int value) {
    SetReg(pll.low, static_cast<uint8_t>(value & 0xFF));
    SetReg(pll.high, static_cast<uint8_t>((Reg(pll.high) & ~(kFieldMask << pll.highShift)) |
                                          (value >> 8 & kFieldMask) << pll.highShift));
  }
  double OutputMHz(const rtmdirect::Outputs& out) const {
    using rtmdirect::Src;
    const unsigned mode = out.modeReg ? Reg(*out.modeReg) >> out.modeShift & kFieldMask : 0u;
    const rtmdirect::Mode& m = out.modes[mode];
    switch (m.source) {
      case Src::kOff:
        return 0.0;
      case Src::kFixed:
        return m.nominal;
      case Src::kCpuPll:
        return Selected(chip_.cpu) ? latchedCpu_ / m.divisor : m.nominal;
      case Src::kPciePll:
        if (chip_.pcie.select == 0) return Value(chip_.pcie) / m.divisor;
        return Selected(chip_.pcie) ? latchedPcie_ / m.divisor : m.nominal;
    }
    return 0.0;
  }

  const rtmdirect::Chip& chip_;
  int latchedCpu_ = 0, latchedPcie_ = 0;
  unsigned latchedScale_ = 0;
};

// ---- RTM866 and RTM870: decimal PLL ----------------------------------------------------------
// The VCO in whole MHz is written as its tens (register 17) and units digit (high nibble of
// the units register); the FSB is the VCO over the CPU divider (F). A write of register 31 that
// leaves the load bits as the part wants them (RTM866: bit 0 set; RTM870: bit 1, the hold, clear)
// loads the PLL with the digits and the divider.
namespace rtmdecimal {
constexpr size_t kRegTens = 17;
constexpr size_t kRegWatchdog = 16;
constexpr uint8_t kUnitsShift = 4;

enum class Pcie {
  kJ,      // VCO x 2 over J (register 30 bits 6-4); PCI: VCO over it
  kFixed,  // 100 MHz; PCI 33.33
  kK,      // VCO over K at twice register 29 bits 7-5; PCI 33.33
};
constexpr size_t kRegJ = 30, kRegK = 29;
constexpr uint8_t kJShift = 4, kKShift = 5;
constexpr std::array<unsigned, 8> kDividerJ{0, 0, 24, 30, 32, 21, 31, 32};
constexpr std::array<unsigned, 16> kDividerK{8,  10, 8,  20, 24, 30, 0,  0,
                                             24, 30, 32, 21, 31, 32, 48, 26};
constexpr double kPcieMHz = 100.0, kPciMHz = 33.33;

struct Chip {
  Ids ids;
  size_t strapReg;
  uint8_t strapMask;
  std::span<const double> strapMHz;
  size_t dividerReg, unitsReg;
  uint8_t tensMask;
  uint8_t loadWhenSet, loadWhenClear;  // register 31
  Pcie pcie;
  uint8_t outputsAtPowerOn;  // the output divider code register (30 or 29)
  bool watchdog;             // register 16
};

// RTM866/522: straps in register 7 bits 4-0.
// The first sixteen codes, repeated for bit 4.
constexpr std::array<double, 32> k522StrapMHz = [] {
  constexpr std::array<double, 16> codes{
      800.0 / 3, 400.0 / 3, 200.0, 500.0 / 3, 1000.0 / 3, 100.0,     400.0, 200.0,
      800.0 / 3, 400.0 / 3, 200.0, 500.0 / 3, 100.0,      400.0 / 3, 200.0, 500.0 / 3};
  std::array<double, 32> t{};
  for (size_t i = 0; i < t.size(); ++i)
    t[i] = codes[i % codes.size()];
  return t;
}();
// RTM866/522: straps in register 7 bits 4-0, identification in register 8; the output divider
// code at power-on makes 66.7 and 33.3 MHz at 266 MHz.
constexpr std::array k522Ids{WiredRegister{8, 0x3E}};
constexpr Chip k522{.ids = k522Ids,
                    .strapReg = 7,
                    .strapMask = 0x1F,
                    .strapMHz = k522StrapMHz,
                    .dividerReg = 29,
                    .unitsReg = 18,
                    .tensMask = 0xFF,
                    .loadWhenSet = 0x01,
                    .loadWhenClear = 0x00,
                    .pcie = Pcie::kJ,
                    .outputsAtPowerOn = 0x40,
                    .watchdog = true};
constexpr std::array k480Ids{WiredRegister{7, 0x1E}};
constexpr Chip k480{.ids = k480Ids,
                    .strapReg = 0,
                    .strapMask = 0x07,
                    .strapMHz = kBselMHz,
                    .dividerReg = 28,
                    .unitsReg = 19,
                    .tensMask = 0x7F,
                    .loadWhenSet = 0x01,
                    .loadWhenClear = 0x00,
                    .pcie = Pcie::kFixed,
                    .outputsAtPowerOn = 0x00,
                    .watchdog = true};
// RTM870-691: its board's watchdog is the Super I/O chip's.
constexpr std::array k691Ids{WiredRegister{7, 0x1E}, WiredRegister{6, 0x61}};
constexpr Chip k691{.ids = k691Ids,
                    .strapReg = 0,
                    .strapMask = 0x07,
                    .strapMHz = kBselMHz,
                    .dividerReg = 28,
                    .unitsReg = 19,
                    .tensMask = 0x7F,
                    .loadWhenSet = 0x00,
                    .loadWhenClear = 0x02,
                    .pcie = Pcie::kK,
                    .outputsAtPowerOn = 0x00,
                    .watchdog = false};
constexpr std::array k580Ids{WiredRegister{7, 0x0E}};
constexpr Chip k580{.ids = k580Ids,
                    .strapReg = 0,
                    .strapMask = 0x07,
                    .strapMHz = kBselMHz,
                    .dividerReg = 28,
                    .unitsReg = 19,
                    .tensMask = 0x7F,
                    .loadWhenSet = 0x00,
                    .loadWhenClear = 0x02,
                    .pcie = Pcie::kK,
                    .outputsAtPowerOn = 0x00,
                    .watchdog = true};
}  // namespace rtmdecimal

class RtmDecimalModel final : public RtmModel {
 public:
  RtmDecimalModel(Board& board, const ClockGenDef& def, const rtmdecimal::Chip& chip)
      : RtmModel(board, def, chip.ids,
                 chip.watchdog ? std::optional(rtmdecimal::kRegWatchdog) : std::nullopt),
        chip_(chip) {
    using namespace rtmdecimal;
    Clear();
    SetReg(chip_.dividerReg,
           static_cast<uint8_t>((def_.cpuDividerCode & kFieldMask) << kDividerShift));
    const int vco = static_cast<int>(
        std::lround(StrapMHz(chip_.strapMHz, def_.frequencySelect & chip_.strapMask) * Divider()));
    SetReg(kRegTens, static_cast<uint8_t>(vco / 10 & chip_.tensMask));
    SetReg(chip_.unitsReg, static_cast<uint8_t>(vco % 10 << kUnitsShift));
    SetReg(OutputsReg(), chip_.outputsAtPowerOn);
    Latch();
  }

  double GeneratedFsbMHz() const override { return Over(latchedVco_, latchedDivider_); }
  double GeneratedPcieMHz() const override {
    using namespace rtmdecimal;
    switch (chip_.pcie) {
      case Pcie::kJ:
        return Over(VcoMHz() * 2, kDividerJ[Reg(kRegJ) >> kJShift & kFieldMask]);
      case Pcie::kFixed:
        return kPcieMHz;
      case Pcie::kK:
        return Over(VcoMHz(), kDividerK[2 * (Reg(kRegK) >> kKShift & kFieldMask)]);
    }
    return 0.0;
  }
  double GeneratedPciMHz() const override {
    using namespace rtmdecimal;
    if (chip_.pcie == Pcie::kJ)
      return Over(VcoMHz(), kDividerJ[Reg(kRegJ) >> kJShift & kFieldMask]);
    return kPciMHz;
  }

 protected:
  void WireStraps() override {
    SetReg(chip_.strapReg, static_cast<uint8_t>((Reg(chip_.strapReg) & ~chip_.strapMask) |
                                                (def_.frequencySelect & chip_.strapMask)));
  }
  void Latch() override {
    latchedVco_ = 10 * (Reg(rtmdecimal::kRegTens) & chip_.tensMask) +
                  (Reg(chip_.unitsReg) >> rtmdecimal::kUnitsShift);
    latchedDivider_ = Divider();
    OutputChanged();
  }
  void Written(size_t n, uint8_t) override {
    if (n != kRegPllSelect) return;
    const uint8_t v = Reg(n);
    if ((v & chip_.loadWhenSet) == chip_.loadWhenSet && !(v & chip_.loadWhenClear)) Latch();
  }

 private:
  unsigned Divider() const {
    return kDividerF[Reg(chip_.dividerReg) >> kDividerShift & kFieldMask];
  }
  double VcoMHz() const { return latchedVco_; }
  size_t OutputsReg() const {
    return chip_.pcie == rtmdecimal::Pcie::kJ ? rtmdecimal::kRegJ : rtmdecimal::kRegK;
  }

  const rtmdecimal::Chip& chip_;
  int latchedVco_ = 0;
  unsigned latchedDivider_ = 0;
};

// ---- RTM862-488/480: fractional PLL ----------------------------------------------------------
// The VCO runs at (M / 32 + 2) x 600 / ((N + 2) x 3) MHz: N in register 11, M in 13 bits
// (register 17 bits 4-0, register 18). A write of register 31 with bit 0 set loads the PLL; the
// FSB is the VCO over the divider G (register 28 bits 6-4). Straps in register 0 bits 2-0.
namespace rtm862 {
constexpr size_t kRegN = 11, kRegWatchdog = 16, kRegMHigh = 17, kRegMLow = 18, kRegDivider = 28;
constexpr uint8_t kLoad = 0x01;
constexpr uint8_t kMHighMask = 0x1F;
constexpr uint8_t kRomN = 48;
constexpr std::array<unsigned, 8> kDividerG{2, 3, 4, 5, 6, 8, 10, 2};
constexpr double kPcieMHz = 100.0, kPciMHz = 33.33;
constexpr std::array kIds{WiredRegister{7, 0x0E}};

double Vco(int m, int n) {
  return (m / 32.0 + 2.0) * 600.0 / ((n + 2.0) * 3.0);
}
}  // namespace rtm862

class Rtm862Model final : public RtmModel {
 public:
  Rtm862Model(Board& board, const ClockGenDef& def)
      : RtmModel(board, def, rtm862::kIds, rtm862::kRegWatchdog) {
    using namespace rtm862;
    Clear();
    SetReg(kRegDivider, static_cast<uint8_t>((def_.cpuDividerCode & kFieldMask) << kDividerShift));
    SetReg(kRegN, kRomN);
    const double vco = StrapMHz(kBselMHz, def_.frequencySelect) * Divider();
    const auto m = static_cast<int>(std::lround((vco * (kRomN + 2.0) * 3.0 / 600.0 - 2.0) * 32.0));
    SetReg(kRegMHigh, static_cast<uint8_t>(m >> 8 & kMHighMask));
    SetReg(kRegMLow, static_cast<uint8_t>(m & 0xFF));
    Latch();
  }

  double GeneratedFsbMHz() const override { return Over(latchedVco_, latchedDivider_); }
  double GeneratedPcieMHz() const override { return rtm862::kPcieMHz; }
  double GeneratedPciMHz() const override { return rtm862::kPciMHz; }

 protected:
  void WireStraps() override {
    SetReg(0, static_cast<uint8_t>((Reg(0) & ~kFieldMask) | (def_.frequencySelect & kFieldMask)));
  }
  void Latch() override {
    using namespace rtm862;
    const int m = (Reg(kRegMHigh) & kMHighMask) << 8 | Reg(kRegMLow);
    latchedVco_ = Vco(m, Reg(kRegN));
    latchedDivider_ = Divider();
    OutputChanged();
  }
  void Written(size_t n, uint8_t) override {
    if (n == kRegPllSelect && (Reg(n) & rtm862::kLoad)) Latch();
  }

 private:
  unsigned Divider() const {
    return rtm862::kDividerG[Reg(rtm862::kRegDivider) >> kDividerShift & kFieldMask];
  }

  double latchedVco_ = 0.0;
  unsigned latchedDivider_ = 0;
};

}  // namespace

std::unique_ptr<ClockChipModel> CreateRtmClockChip(Board& board, const ClockGenDef& def) {
  switch (def.kind) {
    case ClockChipKind::kRtm885n914:
      return std::make_unique<RtmDirectModel>(board, def, rtmdirect::k885n);
    case ClockChipKind::kRtm885t926:
      return std::make_unique<RtmDirectModel>(board, def, rtmdirect::k885t);
    case ClockChipKind::kRtm875t529:
      return std::make_unique<RtmDirectModel>(board, def, rtmdirect::k875t);
    case ClockChipKind::kRtm880n793:
      return std::make_unique<RtmDirectModel>(board, def, rtmdirect::k880n);
    case ClockChipKind::kRtm866_522:
      return std::make_unique<RtmDecimalModel>(board, def, rtmdecimal::k522);
    case ClockChipKind::kRtm866_480:
      return std::make_unique<RtmDecimalModel>(board, def, rtmdecimal::k480);
    case ClockChipKind::kRtm870_691:
      return std::make_unique<RtmDecimalModel>(board, def, rtmdecimal::k691);
    case ClockChipKind::kRtm870_580:
      return std::make_unique<RtmDecimalModel>(board, def, rtmdecimal::k580);
    case ClockChipKind::kRtm862_488:
      return std::make_unique<Rtm862Model>(board, def);
    default:
      return nullptr;
  }
}

}  // namespace sim
