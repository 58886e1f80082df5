// velotune-cli against bad input and a hostile environment: values checked before anything is
// opened or written, messages that show control bytes escaped and long arguments shortened,
// numbers never cut short, output that cannot be written reported, and a fuzz of the command
// line that finds no crash, no hang, no message that is not one line, and no byte of the
// settings file lost.
#include <gtest/gtest.h>

#include <filesystem>

#include <array>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include "cli/app.h"
#include "clock/i2c_clockgen.h"
#include "os/clock.h"
#include "support/fixtures.h"

namespace {

using testsupport::CliResult;

class CliInputTest : public testsupport::CliFixture {
 protected:
  // Every line of the error stream is one message of the program: its name first, no control
  // byte in it.
  static void ExpectMessages(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind("velotune-cli: ", 0), 0u) << line;
      for (const char c : line)
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
    }
  }
};

TEST_F(CliInputTest, TimeScaleMustKeepEveryWaitBounded) {
  for (const char* scale : {"1e308", "1e-12", "nan", "inf", "-1", "0", "0.05", "10001", "x"}) {
    SCOPED_TRACE(scale);
    const CliResult r = testsupport::RunCli({"--time-scale", scale, "status"}, dir_.Path());
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--time-scale"), std::string::npos) << r.err;
    EXPECT_LT(r.err.size(), 120u) << r.err;  // no 309-digit number
    ExpectMessages(r.err);
  }
  EXPECT_EQ(testsupport::RunCli({"--time-scale", "0.1", "sim", "reset"}, dir_.Path()).code, 0);
  EXPECT_EQ(testsupport::RunCli({"--time-scale", "10000", "status"}, dir_.Path()).code, 0);
}

// The window's range, from the board's default clock to its top; a value outside it changes
// no clock and writes nothing to the settings file, not even the records a first start makes.
TEST_F(CliInputTest, FsbTargetsOutsideTheRangeChangeNothing) {
  const std::string before = testsupport::ReadText(ini_);
  struct Case {
    const char* value;
    const char* shown;  // how the message quotes it
  };
  for (const Case& c :
       {Case{"1", "1 MHz"}, Case{"0.001", "0.001 MHz"}, Case{"333.32", "333.32 MHz"},
        Case{"999.0001", "999.0001 MHz"}, Case{"1e308", "1e+308 MHz"}, Case{"1000", "1000 MHz"}}) {
    SCOPED_TRACE(c.value);
    const CliResult r = Run({"fsb", "set", c.value});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("333.33 to 999 MHz"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    ExpectMessages(r.err);
  }
  for (const char* value : {"nan", "inf", "-5", "0", "", "4OO", "0x190"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Run({"fsb", "set", value}).code, 2);
  }
  EXPECT_EQ(testsupport::ReadText(ini_), before);
  // The edges themselves are in range (the simulated board hangs far below the top, and its
  // watchdog resets it).
  EXPECT_EQ(Run({"fsb", "set", "333.33"}).code, 0);
  EXPECT_EQ(Run({"fsb", "set", "999"}).code, 4);
}

TEST_F(CliInputTest, ArgumentsAreShownEscapedAndShortened) {
  const std::string escape = "\x1b[31mred\x1b[0m";
  const std::string longArg(5000, 'z');
  for (const std::vector<std::string>& args : {std::vector<std::string>{"fsb", "set", escape},
                                               {"--board", "sim:" + escape, "status"},
                                               {"--board", escape, "status"},
                                               {"smbus", "get", escape, "0"},
                                               {"smbus", "get", "0x50", "0", escape},
                                               {"--time-scale", escape, "status"},
                                               {"--no-such-option" + escape},
                                               {escape},
                                               {"fsb", "set", longArg},
                                               {"--board", "sim:" + longArg, "status"},
                                               {longArg}}) {
    const CliResult r = testsupport::RunCli(args, dir_.Path());
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_LT(r.err.size(), 400u) << r.err.substr(0, 400);
    ExpectMessages(r.err);
  }
}

// Output that cannot be written is a failure, as coreutils have it.
TEST_F(CliInputTest, OutputThatCannotBeWrittenFails) {
  for (const char* command : {"status --json", "status", "--list-boards", "--help", "fsb get"}) {
    SCOPED_TRACE(command);
    const std::string err = dir_.File("err");
    const std::string line = "cd '" + dir_.Path() + "' && '" + VELOTUNE_CLI_PATH +
                             "' --time-scale 1000 " + command + " >/dev/full 2>'" + err + "'";
    const int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(testsupport::ReadText(err).find("write error"), std::string::npos);
  }
}

// A settings file that is missing, empty or unreadable says so, naming it.
TEST_F(CliInputTest, TheSettingsFileSaysWhatIsWrongWithIt) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;
    const char* words;
  };
  const Case cases[] = {
      {"missing", [](const std::string& p) { std::filesystem::remove(p); }, "does not exist"},
      {"empty", [](const std::string& p) { testsupport::WriteText(p, ""); }, "is empty"},
      {"directory",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.make(ini_);
    const CliResult r = Run({"fsb", "get"});
    EXPECT_NE(r.err.find("QXPanel.ini"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    ExpectMessages(r.err);
    std::filesystem::remove_all(ini_);
  }
}

// A change that the settings file or the board's state cannot keep is reported, not shown as
// done.
TEST_F(CliInputTest, FailuresToPersistReachTheUser) {
  // The state path is a directory: the board changes, its state cannot be kept.
  std::filesystem::create_directory(dir_.File("velotune-sim-state.json"));
  CliResult r = Run({"fsb", "set", "380"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("velotune-sim-state.json"), std::string::npos) << r.err;
  ExpectMessages(r.err);
  std::filesystem::remove_all(dir_.File("velotune-sim-state.json"));
  // A read-only settings file: the change is not made on a first start that cannot record
  // the board.
  std::filesystem::permissions(ini_, std::filesystem::perms::owner_read);
  r = Run({"fsb", "set", "380"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("was not changed"), std::string::npos) << r.err;
  ExpectMessages(r.err);
}

// Displayed clocks round an exact half away from zero, as a reader would.
TEST(Rounding, ExactHalvesRoundAwayFromZero) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  for (const Case& c :
       {Case{0.25, 1, 0.3}, Case{-0.25, 1, -0.3}, Case{0.35, 1, 0.3}, Case{213.125, 2, 213.13},
        Case{852.5, 0, 853}, Case{2.5, 0, 3}, Case{333.333, 1, 333.3}, Case{999.94, 1, 999.9},
        Case{99.96, 1, 100.0}, Case{0.0, 2, 0.0}}) {
    SCOPED_TRACE(c.value);
    EXPECT_DOUBLE_EQ(clocks::RoundTo(c.value, c.decimals), c.expected);
  }
  EXPECT_DOUBLE_EQ(clocks::RoundTo(std::numeric_limits<double>::quiet_NaN(), 1), 0.0);
}

// ---- Fuzz ----------------------------------------------------------------------------------

// Words a command line is made of: options, commands, their values, and hostile text. Never
// --hardware: a fuzz run as root on a real board must not reach its chips.
std::vector<std::string> Vocabulary() {
  return {"status",
          "--json",
          "fsb",
          "get",
          "set",
          "default",
          "sim",
          "reset",
          "smbus",
          "detect",
          "--all",
          "dump",
          "--board",
          "sim:XQ45-PRO",
          "sim:XN78-GD",
          "sim:XS655-TX",
          "--time-scale",
          "1000",
          "500",
          "0",
          "-1",
          "nan",
          "1e308",
          "400",
          "350.5",
          "999",
          "0x50",
          "0x69",
          "0x2d",
          "b",
          "w",
          "s",
          "--yes",
          "-y",
          "--trace",
          "--list-boards",
          "--help",
          "--force",
          "--settings",
          "",
          "\x1b[2J",
          std::string(300, 'x'),
          std::string("\xff\xfe\x01", 3),
          "--",
          "-",
          "--board=sim:XA690-GM",
          "--time-scale=2000"};
}

TEST(CliFuzz, NoCrashNoHangNoLostByte) {
  const testsupport::TempDir dir;
  const std::string ini = dir.File("QXPanel.ini");
  const std::string sample = testsupport::ReadText(testsupport::SampleIniPath());
  testsupport::WriteText(ini, sample);
  // Everything but the user's state and the processor record is the user's board database:
  // no byte of it may change.
  auto boardsOnly = [](const std::string& text) {
    std::string out;
    bool own = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] == '[') own = line == "[Overclock]" || line == "[CPU]";
      if (!own) out += line + "\n";
    }
    // A section the program adds at the end comes after a blank line of its own.
    while (out.size() >= 2 && out.ends_with("\n\n"))
      out.pop_back();
    return out;
  };
  const std::string boards = boardsOnly(sample);
  const std::vector<std::string> words = Vocabulary();
  const std::vector<std::vector<std::string>> commands{
      {"status", "--json"},
      {"fsb", "get"},
      {"fsb", "set", "400"},
      {"default"},
      {"sim", "reset"},
      {"smbus", "detect", "--all"},
      {"smbus", "get", "0x50", "0"},
      {"smbus", "set", "0x2d", "0x81", "0x12", "b"},
      {"smbus", "dump", "0x50", "s"},
      {"--board", "sim:XN78-GD", "fsb", "set", "230"}};
  std::mt19937 random(20261212);
  const int kCases = 1500;
  int ran = 0;
  std::array<int, 6> codes{};
  for (int i = 0; i < kCases; ++i) {
    std::vector<std::string> args{"velotune-cli", "--settings", ini};
    auto word = [&] {
      return words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(random)];
    };
    if (i % 2 == 0) {
      // A command as users write them, one word of it replaced.
      std::vector<std::string> command =
          commands[std::uniform_int_distribution<size_t>(0, commands.size() - 1)(random)];
      command[std::uniform_int_distribution<size_t>(0, command.size() - 1)(random)] = word();
      args.insert(args.end(), command.begin(), command.end());
    } else {
      const int n = std::uniform_int_distribution<int>(0, 6)(random);
      for (int w = 0; w < n; ++w)
        args.push_back(word());
    }
    // A slow simulated clock makes a clock change a second of real time: the fuzz keeps it fast
    // unless it asked for a scale itself.
    if (std::find(args.begin(), args.end(), "--time-scale") == args.end()) {
      args.insert(args.begin() + 1, "--time-scale");
      args.insert(args.begin() + 2, testsupport::kTestTimeScaleArg);
    }
    std::vector<const char*> argv;
    for (const std::string& a : args)
      argv.push_back(a.c_str());
    std::istringstream in("n\n");
    std::ostringstream out, err;
    const auto start = std::chrono::steady_clock::now();
    const int code = cli::Run(static_cast<int>(argv.size()), argv.data(), in, out, err);
    const auto took = std::chrono::steady_clock::now() - start;
    os::Clock::SetTimeScale(testsupport::kTestTimeScale);
    std::string shown;
    for (size_t a = 3; a < args.size(); ++a)
      shown += " [" + args[a].substr(0, 20) + "]";
    SCOPED_TRACE(shown);
    EXPECT_TRUE(code >= 0 && code <= 5) << code;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(err.str().find('\x1b'), std::string::npos);
    if (err.str().find("--help") == std::string::npos) {
      std::istringstream lines(err.str());
      for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("velotune-cli: ", 0) == 0 || line.rfind("SetFsb ", 0) == 0)
            << line.substr(0, 100);
    }
    ASSERT_EQ(boardsOnly(testsupport::ReadText(ini)), boards);
    ++ran;
    if (code >= 0 && code <= 5) ++codes[static_cast<size_t>(code)];
  }
  EXPECT_EQ(ran, kCases);
  // The lines reached the commands as well as the parser's refusals.
  EXPECT_GT(codes[0], kCases / 20)
      << codes[0] << " " << codes[1] << " " << codes[2] << " " << codes[3];
}

}  // namespace
