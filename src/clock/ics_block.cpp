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
constexpr Platform kAmdPlatform{Sockets({machine::kSocket940}), VendorSouthBridges(kVendorAti)};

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
  IcsBlockIo(machine::MachineState& m, hw::HardwareContext& hw, const ChipRow& row)
      : SmbusClockGenIo(m, hw, row) {}

 protected:
  // Bytes first..first + count - 1 of the image.
  hw::Result<RegisterImage> ReadRange(int first, int count) {
    RegisterImage image{};
    Transaction t(*this);
    if (!t) return t.error();
    if (hw::Status s = t.ReadBlock(image, first, count); !s) return s.error();
    return image;
  }
  hw::Result<uint8_t> Byte(int n) {
    const hw::Result<RegisterImage> image = ReadRange(n, 1);
    if (!image) return image.error();
    return (*image)[static_cast<size_t>(n)];
  }
  // A divider code: bits of byte `reg` from `shift`, looked up in `table`.
  hw::Result<unsigned> DividerIn(int reg, unsigned shift, const std::array<unsigned, 16>& table) {
    const hw::Result<uint8_t> b = Byte(reg);
    if (!b) return b.error();
    return DividerOf(table, *b >> shift & kNibble);
  }
  static hw::Result<int> AsInt(hw::Result<unsigned> v) {
    if (!v) return v.error();
    return static_cast<int>(*v);
  }
};

class Ics9lprs477bIo final : public IcsBlockIo {
 public:
  Ics9lprs477bIo(machine::MachineState& m, hw::HardwareContext& hw, const AmdRow& row)
      : IcsBlockIo(m, hw, row.chip) {}

  hw::Result<unsigned> GetCpuDivider() override { return DividerIn(kRegCpuDivider, 0, kDividerA); }
  hw::Result<int> GetPcieDivider() override {
    return AsInt(DividerIn(kReg477OutputDivider, 0, kDividerA));
  }
  hw::Result<int> GetPciDivider() override {
    return AsInt(DividerIn(kReg477PciDivider, 0, kDividerA));
  }
  hw::Result<int> GetRefDivider() override {
    const hw::Result<uint8_t> b = Byte(kRegCpuMN);
    if (!b) return b.error();
    return *b & kMMask;
  }
  hw::Result<int> GetVcoMultiplier() override {
    const hw::Result<RegisterImage> image = ReadRange(kRegCpuMN, kRegCpuDivider - kRegCpuMN + 1);
    if (!image) return image.error();
    return N(*image);
  }

  hw::Result<double> GetDefaultFsb() override {
    const hw::Result<RegisterImage> image = ReadRange(0, kRegisterImageSize);
    if (!image) return image.error();
    return DefaultOf(*image);
  }

  // The whole image in one transfer: divider, M, N, latch and straps of one moment.
  hw::Result<double> GetFsb() override {
    const hw::Result<RegisterImage> read = ReadRange(0, kRegisterImageSize);
    if (!read) return read.error();
    const RegisterImage& image = *read;
    const unsigned div = DividerOf(kDividerA, image[kRegCpuDivider] & kNibble);
    const unsigned m = image[kRegCpuMN] & kMMask;
    if (div == 0) return 0.0;
    if (!(image[kRegLatch] & kLatch)) return DefaultOf(image);
    if (m == 0) return 0.0;
    return RoundTo(N(image) * k477ReferenceMHz / (div * m), kClockDecimals);
  }

  // M fixed at 50, N = the VCO in MHz: the target times the divider. The PLL is unlatched for
  // the write and latched again after it; after a failure the latch byte is written back as it
  // was, so that the chip never stays on its straps.
  hw::Status SetFsb(double mhz) override {
    Transaction t(*this);
    if (!t) return t.error();
    RegisterImage image{};
    if (hw::Status s = t.ReadBlock(image, 0, kRegisterImageSize); !s) return s;
    const unsigned div = DividerOf(kDividerA, image[kRegCpuDivider] & kNibble);
    if (div == 0 || !(mhz > 0.0)) return hw::Error::kRefused;
    const std::optional<int> n = Nearest(div * mhz);
    if (!n || *n < 1 || *n > k477MaxN) return hw::Error::kRefused;
    image[kRegLatch] &= static_cast<uint8_t>(~kLatch);
    if (hw::Status s = t.WriteBlock(image, kRegLatch, 1); !s) return s;
    image[kRegCpuMN] = static_cast<uint8_t>((*n & 6) << 5 | k477FixedM);
    image[kRegCpuN] = static_cast<uint8_t>(*n >> 3 & 0xFF);
    image[kRegCpuDivider] = static_cast<uint8_t>((image[kRegCpuDivider] & ~kBit7) | (*n & 1) << 7);
    hw::Status s = t.WriteBlock(image, kRegCpuMN, 2);
    if (s) s = t.WriteBlock(image, kRegCpuDivider, 1);
    image[kRegLatch] |= kLatch;
    return hw::FirstFailure(s, Restore([&] { return t.WriteBlock(image, kRegLatch, 1); }));
  }

  hw::Result<double> GetPcieClock(double) override {
    const hw::Result<RegisterImage> read =
        ReadRange(kReg477PcieMN, kReg477PcieDivider - kReg477PcieMN + 1);
    if (!read) return read.error();
    const RegisterImage& image = *read;
    const int n = (image[kReg477PcieDivider] >> 7 & 1) + 8 * image[kReg477PcieN] +
                  2 * (image[kReg477PcieMN] >> 6 & 3);
    const unsigned m = image[kReg477PcieMN] & kMMask;
    const unsigned div = DividerOf(kDividerA, image[kReg477PcieDivider] & kNibble);
    if (m == 0 || div == 0) return 0.0;
    return RoundTo(n * kCrystalMHz / (m * div), kClockDecimals);
  }
  hw::Result<double> GetPciClock(double) override { return k477PciMHz; }

 private:
  static int N(const RegisterImage& image) {
    return (image[kRegCpuDivider] >> 7 & 1) + 8 * image[kRegCpuN] + 2 * (image[kRegCpuMN] >> 6 & 3);
  }
  static double DefaultOf(const RegisterImage& image) {
    return kAmdDefaultFsb[image[kRegStrap] & kStrapMask];
  }
};

class Ics9lprs472Io final : public IcsBlockIo {
 public:
  Ics9lprs472Io(machine::MachineState& m, hw::HardwareContext& hw, const AmdRow& row)
      : IcsBlockIo(m, hw, row.chip) {}

  hw::Result<unsigned> GetCpuDivider() override { return DividerIn(kRegCpuDivider, 0, kDividerA); }
  hw::Result<int> GetPcieDivider() override { return 0; }
  hw::Result<int> GetPciDivider() override { return 0; }
  hw::Result<int> GetRefDivider() override {
    const hw::Result<uint8_t> b = Byte(kRegCpuMN);
    if (!b) return b.error();
    return *b & kMMask;
  }
  hw::Result<int> GetVcoMultiplier() override {
    const hw::Result<RegisterImage> image = ReadRange(kRegCpuMN, 2);
    if (!image) return image.error();
    return 4 * (*image)[kRegCpuN] + ((*image)[kRegCpuMN] >> 6 & 3);
  }

  hw::Result<double> GetDefaultFsb() override {
    const hw::Result<uint8_t> strap = Byte(kRegStrap);
    if (!strap) return strap.error();
    return kAmdDefaultFsb[*strap & kStrapMask];
  }

  // M, N and the divider in one transfer.
  hw::Result<double> GetFsb() override {
    const hw::Result<RegisterImage> read = ReadRange(kRegCpuMN, kRegCpuDivider - kRegCpuMN + 1);
    if (!read) return read.error();
    return Frequency(*read);
  }

  // N for the present M. The PLL is unlatched for the write and latched again after it.
  hw::Status SetFsb(double mhz) override {
    Transaction t(*this);
    if (!t) return t.error();
    RegisterImage image{};
    if (hw::Status s = t.ReadBlock(image, kRegLatch, kRegCpuDivider - kRegLatch + 1); !s) return s;
    const unsigned div = DividerOf(kDividerA, image[kRegCpuDivider] & kNibble);
    const int m = image[kRegCpuMN] & kMMask;
    if (div == 0 || m == 0 || !(mhz > 0.0)) return hw::Error::kRefused;
    const std::optional<int> n = Nearest(m * (mhz * 0.5) * div / k472ReferenceMHz);
    if (!n || *n < 1 || *n > k472MaxN) return hw::Error::kRefused;
    const uint8_t latch = image[kRegLatch];
    image[kRegLatch] = static_cast<uint8_t>(latch & ~kLatch);
    hw::Status s = t.WriteBlock(image, kRegLatch, 1);
    image[kRegCpuMN] = static_cast<uint8_t>((image[kRegCpuMN] & kMMask) | (*n & 3) << 6);
    image[kRegCpuN] = static_cast<uint8_t>(*n >> 2);
    if (s) s = t.WriteBlock(image, kRegCpuMN, 2);
    image[kRegLatch] = s ? static_cast<uint8_t>(latch | kLatch) : latch;
    return hw::FirstFailure(s, Restore([&] { return t.WriteBlock(image, kRegLatch, 1); }));
  }

  hw::Result<double> GetPcieClock(double fsb) override {
    const hw::Result<FsbClassRatios> r = Ratios();
    if (!r) return r.error();
    return RoundTo(fsb * r->pcie, kClockDecimals);
  }
  hw::Result<double> GetPciClock(double fsb) override {
    const hw::Result<FsbClassRatios> r = Ratios();
    if (!r) return r.error();
    return RoundTo(fsb * r->pci, kClockDecimals);
  }

 private:
  static double Frequency(const RegisterImage& image) {
    const unsigned div = DividerOf(kDividerA, image[kRegCpuDivider] & kNibble);
    const int m = image[kRegCpuMN] & kMMask;
    const int n = 4 * image[kRegCpuN] + (image[kRegCpuMN] >> 6 & 3);
    if (div == 0 || m == 0) return 0.0;
    return RoundTo(n * k472ReferenceMHz / div / m * 2, kClockDecimals);
  }
  hw::Result<FsbClassRatios> Ratios() {
    const hw::Result<double> def = GetDefaultFsb();
    if (!def) return def.error();
    const std::optional<int> d = IntegerPart(*def);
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
                       .detection = {.platform = {Sockets({machine::kSocketC3}),
                                                  VendorSouthBridges(kVendorVia)},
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
  OffsetMnIo(machine::MachineState& m, hw::HardwareContext& hw, const OffsetRow& row)
      : IcsBlockIo(m, hw, row.chip), row_(row) {}

  hw::Result<unsigned> GetCpuDivider() override { return Divider(row_.cpuDivider); }
  hw::Result<int> GetPcieDivider() override { return AsInt(Divider(row_.pcieDivider)); }
  hw::Result<int> GetPciDivider() override {
    if (row_.pciDivider) return AsInt(Divider(*row_.pciDivider));
    const hw::Result<int> pcie = GetPcieDivider();
    if (!pcie) return pcie.error();
    return 2 * *pcie;
  }
  hw::Result<int> GetRefDivider() override {
    const hw::Result<uint8_t> b = Byte(kRegM);
    if (!b) return b.error();
    return *b & MMask();
  }
  hw::Result<int> GetVcoMultiplier() override {
    const hw::Result<RegisterImage> image = ReadRange(kRegM, 2);
    if (!image) return image.error();
    return N(*image);
  }

  bool DefaultFollowsFsb() const override { return row_.strapDefaults == nullptr; }
  hw::Result<double> GetDefaultFsb() override {
    if (row_.strapDefaults) {
      const hw::Result<uint8_t> strap = Byte(k952StrapReg);
      if (!strap) return strap.error();
      return (*row_.strapDefaults)[*strap & kStrapMask];
    }
    const hw::Result<double> fsb = GetFsb();
    if (!fsb) return fsb.error();
    return k951Defaults.For(*fsb);
  }

  // The divider, M and N in one transfer.
  hw::Result<double> GetFsb() override {
    const int first = std::min(row_.cpuDivider.reg, int{kRegM});
    const int last = std::max(row_.cpuDivider.reg, int{kRegN});
    const hw::Result<RegisterImage> read = ReadRange(first, last - first + 1);
    if (!read) return read.error();
    return Frequency(*read);
  }

  // N nearest the target for the present M.
  hw::Status SetFsb(double mhz) override {
    if (row_.avoid200 && mhz == k952AvoidedMHz) mhz = k952InsteadMHz;
    Transaction t(*this);
    if (!t) return t.error();
    const int first = std::min({row_.cpuDivider.reg, int{kRegM}, row_.writeFirst});
    const int last = std::max(row_.cpuDivider.reg, int{kRegN});
    RegisterImage image{};
    if (hw::Status s = t.ReadBlock(image, first, last - first + 1); !s) return s;
    const unsigned div = DividerOf(
        *row_.cpuDivider.table,
        image[static_cast<size_t>(row_.cpuDivider.reg)] >> row_.cpuDivider.shift & kNibble);
    const int m = image[kRegM] & MMask();
    if (div == 0 || !(mhz > 0.0)) return hw::Error::kRefused;
    const std::optional<int> n = Nearest(div * mhz * (m + kMOffset) / kCrystalMHz - kNOffset);
    const int maxN = (0x100 << (8 - row_.nHighShift)) - 1;
    if (!n || *n < 0 || *n > maxN) return hw::Error::kRefused;
    if (row_.enableBits) image[kRegPllEnable] |= row_.enableBits;
    image[kRegM] = static_cast<uint8_t>((image[kRegM] & MMask()) | (*n >> 8) << row_.nHighShift);
    image[kRegN] = static_cast<uint8_t>(*n & 0xFF);
    return t.WriteBlock(image, row_.writeFirst, kRegN - row_.writeFirst + 1);
  }

  hw::Result<double> GetPcieClock(double fsb) override {
    return Derived(fsb, row_.pcieFactor, GetPcieDivider());
  }
  hw::Result<double> GetPciClock(double fsb) override {
    return Derived(fsb, row_.pciFactor, GetPciDivider());
  }

  // The ICS952906's own watchdog; the ICS951464's is the Super I/O's (the row says so).
  hw::Status SetWatchdogTime(int seconds) override {
    if (row_.chip.watchdog.kind != Watchdog::Kind::kOwn)
      return SmbusClockGenIo::SetWatchdogTime(seconds);
    const int count =
        std::clamp(static_cast<int>(seconds * 1000LL / static_cast<long long>(k952WatchdogStepMs)),
                   0, k952MaxWatchdogCount);
    return ModifyBlock(k952WatchdogTime, [&](RegisterImage& image) {
      image[k952WatchdogTime] = static_cast<uint8_t>(count);
    });
  }
  hw::Status EnableWatchdog(bool on) override {
    if (row_.chip.watchdog.kind != Watchdog::Kind::kOwn) return SmbusClockGenIo::EnableWatchdog(on);
    return ModifyBlock(k952WatchdogControl, [&](RegisterImage& image) {
      image[k952Control0] &= k952Control0Keep;
      if (on)
        image[k952WatchdogControl] |= k952WatchdogOn;
      else
        image[k952WatchdogControl] &= k952WatchdogOffKeep;
    });
  }

 private:
  uint8_t MMask() const { return static_cast<uint8_t>((1u << row_.nHighShift) - 1); }
  int N(const RegisterImage& image) const {
    return (image[kRegM] >> row_.nHighShift) << 8 | image[kRegN];
  }
  double Frequency(const RegisterImage& image) const {
    const unsigned div = DividerOf(
        *row_.cpuDivider.table,
        image[static_cast<size_t>(row_.cpuDivider.reg)] >> row_.cpuDivider.shift & kNibble);
    const int m = image[kRegM] & MMask();
    if (div == 0) return 0.0;
    return RoundTo((N(image) + kNOffset) * kCrystalMHz / div / (m + kMOffset), kClockDecimals);
  }
  hw::Result<unsigned> Divider(const DividerField& f) {
    return DividerIn(f.reg, f.shift, *f.table);
  }
  hw::Result<double> Derived(double fsb, double factor, hw::Result<int> divider) {
    if (!divider) return divider.error();
    if (*divider == 0) return 0.0;
    const hw::Result<unsigned> cpu = GetCpuDivider();
    if (!cpu) return cpu.error();
    return RoundTo(*cpu * fsb * factor / *divider, kClockDecimals);
  }
  // Bytes 0..last read, changed and written back as one block; nothing is written when the read
  // failed.
  template <typename Change>
  hw::Status ModifyBlock(int last, Change change) {
    Transaction t(*this);
    if (!t) return t.error();
    RegisterImage image{};
    if (hw::Status s = t.ReadBlock(image, 0, last + 1); !s) return s;
    change(image);
    return t.WriteBlock(image, 0, last + 1);
  }

  const OffsetRow& row_;
};

}  // namespace

Family IcsBlockFamily() {
  return {[](std::string_view name, machine::MachineState& machine,
             hw::HardwareContext& hw) -> std::unique_ptr<I2cClockGenIo> {
            if (auto object = CreateFromRows<Ics9lprs477bIo>(k477Rows, name, machine, hw))
              return object;
            if (auto object = CreateFromRows<Ics9lprs472Io>(k472Rows, name, machine, hw))
              return object;
            return CreateFromRows<OffsetMnIo>(kOffsetRows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) {
            AppendNames(k477Rows, out);
            AppendNames(k472Rows, out);
            AppendNames(kOffsetRows, out);
          }};
}

}  // namespace clocks::gen
