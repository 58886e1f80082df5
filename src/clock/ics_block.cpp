// ICS timing hubs whose registers are reached only with SMBus block transfers (command = first
// register, count first): the ICS9LPRS477B and ICS9LPRS472 of AMD boards with a fixed-M or M/N
// PLL latched by byte 12 bit 7, and the ICS952906 (VIA C3 boards) and ICS951464 (ATI 690
// boards) whose PLL runs at (N + 8) x 14.31818 / (M + 2) MHz.
//
// Every operation reads the bytes it changes in the same transaction before writing them back,
// so a block write never carries bytes it did not read.
#include <algorithm>
#include <array>

#include "clock/divider_tables.h"
#include "clock/smbus_clockgen.h"
#include "machine/machine.h"

namespace clocks::gen {
namespace {

constexpr uint8_t kNibble = 0x0F;
constexpr uint8_t kStrapMask = 0x1F;
constexpr double kCrystalMHz = 14.31818;
constexpr int kClockDecimals = 1;
constexpr uint16_t kAtiFirst = 1100, kAtiLast = 1299;

// Watchdog of the AMD parts: register 9 bits 3-0 timer, bit 7 enable.
constexpr Watchdog kIcsWatchdog{Watchdog::Kind::kRegister, 9, 0x0F, 0x80, 0x7F};

// ---- ICS9LPRS477B and ICS9LPRS472 -------------------------------------------------------------

constexpr int kRegStrap = 3;              // bits 4-0: frequency select
constexpr int kRegLatch = 12;             // bit 7: the PLL runs from the M/N bytes
constexpr int kRegCpuMN = 16;             // bits 5-0: M, bits 7-6: N bits
constexpr int kRegCpuN = 17;              // N bits
constexpr int kRegCpuDivider = 20;        // bits 3-0: CPU divider code (A); 477B bit 7: N bit 0
constexpr int kReg477PciDivider = 25;     // bits 3-0 (A)
constexpr int kReg477PcieMN = 26;         // bits 5-0: M', bits 7-6: N' bits 2-1
constexpr int kReg477PcieN = 27;          // N' bits 10-3
constexpr int kReg477PcieDivider = 28;    // bits 3-0: divider code (A); bit 7: N' bit 0
constexpr int kReg477OutputDivider = 31;  // bits 3-0 (A)
constexpr uint8_t kLatch = 0x80;
constexpr uint8_t kMMask = 0x3F;
constexpr uint8_t kBit7 = 0x80;

// The detection sets the chip's outputs enable bits 4-0 of byte 11.
constexpr DetectTweak kOutputsOn{DetectTweak::Target::kChipRegister, 11, 0x1F};

constexpr std::array<double, 32> kAmdDefaultFsb{
    133.33, 137.78, 142.22, 146.67, 151.11, 155.56, 160.0,  164.44, 168.89, 173.33, 177.78,
    182.22, 186.67, 191.11, 195.56, 200.0,  200.0,  206.25, 212.5,  218.75, 225.0,  231.25,
    237.5,  243.75, 250.0,  256.25, 262.5,  268.75, 275.0,  281.25, 287.5,  293.75};

// ICS9LPRS477B: the PLL runs at N x 50 / M over the divider; programming fixes M at 50, so the
// FSB is N over the divider. N has 11 bits: bit 0 in byte 20 bit 7, bits 2-1 in byte 16 bits
// 7-6, bits 10-3 in byte 17.
constexpr double k477ReferenceMHz = 50.0;
constexpr uint8_t k477FixedM = 50;
constexpr int k477MaxN = 0x7FF;

// ICS9LPRS472: the PLL runs at N x 2 x 48.00741 / M over the divider, N in 10 bits (bits 1-0
// in byte 16 bits 7-6, bits 9-2 in byte 17).
constexpr double k472ReferenceMHz = 48.00741;
constexpr int k472MaxN = 0x3FF;

// ICS9LPRS472: PCI-Express and PCI follow the FSB by the class of the default FSB.
struct FsbClassRatios {
  int low, high;  // whole MHz, inclusive
  double pcie, pci;
};
constexpr FsbClassRatios k472Ratios[] = {
    {100, 169, 100.0 / 133, 0.25},
    {170, 229, 0.5, 1.0 / 6},
    {230, 299, 100.0 / 266, 0.125},
    {300, 359, 100.0 / 333, 0.1},
};
constexpr FsbClassRatios k472OtherRatios{0, 0, 0.5, 1.0 / 6};

constexpr double k477PciMHz = 33.3;

struct AmdRow {
  ChipRow chip;
};

constexpr const char* kAmdHub = "ICS Programmable Timing Control Hub for AMD";
constexpr Platform kAmdPlatform{Sockets({machine::kSocket940}), kAtiFirst, kAtiLast};

constexpr std::array k477Rows{
    AmdRow{{.identity = {"ICS9LPRS477BIo", "ICS9LPRS477B", kAmdHub, 5, 1160},
            .access = RegisterAccess::kBlock,
            .detection = {.platform = kAmdPlatform,
                          .id = InBlock(AnyOf(IdIs(7, 0xFF, {0x75}), IdIs(8, 0xFF, {0x21})), 0, 32),
                          .tweak = kOutputsOn},
            .watchdog = kIcsWatchdog}},
};
constexpr std::array k472Rows{
    AmdRow{{.identity = {"ICS9LPRS472Io", "ICS9LPRS472", kAmdHub, 10, 1000},
            .access = RegisterAccess::kBlock,
            .detection = {.platform = kAmdPlatform,
                          .id = InBlock(AnyOf(IdIs(7, 0xFF, {0x70}), IdIs(8, 0xFF, {0x21})), 6, 4),
                          .tweak = kOutputsOn},
            .watchdog = kIcsWatchdog}},
};

// What the block parts share: reading a range of the image in one transaction.
class IcsBlockIo : public SmbusClockGenIo {
 public:
  IcsBlockIo(machine::MachineState& m, const ChipRow& row) : SmbusClockGenIo(m, row) {}

 protected:
  // Bytes first..first + count - 1; a silent chip leaves them 0.
  RegisterImage ReadRange(int first, int count) {
    RegisterImage image{};
    Transaction t(*this);
    t.ReadBlock(image, first, count);
    return image;
  }
  uint8_t Byte(int n) { return static_cast<uint8_t>(ReadRange(n, 1)[n]); }
};

class Ics9lprs477bIo final : public IcsBlockIo {
 public:
  Ics9lprs477bIo(machine::MachineState& m, const AmdRow& row) : IcsBlockIo(m, row.chip) {}

  unsigned GetCpuDivider() override { return DividerOf(kDividerA, Byte(kRegCpuDivider) & kNibble); }
  int GetPcieDivider() override {
    return static_cast<int>(DividerOf(kDividerA, Byte(kReg477OutputDivider) & kNibble));
  }
  int GetPciDivider() override {
    return static_cast<int>(DividerOf(kDividerA, Byte(kReg477PciDivider) & kNibble));
  }
  int GetRefDivider() override { return Byte(kRegCpuMN) & kMMask; }
  int GetVcoMultiplier() override {
    return N(ReadRange(kRegCpuMN, kRegCpuDivider - kRegCpuMN + 1));
  }

  double GetDefaultFsb() override {
    return kAmdDefaultFsb[ReadRange(0, kRegisterImageSize)[kRegStrap] & kStrapMask];
  }

  double GetFsb() override {
    const RegisterImage image = ReadRange(0, kRegisterImageSize);
    const unsigned div = DividerOf(kDividerA, image[kRegCpuDivider] & kNibble);
    const unsigned m = image[kRegCpuMN] & kMMask;
    if (div == 0) return 0.0;
    if (!(image[kRegLatch] & kLatch)) return GetDefaultFsb();
    if (m == 0) return 0.0;
    return RoundTo(N(image) * k477ReferenceMHz / (div * m), kClockDecimals);
  }

  // M fixed at 50, N = the VCO in MHz: the target times the divider.
  bool SetFsb(double mhz) override {
    const unsigned div = GetCpuDivider();
    if (div == 0 || !(mhz > 0.0)) return false;
    const std::optional<int> n = Nearest(div * mhz);
    if (!n || *n < 1 || *n > k477MaxN) return false;
    Transaction t(*this);
    RegisterImage image{};
    if (t.ReadBlock(image, 0, kRegisterImageSize) != kRegisterImageSize) return false;
    image[kRegLatch] &= ~uint32_t{kLatch};
    t.WriteBlock(image, kRegLatch, 1);
    image[kRegCpuMN] = static_cast<uint32_t>((*n & 6) << 5 | k477FixedM);
    image[kRegCpuN] = static_cast<uint32_t>(*n >> 3 & 0xFF);
    image[kRegCpuDivider] = (image[kRegCpuDivider] & ~uint32_t{kBit7}) | (*n & 1) << 7;
    t.WriteBlock(image, kRegCpuMN, 2);
    t.WriteBlock(image, kRegCpuDivider, 1);
    image[kRegLatch] |= kLatch;
    t.WriteBlock(image, kRegLatch, 1);
    return true;
  }

  double GetPcieClock(double) override {
    const RegisterImage image = ReadRange(kReg477PcieMN, kReg477PcieDivider - kReg477PcieMN + 1);
    const int n = (image[kReg477PcieDivider] >> 7 & 1) + 8 * static_cast<int>(image[kReg477PcieN]) +
                  2 * static_cast<int>(image[kReg477PcieMN] >> 6 & 3);
    const unsigned m = image[kReg477PcieMN] & kMMask;
    const unsigned div = DividerOf(kDividerA, image[kReg477PcieDivider] & kNibble);
    if (m == 0 || div == 0) return 0.0;
    return RoundTo(n * kCrystalMHz / (m * div), kClockDecimals);
  }
  double GetPciClock(double) override { return k477PciMHz; }

 private:
  static int N(const RegisterImage& image) {
    return static_cast<int>((image[kRegCpuDivider] >> 7 & 1) + 8 * image[kRegCpuN] +
                            2 * (image[kRegCpuMN] >> 6 & 3));
  }
};

class Ics9lprs472Io final : public IcsBlockIo {
 public:
  Ics9lprs472Io(machine::MachineState& m, const AmdRow& row) : IcsBlockIo(m, row.chip) {}

  unsigned GetCpuDivider() override { return DividerOf(kDividerA, Byte(kRegCpuDivider) & kNibble); }
  int GetPcieDivider() override { return 0; }
  int GetPciDivider() override { return 0; }
  int GetRefDivider() override { return Byte(kRegCpuMN) & kMMask; }
  int GetVcoMultiplier() override {
    const RegisterImage image = ReadRange(kRegCpuMN, 2);
    return static_cast<int>(4 * image[kRegCpuN] + (image[kRegCpuMN] >> 6 & 3));
  }

  double GetDefaultFsb() override { return kAmdDefaultFsb[Byte(kRegStrap) & kStrapMask]; }

  double GetFsb() override {
    const unsigned div = GetCpuDivider();
    const int m = GetRefDivider();
    const int n = GetVcoMultiplier();
    if (div == 0 || m == 0) return 0.0;
    return RoundTo(n * k472ReferenceMHz / div / m * 2, kClockDecimals);
  }

  // N for the present M.
  bool SetFsb(double mhz) override {
    const unsigned div = GetCpuDivider();
    const int m = GetRefDivider();
    if (div == 0 || m == 0 || !(mhz > 0.0)) return false;
    const std::optional<int> n = Nearest(m * (mhz * 0.5) * div / k472ReferenceMHz);
    if (!n || *n < 1 || *n > k472MaxN) return false;
    Transaction t(*this);
    RegisterImage image{};
    if (t.ReadBlock(image, kRegLatch, 1) != 1 || t.ReadBlock(image, kRegCpuMN, 2) != 2)
      return false;
    image[kRegLatch] &= ~uint32_t{kLatch};
    t.WriteBlock(image, kRegLatch, 1);
    image[kRegCpuMN] = (image[kRegCpuMN] & kMMask) | static_cast<uint32_t>(*n & 3) << 6;
    image[kRegCpuN] = static_cast<uint32_t>(*n >> 2);
    t.WriteBlock(image, kRegCpuMN, 2);
    image[kRegLatch] |= kLatch;
    t.WriteBlock(image, kRegLatch, 1);
    return true;
  }

  double GetPcieClock(double fsb) override { return RoundTo(fsb * Ratios().pcie, kClockDecimals); }
  double GetPciClock(double fsb) override { return RoundTo(fsb * Ratios().pci, kClockDecimals); }

 private:
  const FsbClassRatios& Ratios() {
    const std::optional<int> d = IntegerPart(GetDefaultFsb());
    for (const FsbClassRatios& r : k472Ratios)
      if (d && *d >= r.low && *d <= r.high) return r;
    return k472OtherRatios;
  }
};

// ---- ICS952906 and ICS951464 ------------------------------------------------------------------

constexpr int kRegPllEnable = 10;  // ICS951464 bit 7: the PLL runs from M and N
constexpr int kRegM = 11;          // M in the low bits, N's high bits above it
constexpr int kRegN = 12;          // N bits 7-0
constexpr double kNOffset = 8.0, kMOffset = 2.0;

// A divider code: bits of a byte, looked up in a table.
struct DividerField {
  int reg;
  uint8_t shift;
  const std::array<unsigned, 16>* table;
};

struct OffsetRow {
  ChipRow chip;
  DividerField cpuDivider;
  uint8_t nHighShift;  // N bits 8 and up sit in byte 11 from this bit; M is below it
  int writeFirst;      // the PLL bytes are written as a block from here to byte 12
  uint8_t enableBits;  // byte 10 bits set with M/N: the PLL runs from them
  bool avoid200;       // 200.0 MHz is programmed as 201.0
  const std::array<double, 32>* strapDefaults;  // by byte 24 bits 4-0; null: by band
  DividerField pcieDivider;
  // PCI: the PCI-Express divider doubled (ICS952906), or its own divider with half the clock.
  std::optional<DividerField> pciDivider;
  // Clock = CPU divider x fsb x factor / output divider.
  double pcieFactor, pciFactor;
};

constexpr int k952StrapReg = 24;
constexpr std::array<double, 32> k952DefaultFsb{
    100.0,  200.0,  133.33, 166.67, 200.0,  400.0, 266.67, 333.33, 100.99, 201.98, 134.65,
    168.31, 115.0,  230.0,  153.33, 191.67, 100.0, 200.0,  133.33, 166.67, 200.0,  400.0,
    266.67, 333.33, 105.0,  210.0,  140.0,  175.0, 110.0,  220.0,  146.66, 183.34};
constexpr double k952AvoidedMHz = 200.0, k952InsteadMHz = 201.0;
// ICS952906 watchdog: byte 9 counts 290 ms steps, byte 10 bit 6 runs it (bit 5 is cleared
// with it); enabling also clears byte 0 bits 7-5.
constexpr int k952WatchdogTime = 9, k952WatchdogControl = 10, k952Control0 = 0;
constexpr double k952WatchdogStepMs = 290.0;
constexpr uint8_t k952WatchdogOn = 0x40, k952WatchdogOffKeep = 0x9F, k952Control0Keep = 0x1F;
constexpr int k952MaxWatchdogCount = 0xFF;

// ICS951464: the default FSB by the band of the current one (bounds included).
constexpr DefaultBand k951Bands[] = {
    {98, 130, true, 100.0},
    {131, 163, true, 133.0},
    {164, 197, true, 166.0},
};
constexpr DefaultBands k951Defaults{k951Bands, 200.0};

constexpr std::array kOffsetRows{
    OffsetRow{.chip = {.identity = {"ICS952906Io", "ICS952906",
                                    "ICS Programmable Timing Control Hub for P4", 10, 1000},
                       .access = RegisterAccess::kBlock,
                       .detection = {.platform = {Sockets({machine::kSocketC3}), 300, 499},
                                     .id = InBlock(AllOf(IdIs(7, 0xFF, {0x11})), 0, 8),
                                     .tweak = {DetectTweak::Target::kChipRegister, 8, 0x15, 0}},
                       .watchdog = {Watchdog::Kind::kOwn}},
              .cpuDivider = {15, 0, &kDividerC},
              .nHighShift = 7,
              .writeFirst = 0,
              .enableBits = 0,
              .avoid200 = true,
              .strapDefaults = &k952DefaultFsb,
              .pcieDivider = {16, 4, &kDividerC},
              .pciDivider = std::nullopt,
              .pcieFactor = 2.0,
              .pciFactor = 2.0},
    OffsetRow{.chip = {.identity = {"ICS951464_ATI690Io", "ICS951464", kAmdHub, 10, 1000},
                       .access = RegisterAccess::kBlock,
                       .detection = {.platform = kAmdPlatform,
                                     .id = InBlock(
                                         AnyOf(IdIs(7, 0xFF, {0x01}), IdIs(6, 0xFF, {0x62})), 6, 2),
                                     .tweak = {DetectTweak::Target::kChipRegister, 8, 0x1F}},
                       .watchdog = {Watchdog::Kind::kSuperIo}},
              .cpuDivider = {19, 4, &kDividerD},
              .nHighShift = 6,
              .writeFirst = 10,
              .enableBits = 0x80,
              .avoid200 = false,
              .strapDefaults = nullptr,
              .pcieDivider = {19, 0, &kDividerC},
              .pciDivider = DividerField{20, 0, &kDividerE},
              .pcieFactor = 1.0,
              .pciFactor = 0.5},
};

class OffsetMnIo final : public IcsBlockIo {
 public:
  OffsetMnIo(machine::MachineState& m, const OffsetRow& row)
      : IcsBlockIo(m, row.chip), row_(row) {}

  unsigned GetCpuDivider() override { return Divider(row_.cpuDivider); }
  int GetPcieDivider() override { return static_cast<int>(Divider(row_.pcieDivider)); }
  int GetPciDivider() override {
    if (row_.pciDivider) return static_cast<int>(Divider(*row_.pciDivider));
    return 2 * GetPcieDivider();
  }
  int GetRefDivider() override { return Byte(kRegM) & MMask(); }
  int GetVcoMultiplier() override {
    const RegisterImage image = ReadRange(kRegM, 2);
    return static_cast<int>((image[kRegM] >> row_.nHighShift) << 8 | image[kRegN]);
  }

  double GetDefaultFsb() override {
    if (row_.strapDefaults) return (*row_.strapDefaults)[Byte(k952StrapReg) & kStrapMask];
    return k951Defaults.For(GetFsb());
  }

  double GetFsb() override {
    const unsigned div = GetCpuDivider();
    const int m = GetRefDivider();
    const int n = GetVcoMultiplier();
    if (div == 0) return 0.0;
    return RoundTo((n + kNOffset) * kCrystalMHz / div / (m + kMOffset), kClockDecimals);
  }

  // N nearest the target for the present M.
  bool SetFsb(double mhz) override {
    if (row_.avoid200 && mhz == k952AvoidedMHz) mhz = k952InsteadMHz;
    const unsigned div = GetCpuDivider();
    const int m = GetRefDivider();
    if (div == 0 || !(mhz > 0.0)) return false;
    const std::optional<int> n = Nearest(div * mhz * (m + kMOffset) / kCrystalMHz - kNOffset);
    const int maxN = (0x100 << (8 - row_.nHighShift)) - 1;
    if (!n || *n < 0 || *n > maxN) return false;
    const int count = kRegN - row_.writeFirst + 1;
    Transaction t(*this);
    RegisterImage image{};
    if (t.ReadBlock(image, row_.writeFirst, count) != count) return false;
    if (row_.enableBits) image[kRegPllEnable] |= row_.enableBits;
    image[kRegM] = (image[kRegM] & MMask()) | static_cast<uint32_t>(*n >> 8) << row_.nHighShift;
    image[kRegN] = static_cast<uint32_t>(*n & 0xFF);
    t.WriteBlock(image, row_.writeFirst, count);
    return true;
  }

  double GetPcieClock(double fsb) override {
    return Derived(fsb, row_.pcieFactor, GetPcieDivider());
  }
  double GetPciClock(double fsb) override { return Derived(fsb, row_.pciFactor, GetPciDivider()); }

  // The ICS952906's own watchdog; the ICS951464's is the Super I/O's (the row says so).
  void SetWatchdogTime(int seconds) override {
    if (row_.chip.watchdog.kind != Watchdog::Kind::kOwn)
      return SmbusClockGenIo::SetWatchdogTime(seconds);
    const int count =
        std::clamp(static_cast<int>(seconds * 1000LL / static_cast<long long>(k952WatchdogStepMs)),
                   0, k952MaxWatchdogCount);
    ModifyBlock(k952WatchdogTime, [&](RegisterImage& image) {
      image[k952WatchdogTime] = static_cast<uint32_t>(count);
    });
  }
  void EnableWatchdog(bool on) override {
    if (row_.chip.watchdog.kind != Watchdog::Kind::kOwn) return SmbusClockGenIo::EnableWatchdog(on);
    ModifyBlock(k952WatchdogControl, [&](RegisterImage& image) {
      image[k952Control0] &= k952Control0Keep;
      if (on)
        image[k952WatchdogControl] |= k952WatchdogOn;
      else
        image[k952WatchdogControl] &= k952WatchdogOffKeep;
    });
  }

 private:
  uint8_t MMask() const { return static_cast<uint8_t>((1u << row_.nHighShift) - 1); }
  unsigned Divider(const DividerField& f) {
    return DividerOf(*f.table, Byte(f.reg) >> f.shift & kNibble);
  }
  double Derived(double fsb, double factor, int divider) {
    if (divider == 0) return 0.0;
    return RoundTo(GetCpuDivider() * fsb * factor / divider, kClockDecimals);
  }
  // Bytes 0..last read, changed and written back as one block.
  template <typename Change>
  void ModifyBlock(int last, Change change) {
    Transaction t(*this);
    RegisterImage image{};
    if (t.ReadBlock(image, 0, last + 1) != last + 1) return;
    change(image);
    t.WriteBlock(image, 0, last + 1);
  }

  const OffsetRow& row_;
};

}  // namespace

Family IcsBlockFamily() {
  return {
      [](std::string_view name, machine::MachineState& machine) -> std::unique_ptr<I2cClockGenIo> {
        if (auto object = CreateFromRows<Ics9lprs477bIo>(k477Rows, name, machine)) return object;
        if (auto object = CreateFromRows<Ics9lprs472Io>(k472Rows, name, machine)) return object;
        return CreateFromRows<OffsetMnIo>(kOffsetRows, name, machine);
      },
      [](std::vector<std::string_view>& out) {
        AppendNames(k477Rows, out);
        AppendNames(k472Rows, out);
        AppendNames(kOffsetRows, out);
      }};
}

}  // namespace clocks::gen
