// Shared test fixtures: temporary directories, a simulated board installed as the process's
// open driver, and running the command-line program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/mch.h"
#include "hw/context.h"
#include "platform/msupport.h"
#include "sim/board.h"
#include "sim/catalog.h"
#include "sim/sim_driver.h"

namespace testsupport {

// The tests run on simulated time (os/sim_time.h), where no wake-up is late and a 40 s watchdog
// takes no real time. On the real clock (VELOTUNE_TEST_CLOCK=real, the ThreadSanitizer run) the
// clock runs this much faster than real time, or slower where VELOTUNE_TEST_TIME_SCALE asks.
inline constexpr double kTestTimeScale = 100.0;
inline constexpr const char* kTestTimeScaleArg = "100";

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// The permission bits of the file or folder at `path` itself (a link is not followed).
unsigned FileMode(const std::string& path);
// The permission bits of what `path` names (a link is followed); 0 when nothing is there.
unsigned ModeOf(const std::string& path);
// Leaves a datagram socket file at `path` that nothing listens on, as an owner killed before
// it could remove its socket leaves one.
void LeaveStaleSocket(const std::string& path);

// The catalog board whose south bridge has SMBus host code `code`.
const sim::BoardDef& BoardWithHostType(uint16_t code);

// A simulated board opened as a session's port-I/O driver, with the hardware context on it
// (without the start-up sequence; the SMBus is detected).
class SimBoardFixture {
 public:
  explicit SimBoardFixture(const sim::BoardDef& def, hw::ContextOptions options = {});
  ~SimBoardFixture();
  sim::Board& Board() { return driver_->GetBoard(); }
  sim::SimDriver& Driver() { return *driver_; }
  hw::HardwareContext& Hw() { return *hw_; }
  const hw::IOInterface& Io() { return hw_->Io(); }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<sim::SimDriver> driver_;
  std::unique_ptr<hw::HardwareContext> hw_;
};

// Stands in for a detected memory controller, whose presence the clock chips require.
class PresentMch final : public clocks::PciMchIo {
 public:
  PresentMch(machine::MachineState& m, hw::HardwareContext& hw)
      : PciMchIo(m, hw, "MCH", "memory controller") {}
  const char* ClassName() const override { return "PresentMch"; }
  bool Detect() override { return true; }
  hw::Result<double> GetMemClock(double fsb) override { return fsb; }
};

// Context options: SMBus writes forced, or the south bridge taken as found.
inline hw::ContextOptions ForcedWrites(bool force = true) {
  hw::ContextOptions o;
  o.forceSmbusWrites = force;
  return o;
}
inline hw::ContextOptions WithSouthBridge(hw::SouthBridgeInfo found) {
  hw::ContextOptions o;
  o.southBridge = std::move(found);
  return o;
}

// The value of a checked result; the test fails when there is none.
template <typename T>
T ValueOf(const hw::Result<T>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : hw::ErrorText(r.error()));
  return r.value_or(T{});
}

// On the real clock, runs it at `scale` for a scope (no faster than VELOTUNE_TEST_TIME_SCALE
// allows): a test whose threads must keep up with a watchdog runs slower, so that a busy
// machine's scheduling delays stay small against the watchdog's count. Simulated time has no
// scale and ignores it.
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(double scale);
  ~ScopedTimeScale();

 private:
  double previous_;
};

// The machine started on a catalog board, with a copy of the shipped settings file in `dir`
// and the board's state beside it; `wrap`, when given, puts a driver of the test's around the
// board's.
using DriverWrap =
    std::function<std::unique_ptr<hw::PortIoDriver>(std::unique_ptr<hw::PortIoDriver>)>;
std::unique_ptr<platform::MSupport> StartMachine(const sim::BoardDef& board, const TempDir& dir,
                                                 const DriverWrap& wrap = {});

struct CliResult {
  int code = -1;
  std::string out, err;
};
// Runs velotune-cli with `args` in directory `cwd`, as a process of its own: on real time,
// for what only a process shows (its entry point, its end, a kill). Commands that wait for the
// simulated board's time run in the test's process instead (RunCliHere).
CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& stdinText = "");
// Runs velotune-cli's entry point with `args` in this process, with `cwd` as the working
// folder while it runs: on the tests' clock, simulated time unless the real clock was asked for.
CliResult RunCliHere(const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& stdinText = "");

// The shipped sample settings file.
std::string SampleIniPath();

// velotune-cli in a folder of its own that holds a copy of the sample settings file, run in
// the test's process on the tests' clock.
class CliFixture : public ::testing::Test {
 protected:
  void SetUp() override { WriteText(ini_, ReadText(SampleIniPath())); }
  CliResult Run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    return RunCliHere(args, dir_.Path(), stdinText);
  }

  TempDir dir_;
  std::string ini_ = dir_.File("QXPanel.ini");
};

}  // namespace testsupport
