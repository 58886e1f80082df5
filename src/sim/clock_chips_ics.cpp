// ICS clock generators, written from their register descriptions.
//
// All answer at 0x69: byte registers on command 0x80 + n, blocks from register n on command n
// (count first). Wired identification and strap registers keep their values whatever is
// written to them.
#include <array>

#include "sim/board.h"
#include "sim/clock_chip_models.h"

namespace sim {
namespace {

constexpr size_t kRegisters = 32;
constexpr uint8_t kNibble = 0x0F;

// Output dividers by code.
constexpr std::array<unsigned, 16> kDividerA{2, 3,  5,  9,  4,  6,  10, 18,
                                             8, 12, 20, 36, 16, 24, 40, 72};
constexpr std::array<unsigned, 16> kDividerC{2, 3,  5,  7,  4,  6,  10, 14,
                                             8, 12, 20, 28, 16, 24, 40, 56};
constexpr std::array<unsigned, 16> kDividerD{2, 3,  5,  15, 4,  6,  10, 30,
                                             8, 12, 20, 60, 16, 24, 40, 120};
constexpr std::array<unsigned, 16> kDividerE{4,  3,  5,  15, 8,  6,  10, 30,
                                             16, 12, 20, 60, 32, 24, 40, 120};
constexpr std::array<unsigned, 16> kDividerL{5, 3, 0, 0, 10, 6, 0, 0, 20, 12, 0, 0, 40, 24, 2, 3};
constexpr std::array<unsigned, 16> kDividerP{0, 3, 9, 0, 0, 6, 18, 0, 0, 12, 36, 0, 0, 24, 72, 0};

// A clock over a divider; a code without a divider stops the output.
double Over(double mhz, unsigned divider) {
  return divider == 0 ? 0.0 : mhz / divider;
}

// ---- ICS9LPRS926 and ICS9LPRS509: byte-data M/N PLLs ------------------------------------------
// The CPU PLL runs at N x 2 x 14.31818 / M MHz over the CPU divider (M in register 11 bits
// 5-0, N's bits 1-0 in register 11 bits 7-6 and bits 9-2 in register 12). Register 5 bit 0
// holds the PLL while new M/N values are written: it keeps running on the values it latched
// and takes the new ones when the bit is cleared. The PCI-Express PLL (registers 15 and 16,
// laid out alike) feeds the PCI-Express and PCI outputs. The watchdog counts down register 9
// bits 3-0 seconds once bit 7 enables it.
namespace icsbyte {
constexpr size_t kRegFrequencySelect = 0, kRegMnWrite = 5, kRegVendor = 7,
                 kRegWatchdog = 9, kRegCpuM = 11, kRegCpuN = 12, kRegPcieM = 15, kRegPcieN = 16,
                 kRegCpuDivider = 29;
constexpr uint8_t kMnHold = 0x01;
constexpr uint8_t kStrapMask = 0x1F;
constexpr uint8_t kMMask = 0x3F;
constexpr int kFirstM = 5, kLastM = 63, kFirstN = 1, kLastN = 1023;
constexpr WatchdogField kWatchdog{kRegWatchdog, 0x80, 0, 0x0F, 1000.0};

// ICS9LPRS926: register 28 bit 0 is a strap forcing 400 MHz; register 31 holds the output
// divider codes, but the PCI-Express outputs run at the PCI-Express PLL over a fixed 10 and
// the PCI outputs (register 21 bits 7-6 = 0) at a third of that, or at the fixed clocks the
// other codes select.
constexpr size_t kReg926PciMode = 21, kReg926Strap400 = 28, kReg926Dividers = 31;
constexpr double k926PcieDivider = 10.0, k926PciFromPcie = 3.0;
constexpr std::array<double, 4> k926PciModeMHz{0.0, 33.6, 37.3, 42.0};
constexpr std::array<double, 32> k926StrapMHz{
    266.66, 133.33, 200.0,  166.66, 333.33, 100.0,  400.0,  200.0,  269.33, 134.66, 202.0,
    168.33, 336.66, 101.0,  404.0,  202.0,  274.66, 137.33, 206.0,  171.66, 279.99, 140.0,
    210.0,  174.99, 285.33, 142.66, 214.0,  178.33, 293.33, 146.66, 220.0,  183.33};

// ICS9LPRS509: register 30 bits 7-4 divide the PCI-Express PLL for the PCI-Express outputs
// (L), bits 3-0 for the PCI outputs (P).
constexpr size_t kReg509Dividers = 30;
constexpr std::array<double, 32> k509StrapMHz{
    266.66, 133.33, 200.0,  166.66, 333.33, 100.0,  400.0,  200.0,  266.66, 133.33, 200.0,
    166.66, 333.33, 100.0,  400.0,  200.0,  269.33, 134.66, 202.0,  169.33, 274.66, 137.33,
    206.0,  171.66, 279.99, 140.0,  210.0,  174.99, 285.33, 142.66, 214.0,  178.33};

struct Chip {
  uint8_t vendor;  // register 7: revision in bits 7-4, vendor in bits 3-0
  const std::array<double, 32>* strapMHz;
  uint8_t dividerShift;  // the CPU divider code in register 29
  const std::array<unsigned, 16>* dividers;
  int romLastM;  // the ROM's M/N for the strap keeps M up to this
  uint8_t pcieM;
  int pcieN;
  size_t outputsReg;
  uint8_t outputsAtPowerOn;
  bool ics926;  // fixed PCI-Express divider, PCI sources and the 400 MHz strap
};

// The PCI-Express PLL at power-on: 1000 MHz from M 26, N 908 (ICS9LPRS926) or 1200 MHz from
// M 21, N 880 (ICS9LPRS509), whose dividers 12 and 36 make 100 and 33.3 MHz.
constexpr Chip k926{.vendor = 0x21,
                    .strapMHz = &k926StrapMHz,
                    .dividerShift = 0,
                    .dividers = &kDividerA,
                    .romLastM = kLastM,
                    .pcieM = 26,
                    .pcieN = 908,
                    .outputsReg = kReg926Dividers,
                    .outputsAtPowerOn = 0x48,
                    .ics926 = true};
constexpr Chip k509{.vendor = 0x41,
                    .strapMHz = &k509StrapMHz,
                    .dividerShift = 4,
                    .dividers = &kDividerC,
                    .romLastM = 24,
                    .pcieM = 21,
                    .pcieN = 880,
                    .outputsReg = kReg509Dividers,
                    .outputsAtPowerOn = 0x9A,
                    .ics926 = false};
}  // namespace icsbyte

class IcsByteMnModel final : public ClockChipModel {
 public:
  IcsByteMnModel(Board& board, const ClockGenDef& def, const icsbyte::Chip& chip)
      : ClockChipModel(board, kClockChipAddress, kRegisters), def_(def), chip_(chip) {
    PowerOn();
  }

  double GeneratedFsbMHz() const override {
    if (latchedM_ == 0) return 0.0;
    return Over(latchedN_ * 2 * kCrystalMHz / latchedM_, CpuDivider());
  }
  double GeneratedPcieMHz() const override {
    if (chip_.ics926) return PciePll() / icsbyte::k926PcieDivider;
    return Over(PciePll(), kDividerL[Reg(chip_.outputsReg) >> 4]);
  }
  double GeneratedPciMHz() const override {
    if (chip_.ics926) {
      const unsigned mode = Reg(icsbyte::kReg926PciMode) >> 6;
      return mode ? icsbyte::k926PciModeMHz[mode] : GeneratedPcieMHz() / icsbyte::k926PciFromPcie;
    }
    return Over(PciePll(), kDividerP[Reg(chip_.outputsReg) & kNibble]);
  }

 protected:
  void Restored() override {
    WireStraps();
    Latch();
  }

  void OnRegisterWritten(size_t n, uint8_t before) override {
    using namespace icsbyte;
    switch (n) {
      case kRegFrequencySelect:
      case kRegVendor:
        WireStraps();
        break;
      case kRegMnWrite:
        if ((before & kMnHold) && !(Reg(n) & kMnHold)) Latch();
        break;
      case kRegCpuDivider:
        OutputChanged();
        break;
      case kRegWatchdog:
        WatchdogWritten(kWatchdog, before);
        break;
      default:
        break;
    }
  }

 private:
  // Power-on contents: the ROM's setting for the strapped frequency, watchdog off.
  void PowerOn() {
    using namespace icsbyte;
    for (size_t r = 0; r < kRegisters; ++r)
      SetReg(r, 0);
    WireStraps();
    if (chip_.ics926) SetReg(kReg926Strap400, def_.strap400 ? 1 : 0);
    SetReg(kRegCpuDivider,
           static_cast<uint8_t>((def_.cpuDividerCode & kNibble) << chip_.dividerShift));
    const double mhz = chip_.ics926 && def_.strap400
                           ? 400.0
                           : StrapMHz(*chip_.strapMHz, def_.frequencySelect & kStrapMask);
    const unsigned div = CpuDivider();
    const auto [m, n] = NearestPair(
        mhz, kFirstM, chip_.romLastM, kFirstN, kLastN,
        [&](int mm, int nn) { return nn * 2 * kCrystalMHz / (mm * static_cast<double>(div)); });
    SetReg(kRegCpuM, static_cast<uint8_t>((n & 3) << 6 | m));
    SetReg(kRegCpuN, static_cast<uint8_t>(n >> 2));
    SetReg(kRegPcieM, static_cast<uint8_t>((chip_.pcieN & 3) << 6 | chip_.pcieM));
    SetReg(kRegPcieN, static_cast<uint8_t>(chip_.pcieN >> 2));
    SetReg(chip_.outputsReg, chip_.outputsAtPowerOn);
    StopWatchdog();
    Latch();
  }

  void WireStraps() {
    SetReg(icsbyte::kRegFrequencySelect, def_.frequencySelect & icsbyte::kStrapMask);
    SetReg(icsbyte::kRegVendor, chip_.vendor);
  }

  unsigned CpuDivider() const {
    return (*chip_.dividers)[Reg(icsbyte::kRegCpuDivider) >> chip_.dividerShift & kNibble];
  }
  double PciePll() const {
    const int m = Reg(icsbyte::kRegPcieM) & icsbyte::kMMask;
    const int n = 4 * Reg(icsbyte::kRegPcieN) + (Reg(icsbyte::kRegPcieM) >> 6);
    return m == 0 ? 0.0 : n * 2 * kCrystalMHz / m;
  }

  void Latch() {
    latchedM_ = Reg(icsbyte::kRegCpuM) & icsbyte::kMMask;
    latchedN_ = 4 * Reg(icsbyte::kRegCpuN) + (Reg(icsbyte::kRegCpuM) >> 6);
    OutputChanged();
  }

  ClockGenDef def_;
  const icsbyte::Chip& chip_;
  int latchedM_ = 0, latchedN_ = 0;
};

// ---- ICS9LPRS477B and ICS9LPRS472: AMD parts with a latched PLL --------------------------------
// Byte 3 bits 4-0 are the frequency-select straps. Byte 12 bit 7 selects the PLL setting: clear,
// the chip runs at the strapped frequency; a write that sets it loads the PLL from the M/N
// bytes. Byte 11 bits 4-0 enable outputs. The watchdog counts down register 9 bits 3-0 seconds
// once bit 7 enables it.
namespace icsamd {
constexpr size_t kRegStrap = 3, kRegVendor = 7, kRegRevision = 8, kRegWatchdog = 9, kRegSelect = 12,
                 kRegCpuMN = 16, kRegCpuN = 17, kRegCpuDivider = 20;
constexpr uint8_t kStrapMask = 0x1F, kSelect = 0x80, kMMask = 0x3F;
constexpr WatchdogField kWatchdog{kRegWatchdog, 0x80, 0, 0x0F, 1000.0};
constexpr std::array<double, 32> kStrapMHz{
    133.33, 137.78, 142.22, 146.67, 151.11, 155.56, 160.0,  164.44, 168.89, 173.33, 177.78,
    182.22, 186.67, 191.11, 195.56, 200.0,  200.0,  206.25, 212.5,  218.75, 225.0,  231.25,
    237.5,  243.75, 250.0,  256.25, 262.5,  268.75, 275.0,  281.25, 287.5,  293.75};

// ICS9LPRS477B: the PLL runs at N x 50 / M MHz; N has 11 bits (bit 0 in byte 20 bit 7, bits
// 2-1 in byte 16 bits 7-6, bits 10-3 in byte 17). The PCI-Express PLL runs at
// N' x 14.31818 / M' over its divider (M' in byte 26 bits 5-0, N' laid out like N in bytes 28,
// 26 and 27; its divider code in byte 28 bits 3-0). PCI runs at 33.33 MHz.
constexpr size_t k477RegPcieMN = 26, k477RegPcieN = 27, k477RegPcieDivider = 28;
constexpr double k477ReferenceMHz = 50.0;
// At power-on: the CPU PLL with M 50; the PCI-Express PLL at 399.9 MHz (M' 14, N' 391) over 4.
constexpr uint8_t k477RomM = 50, k477RomPcieM = 14;
constexpr int k477RomPcieN = 391;
constexpr uint8_t k477PcieDividerCode = 4;
constexpr double k477PciMHz = 33.33;

// ICS9LPRS472: the PLL runs at N x 2 x 48.00741 / M MHz; N has 10 bits (bits 1-0 in byte 16
// bits 7-6, bits 9-2 in byte 17). PCI-Express and PCI follow the CPU clock by the ratio the
// strapped frequency's class selects.
constexpr double k472ReferenceMHz = 48.00741;
constexpr uint8_t k472RomM = 48;
struct ClassRatio {
  int low, high;  // whole MHz of the strapped frequency, inclusive
  double pcie, pci;
};
constexpr std::array k472Ratios{
    ClassRatio{100, 169, 100.0 / 133, 0.25}, ClassRatio{170, 229, 0.5, 1.0 / 6},
    ClassRatio{230, 299, 100.0 / 266, 0.125}, ClassRatio{300, 359, 100.0 / 333, 0.1}};
constexpr ClassRatio k472OtherRatio{0, 0, 0.5, 1.0 / 6};
}  // namespace icsamd

class IcsAmdModel : public ClockChipModel {
 public:
  IcsAmdModel(Board& board, const ClockGenDef& def, uint8_t vendor)
      : ClockChipModel(board, kClockChipAddress, kRegisters), def_(def), vendor_(vendor) {}

  double GeneratedFsbMHz() const override {
    if (!(Reg(icsamd::kRegSelect) & icsamd::kSelect)) return Strap();
    return latchedMHz_;
  }

 protected:
  // The PLL's frequency from the M/N bytes now.
  virtual double PllMHz() const = 0;

  // Power-on: straps, watchdog off, running at the strapped frequency.
  void PowerOnCommon() {
    WireStraps();
    SetReg(icsamd::kRegCpuDivider, def_.cpuDividerCode & kNibble);
    StopWatchdog();
  }
  double Strap() const {
    return StrapMHz(icsamd::kStrapMHz, def_.frequencySelect & icsamd::kStrapMask);
  }
  unsigned CpuDivider() const { return kDividerA[Reg(icsamd::kRegCpuDivider) & kNibble]; }

  void Restored() override {
    WireStraps();
    Latch();
  }
  void OnRegisterWritten(size_t n, uint8_t before) override {
    switch (n) {
      case icsamd::kRegStrap:
      case icsamd::kRegVendor:
      case icsamd::kRegRevision:
        WireStraps();
        break;
      case icsamd::kRegSelect:
        if (Reg(n) & icsamd::kSelect) Latch();
        OutputChanged();
        break;
      case icsamd::kRegWatchdog:
        WatchdogWritten(icsamd::kWatchdog, before);
        break;
      default:
        break;
    }
  }
  void Latch() {
    latchedMHz_ = PllMHz();
    OutputChanged();
  }

  ClockGenDef def_;

 private:
  void WireStraps() {
    SetReg(icsamd::kRegStrap, def_.frequencySelect & icsamd::kStrapMask);
    SetReg(icsamd::kRegVendor, vendor_);
    SetReg(icsamd::kRegRevision, 0);
  }

  uint8_t vendor_;
  double latchedMHz_ = 0.0;
};

class Ics477bModel final : public IcsAmdModel {
 public:
  Ics477bModel(Board& board, const ClockGenDef& def) : IcsAmdModel(board, def, 0x75) {
    using namespace icsamd;
    PowerOnCommon();
    // The ROM's setting for the strap: M 50, N the VCO in MHz.
    const int n = static_cast<int>(std::lround(Strap() * CpuDivider()));
    SetN(kRegCpuMN, kRegCpuN, kRegCpuDivider, k477RomM, n);
    SetN(k477RegPcieMN, k477RegPcieN, k477RegPcieDivider, k477RomPcieM, k477RomPcieN);
    SetReg(k477RegPcieDivider,
           static_cast<uint8_t>((Reg(k477RegPcieDivider) & 0x80) | k477PcieDividerCode));
    Latch();
  }

  double GeneratedPcieMHz() const override {
    using namespace icsamd;
    const int m = Reg(k477RegPcieMN) & kMMask;
    if (m == 0) return 0.0;
    return Over(N(k477RegPcieMN, k477RegPcieN, k477RegPcieDivider) * kCrystalMHz / m,
                kDividerA[Reg(k477RegPcieDivider) & kNibble]);
  }
  double GeneratedPciMHz() const override { return icsamd::k477PciMHz; }

 protected:
  double PllMHz() const override {
    using namespace icsamd;
    const int m = Reg(kRegCpuMN) & kMMask;
    if (m == 0) return 0.0;
    return Over(N(kRegCpuMN, kRegCpuN, kRegCpuDivider) * k477ReferenceMHz / m, CpuDivider());
  }

 private:
  // N bit 0 in `bit0Reg` bit 7, bits 2-1 in `mReg` bits 7-6, bits 10-3 in `nReg`.
  int N(size_t mReg, size_t nReg, size_t bit0Reg) const {
    return (Reg(bit0Reg) >> 7) + 8 * Reg(nReg) + 2 * (Reg(mReg) >> 6);
  }
  void SetN(size_t mReg, size_t nReg, size_t bit0Reg, uint8_t m, int n) {
    SetReg(mReg, static_cast<uint8_t>((n & 6) << 5 | m));
    SetReg(nReg, static_cast<uint8_t>(n >> 3));
    SetReg(bit0Reg, static_cast<uint8_t>((Reg(bit0Reg) & 0x7F) | (n & 1) << 7));
  }
};

class Ics472Model final : public IcsAmdModel {
 public:
  Ics472Model(Board& board, const ClockGenDef& def) : IcsAmdModel(board, def, 0x70) {
    using namespace icsamd;
    PowerOnCommon();
    const int n =
        static_cast<int>(std::lround(Strap() * CpuDivider() * k472RomM / (2 * k472ReferenceMHz)));
    SetReg(kRegCpuMN, static_cast<uint8_t>((n & 3) << 6 | k472RomM));
    SetReg(kRegCpuN, static_cast<uint8_t>(n >> 2));
    Latch();
  }

  double GeneratedPcieMHz() const override { return GeneratedFsbMHz() * Ratio().pcie; }
  double GeneratedPciMHz() const override { return GeneratedFsbMHz() * Ratio().pci; }

 protected:
  double PllMHz() const override {
    using namespace icsamd;
    const int m = Reg(kRegCpuMN) & kMMask;
    const int n = 4 * Reg(kRegCpuN) + (Reg(kRegCpuMN) >> 6);
    if (m == 0) return 0.0;
    return Over(n * 2 * k472ReferenceMHz / m, CpuDivider());
  }

 private:
  const icsamd::ClassRatio& Ratio() const {
    const int strap = static_cast<int>(Strap());
    for (const icsamd::ClassRatio& r : icsamd::k472Ratios)
      if (strap >= r.low && strap <= r.high) return r;
    return icsamd::k472OtherRatio;
  }
};

// ---- ICS952906 and ICS951464: PLL at (N + 8) x 14.31818 / (M + 2) ------------------------------
// Byte 11 holds M in its low bits and N's high bits above it, byte 12 N bits 7-0; a write of
// byte 12 loads the PLL. The CPU divider, and the PCI-Express and PCI dividers that divide the
// VCO for their outputs, sit in bytes 15 to 20.
namespace icsoffset {
constexpr size_t kRegPllEnable = 10, kRegM = 11, kRegN = 12;
constexpr double kNOffset = 8.0, kMOffset = 2.0;

struct DividerField {
  size_t reg;
  uint8_t shift;
  const std::array<unsigned, 16>* table;
};

struct Chip {
  std::span<const WiredRegister> ids;  // wired identification bytes
  size_t strapReg;
  uint8_t strapMask;
  std::span<const double> strapMHz;
  uint8_t nHighShift;  // N bits 8 and up in byte 11 from here; M below
  int romLastM;        // the ROM's M/N for the strap keeps M up to this
  int romLastN;
  // Byte 10 bit: the PLL runs from M and N (clear: at the strapped frequency); 0 always.
  uint8_t pllEnable;
  DividerField cpu, pcie, pci;
  // PCI-Express = VCO x pcieFactor / divider, PCI = VCO x pciFactor / divider.
  double pcieFactor, pciFactor;
  uint8_t pcieCodeAtPowerOn, pciCodeAtPowerOn;
  bool watchdog;  // byte 9 counts, byte 10 bit 6 runs the chip's watchdog
};

// ICS952906 (VIA C3 boards): byte 24 bits 4-0 strap, byte 15 bits 3-0 CPU divider (C), byte 16
// bits 7-4 PCI-Express divider (C); PCI runs at half the PCI-Express clock. Byte 8 enables
// outputs. Its watchdog counts byte 9 steps of 290 ms once byte 10 bit 6 enables it.
constexpr std::array<double, 32> k952StrapMHz{
    100.0,  200.0,  133.33, 166.67, 200.0,  400.0, 266.67, 333.33, 100.99, 201.98, 134.65,
    168.31, 115.0,  230.0,  153.33, 191.67, 100.0, 200.0,  133.33, 166.67, 200.0,  400.0,
    266.67, 333.33, 105.0,  210.0,  140.0,  175.0, 110.0,  220.0,  146.66, 183.34};
constexpr size_t kRegWatchdogCount = 9, kRegWatchdogControl = 10;
constexpr uint8_t kWatchdogEnable = 0x40;
constexpr double kWatchdogStepMs = 290.0;
constexpr std::array k952Ids{WiredRegister{7, 0x11}};
constexpr Chip k952{.ids = k952Ids,
                    .strapReg = 24,
                    .strapMask = 0x1F,
                    .strapMHz = k952StrapMHz,
                    .nHighShift = 7,
                    .romLastM = 4,
                    .romLastN = 0x1FF,
                    .pllEnable = 0,
                    .cpu = {15, 0, &kDividerC},
                    .pcie = {16, 4, &kDividerC},
                    .pci = {16, 4, &kDividerC},
                    .pcieFactor = 2.0,
                    .pciFactor = 1.0,
                    .pcieCodeAtPowerOn = 12,
                    .pciCodeAtPowerOn = 12,
                    .watchdog = true};

// ICS951464 (ATI 690 boards): byte 0 bits 1-0 strap (100, 133, 166, 200 MHz), byte 19 bits
// 7-4 CPU divider (D) and bits 3-0 PCI-Express divider (C), byte 20 bits 3-0 PCI divider (E),
// PCI at half the VCO over it. Byte 8 enables outputs. No watchdog of its own.
constexpr std::array<double, 4> k951StrapMHz{100.0, 400.0 / 3, 500.0 / 3, 200.0};
constexpr std::array k951Ids{WiredRegister{7, 0x01}, WiredRegister{6, 0x62}};
constexpr Chip k951{.ids = k951Ids,
                    .strapReg = 0,
                    .strapMask = 0x03,
                    .strapMHz = k951StrapMHz,
                    .nHighShift = 6,
                    .romLastM = 12,
                    .romLastN = 0x3FF,
                    .pllEnable = 0x80,
                    .cpu = {19, 4, &kDividerD},
                    .pcie = {19, 0, &kDividerC},
                    .pci = {20, 0, &kDividerE},
                    .pcieFactor = 1.0,
                    .pciFactor = 0.5,
                    .pcieCodeAtPowerOn = 8,
                    .pciCodeAtPowerOn = 9,
                    .watchdog = false};
}  // namespace icsoffset

class IcsOffsetModel final : public ClockChipModel {
 public:
  IcsOffsetModel(Board& board, const ClockGenDef& def, const icsoffset::Chip& chip)
      : ClockChipModel(board, kClockChipAddress, kRegisters), def_(def), chip_(chip) {
    using namespace icsoffset;
    WireStraps();
    SetField(chip_.cpu, def_.cpuDividerCode);
    SetField(chip_.pcie, chip_.pcieCodeAtPowerOn);
    SetField(chip_.pci, chip_.pciCodeAtPowerOn);
    const unsigned div = Divider(chip_.cpu);
    const auto [m, n] = NearestPair(Strap() * div, 0, chip_.romLastM, 0, chip_.romLastN,
                                    [](int mm, int nn) { return Vco(mm, nn); });
    SetReg(kRegM, static_cast<uint8_t>((n >> 8) << chip_.nHighShift | m));
    SetReg(kRegN, static_cast<uint8_t>(n & 0xFF));
    StopWatchdog();
    Latch();
  }

  double GeneratedFsbMHz() const override { return Over(VcoNow(), Divider(chip_.cpu)); }
  double GeneratedPcieMHz() const override {
    return Over(VcoNow() * chip_.pcieFactor, Divider(chip_.pcie));
  }
  double GeneratedPciMHz() const override {
    return Over(VcoNow() * chip_.pciFactor, Divider(chip_.pci));
  }

 protected:
  void Restored() override {
    WireStraps();
    Latch();
  }
  void OnRegisterWritten(size_t n, uint8_t before) override {
    using namespace icsoffset;
    bool wired = n == chip_.strapReg;
    for (const WiredRegister& id : chip_.ids)
      wired = wired || n == id.reg;
    if (wired) WireStraps();
    if (n == kRegN) Latch();
    if (n == kRegPllEnable) OutputChanged();
    if (chip_.watchdog && n == kRegWatchdogControl) UpdateWatchdog(before);
  }

 private:
  static double Vco(int m, int n) {
    return (n + icsoffset::kNOffset) * kCrystalMHz / (m + icsoffset::kMOffset);
  }
  double Strap() const { return StrapMHz(chip_.strapMHz, def_.frequencySelect & chip_.strapMask); }
  // The VCO now: from the latched M/N, or at the strapped frequency while the PLL enable bit
  // is clear.
  double VcoNow() const {
    if (chip_.pllEnable && !(Reg(icsoffset::kRegPllEnable) & chip_.pllEnable))
      return Strap() * Divider(chip_.cpu);
    return latchedVco_;
  }
  unsigned Divider(const icsoffset::DividerField& f) const {
    return (*f.table)[Reg(f.reg) >> f.shift & kNibble];
  }
  void SetField(const icsoffset::DividerField& f, uint8_t code) {
    SetReg(f.reg, static_cast<uint8_t>((Reg(f.reg) & ~(kNibble << f.shift)) | (code & kNibble)
                                                                                  << f.shift));
  }
  void WireStraps() {
    SetReg(chip_.strapReg, static_cast<uint8_t>((Reg(chip_.strapReg) & ~chip_.strapMask) |
                                                (def_.frequencySelect & chip_.strapMask)));
    for (const WiredRegister& id : chip_.ids)
      SetReg(id.reg, id.value);
  }
  void Latch() {
    const uint8_t mReg = Reg(icsoffset::kRegM);
    const int m = mReg & ((1 << chip_.nHighShift) - 1);
    const int n = (mReg >> chip_.nHighShift) << 8 | Reg(icsoffset::kRegN);
    latchedVco_ = Vco(m, n);
    OutputChanged();
  }
  void UpdateWatchdog(uint8_t before) {
    using namespace icsoffset;
    const uint8_t now = Reg(kRegWatchdogControl);
    if (!(now & kWatchdogEnable)) {
      StopWatchdog();
    } else if (!(before & kWatchdogEnable)) {
      StartWatchdog(Reg(kRegWatchdogCount) * kWatchdogStepMs);
    }
  }

  ClockGenDef def_;
  const icsoffset::Chip& chip_;
  double latchedVco_ = 0.0;
};

}  // namespace

std::unique_ptr<ClockChipModel> CreateIcsClockChip(Board& board, const ClockGenDef& def) {
  switch (def.kind) {
    case ClockChipKind::kIcs9lprs926:
      return std::make_unique<IcsByteMnModel>(board, def, icsbyte::k926);
    case ClockChipKind::kIcs9lprs509:
      return std::make_unique<IcsByteMnModel>(board, def, icsbyte::k509);
    case ClockChipKind::kIcs9lprs477b:
      return std::make_unique<Ics477bModel>(board, def);
    case ClockChipKind::kIcs9lprs472:
      return std::make_unique<Ics472Model>(board, def);
    case ClockChipKind::kIcs952906:
      return std::make_unique<IcsOffsetModel>(board, def, icsoffset::k952);
    case ClockChipKind::kIcs951464:
      return std::make_unique<IcsOffsetModel>(board, def, icsoffset::k951);
    default:
      return nullptr;
  }
}

}  // namespace sim
