#include "sim/clock_chips.h"

#include <array>
#include <chrono>
#include <cmath>

#include "os/clock.h"
#include "sim/board.h"
#include "sim/nvidia_clocks.h"

namespace sim {
namespace {

// The clock generator answers at 0x69 (0xD2 in 8-bit form) on every board.
constexpr uint8_t kClockChipAddress = 0x69;

// ---- ICS9LPRS926 ----------------------------------------------------------------------------
// Byte registers (command 0x80 + n) and blocks from register n (command n), count first.
// Register 5 bit 0 holds the CPU PLL while new M/N values are written: the PLL keeps running on
// the values it latched and takes the new ones when the bit is cleared. The watchdog counts
// down register 9 bits 3-0 seconds once bit 7 enables it.
namespace ics926 {
constexpr int kRegisters = 32;
constexpr int kRegFrequencySelect = 0, kRegControl1 = 1, kRegMnWrite = 5, kRegVendor = 7,
              kRegWatchdog = 9, kRegCpuM = 11, kRegCpuN = 12, kRegPcieM = 15, kRegPcieN = 16,
              kRegPciMode = 21, kRegStrap400 = 28, kRegCpuDivider = 29, kRegOutputDividers = 31;
constexpr uint8_t kVendorIcsRevision = 0x21;  // revision 2, vendor 1
constexpr uint8_t kMnHold = 0x01;
constexpr uint8_t kWatchdogEnable = 0x80, kWatchdogTimeMask = 0x0F;
constexpr double kWatchdogUnitMs = 1000.0;
constexpr double kCrystalMHz = 14.31818;
constexpr std::array<unsigned, 16> kCpuDivider{2, 3,  5,  9,  4,  6,  10, 18,
                                               8, 12, 20, 36, 16, 24, 40, 72};
constexpr std::array<unsigned, 16> kOutputDivider{5,  3,  9,  0, 10, 6,  18, 0,
                                                  20, 12, 36, 0, 40, 24, 72, 0};
// The frequencies the straps select (ROM table of the chip).
constexpr std::array<double, 32> kStrapMHz{
    266.66, 133.33, 200.0,  166.66, 333.33, 100.0,  400.0,  200.0,  269.33, 134.66, 202.0,
    168.33, 336.66, 101.0,  404.0,  202.0,  274.66, 137.33, 206.0,  171.66, 279.99, 140.0,
    210.0,  174.99, 285.33, 142.66, 214.0,  178.33, 293.33, 146.66, 220.0,  183.33};
constexpr uint8_t kPcieM = 26;  // PCI-Express PLL at power-on: 100 MHz
constexpr int kPcieN = 908;
constexpr uint8_t kDividersAtPowerOn = 0x48;  // PCI-Express /10, PCI /20 codes

// The ROM's M/N for a strap frequency: the pair nearest to it.
std::pair<int, int> RomPair(double mhz, unsigned divider) {
  std::pair<int, int> best{5, 5};
  double bestError = 1e9;
  for (int m = 5; m <= 63; ++m)
    for (int n = 1; n <= 1023; ++n) {
      const double error = std::fabs(n * 2 * kCrystalMHz / (m * divider) - mhz);
      if (error < bestError) {
        bestError = error;
        best = {m, n};
      }
    }
  return best;
}
}  // namespace ics926

class Ics9lprs926Model final : public ClockChipModel {
 public:
  Ics9lprs926Model(Board& board, const ClockGenDef& def)
      : ClockChipModel(board, kClockChipAddress, ics926::kRegisters), def_(def) {
    PowerOn();
  }

  // Power-on contents: the ROM's setting for the strapped frequency, watchdog off.
  void PowerOn() {
    using namespace ics926;
    for (int r = 0; r < kRegisters; ++r)
      SetReg(r, 0);
    SetReg(kRegFrequencySelect, def_.frequencySelect & 0x1F);
    SetReg(kRegVendor, kVendorIcsRevision);
    SetReg(kRegStrap400, def_.strap400 ? 1 : 0);
    SetReg(kRegCpuDivider, def_.cpuDividerCode & 0x0F);
    const double mhz = def_.strap400 ? 400.0 : kStrapMHz[def_.frequencySelect & 0x1F];
    const auto [m, n] = RomPair(mhz, kCpuDivider[def_.cpuDividerCode & 0x0F]);
    SetReg(kRegCpuM, static_cast<uint8_t>((n & 3) << 6 | m));
    SetReg(kRegCpuN, static_cast<uint8_t>(n >> 2));
    SetReg(kRegPcieM, static_cast<uint8_t>((kPcieN & 3) << 6 | kPcieM));
    SetReg(kRegPcieN, static_cast<uint8_t>(kPcieN >> 2));
    SetReg(kRegOutputDividers, kDividersAtPowerOn);
    StopWatchdog();
    Latch();
  }

  double GeneratedFsbMHz() const override {
    const unsigned div = ics926::kCpuDivider[Reg(ics926::kRegCpuDivider) & 0x0F];
    if (latchedM_ == 0) return 0.0;
    return latchedN_ * 2 * ics926::kCrystalMHz / (latchedM_ * div);
  }
  double GeneratedPcieMHz() const override {
    const int m = Reg(ics926::kRegPcieM) & 0x3F;
    const int n = 4 * Reg(ics926::kRegPcieN) + (Reg(ics926::kRegPcieM) >> 6);
    return m == 0 ? 0.0 : n * 2 * ics926::kCrystalMHz / (m * 10.0);
  }
  double GeneratedPciMHz() const override {
    static constexpr std::array<double, 4> kModes{0.0, 33.6, 37.3, 42.0};
    const int mode = Reg(ics926::kRegPciMode) >> 6;
    return mode ? kModes[mode] : GeneratedPcieMHz() / 3.0;
  }

 protected:
  void Restored() override {
    SetReg(ics926::kRegFrequencySelect, def_.frequencySelect & 0x1F);
    SetReg(ics926::kRegVendor, ics926::kVendorIcsRevision);
    Latch();
  }

  void OnRegisterWritten(size_t n, uint8_t before) override {
    using namespace ics926;
    switch (n) {
      case kRegFrequencySelect:
        SetReg(n, def_.frequencySelect & 0x1F);  // strap pins: read-only
        break;
      case kRegVendor:
        SetReg(n, kVendorIcsRevision);
        break;
      case kRegMnWrite:
        if ((before & kMnHold) && !(Reg(n) & kMnHold)) Latch();
        break;
      case kRegCpuDivider:
        OutputChanged();
        break;
      case kRegWatchdog:
        UpdateWatchdog(before);
        break;
      default:
        break;
    }
  }

 private:
  void Latch() {
    latchedM_ = Reg(ics926::kRegCpuM) & 0x3F;
    latchedN_ = 4 * Reg(ics926::kRegCpuN) + (Reg(ics926::kRegCpuM) >> 6);
    OutputChanged();
  }
  void UpdateWatchdog(uint8_t before) {
    const uint8_t now = Reg(ics926::kRegWatchdog);
    if (!(now & ics926::kWatchdogEnable)) {
      StopWatchdog();
    } else if (!(before & ics926::kWatchdogEnable)) {
      StartWatchdog((now & ics926::kWatchdogTimeMask) * ics926::kWatchdogUnitMs);
    }
  }

  ClockGenDef def_;
  int latchedM_ = 0, latchedN_ = 0;
};

}  // namespace

ClockChipModel::ClockChipModel(Board& board, uint8_t address7, size_t registers,
                               int byteCountRegister)
    : RegisterBankSlave(address7, registers, &board.Tracker(), byteCountRegister), board_(board) {}

void ClockChipModel::OutputChanged() {
  board_.ClockOutputChanged();
}

void ClockChipModel::StartWatchdog(double timeoutMs) {
  watchdogDeadline_ = os::Clock::NowMs() + timeoutMs;
  board_.Tracker().MarkDirty();
}

void ClockChipModel::StopWatchdog() {
  if (watchdogDeadline_) board_.Tracker().MarkDirty();
  watchdogDeadline_.reset();
}

namespace {
constexpr const char* kRegistersKey = "registers";
constexpr const char* kWatchdogKey = "watchdogExpiresAtUnixMs";

double WallNowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

json ClockChipModel::SaveState() const {
  json state = {{kRegistersKey, RegisterBankSlave::SaveState()}};
  if (watchdogDeadline_) {
    const double scaledLeft = *watchdogDeadline_ - os::Clock::NowMs();
    state[kWatchdogKey] = WallNowMs() + scaledLeft / os::Clock::TimeScale();
  }
  return state;
}

void ClockChipModel::LoadState(const json& state) {
  if (!state.is_object()) return;
  if (state.contains(kRegistersKey)) RegisterBankSlave::LoadState(state[kRegistersKey]);
  watchdogDeadline_.reset();
  if (state.contains(kWatchdogKey) && state[kWatchdogKey].is_number()) {
    const double realLeft = state[kWatchdogKey].get<double>() - WallNowMs();
    watchdogDeadline_ = os::Clock::NowMs() + realLeft * os::Clock::TimeScale();
  }
  Restored();
}

ClockSource* AddClockGenerator(Board& board, const ClockGenDef& def) {
  switch (def.kind) {
    case ClockChipKind::kNone:
      return nullptr;
    case ClockChipKind::kIcs9lprs926:
      return &board.AddSlave(kClockChipAddress, std::make_unique<Ics9lprs926Model>(board, def));
    case ClockChipKind::kNvidiaMcp7a:
    case ClockChipKind::kNvidiaMcp78:
    case ClockChipKind::kNvidiaNf630i:
    case ClockChipKind::kNvidiaNf520:
    case ClockChipKind::kNvidiaNf630a:
    case ClockChipKind::kNvidiaMcp61:
      return AddNvidiaChipsetClock(board, def);
  }
  return nullptr;
}

}  // namespace sim
