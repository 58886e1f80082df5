// What the chip families see of the machine: the board's identity and settings, the hardware
// lock, and the shared fields that detection and the chip objects read and write. MSupport is
// this state plus the chip objects and the operations built on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "machine/settings.h"
#include "os/ui.h"

namespace clocks {
class PciMchIo;
}

namespace machine {

// Board family codes: the processor socket the board's section names.
enum CpuSocketCode : uint8_t {
  kSocket775 = 0,
  kSocket478 = 1,
  kSocket940 = 3,
  kSocket939 = 4,
  kSocket754 = 5,
  kSocketC3 = 6,
  kSocket1156 = 7,
  kSocketUnknown = 8,
};
const char* SocketName(uint8_t code);

// Section of the user's state in the settings file, and its keys.
inline constexpr const char* kOverclockSection = "Overclock";
inline constexpr const char* kSafeFreqKey = "SafeFreq";
inline constexpr const char* kHwDefCpuClkKey = "HWDefCPUClk";
inline constexpr const char* kInWatchKey = "InWatch";
inline constexpr const char* kDebugKey = "Debug";

struct MachineState {
  explicit MachineState(std::string settingsPath) : Config(std::move(settingsPath)) {}

  std::string BiosModel, BoardSection, BiosVersion;
  uint8_t CpuSocket = 0;

  int32_t ClockStepMHz = 5;
  bool WideClockRange = false;

  // Written by the clock-measurement thread, read by the windows.
  std::atomic<double> MeasuredCpuMHz{0.0};

  std::string HwMonitorName, HwMonitorDesc;
  std::string MchName;
  std::string SouthBridgeName, SouthBridgeVendor;
  std::string ClockGenName;

  // The detected memory controller (owned by MSupport); chip detection asks for its presence.
  clocks::PciMchIo* Mch = nullptr;

  int32_t WatchdogTicks = 0, WatchdogTickMs = 0;
  // The board's default clocks, computed once at start-up.
  double DefFsbMHz = 0, DefMemClockMHz = 0, DefPcieMHz = 0, DefPciMHz = 0;
  int32_t TurboStep3MHz = 5, TurboStep6MHz = 8, TurboStep9MHz = 10;
  bool UseWatchdog2 = false;

  // The settings file, opened for each access.
  Settings Config;
  // The front end's questions to the user.
  os::UserPrompts* Prompts = nullptr;

  // A key of the board's own section.
  std::string BoardString(std::string_view key, std::string_view fallback = "") const {
    return Config.ReadString(BoardSection, key, fallback);
  }
  int64_t BoardInt(std::string_view key, int64_t fallback) const {
    return Config.ReadInt(BoardSection, key, fallback);
  }
  bool BoardBool(std::string_view key, bool fallback = false) const {
    return Config.ReadBool(BoardSection, key, fallback);
  }
};

}  // namespace machine
