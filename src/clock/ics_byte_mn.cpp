// ICS timing hubs of Intel boards whose CPU PLL is programmed through M/N dividers against the
// 14.31818 MHz crystal, registers reached with SMBus byte-data transfers: the ICS9LPRS926 (ICH9
// and ICH10 boards) and the ICS9LPRS509. Both hold the PLL with register 5 bit 0 while a new
// M/N is written and take it when the bit is cleared; they differ in how they pick M and N,
// in their output dividers and in their straps.
#include <array>

#include "clock/divider_tables.h"
#include "clock/mn_search.h"
#include "clock/smbus_clockgen.h"
#include "os/clock.h"
#include "machine/machine.h"

namespace clocks::gen {
namespace {

// Registers of both parts.
constexpr int kRegFrequencySelect = 0;  // bits 4-0: strap index into the default-FSB table
constexpr int kRegMnWrite = 5;          // bit 0: holds the CPU PLL while a new M/N is written
constexpr int kRegVendor = 7;
constexpr int kRegWatchdog = 9;     // bits 3-0: timer, bit 7: enable
constexpr int kRegCpuM = 11;        // bits 5-0: M, bits 7-6: N bits 1-0
constexpr int kRegCpuN = 12;        // N bits 9-2
constexpr int kRegPcieM = 15;       // bits 5-0: M, bits 7-6: N bits 1-0
constexpr int kRegPcieN = 16;       // N bits 9-2
constexpr int kRegCpuDivider = 29;  // CPU output divider code (926: bits 3-0, 509: bits 7-4)

constexpr uint8_t kFrequencySelectMask = 0x1F;
constexpr uint8_t kMnHold = 0x01;
constexpr uint8_t kMMask = 0x3F;
constexpr int kNLowShift = 6;
constexpr uint8_t kNLowMask = 0x03;
constexpr uint8_t kNibble = 0x0F;
constexpr int kMaxM = 63, kMaxN = 1023;

constexpr double kCrystalMHz = 14.31818;
// The PCI-Express PLL runs from the crystal rounded to 14.318 MHz.
constexpr double kPcieCrystalMHz = 14.318;
// Each half of the M/N write is followed by 10 ms with the lock held: the chip needs the pause
// before it takes the next transaction.
constexpr double kMnWritePauseMs = 10.0;

constexpr Watchdog kIcsWatchdog{Watchdog::Kind::kRegister, kRegWatchdog, 0x0F, 0x80, 0x7F};

// ---- ICS9LPRS926 -----------------------------------------------------------------------------
constexpr int kReg926Control1 = 1;         // bit 4: set when the chip is taken over
constexpr int kReg926PciMode = 21;         // bits 7-6: PCI clock source
constexpr int kReg926Default400 = 28;      // bit 0: the board straps 400 MHz
constexpr int kReg926OutputDividers = 31;  // bits 7-4: PCI-Express, bits 3-0: PCI divider code
constexpr uint8_t kTakeOver = 0x10;
constexpr uint8_t kPciModeShift = 6;
constexpr uint8_t kDefault400 = 0x01;
constexpr double kDefault400MHz = 400.0;
// The PCI-Express PLL feeds the PCI-Express outputs behind a fixed divider of 10, and the PCI
// outputs (source 0) behind a further 3.
constexpr double kPciePostDivider = 10.0;
constexpr double kPciFromPcieDivider = 3.0;
// PCI clock sources selected by register 21 bits 7-6 (0: derived from the PCI-Express PLL).
constexpr std::array<double, 4> kPciModeMHz{0.0, 33.6, 37.3, 42.0};
// On the X38 host bridge the PCI-Express clock reads 2 MHz below the PLL's.
constexpr uint16_t kVendorIntel = 0x8086, kDeviceX38 = 0x29E0;
constexpr double kX38PcieOffsetMHz = 2.0;

constexpr std::array<double, 32> k926DefaultFsb{
    266.66, 133.33, 200.0,  166.66, 333.33, 100.0,  400.0,  200.0,  269.33, 134.66, 202.0,
    168.33, 336.66, 101.0,  404.0,  202.0,  274.66, 137.33, 206.0,  171.66, 279.99, 140.0,
    210.0,  174.99, 285.33, 142.66, 214.0,  178.33, 293.33, 146.66, 220.0,  183.33};

// ---- ICS9LPRS509 -----------------------------------------------------------------------------
constexpr int kReg509OutputDividers = 30;  // bits 7-4: PCI-Express (L), bits 3-0: PCI (P)
// When N for the present M would not fit its 10 bits, M is lowered by this much.
constexpr int k509MStep = 2;

constexpr std::array<double, 32> k509DefaultFsb{
    266.66, 133.33, 200.0,  166.66, 333.33, 100.0,  400.0,  200.0,  266.66, 133.33, 200.0,
    166.66, 333.33, 100.0,  400.0,  200.0,  269.33, 134.66, 202.0,  169.33, 274.66, 137.33,
    206.0,  171.66, 279.99, 140.0,  210.0,  174.99, 285.33, 142.66, 214.0,  178.33};

// ---- Rows ------------------------------------------------------------------------------------

struct IcsByteRow {
  ChipRow chip;
  uint8_t cpuDividerShift;  // position of the CPU divider code in register 29
  const std::array<unsigned, 16>* cpuDividers;
};

constexpr uint16_t kIch9 = 107, kIch10 = 108;

constexpr std::array k926Rows{
    IcsByteRow{.chip = {.identity = {"ICS9LPRS926Io", "ICS9LPRS926",
                                     "ICS Programmable Timing Control Hub for P4", 7, 1000},
                        .access = RegisterAccess::kByteData,
                        .detection = {.platform = {Sockets({machine::kSocket775}), kIch9, kIch10},
                                      .id = AllOf(IdIs(kRegVendor, kNibble, {0x01})),
                                      .tweak = {DetectTweak::Target::kChipRegister, kReg926Control1,
                                                kTakeOver},
                                      .fsbStep100 = true,
                                      .wideRange = true},
                        .watchdog = kIcsWatchdog,
                        .pauseMs = 10.0},
               .cpuDividerShift = 0,
               .cpuDividers = &kDividerA},
};

constexpr std::array k509Rows{
    IcsByteRow{
        .chip = {.identity = {"ICS9LPRS509Io", "ICS9LPRS509",
                              "ICS Programmable Timing Control Hub for P4", 5, 1000},
                 .access = RegisterAccess::kByteData,
                 .detection = {.platform = {Sockets({machine::kSocket775}), 100, 299},
                               .id = AllOf(IdIs(kRegVendor, 0xFF, {0x21, 0x41, 0x51, 0x61}))},
                 .watchdog = kIcsWatchdog},
        .cpuDividerShift = 4,
        .cpuDividers = &kDividerC},
};

// The CPU PLL both parts share: f = N x 2 x 14.31818 / (M x divider).
class IcsByteMnIo : public SmbusClockGenIo {
 public:
  IcsByteMnIo(machine::MachineState& m, const IcsByteRow& row)
      : SmbusClockGenIo(m, row.chip), row_(row) {}

  unsigned GetCpuDivider() override {
    return DividerOf(*row_.cpuDividers, Read(kRegCpuDivider) >> row_.cpuDividerShift & kNibble);
  }
  int GetRefDivider() override { return Read(kRegCpuM) & kMMask; }
  int GetVcoMultiplier() override {
    Transaction t(*this);
    const uint8_t low = t.Get(kRegCpuM);
    const uint8_t high = t.Get(kRegCpuN);
    return (low >> kNLowShift) + 4 * high;
  }

  double GetFsb() override {
    const unsigned div = GetCpuDivider();
    const int m = GetRefDivider();
    const int n = GetVcoMultiplier();
    if (div == 0 || m == 0) return 0.0;
    return RoundTo(n * 2 * kCrystalMHz / (m * static_cast<double>(div)), 1);
  }

 protected:
  // Holds the PLL, writes M and N, and releases it; each half ends with the chip's pause.
  void WriteMn(int m, int n) {
    uint8_t hold;
    {
      Transaction t(*this, kMnWritePauseMs);
      hold = t.Get(kRegMnWrite);
      t.Put(kRegMnWrite, hold | kMnHold);
    }
    Transaction t(*this, kMnWritePauseMs);
    t.Put(kRegCpuM, static_cast<uint8_t>((n & kNLowMask) << kNLowShift | m));
    t.Put(kRegCpuN, static_cast<uint8_t>(n >> 2));
    t.Put(kRegMnWrite, hold & ~kMnHold);
  }

  // The PCI-Express PLL before its output dividers: N x 2 x 14.318 / M; 0 without an M.
  double PciePll() {
    uint8_t nHigh, mReg;
    {
      Transaction t(*this);
      nHigh = t.Get(kRegPcieN);
      mReg = t.Get(kRegPcieM);
    }
    const int n = 4 * nHigh + (mReg >> kNLowShift);
    const int m = mReg & kMMask;
    return m == 0 ? 0.0 : n * kPcieCrystalMHz * 2 / m;
  }

 private:
  const IcsByteRow& row_;
};

class Ics9lprs926Io final : public IcsByteMnIo {
 public:
  using IcsByteMnIo::IcsByteMnIo;

  int GetPcieDivider() override {
    return static_cast<int>(DividerOf(kDividerB, Read(kReg926OutputDividers) >> 4));
  }
  int GetPciDivider() override {
    return static_cast<int>(DividerOf(kDividerB, Read(kReg926OutputDividers) & kNibble));
  }

  double GetDefaultFsb() override {
    uint8_t select, default400;
    {
      Transaction t(*this);
      select = t.Get(kRegFrequencySelect);
      default400 = t.Get(kReg926Default400);
    }
    if (default400 & kDefault400) return kDefault400MHz;
    return k926DefaultFsb[select & kFrequencySelectMask];
  }

  // The exact M/N search: the first pair of the narrowest window beside the target.
  bool SetFsb(double mhz) override {
    const unsigned div = GetCpuDivider();
    const double current = GetFsb();
    const auto pair = ics926::Search(mhz, mhz >= current, div);
    if (!pair) return false;
    WriteMn(pair->m, pair->n);
    return true;
  }

  double GetPcieClock(double) override { return RoundTo(Pcie(), 1); }
  double GetPciClock(double) override {
    const uint8_t mode = Read(kReg926PciMode) >> kPciModeShift;
    if (mode != 0) return RoundTo(kPciModeMHz[mode], 1);
    return RoundTo(Pcie() / kPciFromPcieDivider, 1);
  }

 private:
  double Pcie() {
    const double pll = PciePll();
    if (pll == 0.0) return 0.0;
    double clock = pll / kPciePostDivider;
    if (HostBridgeVendor() == kVendorIntel && HostBridgeDevice() == kDeviceX38)
      clock -= kX38PcieOffsetMHz;
    return clock;
  }
};

class Ics9lprs509Io final : public IcsByteMnIo {
 public:
  using IcsByteMnIo::IcsByteMnIo;

  int GetPcieDivider() override {
    return static_cast<int>(DividerOf(kDividerL, Read(kReg509OutputDividers) >> 4));
  }
  int GetPciDivider() override {
    return static_cast<int>(DividerOf(kDividerP, Read(kReg509OutputDividers) & kNibble));
  }

  double GetDefaultFsb() override {
    return k509DefaultFsb[Read(kRegFrequencySelect) & kFrequencySelectMask];
  }

  // N nearest the target for the present M; when N would not fit its 10 bits, M is lowered by
  // 2 and N worked out again. A target still beyond the PLL is refused.
  bool SetFsb(double mhz) override {
    const unsigned div = GetCpuDivider();
    int m = GetRefDivider();
    if (div == 0 || m == 0 || !(mhz > 0.0)) return false;
    auto nFor = [&](int withM) { return Nearest(div * withM * (mhz * 0.5) / kCrystalMHz); };
    std::optional<int> n = nFor(m);
    if (n && *n > kMaxN) {
      m -= k509MStep;
      if (m < 1) return false;
      n = nFor(m);
    }
    if (!n || *n < 1 || *n > kMaxN || m > kMaxM) return false;
    WriteMn(m, *n);
    return true;
  }

  double GetPcieClock(double) override { return Output(GetPcieDivider()); }
  double GetPciClock(double) override { return Output(GetPciDivider()); }

 private:
  double Output(int divider) {
    if (divider == 0) return 0.0;
    return RoundTo(PciePll() / divider, 1);
  }
};

}  // namespace

Family IcsByteFamily() {
  return {[](std::string_view name, machine::MachineState& machine) {
            if (auto object = CreateFromRows<Ics9lprs926Io>(k926Rows, name, machine)) return object;
            return CreateFromRows<Ics9lprs509Io>(k509Rows, name, machine);
          },
          [](std::vector<std::string_view>& out) {
            AppendNames(k926Rows, out);
            AppendNames(k509Rows, out);
          }};
}

}  // namespace clocks::gen
