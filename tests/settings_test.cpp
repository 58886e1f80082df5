// The settings file: profile-file semantics, atomic and durable writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "machine/settings.h"
#include "support/fixtures.h"

namespace {

using machine::Settings;
using testsupport::TempDir;
using testsupport::WriteText;

// Names that cannot stand as a section header (an empty one, or one from a BIOS text with
// brackets or control bytes) name no section: reads give the default, writes change nothing.
TEST(Settings, NamesThatCannotBeHeadersNameNoSection) {
  const TempDir dir;
  const Settings s(dir.File("QXPanel.ini"));
  const std::string text = "Key=preamble\n[A]\nKey=a\n";
  WriteText(s.Path(), text);
  for (const std::string& name :
       std::vector<std::string>{"", "A]", "A\n[A", "[A]", std::string("A\0", 2), "A\x7F"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.ReadString(name, "Key", "dflt"), "dflt");
    EXPECT_FALSE(s.HasSection(name));
    EXPECT_FALSE(s.WriteString(name, "Key", "x"));
  }
  EXPECT_EQ(testsupport::ReadText(s.Path()), text);
  EXPECT_EQ(s.ReadString("a", "Key"), "a");
}

TEST(Settings, ProfileFileSemantics) {
  const TempDir dir;
  const Settings s(dir.File("QXPanel.ini"));
  // A missing file reads as defaults everywhere.
  EXPECT_EQ(s.ReadString("Overclock", "SafeFreq", "dflt"), "dflt");
  EXPECT_EQ(s.ReadInt("Board", "ISAIndexPort", 661), 661);
  EXPECT_TRUE(s.ReadBool("Board", "CLOCKGEN_926", true));

  WriteText(s.Path(),
            "[overclock]\nsafefreq = 250.5 \nInWatch=2\n[Board]\nCheckVer=\"1,3\"\nEmpty=\n"
            "Word=abc\nHex=0x1F\n");
  // Names compare without regard to case; values lose surrounding blanks and quotes.
  EXPECT_EQ(s.ReadString("OVERCLOCK", "SafeFreq"), "250.5");
  EXPECT_EQ(s.ReadString("board", "CHECKVER"), "1,3");
  EXPECT_TRUE(s.ReadBool("Overclock", "InWatch", false));  // any non-zero integer
  EXPECT_FALSE(s.ReadBool("Board", "Word", true));         // present but not a number: 0
  EXPECT_EQ(s.ReadInt("Board", "Empty", 7), 0);
  EXPECT_EQ(s.ReadInt("Board", "Hex", 0), 31);
  EXPECT_EQ(s.ReadInt("Board", "Missing", 7), 7);
  EXPECT_TRUE(s.HasSection("BOARD"));
  EXPECT_FALSE(s.HasSection("Other"));

  // Writes keep the rest of the file and the existing spelling of names.
  ASSERT_TRUE(s.WriteBool("Overclock", "inwatch", false));
  ASSERT_TRUE(s.WriteString("CPU", "ProcessorLevel", "6"));
  EXPECT_EQ(s.ReadString("Overclock", "InWatch"), "0");
  EXPECT_EQ(s.ReadString("Board", "Hex"), "0x1F");
  EXPECT_EQ(s.ReadString("cpu", "processorlevel"), "6");

  // Nothing is cached: a change made by someone else is seen at the next read.
  WriteText(s.Path(), "[Overclock]\nSafeFreq=300\n");
  EXPECT_EQ(s.ReadNumber("Overclock", "SafeFreq"), 300.0);
}

TEST(Settings, NumbersAsText) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  for (const Case& c :
       {Case{"200", 200.0}, Case{" 266.66 ", 266.66}, Case{"+1e2", 100.0}, Case{"", std::nullopt},
        Case{"abc", std::nullopt}, Case{"1,5", std::nullopt}, Case{"0x10", std::nullopt},
        Case{"inf", std::nullopt}, Case{"250MHz", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(machine::ParseNumber(c.text), c.value);
  }
  EXPECT_EQ(machine::FormatNumber(200.0), "200");
  EXPECT_EQ(machine::FormatNumber(266.66), "266.66");
  EXPECT_EQ(machine::FormatNumber(333.33), "333.33");
  EXPECT_EQ(machine::ParseProfileInt("  -12x"), -12);
  EXPECT_EQ(machine::ParseProfileInt("0b101"), 5);
}

TEST(Settings, ConcurrentWritersLoseNothing) {
  const TempDir dir;
  const Settings s(dir.File("QXPanel.ini"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        s.WriteString("Overclock", "Key" + std::to_string(t * 10 + i), std::to_string(i));
    });
  for (auto& w : writers)
    w.join();
  for (int k = 0; k < 40; ++k)
    EXPECT_EQ(s.ReadString("Overclock", "Key" + std::to_string(k)), std::to_string(k % 10));
}

// A process killed at an arbitrary moment while writing leaves the old or the new file,
// never a mixture or a truncated one.
TEST(Settings, KillDuringWriteLeavesAWholeFile) {
  const TempDir dir;
  const Settings s(dir.File("QXPanel.ini"));
  const std::string padding(20000, 'p');
  ASSERT_TRUE(s.WriteString("Overclock", "Padding", padding));
  ASSERT_TRUE(s.WriteString("Overclock", "InWatch", "0"));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i)
        s.WriteString("Overclock", "InWatch", std::to_string(i % 2));
    }
    usleep(2000 + round * 1500);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::string inWatch = s.ReadString("Overclock", "InWatch", "missing");
    EXPECT_TRUE(inWatch == "0" || inWatch == "1") << inWatch;
    EXPECT_EQ(s.ReadString("Overclock", "Padding"), padding);
  }
}

}  // namespace
