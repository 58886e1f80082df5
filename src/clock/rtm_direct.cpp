// RTM timing hubs whose CPU PLL is programmed with one 11-bit value, the VCO frequency in MHz:
// the FSB is that value over the CPU output divider (RTM885N-914, RTM885T-926, RTM875T-509/529)
// or over a fixed 2 (RTM880N-793, the AM2 part). Registers are reached with the SMBus word
// protocol on command 0x80 + n, the register being the second byte of the word.
//
// Register 31 selects where the PLLs take their setting: with the CPU PLL's bit clear the chip
// runs at the frequency its straps select; a write that sets the bit loads the PLL from the
// value registers. A new value is written with the bits cleared and takes effect when they are
// set again.
#include <algorithm>
#include <array>

#include "clock/divider_tables.h"
#include "clock/mch_common.h"
#include "clock/smbus_clockgen.h"
#include "machine/machine.h"

namespace clocks::gen {
namespace {

constexpr int kRegStrap = 0;  // RTM885/875: bits 4-0 frequency select; RTM875T bit 7: 400 MHz
constexpr int kRegVendor = 7;
constexpr int kRegCpuDivider = 28;  // bits 6-4: CPU divider code
constexpr int kRegPcieMode = 29;    // RTM885/875 bits 2-0: PCI-Express output mode
constexpr int kRegPciMode = 30;     // RTM885/875 bits 6-4: PCI output mode
constexpr int kRegPllSelect = 31;   // which PLLs run from the value registers

constexpr uint8_t kDividerShift = 4, kDividerMask = 0x07;
constexpr uint8_t kModeMask = 0x07;
constexpr uint8_t kFieldMask = 0x07;  // value bits 10-8 in the high register
constexpr int kMaxPllValue = 0x7FF;

// An 11-bit PLL value: bits 7-0 in `low`, bits 10-8 in `high` from bit `highShift`. The PLL
// runs from it while `select` is set in register 31 (0: always).
struct PllValue {
  int low, high;
  uint8_t highShift;
  uint8_t select;
};

// What an output mode gives: nothing, a fixed clock, or a PLL's value over a divisor (the
// fallback clock while that PLL runs from the straps).
struct OutputMode {
  enum class Source { kOff, kFixed, kCpuPll, kPciePll };
  Source source = Source::kOff;
  double divisor = 0.0;
  double clock = 0.0;  // kFixed: the clock; PLL sources: the clock while the PLL is not selected
};
struct Output {
  int modeReg;  // -1: one mode only
  uint8_t modeShift;
  std::array<OutputMode, 8> modes;
  int decimals;
};

using Src = OutputMode::Source;
constexpr OutputMode kOff{};
constexpr OutputMode Fixed(double mhz) {
  return {Src::kFixed, 0.0, mhz};
}
constexpr OutputMode Cpu(double divisor, double otherwise) {
  return {Src::kCpuPll, divisor, otherwise};
}
constexpr OutputMode Pcie(double divisor, double otherwise) {
  return {Src::kPciePll, divisor, otherwise};
}

constexpr double kPcieNominal = 100.0, kPciNominal = 33.3, kPciExact = 33.33;

// RTM885: PCI-Express mode 0/1 from the PCI-Express PLL, 4/5 from the CPU PLL, 3 fixed.
constexpr Output k885Pcie{kRegPcieMode,
                          0,
                          {Pcie(10, kPcieNominal), Pcie(8, kPcieNominal), kOff, Fixed(kPcieNominal),
                           Cpu(10, kPcieNominal), Cpu(8, kPcieNominal), kOff, kOff},
                          2};
constexpr Output k885Pci{kRegPciMode,
                         4,
                         {Pcie(30, kPciNominal), Pcie(24, kPciNominal), kOff, Fixed(kPciExact),
                          Cpu(30, kPciNominal), Cpu(24, kPciNominal), kOff, kOff},
                         1};
// RTM875T: modes 0, 1 and 7 from the CPU PLL, 2 from the PCI-Express PLL, 3 fixed.
constexpr Output k875Pcie{kRegPcieMode,
                          0,
                          {Cpu(8, kPcieNominal), Cpu(10, kPcieNominal), Pcie(8, kPcieNominal),
                           Fixed(kPcieNominal), kOff, kOff, kOff, Cpu(8, kPcieNominal)},
                          2};
constexpr Output k875Pci{kRegPciMode,
                         4,
                         {Cpu(24, kPciNominal), Cpu(30, kPciNominal), Pcie(24, kPciNominal),
                          Fixed(kPciExact), kOff, kOff, kOff, Cpu(24, kPciNominal)},
                         1};
// RTM880N: the PCI-Express PLL over 6; PCI fixed.
constexpr Output k880Pcie{-1, 0, {Pcie(6, 0.0)}, 2};
constexpr Output k880Pci{-1, 0, {Fixed(kPciExact)}, 2};

// RTM885 CPU dividers by code; codes 5 and 6 select no divider.
constexpr std::array<unsigned, 8> k885Dividers{2, 3, 4, 6, 8, 0, 0, 1};

// The frequencies the usual Intel BSEL encoding selects: 266, 133, 200, 166, 333, 100, 400,
// and 200 for the reserved code.
constexpr std::array<double, 8> kIntelStrapMHz{266.66, 133.33, 200.0, 166.66,
                                               333.33, 100.0,  400.0, 200.0};
constexpr uint8_t kStrap8Mask = 0x07, kStrap32Mask = 0x1F;
// RTM885T on a PCH board: the 133 MHz base clock.
constexpr uint16_t kPch = 109;
constexpr double kPchBaseClockMHz = 133.3;
// RTM880N straps (register 3 bits 4-0): 180 to 196 in steps of 4, then 200 to 252 in steps
// of 2.
constexpr std::array<double, 32> kRtm880StrapMHz = [] {
  std::array<double, 32> t{};
  for (int i = 0; i < 5; ++i)
    t[i] = 180.0 + 4 * i;
  for (int i = 5; i < 32; ++i)
    t[i] = 200.0 + 2 * (i - 5);
  return t;
}();
constexpr int kReg880Strap = 3;

// RTM875T: the north bridge's FSB strap (its clock configuration register in the MCHBAR
// window), low nibble; code 4 is 400 MHz when the chip's register 0 bit 7 says so, else 333.
constexpr uint32_t kMchClockConfig = 0xFED14C00;
constexpr uint8_t kMchFsbMask = 0x0F;
constexpr uint8_t k875Strap400 = 0x80;
constexpr std::array<double, 4> kMchFsbMHz{267.0, 133.0, 200.0, 0.0};
constexpr uint8_t kMchFsb333Or400 = 4;
constexpr double kMchOtherFsbMHz = 200.0;

enum class DefaultSource {
  kIntelStrap,        // register 0 bits 2-0, BSEL encoding
  kIntelStrapOrPch,   // 133.3 on a PCH board, else register 0 bits 4-0 (BSEL repeated)
  kNorthBridgeStrap,  // the memory controller's FSB strap
  kRtm880Strap,       // register 3 bits 4-0
};

// ---- Platforms -------------------------------------------------------------------------------

constexpr uint16_t kVendorIntel = 0x8086;
constexpr uint8_t kPciVendorId = 0x00, kPciDeviceId = 0x02;
// P55 (host bridges 0xD130-0xD137), or the PCH's SMBus function.
constexpr uint16_t kLynnfieldFirst = 0xD130, kLynnfieldLast = 0xD137;
constexpr uint16_t kPchSmbusDevice = 0x3B30;
// P35, X48, P45/G41 families of host bridges.
constexpr std::array<uint16_t, 4> kP35ToP45{0x29C0, 0x2E00, 0x2E20, 0x2E30};

uint16_t HostDevice(const hw::IOInterface& io) {
  return io.ReadPciWord(0, 0, 0, kPciDeviceId);
}
bool IsP55Platform(const hw::IOInterface& io) {
  const uint16_t host = HostDevice(io);
  if (host >= kLynnfieldFirst && host <= kLynnfieldLast) return true;
  return io.ReadPciWord(0, 0x1F, 3, kPciVendorId) == kVendorIntel &&
         io.ReadPciWord(0, 0x1F, 3, kPciDeviceId) == kPchSmbusDevice;
}
bool IsP35ToP45Platform(const hw::IOInterface& io) {
  const uint16_t host = HostDevice(io);
  return std::find(kP35ToP45.begin(), kP35ToP45.end(), host) != kP35ToP45.end();
}
bool IsP35ToP55Platform(const hw::IOInterface& io) {
  return IsP35ToP45Platform(io) || IsP55Platform(io);
}

// ---- Rows ------------------------------------------------------------------------------------

struct DirectRow {
  ChipRow chip;
  PllValue cpu, pcie;
  const std::array<unsigned, 8>* dividers;  // by register 28 bits 6-4
  // The VCO over this instead of the divider (the RTM880N's FSB is half its value); 0: none.
  unsigned fixedScale;
  // Slots 3 and 4 report the value's low byte and its high part (RTM880N); else 1 and 1.
  bool valueInSlots;
  DefaultSource defaultSource;
  Output pcieOut, pciOut;
};

constexpr const char* kP4Hub = "RTM Programmable Timing Control Hub for P4";
constexpr IdRule kRtmVendorE = AllOf(IdIs(kRegVendor, 0x0F, {0x0E}));
constexpr uint16_t kIch9 = 107, kIchLast = 299, kSb600 = 1102;

// CPU PLL in registers 17 and 19 bits 6-4, PCI-Express PLL in 18 and 19 bits 2-0; register 31
// bit 0 selects the CPU value, bit 2 the PCI-Express value.
constexpr PllValue k885Cpu{17, 19, 4, 0x01}, k885PciePll{18, 19, 0, 0x04};
// CPU PLL in registers 15 and 17 bits 6-4 (register 31 bit 7), PCI-Express in 16 and 17 bits
// 2-0, always from the registers.
constexpr PllValue k880Cpu{15, 17, 4, 0x80}, k880PciePll{16, 17, 0, 0x00};

constexpr std::array kRows{
    DirectRow{.chip = {.identity = {"RTM885N_914Io", "RTM885N-914", kP4Hub, 7, 500},
                       .access = RegisterAccess::kWordProtocol,
                       .detection = {.platform = {Sockets({machine::kSocket1156}), kPch, kPch,
                                                  IsP55Platform},
                                     .id = kRtmVendorE,
                                     .fsbStep100 = true,
                                     .wideRange = true},
                       .watchdog = {Watchdog::Kind::kRegister, 27, 0xF0, 0xFC, 0xF8}},
              .cpu = k885Cpu,
              .pcie = k885PciePll,
              .dividers = &k885Dividers,
              .fixedScale = 0,
              .valueInSlots = false,
              .defaultSource = DefaultSource::kIntelStrap,
              .pcieOut = k885Pcie,
              .pciOut = k885Pci},
    DirectRow{
        .chip = {.identity = {"RTM885T_926Io", "RTM885T-926", kP4Hub, 7, 500},
                 .access = RegisterAccess::kWordProtocol,
                 .detection = {.platform = {Sockets({machine::kSocket775, machine::kSocket1156}),
                                            kIch9, kPch, IsP35ToP55Platform},
                               .id = kRtmVendorE,
                               .fsbStep100 = true,
                               .wideRange = true},
                 .watchdog = {Watchdog::Kind::kRegister, 27, 0xF0, 0xFC, 0xF8}},
        .cpu = k885Cpu,
        .pcie = k885PciePll,
        .dividers = &k885Dividers,
        .fixedScale = 0,
        .valueInSlots = false,
        .defaultSource = DefaultSource::kIntelStrapOrPch,
        .pcieOut = k885Pcie,
        .pciOut = k885Pci},
    // Detection enables the MCHBAR window (host bridge 0x48 bit 0), where the default FSB is
    // read from.
    DirectRow{.chip = {.identity = {"RTM875T_529Io", "RTM875T-509/529", kP4Hub, 7, 500},
                       .access = RegisterAccess::kWordProtocol,
                       .detection = {.platform = {Sockets({machine::kSocket775}), 100, kIchLast,
                                                  IsP35ToP45Platform},
                                     .id = kRtmVendorE,
                                     .tweak = {DetectTweak::Target::kHostBridgeConfig, 0x48, 0x01},
                                     .fsbStep100 = true,
                                     .wideRange = true},
                       .watchdog = {Watchdog::Kind::kRegister, 16, 0xF0, 0xFD, 0xF9}},
              .cpu = k885Cpu,
              .pcie = k885PciePll,
              .dividers = &kDividerF,
              .fixedScale = 0,
              .valueInSlots = false,
              .defaultSource = DefaultSource::kNorthBridgeStrap,
              .pcieOut = k875Pcie,
              .pciOut = k875Pci},
    DirectRow{
        .chip = {.identity = {"RTM880N_793Io", "RTM880N-793",
                              "RTM Programmable Timing Control Hub for AM2", 7, 500},
                 .access = RegisterAccess::kWordProtocol,
                 .detection = {.platform = {Sockets({machine::kSocket940}), kSb600, kSb600},
                               .id = AllOf(IdIs(6, 0xF0, {0x40}), IdIs(kRegVendor, 0x0F, {0x0E})),
                               .wideRange = true},
                 .watchdog = {Watchdog::Kind::kRegister, 9, 0xF0, 0x04, 0xFB}},
        .cpu = k880Cpu,
        .pcie = k880PciePll,
        .dividers = &kDividerF,
        .fixedScale = 2,
        .valueInSlots = true,
        .defaultSource = DefaultSource::kRtm880Strap,
        .pcieOut = k880Pcie,
        .pciOut = k880Pci},
};

class DirectPllIo final : public SmbusClockGenIo {
 public:
  DirectPllIo(machine::MachineState& m, const DirectRow& row)
      : SmbusClockGenIo(m, row.chip), row_(row) {}

  unsigned GetCpuDivider() override {
    return DividerOf(*row_.dividers, Read(kRegCpuDivider) >> kDividerShift & kDividerMask);
  }
  int GetPcieDivider() override { return Mode(row_.pcieOut); }
  int GetPciDivider() override { return Mode(row_.pciOut); }
  int GetRefDivider() override { return row_.valueInSlots ? Read(row_.cpu.low) : 1; }
  int GetVcoMultiplier() override {
    if (!row_.valueInSlots) return 1;
    return (Read(row_.cpu.high) >> row_.cpu.highShift & kFieldMask) * 256;
  }

  double GetDefaultFsb() override {
    switch (row_.defaultSource) {
      case DefaultSource::kIntelStrap:
        return RoundTo(kIntelStrapMHz[Read(kRegStrap) & kStrap8Mask], 1);
      case DefaultSource::kIntelStrapOrPch:
        if (SouthBridge() == kPch) return kPchBaseClockMHz;
        // The five strap bits repeat the BSEL table four times.
        return RoundTo(kIntelStrapMHz[(Read(kRegStrap) & kStrap32Mask) % kIntelStrapMHz.size()], 1);
      case DefaultSource::kNorthBridgeStrap: {
        const uint8_t code = mch::ReadStrapByte(*this, kMchClockConfig) & kMchFsbMask;
        if (code == kMchFsb333Or400) return Read(kRegStrap) & k875Strap400 ? 400.0 : 333.0;
        if (code < kMchFsbMHz.size() && kMchFsbMHz[code] != 0.0) return kMchFsbMHz[code];
        return kMchOtherFsbMHz;
      }
      case DefaultSource::kRtm880Strap:
        return kRtm880StrapMHz[Read(kReg880Strap) & kStrap32Mask];
    }
    return 0.0;
  }

  double GetFsb() override {
    const unsigned scale = Scale();
    if (scale == 0) return 0.0;
    const auto pll = ReadPll(row_.cpu);
    if (!pll.selected) return GetDefaultFsb();
    return RoundTo(pll.value / static_cast<double>(scale), 1);
  }

  // The value is the VCO frequency: target x divider, truncated, in 11 bits.
  bool SetFsb(double mhz) override {
    const unsigned scale = Scale();
    if (scale == 0 || !(mhz > 0.0)) return false;
    const std::optional<int> value = IntegerPart(scale * mhz);
    if (!value || *value < 1 || *value > kMaxPllValue) return false;
    const PllValue& cpu = row_.cpu;
    const uint8_t latch = static_cast<uint8_t>(cpu.select | row_.pcie.select);
    Transaction t(*this);
    t.Modify(kRegPllSelect, static_cast<uint8_t>(~latch), 0);
    t.Modify(cpu.high, static_cast<uint8_t>(~(kFieldMask << cpu.highShift)),
             static_cast<uint8_t>((*value >> 8 & kFieldMask) << cpu.highShift));
    t.Put(cpu.low, static_cast<uint8_t>(*value & 0xFF));
    t.Modify(kRegPllSelect, 0xFF, latch);
    return true;
  }

  double GetPcieClock(double) override { return OutputClock(row_.pcieOut); }
  double GetPciClock(double) override { return OutputClock(row_.pciOut); }

 private:
  unsigned Scale() { return row_.fixedScale ? row_.fixedScale : GetCpuDivider(); }

  struct Pll {
    int value;
    bool selected;
  };
  Pll ReadPll(const PllValue& pll) {
    Transaction t(*this);
    const uint8_t select = t.Get(kRegPllSelect);
    const uint8_t low = t.Get(pll.low);
    const uint8_t high = t.Get(pll.high);
    return {(high >> pll.highShift & kFieldMask) << 8 | low,
            pll.select == 0 || (select & pll.select) != 0};
  }

  int Mode(const Output& out) {
    return out.modeReg < 0 ? 0 : Read(out.modeReg) >> out.modeShift & kModeMask;
  }

  double OutputClock(const Output& out) {
    const OutputMode& mode = out.modes[Mode(out)];
    switch (mode.source) {
      case Src::kOff:
        return 0.0;
      case Src::kFixed:
        return RoundTo(mode.clock, out.decimals);
      case Src::kCpuPll:
      case Src::kPciePll: {
        const Pll pll = ReadPll(mode.source == Src::kCpuPll ? row_.cpu : row_.pcie);
        if (!pll.selected) return RoundTo(mode.clock, out.decimals);
        return RoundTo(pll.value / mode.divisor, out.decimals);
      }
    }
    return 0.0;
  }

  const DirectRow& row_;
};

}  // namespace

Family RtmDirectFamily() {
  return {[](std::string_view name, machine::MachineState& machine) {
            return CreateFromRows<DirectPllIo>(kRows, name, machine);
          },
          [](std::vector<std::string_view>& out) { AppendNames(kRows, out); }};
}

}  // namespace clocks::gen
