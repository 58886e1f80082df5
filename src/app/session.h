// The session facade: what every front end (velotune-cli, the windowed program) uses. It
// composes the back end (the simulated board or this machine's hardware), runs detection with
// progress reports, publishes an immutable snapshot of the machine after every change, runs
// operations with progress and cancellation, and holds the policies the front ends must not
// reinvent: the FSB range, what returning to the default means, when an SMBus write may go
// ahead, and what a status report contains.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/verify.h"
#include "driver/driver.h"
#include "hw/smbus.h"
#include "monitor/cpu_speed.h"
#include "os/ui.h"
#include "platform/msupport.h"
#include "sim/hang_end.h"

// The simulated board is named here only: its models and their state stay in session.cpp.
namespace sim {
struct BoardDef;
}  // namespace sim

namespace app {

// Where the hardware comes from.
struct Backend {
  enum class Kind { kSimulated, kHardware };
  Kind kind = Kind::kSimulated;
  const sim::BoardDef* board = nullptr;  // the simulated board (null: the reference board)
  std::string hardwareRoot = "/";        // where the Linux back end finds /dev, /sys and /proc
};

struct SessionOptions {
  Backend backend;
  std::string settingsPath = "./QXPanel.ini";
  // Write to the SMBus even while the operating system's own driver drives its controller.
  bool forceSmbusWrites = false;
  os::UserPrompts* prompts = nullptr;
  os::UiDispatcher* ui = nullptr;
  // Each clock-generator SetFsb target, before the write.
  std::function<void(double mhz)> onSetFsb;
  // Detection's progress, one short sentence per step.
  std::function<void(const std::string&)> onProgress;
  // The simulated machine hung at a clock above its highest stable FSB, and a watchdog reset it
  // or nothing was armed (see sim::SimDriver::MakeUnstable). Called on the thread whose
  // request found the hang; a front end ends the process there.
  std::function<void(const sim::HangEnd&)> onSimulatedHangEnd;
  // Where the stress programs of a verification are looked for before the system's program
  // search; empty: the folder of the running program.
  std::vector<std::string> stressProgramDirs;
};

// The range an FSB target may take: from the board's default clock to the slider's top.
using FsbRange = platform::FsbRange;

// What was detected, and the clocks and settings: an immutable picture of the machine,
// published after every change. Front ends and threads read snapshots, never live fields.
struct Snapshot {
  struct Chip {
    std::string className;
    std::string name;
    std::string description;  // what the chip is, for a tooltip; may be empty
  };
  bool hardwareOpen = false;  // a driver is open (nothing else is meaningful without one)
  std::string hardware;       // what the back end reaches, for the user
  std::string biosModel, boardSection, biosVersion;
  std::string cpuSocket;  // "Socket775", ...
  std::string southBridgeName, southBridgeVendor;
  std::optional<uint16_t> smbusHostType, smbusBase;
  std::string smbusHostClass;  // empty: no host class for this controller
  std::optional<hw::KernelDriverBinding> smbusKernelDriver;
  bool smbusWritesAllowed = true;
  std::optional<Chip> memoryController, clockGenerator, hardwareMonitor;
  platform::ClockReadings clocks;
  double defaultFsb = 0, defaultMemory = 0, defaultPcie = 0, defaultPci = 0;
  int32_t stepMHz = 0;
  bool wideRange = false;
  // Which clocks besides the FSB the clock generator can set.
  bool memoryClockSettable = false, pcieClockSettable = false, pciClockSettable = false;
  // The clock watchdog's quiet ticks after a change, and their length in milliseconds.
  int32_t watchdogTicks = 0, watchdogTickMs = 0;
  FsbRange range;
  double measuredCpuMHz = 0;  // the processor's clock as last measured; 0: not measured yet
  std::optional<double> safeFreq, hwDefCpuClk;
  bool inWatch = false;
  // The four voltage roles (cpu, memory, chip, fsb) as last read.
  platform::VoltageReadings voltages;
};

// One reading of the hardware monitor, as the monitor window shows it.
struct SensorReading {
  const monitor::Sensor* sensor;
  std::string caption;          // from the board section; empty in the fallback layout
  std::optional<double> value;  // none: the monitor could not give it
  std::string text;             // "45 C", "2250 RPM", "1.312 V"; empty without a value
  std::optional<hw::Error> error;
};

// Why a session could not start.
enum class OpenOutcome {
  kRunning,
  kSiblingRunning,  // the sibling utility runs (its message was shown)
  kSecondCopy,      // another copy of velotune runs
  kGuardFailed,     // the single-instance lock could not be taken; `message` says why
  kNoHardware,      // the back end could not be opened; `message` says why
  kMachineHung,     // the simulated machine is hung until it is switched off (`sim reset`)
};

// How a long operation reports and can be stopped.
struct Progress {
  std::function<void(double requested, double reached)> onStep;
  std::function<bool()> cancelled;
  // A profile load's voltage steps: the role and its reading (none when it could not be read).
  std::function<void(volt::Role role, std::optional<double> volts)> onVoltageStep;
};

// What an operation came to: done, or why not in one sentence.
struct OperationResult {
  bool ok = false;
  std::string message;
  platform::ClockChange change;
};

// How a verification or the automatic overclock reports and can be stopped.
struct VerifyProgress {
  std::function<void(double mhz)> onClockSet;  // a clock the procedure wrote, read back
  std::function<void(double mhz)> onTesting;   // a test's own count begins at this clock
  std::function<void(const control::VerifyReport&)> onTested;
  // Asked every few milliseconds; true is the status window's Cancel.
  std::function<bool()> cancelled;
};

struct VerifyResult {
  bool ok = false;      // the clock passed and is recorded as the safe one
  std::string message;  // why not, in one sentence
  control::VerifyReport report;
};

struct AutoResult {
  bool ok = false;  // it ended as asked (cancelled, or at the top of the range)
  std::string message;
  control::AutoReport report;
};

// What a restoration of the clock came to, in one sentence either way.
struct RestoreReport {
  bool ok = false;
  std::string message;
  platform::Restoration restoration;
};

// What a front end must know before an SMBus write: whether it may go ahead at all, a warning
// to show, and whether the user must confirm it.
struct SmbusWriteCheck {
  std::optional<std::string> refusal;
  std::optional<std::string> warning;
  bool needsConfirmation = false;
};

class Session {
 public:
  // Opens the back end and runs detection. The settings-file writes of start-up wait for
  // Begin(), so that a command refused after detection leaves the file as it was.
  static std::unique_ptr<Session> Open(SessionOptions options, OpenOutcome& outcome,
                                       std::string& message);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the start-up writes; false (with PersistenceError set) when one failed.
  bool Begin();

  std::shared_ptr<const Snapshot> Current() const;
  bool Simulated() const { return options_.backend.kind == Backend::Kind::kSimulated; }
  bool HasClockGenerator() const { return machine_->ClockGen() != nullptr; }

  // ---- Policies
  FsbRange Range() const;
  // Nothing when `mhz` may be applied; else why not, in one sentence.
  std::optional<std::string> CheckFsbTarget(double mhz) const;
  SmbusWriteCheck CheckSmbusWrite(uint8_t address7) const;
  // The SMBus adapter for diagnostics, or nothing with why not in `why`.
  hw::SmbusAdapter* SmbusForDiagnostics(std::string& why) const;

  // ---- Operations. Each publishes a new snapshot when it ends.
  OperationResult ApplyFsb(double mhz, const Progress& progress = {});
  // Back to the board's default clock; the default becomes the last safe clock only when it
  // was reached.
  OperationResult ReturnToDefault(const Progress& progress = {});

  // The start-up clock restoration: after a run that ended during a change (InWatch set) the
  // clock goes 3 MHz below the last safe clock; otherwise the last safe clock is applied again.
  RestoreReport RestoreClock(const Progress& progress = {});
  // Only the recovery half, and only when a recovery is pending; nothing otherwise.
  std::optional<RestoreReport> RecoverIfPending(const Progress& progress = {});
  // Waits until the watchdog's quiet periods after the last change have passed, calling
  // `onWait` with the scaled milliseconds left; `cancelled` ends the wait early, and the
  // watchdog threads are then stopped as the close handler stops them. True when the periods
  // passed.
  bool WaitForQuietPeriods(const std::function<void(double leftMs)>& onWait,
                           const std::function<bool()>& cancelled);
  // The close handler's part: both watchdog threads stop, InWatch is cleared and the chip's
  // watchdog stopped.
  void StopClockWatchdogs();

  // ---- Verification and the automatic overclock.

  // Nothing when the stress programs can run here; else the message that says what is missing.
  std::optional<std::string> CheckVerifyPossible() const;
  // Verifies the present clock once; a clock that passed is recorded as the safe one.
  VerifyResult Verify(const VerifyProgress& progress);
  // The automatic overclock (see control/verify.h).
  AutoResult AutoOverclock(const VerifyProgress& progress);
  // Whether the simulated machine hung and its watchdog reset it during this session.
  bool MachineWasReset() const { return machineReset_->load(); }

  // The V3, V6 and V9 presets: the Default of the main window (the default clock, recorded as
  // safe once reached, and every voltage back to its default), then the default clock plus the
  // board's TurboStep3MHz, TurboStep6MHz or TurboStep9MHz, applied.
  enum class Preset { kV3, kV6, kV9 };
  int32_t PresetStepMHz(Preset preset) const;
  OperationResult ApplyPreset(Preset preset, const Progress& progress = {});

  // ---- Profiles.

  // The folder profiles are kept in: "Profile" beside the settings file.
  std::string ProfileFolder() const;
  // Where a profile named by the user lies: a bare name is a file in the profile folder, with
  // ".dat" added when it has no extension; a name with a folder in it stands as it is.
  std::string ProfilePath(const std::string& name) const;
  // Writes the present clocks and voltages as a profile at `path`, replacing a file there; the
  // profile folder is made first when the path lies in it.
  OperationResult SaveProfile(const std::string& path);
  // Reads the profile at `path` and moves the hardware to it (voltages, then the clock). A file
  // that is not a profile changes nothing. When every step went through, the clock now running
  // is recorded as the safe one (the default when it is lower). `message` lists what was left
  // as it was.
  OperationResult LoadProfile(const std::string& path, const Progress& progress = {});

  // One step of a voltage role, then its reading; the whole set back to default. A role
  // without a chip, a chip that does not answer, or a reading that failed is said in one
  // sentence; a failed reading leaves the role's voltage as last read.
  OperationResult StepVoltage(volt::Role role, platform::VoltageStep step);
  OperationResult ResetVoltages();
  // Reads the four roles again, taking the rails as they are (nothing changed them).
  OperationResult ReadVoltages();
  bool HasHardwareMonitor() const { return machine_->HwMonitor() != nullptr; }
  // The monitor's readings: the sensors the board section gives a caption, in their fixed
  // order, or the fallback set when it gives none. Empty without a monitor.
  std::vector<SensorReading> ReadSensors();
  // One sensor's reading; without a monitor it has neither value nor error.
  SensorReading ReadSensor(const monitor::Sensor& sensor);

  // ---- The processor's clock.

  // Measures the processor's clock once (half a second) and publishes it. Nothing when it
  // could not be timed.
  std::optional<double> MeasureCpuSpeed();
  // Starts the thread that measures the processor's clock every two seconds (does nothing
  // while it runs). Each value is in the snapshot before `onMeasured` is called with it, on
  // the thread; a callback that waits for the user-interface thread goes through the session's
  // dispatcher (SessionOptions::ui), which stopping the thread serves while it waits.
  void StartCpuSpeedThread(std::function<void(double mhz)> onMeasured);
  // Ends the thread, before the hardware goes (the destructor does it too). From the
  // user-interface thread.
  void StopCpuSpeedThread();

  // Messages about the files behind the session: the settings file missing, empty or
  // unreadable, a simulated board's state that had to be thrown away.
  std::vector<std::string> Warnings() const;
  // The first failure to keep something on disk (the settings file, the simulated board's
  // state), in one sentence.
  std::optional<std::string> PersistenceError() const;

  // A key of the settings file, and a key of the board's own section in it ("" when absent).
  std::string Setting(std::string_view section, std::string_view key) const;
  std::string BoardText(std::string_view key) const;

  // The machine-support object, for tests and diagnostics; front ends read snapshots.
  platform::MSupport& Machine() { return *machine_; }

 private:
  Session(SessionOptions options, std::unique_ptr<platform::MSupport> machine,
          std::shared_ptr<std::atomic<bool>> machineReset);
  // Runs a verification or overclock thread to its end, passing the front end's cancel on and
  // running the work it sends to the user-interface thread meanwhile.
  template <typename T>
  void RunToEnd(T& thread, const std::function<bool()>& cancelled);
  control::VerifyOptions VerifyOptionsOf(const VerifyProgress& progress) const;
  void Publish();
  // A new snapshot that differs from the present one in the measured processor clock.
  void PublishCpuSpeed(double mhz);
  RestoreReport Describe(const platform::Restoration& r) const;
  OperationResult Change(double mhz, const Progress& progress);
  // A change of clock toward `mhz` in one sentence: ok when it reached it.
  OperationResult Describe(const platform::ClockChange& change, double mhz) const;

  SessionOptions options_;
  std::unique_ptr<platform::MSupport> machine_;
  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const Snapshot> snapshot_;
  // Set from the thread whose request found the simulated machine hung and reset.
  std::shared_ptr<std::atomic<bool>> machineReset_;
  std::unique_ptr<monitor::CpuSpeedThread> cpuSpeedThread_;
};

// Puts the simulated board of `options` back to its power-on state. Nothing, or why it could
// not in one sentence.
std::optional<std::string> ResetSimulatedBoard(const SessionOptions& options);

// The simulated board a session on `options` runs.
const sim::BoardDef& SimulatedBoard(const SessionOptions& options);

// The simulated board's condition as its saved state has it.
struct SimulatedBoardInfo {
  std::string board;
  double maxStableFsb = 0;
  std::optional<double> hungAtMHz;    // hung, at this clock
  int resets = 0;                     // watchdog resets since it was last switched on
  bool watchdogArmed = false;         // a watchdog of the board is counting toward a reset
  double fsbMHz = 0;                  // the clock its generator makes now
  std::vector<std::string> warnings;  // about its state file
};
SimulatedBoardInfo DescribeSimulatedBoard(const SessionOptions& options);
// The single-instance lock of the back end: beside the simulated board's state file (separate
// working folders never block each other), or one for the whole machine on real hardware.
std::string InstanceLockPath(const SessionOptions& options);

}  // namespace app
