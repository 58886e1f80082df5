#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "driver/driver.h"
#include "hw/smbus.h"
#include "os/clock.h"
#include "os/sim_time.h"

namespace testsupport {
namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The clock the tests run on: simulated time, unless VELOTUNE_TEST_CLOCK=real asks for the
// real clock at the tests' time scale (the ThreadSanitizer run: a simulated scheduler orders the
// threads' waits and would hide races).
bool RealClockRequested() {
  const char* clock = std::getenv("VELOTUNE_TEST_CLOCK");
  return clock && std::string_view(clock) == "real";
}

// On the real clock, its speed: the tests' own, or slower where VELOTUNE_TEST_TIME_SCALE asks
// (a sanitizer that slows every thread down, on a busy machine).
double RealTimeScaleLimit() {
  const char* scale = std::getenv("VELOTUNE_TEST_TIME_SCALE");
  const double limit = scale ? std::atof(scale) : 0.0;
  return limit > 0.0 ? limit : kTestTimeScale;
}

// How long simulated time may stand still, in real seconds, before a test counts as stalled.
double StallBoundSeconds() {
  const char* bound = std::getenv("VELOTUNE_STALL_SECONDS");
  const double seconds = bound ? std::atof(bound) : 0.0;
  return seconds > 0.0 ? seconds : 60.0;
}

// Each test starts simulated time afresh from a seed of its own name, so that its late
// wake-ups (where it asks for them) are the same on every run.
class SimulatedTimeListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    if (!os::Clock::Simulated()) return;
    os::SimulatedTimeOptions o;
    o.label = std::string(test.test_suite_name()) + "." + test.name();
    o.seed = std::hash<std::string>{}(o.label);
    o.stallRealSeconds = StallBoundSeconds();
    os::SimulatedTime::Configure(o);
  }
};

// Every test process runs its clock simulated (or fast) and keeps its named locks and its
// per-user runtime folder (the stress programs' windows, the exit event) to itself, so that
// tests run in parallel neither see each other as a second copy nor close each other's
// stress programs by title.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (RealClockRequested()) {
      os::Clock::SetTimeScale(RealTimeScaleLimit());
    } else {
      os::SimulatedTimeOptions o;
      o.stallRealSeconds = StallBoundSeconds();
      os::SimulatedTime::Enable(o);
    }
    char locks[] = "/tmp/velotune-locks-XXXXXX";
    if (mkdtemp(locks)) {
      lockDir_ = locks;
      setenv("VELOTUNE_LOCK_DIR", locks, 1);
    }
    char runtime[] = "/tmp/velotune-runtime-XXXXXX";  // mkdtemp makes it 0700
    if (mkdtemp(runtime)) {
      runtimeDir_ = runtime;
      setenv("XDG_RUNTIME_DIR", runtime, 1);
    }
  }
  void TearDown() override {
    for (const std::string& dir : {lockDir_, runtimeDir_})
      if (!dir.empty()) std::filesystem::remove_all(dir);
    os::SimulatedTime::Disable();
  }

 private:
  std::string lockDir_, runtimeDir_;
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);
[[maybe_unused]] const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SimulatedTimeListener);
  return true;
}();

}  // namespace

// In memory where the system has a RAM file system: the simulated boards save their state after
// every register write that changes it, and a disk would make each of those wait.
TempDir::TempDir() {
  const bool ram = access("/dev/shm", W_OK) == 0;
  std::string pattern = std::string(ram ? "/dev/shm" : "/tmp") + "/velotune-test-XXXXXX";
  const char* p = mkdtemp(pattern.data());
  if (p == nullptr) throw std::runtime_error("cannot create a temporary folder from " + pattern);
  path_ = p;
}

TempDir::~TempDir() {
  std::filesystem::remove_all(path_);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void LeaveStaleSocket(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  close(s);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const sim::BoardDef& BoardWithHostType(uint16_t code) {
  static const std::map<uint16_t, std::string> kBoards{
      {101, "XQ845-D"},    {102, "XQ845PE-L"}, {103, "XQ865PE-NEO"}, {104, "XQ915P-A"},
      {105, "XQ945P-NEO"}, {106, "XQ965P-S"},  {107, "XQ35-ELITE"},  {108, "XQ45-PRO"},
      {109, "XQ55-GD"},    {301, "XV266E"},    {302, "XV533-M"},     {303, "XK8T-NEO"},
      {304, "XVM900-M"},   {305, "XC700-ITX"}, {501, "XS648-FX"},    {503, "XS655-TX"},
      {909, "XN630A-M"},   {910, "XN570-SLI"}, {911, "XN73-V"},      {912, "XN78-GD"},
      {1102, "XA690-GM"},
  };
  const sim::BoardDef* def = sim::FindBoard(kBoards.at(code));
  if (!def) throw std::runtime_error("no catalog board for host type " + std::to_string(code));
  return *def;
}

SimBoardFixture::SimBoardFixture(const sim::BoardDef& def, hw::ContextOptions options)
    : driver_(std::make_unique<sim::SimDriver>(def, dir_.File("state.json"))),
      hw_(std::make_unique<hw::HardwareContext>(*driver_, options)) {
  hw_->DetectSmbus();
}

SimBoardFixture::~SimBoardFixture() = default;

ScopedTimeScale::ScopedTimeScale(double scale) : previous_(os::Clock::TimeScale()) {
  os::Clock::SetTimeScale(std::min(scale, RealTimeScaleLimit()));
}

ScopedTimeScale::~ScopedTimeScale() {
  os::Clock::SetTimeScale(previous_);
}

std::unique_ptr<platform::MSupport> StartMachine(const sim::BoardDef& board, const TempDir& dir,
                                                 const DriverWrap& wrap) {
  WriteText(dir.File("QXPanel.ini"), ReadText(SampleIniPath()));
  platform::MSupportOptions o;
  o.settingsPath = dir.File("QXPanel.ini");
  const std::string state = dir.File("state.json");
  o.openDriver = [&board, state, wrap](std::string&) -> std::unique_ptr<hw::PortIoDriver> {
    auto driver = std::make_unique<sim::SimDriver>(board, state);
    if (wrap) return wrap(std::move(driver));
    return driver;
  };
  return std::make_unique<platform::MSupport>(std::move(o));
}

CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& stdinText) {
  const TempDir io;
  WriteText(io.File("in"), stdinText);
  std::string cmd = "cd " + Quote(cwd) + " && " + Quote(VELOTUNE_CLI_PATH);
  for (const std::string& a : args)
    cmd += " " + Quote(a);
  cmd += " <" + Quote(io.File("in")) + " >" + Quote(io.File("out")) + " 2>" + Quote(io.File("err"));
  const int status = std::system(cmd.c_str());
  CliResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadText(io.File("out"));
  r.err = ReadText(io.File("err"));
  return r;
}

std::string SampleIniPath() {
  return VELOTUNE_SAMPLE_INI;
}

}  // namespace testsupport
