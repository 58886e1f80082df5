#include "clock/ics9lprs926.h"

#include "clock/divider_tables.h"
#include "clock/mn_search.h"
#include "os/clock.h"

namespace clocks {
namespace {

// Registers.
constexpr int kRegFrequencySelect = 0;  // bits 4-0: strap index into the default-FSB table
constexpr int kRegControl1 = 1;         // bit 4: set when the chip is taken over
constexpr int kRegMnWrite = 5;          // bit 0: held while a new M/N is written
constexpr int kRegVendor = 7;           // bits 3-0: vendor
constexpr int kRegWatchdog = 9;         // bits 3-0: timer, bit 7: enable
constexpr int kRegCpuM = 11;            // bits 5-0: M, bits 7-6: N bits 1-0
constexpr int kRegCpuN = 12;            // N bits 9-2
constexpr int kRegPcieM = 15;           // bits 5-0: M, bits 7-6: N bits 1-0
constexpr int kRegPcieN = 16;           // N bits 9-2
constexpr int kRegPciMode = 21;         // bits 7-6: PCI clock source
constexpr int kRegDefault400 = 28;      // bit 0: the board straps 400 MHz
constexpr int kRegCpuDivider = 29;      // bits 3-0: CPU output divider code
constexpr int kRegOutputDividers = 31;  // bits 7-4: PCI-Express, bits 3-0: PCI divider code

constexpr uint8_t kFrequencySelectMask = 0x1F;
constexpr uint8_t kTakeOver = 0x10;
constexpr uint8_t kMnWriteHold = 0x01;
constexpr uint8_t kVendorMask = 0x0F, kVendorIcs = 0x01;
constexpr uint8_t kWatchdogTimeMax = 0x0F, kWatchdogEnable = 0x80;
constexpr uint8_t kMMask = 0x3F;
constexpr int kNLowShift = 6;
constexpr uint8_t kPciModeShift = 6;
constexpr uint8_t kDefault400 = 0x01;
constexpr uint8_t kNibble = 0x0F;

constexpr double kDefault400MHz = 400.0;
// The PCI-Express PLL runs from the crystal rounded to 14.318 MHz behind a fixed divider of 10.
constexpr double kPcieCrystalMHz = 14.318;
constexpr double kPciePostDivider = 10.0;
constexpr double kPciFromPcieDivider = 3.0;
// PCI clock sources selected by register 21 bits 7-6 (0: derived from the PCI-Express PLL).
constexpr std::array<double, 4> kPciModeMHz{0.0, 33.6, 37.3, 42.0};
// On the X38 host bridge the PCI-Express clock reads 2 MHz below the PLL's.
constexpr uint16_t kVendorIntel = 0x8086, kDeviceX38 = 0x29E0;
constexpr double kX38PcieOffsetMHz = 2.0;

// Each access is followed by 10 ms before the lock is given up: the chip needs the pause
// between transactions.
constexpr double kAccessPauseMs = 10.0;

constexpr std::array<double, 32> kDefaultFsb{
    266.66, 133.33, 200.0,  166.66, 333.33, 100.0,  400.0,  200.0,  269.33, 134.66, 202.0,
    168.33, 336.66, 101.0,  404.0,  202.0,  274.66, 137.33, 206.0,  171.66, 279.99, 140.0,
    210.0,  174.99, 285.33, 142.66, 214.0,  178.33, 293.33, 146.66, 220.0,  183.33};

constexpr uint16_t kIch9 = 107, kIch10 = 108;

class Ics9lprs926Io final : public I2cClockGenIo {
 public:
  explicit Ics9lprs926Io(platform::MachineState& m)
      : I2cClockGenIo(m, "ICS9LPRS926", "ICS Programmable Timing Control Hub for P4", 7, 1000) {}
  const char* ClassName() const override { return "ICS9LPRS926Io"; }

  unsigned GetCpuDivider() override { return kDividerA[Read(kRegCpuDivider) & kNibble]; }
  int GetPcieDivider() override { return kDividerB[Read(kRegOutputDividers) >> 4]; }
  int GetPciDivider() override { return kDividerB[Read(kRegOutputDividers) & kNibble]; }
  int GetRefDivider() override { return Read(kRegCpuM) & kMMask; }
  int GetVcoMultiplier() override {
    const Locked lock(*this);
    const uint8_t low = ReadRegister(kAccess, kRegCpuM);
    const uint8_t high = ReadRegister(kAccess, kRegCpuN);
    return (low >> kNLowShift) + 4 * high;
  }

  bool Detect() override {
    if (!HasSmbus() || machine_.Mch == nullptr || machine_.CpuSocket != platform::kSocket775)
      return false;
    if (hw::SmbusHostType != kIch9 && hw::SmbusHostType != kIch10) return false;
    if ((Read(kRegVendor) & kVendorMask) != kVendorIcs) return false;
    {
      const Locked lock(*this);
      const uint8_t v = ReadRegister(kAccess, kRegControl1);
      WriteRegister(kAccess, kRegControl1, v | kTakeOver);
    }
    machine_.ClockStepMHz = 100;
    machine_.WideClockRange = true;
    return true;
  }

  void SetWatchdogTime(int) override { Modify(kRegWatchdog, kWatchdogTimeMax, kWatchdogTimeMax); }
  void EnableWatchdog(bool on) override {
    Modify(kRegWatchdog, kWatchdogEnable, on ? kWatchdogEnable : 0);
  }

  double GetDefaultFsb() override {
    uint8_t select, default400;
    {
      const Locked lock(*this);
      select = ReadRegister(kAccess, kRegFrequencySelect);
      default400 = ReadRegister(kAccess, kRegDefault400);
    }
    if (default400 & kDefault400) return kDefault400MHz;
    return kDefaultFsb[select & kFrequencySelectMask];
  }

  double GetFsb() override {
    const unsigned div = GetCpuDivider();
    const int m = GetRefDivider();
    const int n = GetVcoMultiplier();
    if (div == 0 || m == 0) return 0.0;
    return RoundTo(n * 2 * ics926::kCrystalMHz / (m * static_cast<double>(div)), 1);
  }

  bool SetFsb(double mhz) override {
    const unsigned div = GetCpuDivider();
    const double current = GetFsb();
    const auto pair = ics926::Search(mhz, mhz >= current, div);
    if (!pair) return false;
    uint8_t mnWrite;
    {
      const Locked lock(*this);
      mnWrite = ReadRegister(kAccess, kRegMnWrite);
      WriteRegister(kAccess, kRegMnWrite, mnWrite | kMnWriteHold);
    }
    {
      const Locked lock(*this);
      WriteRegister(kAccess, kRegCpuM, static_cast<uint8_t>((pair->n & 3) << kNLowShift | pair->m));
      WriteRegister(kAccess, kRegCpuN, static_cast<uint8_t>(pair->n >> 2));
      WriteRegister(kAccess, kRegMnWrite, mnWrite & ~kMnWriteHold);
    }
    return true;
  }

  double GetPcieClock(double) override { return RoundTo(PciePll(), 1); }

  double GetPciClock(double) override {
    const uint8_t mode = Read(kRegPciMode) >> kPciModeShift;
    if (mode != 0) return RoundTo(kPciModeMHz[mode], 1);
    return RoundTo(PciePll() / kPciFromPcieDivider, 1);
  }

 private:
  static constexpr RegisterAccess kAccess = RegisterAccess::kByteData;

  // Holds the hardware lock for a transaction and pauses before giving it up.
  class Locked {
   public:
    explicit Locked(Ics9lprs926Io& chip) : guard_(chip.HwLock()) {}
    ~Locked() { os::Clock::Sleep(kAccessPauseMs); }

   private:
    os::SemaphoreGuard guard_;
  };

  uint8_t Read(int reg) {
    const Locked lock(*this);
    return ReadRegister(kAccess, reg);
  }
  void Modify(int reg, uint8_t mask, uint8_t bits) {
    const Locked lock(*this);
    const uint8_t v = ReadRegister(kAccess, reg);
    WriteRegister(kAccess, reg, static_cast<uint8_t>((v & ~mask) | bits));
  }

  // The PCI-Express PLL's clock, 2 MHz lower on the X38 host bridge; 0 without an M.
  double PciePll() {
    uint8_t nHigh, mReg;
    {
      const Locked lock(*this);
      nHigh = ReadRegister(kAccess, kRegPcieN);
      mReg = ReadRegister(kAccess, kRegPcieM);
    }
    const int n = 4 * nHigh + (mReg >> kNLowShift);
    const int m = mReg & kMMask;
    if (m == 0) return 0.0;
    double clock = n * kPcieCrystalMHz * 2 / (m * kPciePostDivider);
    if (HostBridgeVendor() == kVendorIntel && HostBridgeDevice() == kDeviceX38)
      clock -= kX38PcieOffsetMHz;
    return clock;
  }
};

}  // namespace

std::unique_ptr<I2cClockGenIo> CreateIcs9lprs926(platform::MachineState& machine) {
  return std::make_unique<Ics9lprs926Io>(machine);
}

}  // namespace clocks
