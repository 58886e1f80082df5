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
constexpr uint8_t kFullMask = 0xFF;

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
constexpr double kPchBaseClockMHz = 133.3;
// RTM880N straps (register 3 bits 4-0): 180 to 196 in steps of 4, then 200 to 252 in steps
// of 2.
constexpr std::array<double, 32> kRtm880StrapMHz = [] {
  std::array<double, 32> t{};
  for (size_t i = 0; i < 5; ++i)
    t[i] = 180.0 + 4.0 * static_cast<double>(i);
  for (size_t i = 5; i < t.size(); ++i)
    t[i] = 200.0 + 2.0 * static_cast<double>(i - 5);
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

// P55 (host bridges 0xD130-0xD137), or the PCH's SMBus function.
constexpr uint16_t kLynnfieldFirst = 0xD130, kLynnfieldLast = 0xD137;
constexpr uint16_t kPchSmbusDevice = 0x3B30;
constexpr hw::PciAddress kPchSmbus{0, 0x1F, 3};
// P35, X48, P45/G41 families of host bridges.
constexpr std::array<uint16_t, 4> kP35ToP45{0x29C0, 0x2E00, 0x2E20, 0x2E30};

bool IsP55Platform(const hw::IOInterface& io) {
  const hw::Result<uint16_t> host = io.ReadPciWord(hw::kHostBridge, hw::kPciDeviceId);
  if (!host) return false;
  if (*host >= kLynnfieldFirst && *host <= kLynnfieldLast) return true;
  const hw::Result<uint16_t> vendor = io.ReadPciWord(kPchSmbus, hw::kPciVendorId);
  const hw::Result<uint16_t> device = io.ReadPciWord(kPchSmbus, hw::kPciDeviceId);
  return vendor && device && *vendor == kVendorIntel && *device == kPchSmbusDevice;
}
bool IsP35ToP45Platform(const hw::IOInterface& io) {
  const hw::Result<uint16_t> host = io.ReadPciWord(hw::kHostBridge, hw::kPciDeviceId);
  return host && std::find(kP35ToP45.begin(), kP35ToP45.end(), *host) != kP35ToP45.end();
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

// CPU PLL in registers 17 and 19 bits 6-4, PCI-Express PLL in 18 and 19 bits 2-0; register 31
// bit 0 selects the CPU value, bit 2 the PCI-Express value.
constexpr PllValue k885Cpu{17, 19, 4, 0x01}, k885PciePll{18, 19, 0, 0x04};
// CPU PLL in registers 15 and 17 bits 6-4 (register 31 bit 7), PCI-Express in 16 and 17 bits
// 2-0, always from the registers.
constexpr PllValue k880Cpu{15, 17, 4, 0x80}, k880PciePll{16, 17, 0, 0x00};

constexpr std::array kRows{
    DirectRow{.chip = {.identity = {"RTM885N_914Io", "RTM885N-914", kP4Hub, 7, 500},
                       .access = RegisterAccess::kWordProtocol,
                       .detection = {.platform = {Sockets({machine::kSocket1156}),
                                                  TheseSouthBridges({hw::HostCode::kIntelPch}),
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
                                            TheseSouthBridges({hw::HostCode::kIntelIch9,
                                                               hw::HostCode::kIntelIch10,
                                                               hw::HostCode::kIntelPch}),
                                            IsP35ToP55Platform},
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
    DirectRow{
        .chip = {.identity = {"RTM875T_529Io", "RTM875T-509/529", kP4Hub, 7, 500},
                 .access = RegisterAccess::kWordProtocol,
                 .detection = {.platform = {Sockets({machine::kSocket775}),
                                            VendorSouthBridges(kVendorIntel), IsP35ToP45Platform},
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
                 .detection = {.platform = {Sockets({machine::kSocket940}),
                                            TheseSouthBridges({hw::HostCode::kAtiSb600})},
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
  DirectPllIo(machine::MachineState& m, hw::HardwareContext& hw, const DirectRow& row)
      : SmbusClockGenIo(m, hw, row.chip), row_(row) {}

  hw::Result<unsigned> GetCpuDivider() override {
    const hw::Result<uint8_t> code = Read(kRegCpuDivider);
    if (!code) return code.error();
    return Divider(*code);
  }
  hw::Result<int> GetPcieDivider() override { return Mode(row_.pcieOut); }
  hw::Result<int> GetPciDivider() override { return Mode(row_.pciOut); }
  hw::Result<int> GetRefDivider() override {
    if (!row_.valueInSlots) return 1;
    const hw::Result<uint8_t> low = Read(row_.cpu.low);
    if (!low) return low.error();
    return *low;
  }
  hw::Result<int> GetVcoMultiplier() override {
    if (!row_.valueInSlots) return 1;
    const hw::Result<uint8_t> high = Read(row_.cpu.high);
    if (!high) return high.error();
    return (*high >> row_.cpu.highShift & kFieldMask) * 256;
  }

  hw::Result<double> GetDefaultFsb() override {
    switch (row_.defaultSource) {
      case DefaultSource::kIntelStrap: {
        const hw::Result<uint8_t> strap = Read(kRegStrap);
        if (!strap) return strap.error();
        return RoundTo(kIntelStrapMHz[*strap & kStrap8Mask], 1);
      }
      case DefaultSource::kIntelStrapOrPch: {
        const hw::SouthBridgeRow* sb = SouthBridge();
        if (sb && sb->code == hw::HostCode::kIntelPch) return kPchBaseClockMHz;
        const hw::Result<uint8_t> strap = Read(kRegStrap);
        if (!strap) return strap.error();
        // The five strap bits repeat the BSEL table four times.
        return RoundTo(kIntelStrapMHz[(*strap & kStrap32Mask) % kIntelStrapMHz.size()], 1);
      }
      case DefaultSource::kNorthBridgeStrap: {
        mch::Reads reads(Io());
        const uint8_t code = reads.StrapByte(kMchClockConfig) & kMchFsbMask;
        if (const auto failure = reads.Failure()) return *failure;
        if (code == kMchFsb333Or400) {
          const hw::Result<uint8_t> strap = Read(kRegStrap);
          if (!strap) return strap.error();
          return *strap & k875Strap400 ? 400.0 : 333.0;
        }
        if (code < kMchFsbMHz.size() && kMchFsbMHz[code] != 0.0) return kMchFsbMHz[code];
        return kMchOtherFsbMHz;
      }
      case DefaultSource::kRtm880Strap: {
        const hw::Result<uint8_t> strap = Read(kReg880Strap);
        if (!strap) return strap.error();
        return kRtm880StrapMHz[*strap & kStrap32Mask];
      }
    }
    return 0.0;
  }

  // Divider, select and value in one hold of the bus.
  hw::Result<double> GetFsb() override {
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<unsigned> scale = Scale();
    if (!scale) return scale.error();
    if (*scale == 0) return 0.0;
    const hw::Result<Pll> pll = ReadPll(row_.cpu);
    if (!pll) return pll.error();
    if (!pll->selected) return GetDefaultFsb();
    return RoundTo(pll->value / static_cast<double>(*scale), 1);
  }

  // The value is the VCO frequency: target x divider, truncated, in 11 bits. The PLLs run from
  // their straps while the select bits are clear. A write that fails may still have reached the
  // chip, so after any failure the select register is written back as it was: the board never
  // stays on its straps.
  hw::Status SetFsb(double mhz) override {
    Transaction t(*this);
    if (!t) return t.error();
    const hw::Result<unsigned> scale = Scale();
    if (!scale) return scale.error();
    if (*scale == 0 || !(mhz > 0.0)) return hw::Error::kRefused;
    const std::optional<int> value = IntegerPart(*scale * mhz);
    if (!value || *value < 1 || *value > kMaxPllValue) return hw::Error::kRefused;
    const PllValue& cpu = row_.cpu;
    const uint8_t latch = static_cast<uint8_t>(cpu.select | row_.pcie.select);
    const hw::Result<uint8_t> select = t.Get(kRegPllSelect);
    if (!select) return select.error();
    hw::Status s = t.UpdateBits(kRegPllSelect, kFullMask, static_cast<uint8_t>(*select & ~latch));
    if (s)
      s = t.UpdateBits(cpu.high, static_cast<uint8_t>(kFieldMask << cpu.highShift),
                       static_cast<uint8_t>((*value >> 8 & kFieldMask) << cpu.highShift));
    if (s) s = t.UpdateBits(cpu.low, kFullMask, static_cast<uint8_t>(*value & 0xFF));
    const uint8_t relatch = s ? static_cast<uint8_t>(*select | latch) : *select;
    return hw::FirstFailure(
        s, Restore([&] { return t.UpdateBits(kRegPllSelect, kFullMask, relatch); }));
  }

  hw::Result<double> GetPcieClock(double) override { return OutputClock(row_.pcieOut); }
  hw::Result<double> GetPciClock(double) override { return OutputClock(row_.pciOut); }

 private:
  unsigned Divider(uint8_t code) const {
    return DividerOf(*row_.dividers, code >> kDividerShift & kDividerMask);
  }
  hw::Result<unsigned> Scale() {
    if (row_.fixedScale) return row_.fixedScale;
    return GetCpuDivider();
  }

  struct Pll {
    int value;
    bool selected;
  };
  hw::Result<Pll> ReadPll(const PllValue& pll) {
    Transaction t(*this);
    if (!t) return t.error();
    const hw::Result<uint8_t> select = t.Get(kRegPllSelect);
    if (!select) return select.error();
    const hw::Result<uint8_t> low = t.Get(pll.low);
    if (!low) return low.error();
    const hw::Result<uint8_t> high = t.Get(pll.high);
    if (!high) return high.error();
    return Pll{(*high >> pll.highShift & kFieldMask) << 8 | *low,
               pll.select == 0 || (*select & pll.select) != 0};
  }

  hw::Result<int> Mode(const Output& out) {
    if (out.modeReg < 0) return 0;
    const hw::Result<uint8_t> v = Read(out.modeReg);
    if (!v) return v.error();
    return *v >> out.modeShift & kModeMask;
  }

  hw::Result<double> OutputClock(const Output& out) {
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<int> index = Mode(out);
    if (!index) return index.error();
    const OutputMode& mode = out.modes[static_cast<size_t>(*index)];
    switch (mode.source) {
      case Src::kOff:
        return 0.0;
      case Src::kFixed:
        return RoundTo(mode.clock, out.decimals);
      case Src::kCpuPll:
      case Src::kPciePll: {
        const hw::Result<Pll> pll = ReadPll(mode.source == Src::kCpuPll ? row_.cpu : row_.pcie);
        if (!pll) return pll.error();
        if (!pll->selected) return RoundTo(mode.clock, out.decimals);
        return RoundTo(pll->value / mode.divisor, out.decimals);
      }
    }
    return 0.0;
  }

  const DirectRow& row_;
};

}  // namespace

Family RtmDirectFamily() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            return CreateFromRows<DirectPllIo>(kRows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) { AppendNames(kRows, out); }};
}

}  // namespace clocks::gen
