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
                       .detection = {.platform = {Sockets({machine::kSocket775}), 100, 299},
                                     .id = AllOf(IdIs(7, 0xFF, {0x0E}))},
                       .watchdog = {Watchdog::Kind::kRegister, kRegWatchdog, 0xF0, 0xF4, 0xFB}},
              .defaults = {kBands, std::nullopt}},
};

class Rtm862Io final : public SmbusClockGenIo {
 public:
  Rtm862Io(machine::MachineState& m, const Rtm862Row& row)
      : SmbusClockGenIo(m, row.chip), row_(row) {}

  unsigned GetCpuDivider() override {
    return DividerOf(kDividerG, Read(kRegCpuDivider) >> kDividerShift & kDividerMask);
  }
  int GetPcieDivider() override { return 0; }
  int GetPciDivider() override { return 0; }
  // M, the fractional multiplier.
  int GetRefDivider() override {
    Transaction t(*this);
    const uint8_t high = t.Get(kRegMultiplierHigh);
    const uint8_t low = t.Get(kRegMultiplierLow);
    return (high & kMultiplierHighMask) << 8 | low;
  }
  // N, the reference divider.
  int GetVcoMultiplier() override { return Read(kRegReference); }

  double GetDefaultFsb() override { return row_.defaults.For(GetFsb()); }

  double GetFsb() override {
    const unsigned div = GetCpuDivider();
    const int m = GetRefDivider();
    const int n = GetVcoMultiplier();
    if (div == 0) return 0.0;
    const double vco = (m * kMultiplierStep + kMultiplierOffset) * kReferenceMHz /
                       ((n + kReferenceOffset) * kReferenceScale);
    return RoundTo(vco / div, kFsbDecimals);
  }

  // M nearest the target for the present N. The watchdog is armed around the write and left as
  // it was found.
  bool SetFsb(double mhz) override {
    const unsigned div = GetCpuDivider();
    const int n = GetVcoMultiplier();
    if (div == 0 || !(mhz > 0.0)) return false;
    const std::optional<int> m = Nearest(
        ((n + kReferenceOffset) * kReferenceScale * div * mhz / kReferenceMHz - kMultiplierOffset) /
        kMultiplierStep);
    if (!m || *m < 0 || *m > kMaxMultiplier) return false;

    const bool wasArmed = WatchdogEnabled();
    EnableWatchdog(true);
    {
      Transaction t(*this);
      t.Modify(kRegPllSelect, static_cast<uint8_t>(~kPllSelect), 0);
      t.Modify(kRegMultiplierHigh, static_cast<uint8_t>(~kMultiplierHighMask),
               static_cast<uint8_t>(*m >> 8 & kMultiplierHighMask));
      t.Put(kRegMultiplierLow, static_cast<uint8_t>(*m & 0xFF));
      t.Modify(kRegPllSelect, 0xFF, kPllSelect);
    }
    if (!wasArmed) EnableWatchdog(false);
    return true;
  }

  double GetPcieClock(double) override { return kPcieMHz; }
  double GetPciClock(double) override { return kPciMHz; }

 private:
  const Rtm862Row& row_;
};

}  // namespace

Family Rtm862Family() {
  return {[](std::string_view name, machine::MachineState& machine) {
            return CreateFromRows<Rtm862Io>(kRows, name, machine);
          },
          [](std::vector<std::string_view>& out) { AppendNames(kRows, out); }};
}

}  // namespace clocks::gen
