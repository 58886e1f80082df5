// ICS timing hubs of Intel boards whose CPU PLL is programmed through M/N dividers against the
// 14.31818 MHz crystal, registers reached with SMBus byte-data transfers: the ICS9LPRS926 (ICH9
// and ICH10 boards) and the ICS9LPRS509. Both hold the PLL with register 5 bit 0 while a new
// M/N is written and take it when the bit is cleared; they differ in how they pick M and N,
// in their output dividers and in their straps.
#include <array>

#include "clock/divider_tables.h"
#include "clock/mn_search.h"
#include "clock/smbus_clockgen.h"
#include "machine/machine.h"
#include "os/clock.h"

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
constexpr uint8_t kFullMask = 0xFF;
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
constexpr uint16_t kDeviceX38 = 0x29E0;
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

constexpr std::array k926Rows{
    IcsByteRow{.chip = {.identity = {"ICS9LPRS926Io", "ICS9LPRS926",
                                     "ICS Programmable Timing Control Hub for P4", 7, 1000},
                        .access = RegisterAccess::kByteData,
                        .detection = {.platform = {Sockets({machine::kSocket775}),
                                                   TheseSouthBridges({hw::HostCode::kIntelIch9,
                                                                      hw::HostCode::kIntelIch10})},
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
                 .detection = {.platform = {Sockets({machine::kSocket775}),
                                            VendorSouthBridges(kVendorIntel)},
                               .id = AllOf(IdIs(kRegVendor, 0xFF, {0x21, 0x41, 0x51, 0x61}))},
                 .watchdog = kIcsWatchdog},
        .cpuDividerShift = 4,
        .cpuDividers = &kDividerC},
};

// The CPU PLL both parts share: f = N x 2 x 14.31818 / (M x divider).
class IcsByteMnIo : public SmbusClockGenIo {
 public:
  IcsByteMnIo(machine::MachineState& m, hw::HardwareContext& hw, const IcsByteRow& row)
      : SmbusClockGenIo(m, hw, row.chip), row_(row) {}

  hw::Result<unsigned> GetCpuDivider() override {
    const hw::Result<uint8_t> code = Read(kRegCpuDivider);
    if (!code) return code.error();
    return Divider(*code);
  }
  hw::Result<int> GetRefDivider() override {
    const hw::Result<uint8_t> m = Read(kRegCpuM);
    if (!m) return m.error();
    return *m & kMMask;
  }
  hw::Result<int> GetVcoMultiplier() override {
    const hw::Result<Pll> pll = ReadPll();
    if (!pll) return pll.error();
    return pll->n;
  }

  // Divider, M and N in one hold of the bus, so that a change between them is never mixed in.
  hw::Result<double> GetFsb() override {
    const hw::Result<Pll> pll = ReadPll();
    if (!pll) return pll.error();
    return Frequency(*pll);
  }

 protected:
  struct Pll {
    unsigned divider;
    int m, n;
  };
  // 0 without a divider or an M.
  static double Frequency(const Pll& p) {
    if (p.divider == 0 || p.m == 0) return 0.0;
    return RoundTo(p.n * 2 * kCrystalMHz / (p.m * static_cast<double>(p.divider)), 1);
  }
  hw::Result<Pll> ReadPll() {
    Transaction t(*this);
    if (!t) return t.error();
    const hw::Result<uint8_t> code = t.Get(kRegCpuDivider);
    if (!code) return code.error();
    const hw::Result<uint8_t> low = t.Get(kRegCpuM);
    if (!low) return low.error();
    const hw::Result<uint8_t> high = t.Get(kRegCpuN);
    if (!high) return high.error();
    return Pll{Divider(*code), *low & kMMask, (*low >> kNLowShift) + 4 * *high};
  }

  // Holds the PLL, writes M and N, and releases it; each half ends with the chip's pause. A
  // write that fails may still have reached the chip, so after any failure the hold register is
  // written back: the chip keeps running the pair it ran before, or runs the new one whole.
  hw::Status WriteMn(int m, int n) {
    uint8_t hold;
    {
      Transaction t(*this, kMnWritePauseMs);
      if (!t) return t.error();
      const hw::Result<uint8_t> before = t.Get(kRegMnWrite);
      if (!before) return before.error();
      hold = *before;
      if (hw::Status s = t.UpdateBits(kRegMnWrite, kFullMask, hold | kMnHold); !s) {
        (void)Restore([&] { return t.UpdateBits(kRegMnWrite, kFullMask, hold); });
        return s;
      }
    }
    Transaction t(*this, kMnWritePauseMs);
    if (!t) return t.error();
    hw::Status s =
        t.UpdateBits(kRegCpuM, kFullMask, static_cast<uint8_t>((n & kNLowMask) << kNLowShift | m));
    if (s) s = t.UpdateBits(kRegCpuN, kFullMask, static_cast<uint8_t>(n >> 2));
    const hw::Status released = Restore([&] {
      return t.UpdateBits(kRegMnWrite, kFullMask, static_cast<uint8_t>(hold & ~kMnHold));
    });
    return hw::FirstFailure(s, released);
  }

  // The PCI-Express PLL before its output dividers: N x 2 x 14.318 / M; 0 without an M.
  hw::Result<double> PciePll() {
    Transaction t(*this);
    if (!t) return t.error();
    const hw::Result<uint8_t> nHigh = t.Get(kRegPcieN);
    if (!nHigh) return nHigh.error();
    const hw::Result<uint8_t> mReg = t.Get(kRegPcieM);
    if (!mReg) return mReg.error();
    const int n = 4 * *nHigh + (*mReg >> kNLowShift);
    const int m = *mReg & kMMask;
    return m == 0 ? 0.0 : n * kPcieCrystalMHz * 2 / m;
  }

 private:
  unsigned Divider(uint8_t code) const {
    return DividerOf(*row_.cpuDividers, code >> row_.cpuDividerShift & kNibble);
  }

  const IcsByteRow& row_;
};

// A divider code from a nibble of `reg` looked up in `table`.
hw::Result<int> DividerFrom(hw::Result<uint8_t> reg, unsigned shift,
                            const std::array<unsigned, 16>& table) {
  if (!reg) return reg.error();
  return static_cast<int>(DividerOf(table, *reg >> shift & kNibble));
}

class Ics9lprs926Io final : public IcsByteMnIo {
 public:
  using IcsByteMnIo::IcsByteMnIo;

  hw::Result<int> GetPcieDivider() override {
    return DividerFrom(Read(kReg926OutputDividers), 4, kDividerB);
  }
  hw::Result<int> GetPciDivider() override {
    return DividerFrom(Read(kReg926OutputDividers), 0, kDividerB);
  }

  hw::Result<double> GetDefaultFsb() override {
    Transaction t(*this);
    if (!t) return t.error();
    const hw::Result<uint8_t> select = t.Get(kRegFrequencySelect);
    if (!select) return select.error();
    const hw::Result<uint8_t> default400 = t.Get(kReg926Default400);
    if (!default400) return default400.error();
    if (*default400 & kDefault400) return kDefault400MHz;
    return k926DefaultFsb[*select & kFrequencySelectMask];
  }

  // The exact M/N search: the first pair of the narrowest window beside the target.
  hw::Status SetFsb(double mhz) override {
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<Pll> pll = ReadPll();
    if (!pll) return pll.error();
    const auto pair = ics926::Search(mhz, mhz >= Frequency(*pll), pll->divider);
    if (!pair) return hw::Error::kRefused;
    return WriteMn(pair->m, pair->n);
  }

  hw::Result<double> GetPcieClock(double) override {
    const hw::Result<double> pcie = Pcie();
    if (!pcie) return pcie.error();
    return RoundTo(*pcie, 1);
  }
  hw::Result<double> GetPciClock(double) override {
    const hw::Result<uint8_t> mode = Read(kReg926PciMode);
    if (!mode) return mode.error();
    const unsigned source = *mode >> kPciModeShift;
    if (source != 0) return RoundTo(kPciModeMHz[source], 1);
    const hw::Result<double> pcie = Pcie();
    if (!pcie) return pcie.error();
    return RoundTo(*pcie / kPciFromPcieDivider, 1);
  }

 private:
  hw::Result<double> Pcie() {
    const hw::Result<double> pll = PciePll();
    if (!pll) return pll.error();
    if (*pll == 0.0) return 0.0;
    double clock = *pll / kPciePostDivider;
    const hw::Result<uint16_t> vendor = HostBridgeVendor();
    const hw::Result<uint16_t> device = HostBridgeDevice();
    if (!vendor || !device) return hw::Error::kIo;
    if (*vendor == kVendorIntel && *device == kDeviceX38) clock -= kX38PcieOffsetMHz;
    return clock;
  }
};

class Ics9lprs509Io final : public IcsByteMnIo {
 public:
  using IcsByteMnIo::IcsByteMnIo;

  hw::Result<int> GetPcieDivider() override {
    return DividerFrom(Read(kReg509OutputDividers), 4, kDividerL);
  }
  hw::Result<int> GetPciDivider() override {
    return DividerFrom(Read(kReg509OutputDividers), 0, kDividerP);
  }

  hw::Result<double> GetDefaultFsb() override {
    const hw::Result<uint8_t> select = Read(kRegFrequencySelect);
    if (!select) return select.error();
    return k509DefaultFsb[*select & kFrequencySelectMask];
  }

  // N nearest the target for the present M; when N would not fit its 10 bits, M is lowered by
  // 2 and N worked out again. A target still beyond the PLL is refused.
  hw::Status SetFsb(double mhz) override {
    auto hold = LockChip();
    if (!hold) return hold.error();
    const hw::Result<Pll> pll = ReadPll();
    if (!pll) return pll.error();
    const unsigned div = pll->divider;
    int m = pll->m;
    if (div == 0 || m == 0 || !(mhz > 0.0)) return hw::Error::kRefused;
    auto nFor = [&](int withM) {
      return Nearest(div * static_cast<double>(withM) * (mhz * 0.5) / kCrystalMHz);
    };
    std::optional<int> n = nFor(m);
    if (n && *n > kMaxN) {
      m -= k509MStep;
      if (m < 1) return hw::Error::kRefused;
      n = nFor(m);
    }
    if (!n || *n < 1 || *n > kMaxN || m > kMaxM) return hw::Error::kRefused;
    return WriteMn(m, *n);
  }

  hw::Result<double> GetPcieClock(double) override { return Output(GetPcieDivider()); }
  hw::Result<double> GetPciClock(double) override { return Output(GetPciDivider()); }

 private:
  hw::Result<double> Output(hw::Result<int> divider) {
    if (!divider) return divider.error();
    if (*divider == 0) return 0.0;
    const hw::Result<double> pll = PciePll();
    if (!pll) return pll.error();
    return RoundTo(*pll / *divider, 1);
  }
};

}  // namespace

Family IcsByteFamily() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            if (auto object = CreateFromRows<Ics9lprs926Io>(k926Rows, name, machine, hw))
              return object;
            return CreateFromRows<Ics9lprs509Io>(k509Rows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) {
            AppendNames(k926Rows, out);
            AppendNames(k509Rows, out);
          }};
}

}  // namespace clocks::gen
