// RTM timing hubs with a decimal PLL: the VCO frequency in whole megahertz is written as its
// tens (the N register) and its units digit (the high nibble of the M register), and the FSB is
// that over the CPU output divider. RTM866/522 and RTM866/480 on Intel boards, the RTM870-580
// on VIA boards of three sockets and the RTM870-691 on ATI 690 boards. Registers are reached
// with the SMBus word protocol on command 0x80 + n, the register being the second byte.
//
// A write of register 31 makes the PLL take the new digits; the watchdog runs around the write.
#include <array>
#include <limits>

#include "clock/divider_tables.h"
#include "clock/smbus_clockgen.h"
#include "machine/machine.h"

namespace clocks::gen {
namespace {

constexpr int kRegTens = 17;       // N: the VCO's tens
constexpr int kRegPllSelect = 31;  // rewritten last: the PLL takes the new digits
constexpr int kRegWatchdog = 16;   // bits 7-4: timer, bit 2: enable

constexpr uint8_t kDividerShift = 4, kDividerMask = 0x07;
constexpr uint8_t kUnitsShift = 4, kUnitsKeep = 0x0F;
constexpr double kTensWeight = 10.0;
constexpr uint8_t kFullMask = 0xFF;

// RTM866/522.
constexpr int kReg522Strap = 7;  // bits 4-0: frequency select
constexpr int kReg522Vendor = 8;
constexpr int kReg522Outputs = 30;  // bits 6-4: PCI-Express and PCI divider code (J)
constexpr uint8_t k522OutputShift = 4, k522OutputMask = 0x07;
constexpr uint8_t kStrapMask = 0x1F;
constexpr std::array<double, 32> k522DefaultFsb{
    266.66, 133.33, 200.0,  166.66, 333.33, 100.0,  400.0,  200.0,  266.66, 133.33, 200.0,
    166.66, 100.0,  133.33, 200.0,  166.66, 266.66, 133.33, 200.0,  166.66, 333.33, 100.0,
    400.0,  200.0,  266.66, 133.33, 200.0,  166.66, 100.0,  133.33, 200.0,  166.66};
// Before programming, the RTM866/522 picks the divider (register 29 bits 6-4) that keeps the
// VCO in its range: above 200 MHz /4 (a code already dividing by 4 stays), above 266 MHz /3,
// above 333 MHz /2; up to 200 MHz the divider stays.
struct DividerBand {
  int above;  // whole MHz
  uint8_t code;
  unsigned keepDivider;  // a present divider that serves the band as well; 0: none
};
constexpr std::array k522DividerBands{DividerBand{333, 0, 0}, DividerBand{266, 1, 0},
                                      DividerBand{200, 2, 4}};

// The RTM870 members' PCI-Express divider: register 29 bits 7-5, at even positions of K.
constexpr int kReg870PcieDivider = 29;
constexpr uint8_t k870PcieShift = 5, k870PcieMask = 0x07;

constexpr double kPcie866MHz = 100.0;
constexpr double kPciMHz = 33.33;
// Derived clocks keep two decimals.
constexpr int kOutputDecimals = 2;

constexpr double kBelowAny = -std::numeric_limits<double>::infinity();

// The default FSB by the band of the current one (bounds excluded).
constexpr DefaultBand k866Bands[] = {
    {130, 197, false, 133.0},
    {198, 250, false, 200.0},
    {251, 320, false, 266.6},
    {321, 390, false, 333.3},
};
constexpr DefaultBand k870Bands[] = {
    {198, 250, false, 200.0},
    {251, 320, false, 266.6},
    {321, 390, false, 333.3},
};
constexpr DefaultBand k870AmdBands[] = {
    {kBelowAny, 250, false, 200.0},
    {251, 320, false, 266.6},
    {321, 390, false, 333.3},
};

enum class DefaultSource { kStrap, kBands };
enum class PcieSource { kJ, kFixed, kK };

struct DecimalRow {
  ChipRow chip;
  int dividerReg;  // bits 6-4: CPU divider code (F)
  int unitsReg;    // bits 7-4: the VCO's units digit
  uint8_t tensMask;
  bool keepAboveTens;  // the bits above the tens field belong to something else
  // Register 31 as the write leaves it: (register & selectKeep) | selectSet.
  uint8_t selectKeep, selectSet;
  bool movesDivider;
  DefaultSource defaultSource;
  DefaultBands bands;
  PcieSource pcie;
};

constexpr const char* kP4Hub = "RTM Programmable Timing Control Hub for P4";
constexpr Watchdog kRtmWatchdog{Watchdog::Kind::kRegister, kRegWatchdog, 0xF0, 0xFD, 0xF9};
constexpr Watchdog kSuperIoWatchdog{Watchdog::Kind::kSuperIo};

constexpr IdRule k870_580Id = AllOf(IdIs(7, 0xFF, {0x0E, 0x1E}));
constexpr DefaultBands k870_580Default{k870Bands, std::nullopt};

constexpr DecimalRow Rtm870_580(const char* className, uint8_t socket) {
  return {.chip = {.identity = {className, "RTM870-580", kP4Hub, 6, 500},
                   .access = RegisterAccess::kWordProtocol,
                   .detection = {.platform = {Sockets({socket}), VendorSouthBridges(kVendorVia)},
                                 .id = k870_580Id},
                   .watchdog = kRtmWatchdog},
          .dividerReg = 28,
          .unitsReg = 19,
          .tensMask = 0x7F,
          .keepAboveTens = true,
          .selectKeep = 0xFD,
          .selectSet = 0x00,
          .movesDivider = false,
          .defaultSource = DefaultSource::kBands,
          .bands = k870_580Default,
          .pcie = PcieSource::kK};
}

constexpr std::array kRows{
    DecimalRow{.chip = {.identity = {"RTM866_522Io", "RTM866/522", kP4Hub, 5, 500},
                        .access = RegisterAccess::kWordProtocol,
                        .detection = {.platform = {Sockets({machine::kSocket775}),
                                                   VendorSouthBridges(kVendorVia)},
                                      .id = AllOf(IdIs(kReg522Vendor, 0xFF, {0x3E}))},
                        .watchdog = kRtmWatchdog},
               .dividerReg = 29,
               .unitsReg = 18,
               .tensMask = 0xFF,
               .keepAboveTens = false,
               .selectKeep = 0xFF,
               .selectSet = 0x01,
               .movesDivider = true,
               .defaultSource = DefaultSource::kStrap,
               .bands = {},
               .pcie = PcieSource::kJ},
    DecimalRow{.chip = {.identity = {"RTM866_480Io", "RTM866/480", kP4Hub, 7, 500},
                        .access = RegisterAccess::kWordProtocol,
                        .detection = {.platform = {Sockets({machine::kSocket775}),
                                                   VendorSouthBridges(kVendorIntel)},
                                      .id = AllOf(IdIs(7, 0xFF, {0x1E}))},
                        .watchdog = kRtmWatchdog},
               .dividerReg = 28,
               .unitsReg = 19,
               .tensMask = 0x7F,
               .keepAboveTens = false,
               .selectKeep = 0xFF,
               .selectSet = 0x01,
               .movesDivider = false,
               .defaultSource = DefaultSource::kBands,
               .bands = {k866Bands, 200.0},
               .pcie = PcieSource::kFixed},
    DecimalRow{.chip = {.identity = {"RTM870_691_ATI690Io", "RTM870-691",
                                     "RTM Programmable Timing Control Hub for AMD 940", 6, 500},
                        .access = RegisterAccess::kWordProtocol,
                        .detection = {.platform = {Sockets({machine::kSocket940}),
                                                   TheseSouthBridges({hw::HostCode::kAtiSb600})},
                                      .id = AllOf(IdIs(7, 0xFF, {0x1E}), IdIs(6, 0xFF, {0x61}))},
                        .watchdog = kSuperIoWatchdog},
               .dividerReg = 28,
               .unitsReg = 19,
               .tensMask = 0x7F,
               .keepAboveTens = true,
               .selectKeep = 0xFD,
               .selectSet = 0x01,
               .movesDivider = false,
               .defaultSource = DefaultSource::kBands,
               .bands = {k870AmdBands, std::nullopt},
               .pcie = PcieSource::kK},
    Rtm870_580("RTM870_580_478Io", machine::kSocket478),
    Rtm870_580("RTM870_580_C3Io", machine::kSocketC3),
    Rtm870_580("RTM870_580Io", machine::kSocket775),
};

class DecimalPllIo final : public SmbusClockGenIo {
 public:
  DecimalPllIo(machine::MachineState& m, hw::HardwareContext& hw, const DecimalRow& row)
      : SmbusClockGenIo(m, hw, row.chip), row_(row) {}

  hw::Result<unsigned> GetCpuDivider() override {
    const hw::Result<uint8_t> code = Read(row_.dividerReg);
    if (!code) return code.error();
    return DividerOf(kDividerF, DividerCode(*code));
  }
  hw::Result<int> GetPcieDivider() override {
    if (row_.pcie == PcieSource::kFixed) return 0;
    const hw::Result<unsigned> code = OutputCode();
    if (!code) return code.error();
    if (row_.pcie == PcieSource::kJ) return static_cast<int>(DividerOf(kDividerJ, *code));
    return static_cast<int>(DividerOf(kDividerK, 2 * *code));
  }
  hw::Result<int> GetPciDivider() override {
    if (row_.pcie == PcieSource::kJ) return GetPcieDivider();
    return 0;
  }
  hw::Result<int> GetRefDivider() override {
    const hw::Result<uint8_t> units = Read(row_.unitsReg);
    if (!units) return units.error();
    return *units >> kUnitsShift;
  }
  hw::Result<int> GetVcoMultiplier() override {
    const hw::Result<uint8_t> tens = Read(kRegTens);
    if (!tens) return tens.error();
    return *tens & row_.tensMask;
  }

  bool DefaultFollowsFsb() const override { return row_.defaultSource == DefaultSource::kBands; }
  hw::Result<double> GetDefaultFsb() override {
    if (row_.defaultSource == DefaultSource::kStrap) {
      const hw::Result<uint8_t> strap = Read(kReg522Strap);
      if (!strap) return strap.error();
      return k522DefaultFsb[*strap & kStrapMask];
    }
    const hw::Result<double> fsb = GetFsb();
    if (!fsb) return fsb.error();
    return row_.bands.For(*fsb);
  }

  // Divider and both digits in one hold of the bus.
  hw::Result<double> GetFsb() override {
    Transaction t(*this);
    if (!t) return t.error();
    const hw::Result<uint8_t> code = t.Get(row_.dividerReg);
    if (!code) return code.error();
    const hw::Result<uint8_t> units = t.Get(row_.unitsReg);
    if (!units) return units.error();
    const hw::Result<uint8_t> tens = t.Get(kRegTens);
    if (!tens) return tens.error();
    const unsigned div = DividerOf(kDividerF, DividerCode(*code));
    if (div == 0) return 0.0;
    return RoundTo((kTensWeight * (*tens & row_.tensMask) + (*units >> kUnitsShift)) / div, 1);
  }

  // The VCO is the whole-megahertz target times the divider. The watchdog is armed around the
  // write and left as it was found, so that a guard the caller armed stays armed.
  hw::Status SetFsb(double mhz) override {
    const std::optional<int> target = IntegerPart(mhz);
    if (!target || *target < 1) return hw::Error::kRefused;
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<uint8_t> code = Read(row_.dividerReg);
    if (!code) return code.error();
    std::optional<uint8_t> newCode;
    if (row_.movesDivider)
      newCode = DividerCodeFor(*target, DividerOf(kDividerF, DividerCode(*code)));
    const unsigned div = DividerOf(kDividerF, newCode ? *newCode : DividerCode(*code));
    if (div == 0) return hw::Error::kRefused;
    const int value = *target * static_cast<int>(div);
    const int tens = value / 10, units = value % 10;
    if (tens > row_.tensMask) return hw::Error::kRefused;

    return WithWatchdogArmed([&]() -> hw::Status {
      Transaction t(*this);
      if (!t) return t.error();
      if (newCode) {
        if (hw::Status s =
                t.UpdateBits(row_.dividerReg, static_cast<uint8_t>(kDividerMask << kDividerShift),
                             static_cast<uint8_t>(*newCode << kDividerShift));
            !s)
          return s;
      }
      if (hw::Status s = t.UpdateBits(row_.unitsReg, static_cast<uint8_t>(~kUnitsKeep),
                                      static_cast<uint8_t>(units << kUnitsShift));
          !s)
        return s;
      if (hw::Status s = t.UpdateBits(kRegTens, row_.keepAboveTens ? row_.tensMask : kFullMask,
                                      static_cast<uint8_t>(tens));
          !s)
        return s;
      // The PLL takes the new digits when register 31 is written, also with the select bits
      // it already holds: the write is made whatever the register reads.
      return t.UpdateBits(kRegPllSelect, static_cast<uint8_t>(~row_.selectKeep | row_.selectSet),
                          row_.selectSet, hw::UnchangedWrite::kWrite);
    });
  }

  hw::Result<double> GetPcieClock(double fsb) override {
    switch (row_.pcie) {
      case PcieSource::kFixed:
        return kPcie866MHz;
      case PcieSource::kJ:
        return Derived(fsb * 2, GetPcieDivider());
      case PcieSource::kK:
        return Derived(fsb, GetPcieDivider());
    }
    return 0.0;
  }
  hw::Result<double> GetPciClock(double fsb) override {
    if (row_.pcie == PcieSource::kJ) return Derived(fsb, GetPciDivider());
    return kPciMHz;
  }

 private:
  static unsigned DividerCode(uint8_t reg) { return reg >> kDividerShift & kDividerMask; }
  hw::Result<unsigned> OutputCode() {
    if (row_.pcie == PcieSource::kJ) {
      const hw::Result<uint8_t> v = Read(kReg522Outputs);
      if (!v) return v.error();
      return static_cast<unsigned>(*v >> k522OutputShift & k522OutputMask);
    }
    const hw::Result<uint8_t> v = Read(kReg870PcieDivider);
    if (!v) return v.error();
    return static_cast<unsigned>(*v >> k870PcieShift & k870PcieMask);
  }

  // The divider code for a whole-megahertz target; nothing keeps the present one.
  static std::optional<uint8_t> DividerCodeFor(int target, unsigned presentDivider) {
    for (const DividerBand& band : k522DividerBands) {
      if (target <= band.above) continue;
      if (band.keepDivider != 0 && presentDivider == band.keepDivider) return std::nullopt;
      return band.code;
    }
    return std::nullopt;
  }

  // The CPU divider times `fsb` over an output divider; 0.0 without one.
  hw::Result<double> Derived(double fsb, hw::Result<int> divider) {
    if (!divider) return divider.error();
    if (*divider == 0) return 0.0;
    const hw::Result<unsigned> cpu = GetCpuDivider();
    if (!cpu) return cpu.error();
    return RoundTo(*cpu * fsb / *divider, kOutputDecimals);
  }

  const DecimalRow& row_;
};

}  // namespace

Family RtmDecimalFamily() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            return CreateFromRows<DecimalPllIo>(kRows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) { AppendNames(kRows, out); }};
}

}  // namespace clocks::gen
