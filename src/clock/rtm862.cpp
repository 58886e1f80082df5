// RTM862-488/480: an RTM timing hub whose CPU PLL takes a fractional multiplier. Register 11
// holds the reference divider N, registers 17 (bits 4-0) and 18 a 13-bit multiplier M in
// 1/32 steps, and the VCO runs at (M / 32 + 2) x 600 / ((N + 2) x 3) MHz. Registers are reached
// with the SMBus word protocol on command 0x80 + n, the register being the second byte.
#include <array>

#include "clock/divider_tables.h"
#include "clock/smbus_clockgen.h"
#include "machine/machine.h"

namespace clocks::gen {
namespace {

constexpr int kRegReference = 11;       // N
constexpr int kRegWatchdog = 16;        // bits 7-4: timer, bit 2: enable
constexpr int kRegMultiplierHigh = 17;  // bits 4-0: M bits 12-8
constexpr int kRegMultiplierLow = 18;   // M bits 7-0
constexpr int kRegCpuDivider = 28;      // bits 6-4: CPU divider code (G)
constexpr int kRegPllSelect = 31;       // bit 0: the PLL runs from M and N

constexpr uint8_t kMultiplierHighMask = 0x1F;
constexpr uint8_t kPllSelect = 0x01;
constexpr uint8_t kFullMask = 0xFF;
constexpr uint8_t kDividerShift = 4, kDividerMask = 0x07;
constexpr int kMaxMultiplier = 0x1FFF;

constexpr double kMultiplierStep = 0.03125;  // 1/32
constexpr double kMultiplierOffset = 2.0;
constexpr double kReferenceMHz = 600.0;
constexpr double kReferenceOffset = 2.0;
constexpr double kReferenceScale = 3.0;
constexpr int kFsbDecimals = 2;

constexpr double kPcieMHz = 100.0, kPciMHz = 33.3;

// The default FSB by the band of the current one (bounds excluded); beyond the bands, the
// current FSB itself.
constexpr DefaultBand kBands[] = {
    {130, 197, false, 133.0},
    {198, 250, false, 200.0},
    {251, 320, false, 266.6},
    {321, 390, false, 333.3},
};

struct Rtm862Row {
  ChipRow chip;
  DefaultBands defaults;
};

constexpr std::array kRows{
    Rtm862Row{.chip = {.identity = {"RTM862_488Io", "RTM862-488/480",
                                    "RTM Programmable Timing Control Hub for P4", 7, 500},
                       .access = RegisterAccess::kWordProtocol,
                       .detection = {.platform = {Sockets({machine::kSocket775}),
                                                  VendorSouthBridges(kVendorIntel)},
                                     .id = AllOf(IdIs(7, 0xFF, {0x0E}))},
                       .watchdog = {Watchdog::Kind::kRegister, kRegWatchdog, 0xF0, 0xF4, 0xFB}},
              .defaults = {kBands, std::nullopt}},
};

class Rtm862Io final : public SmbusClockGenIo {
 public:
  Rtm862Io(machine::MachineState& m, hw::HardwareContext& hw, const Rtm862Row& row)
      : SmbusClockGenIo(m, hw, row.chip), row_(row) {}

  hw::Result<unsigned> GetCpuDivider() override {
    const hw::Result<uint8_t> code = Read(kRegCpuDivider);
    if (!code) return code.error();
    return Divider(*code);
  }
  hw::Result<int> GetPcieDivider() override { return 0; }
  hw::Result<int> GetPciDivider() override { return 0; }
  // M, the fractional multiplier.
  hw::Result<int> GetRefDivider() override {
    const hw::Result<Pll> pll = ReadPll();
    if (!pll) return pll.error();
    return pll->m;
  }
  // N, the reference divider.
  hw::Result<int> GetVcoMultiplier() override {
    const hw::Result<uint8_t> n = Read(kRegReference);
    if (!n) return n.error();
    return *n;
  }

  bool DefaultFollowsFsb() const override { return true; }
  hw::Result<double> GetDefaultFsb() override {
    const hw::Result<double> fsb = GetFsb();
    if (!fsb) return fsb.error();
    return row_.defaults.For(*fsb);
  }

  // Divider, M and N in one hold of the bus.
  hw::Result<double> GetFsb() override {
    const hw::Result<Pll> pll = ReadPll();
    if (!pll) return pll.error();
    if (pll->divider == 0) return 0.0;
    const double vco = (pll->m * kMultiplierStep + kMultiplierOffset) * kReferenceMHz /
                       ((pll->n + kReferenceOffset) * kReferenceScale);
    return RoundTo(vco / pll->divider, kFsbDecimals);
  }

  // M nearest the target for the present N. The watchdog is armed around the write and left as
  // it was found. The PLL runs from its straps while the select bit is clear.
  hw::Status SetFsb(double mhz) override {
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<Pll> pll = ReadPll();
    if (!pll) return pll.error();
    if (pll->divider == 0 || !(mhz > 0.0)) return hw::Error::kRefused;
    const std::optional<int> m = Nearest(
        ((pll->n + kReferenceOffset) * kReferenceScale * pll->divider * mhz / kReferenceMHz -
         kMultiplierOffset) /
        kMultiplierStep);
    if (!m || *m < 0 || *m > kMaxMultiplier) return hw::Error::kRefused;
    return WithWatchdogArmed([&]() -> hw::Status {
      Transaction t(*this);
      if (!t) return t.error();
      const hw::Result<uint8_t> select = t.Get(kRegPllSelect);
      if (!select) return select.error();
      hw::Status s =
          t.UpdateBits(kRegPllSelect, kFullMask, static_cast<uint8_t>(*select & ~kPllSelect));
      if (s)
        s = t.UpdateBits(kRegMultiplierHigh, kMultiplierHighMask,
                         static_cast<uint8_t>(*m >> 8 & kMultiplierHighMask));
      if (s) s = t.UpdateBits(kRegMultiplierLow, kFullMask, static_cast<uint8_t>(*m & 0xFF));
      // After a failure the select register goes back as it was (a write that failed may still
      // have reached the chip).
      const uint8_t relatch = s ? static_cast<uint8_t>(*select | kPllSelect) : *select;
      return hw::FirstFailure(
          s, Restore([&] { return t.UpdateBits(kRegPllSelect, kFullMask, relatch); }));
    });
  }

  hw::Result<double> GetPcieClock(double) override { return kPcieMHz; }
  hw::Result<double> GetPciClock(double) override { return kPciMHz; }

 private:
  struct Pll {
    unsigned divider;
    int m, n;
  };
  hw::Result<Pll> ReadPll() {
    Transaction t(*this);
    if (!t) return t.error();
    const hw::Result<uint8_t> code = t.Get(kRegCpuDivider);
    if (!code) return code.error();
    const hw::Result<uint8_t> high = t.Get(kRegMultiplierHigh);
    if (!high) return high.error();
    const hw::Result<uint8_t> low = t.Get(kRegMultiplierLow);
    if (!low) return low.error();
    const hw::Result<uint8_t> n = t.Get(kRegReference);
    if (!n) return n.error();
    return Pll{Divider(*code), (*high & kMultiplierHighMask) << 8 | *low, *n};
  }
  static unsigned Divider(uint8_t code) {
    return DividerOf(kDividerG, code >> kDividerShift & kDividerMask);
  }

  const Rtm862Row& row_;
};

}  // namespace

Family Rtm862Family() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            return CreateFromRows<Rtm862Io>(kRows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) { AppendNames(kRows, out); }};
}

}  // namespace clocks::gen
