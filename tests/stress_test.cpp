// The stress kernels and programs: each kernel's check catches one wrong value anywhere in its
// result, and each program ends as the programs that run it expect: closed by its window's
// title or by SIGTERM, after the rounds asked for, on a wrong result, on bad arguments.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "os/titled_window.h"
#include "stress/kernels.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"

namespace {

using stress::Finding;
using stress::FlipBit;

// ---- Kernels.

const uint64_t kSeed = stress::RoundSeed(7);

enum class Where { kFirst, kMiddle, kLast };
constexpr Where kEverywhere[] = {Where::kFirst, Where::kMiddle, Where::kLast};

const char* Label(Where w) {
  return w == Where::kFirst ? "first" : w == Where::kMiddle ? "middle" : "last";
}

size_t At(Where w, size_t size) {
  return w == Where::kFirst ? 0 : w == Where::kMiddle ? size / 2 : size - 1;
}

// One wrong value put into a result: it changes `result` and says what the check must name.
template <typename Result>
using Corrupt = std::function<std::string(Result&)>;

// The check passes the computed result, fails it against another round's inputs, and names
// each corruption.
template <typename Result>
void ExpectEachCorruptionCaught(Result (*compute)(uint64_t),
                                Finding (*verify)(uint64_t, const Result&),
                                const std::vector<std::pair<std::string, Corrupt<Result>>>& cases) {
  const Result computed = compute(kSeed);
  ASSERT_EQ(verify(kSeed, computed), std::nullopt);
  EXPECT_NE(verify(kSeed + 1, computed), std::nullopt);
  for (const auto& [label, corrupt] : cases) {
    SCOPED_TRACE(label);
    Result wrong = computed;
    const std::string expected = corrupt(wrong);
    EXPECT_EQ(verify(kSeed, wrong), expected);
  }
}

std::string Numbered(const char* what, size_t i) {
  return std::string(what) + " " + std::to_string(i);
}

// A bit in the upper part of a mantissa: a wrong result far outside the rounding.
constexpr unsigned kDoubleBit = 44;
constexpr unsigned kFloatBit = 20;

TEST(StressKernels, TransformCheckCatchesAWrongValueAnywhere) {
  using stress::TransformResult;
  std::vector<std::pair<std::string, Corrupt<TransformResult>>> cases;
  for (const Where w : kEverywhere) {
    cases.emplace_back(std::string("forward, ") + Label(w), [w](TransformResult& r) {
      const size_t i = At(w, r.forward.size());
      FlipBit(r.forward[i].y, kDoubleBit);
      return Numbered("the transform of vertex", i);
    });
    cases.emplace_back(std::string("back, ") + Label(w), [w](TransformResult& r) {
      const size_t i = At(w, r.back.size());
      FlipBit(r.back[i].x, kDoubleBit);
      return Numbered("the inverse transform of vertex", i);
    });
    cases.emplace_back(std::string("single precision, ") + Label(w), [w](TransformResult& r) {
      const size_t i = At(w, r.forwardF.size());
      FlipBit(r.forwardF[i].z, kFloatBit);
      return Numbered("the single-precision transform of vertex", i);
    });
  }
  // A value that is no number at all fails every bound.
  cases.emplace_back("not a number", [](TransformResult& r) {
    r.back[1].z = std::numeric_limits<double>::quiet_NaN();
    return Numbered("the inverse transform of vertex", 1);
  });
  ExpectEachCorruptionCaught(stress::ComputeTransforms, stress::VerifyTransforms, cases);
}

// A fault in the last bit of a value stays inside the rounding the check must allow; only
// computing again, which must give the same bits, sees it.
TEST(StressKernels, RepeatedTransformsMatchToTheBit) {
  const stress::TransformResult first = stress::ComputeTransforms(kSeed);
  stress::TransformResult again = stress::ComputeTransforms(kSeed);
  EXPECT_TRUE(stress::SameBits(first, again));
  FlipBit(again.forward[again.forward.size() / 2].x, 0);
  EXPECT_EQ(stress::VerifyTransforms(kSeed, again), std::nullopt);
  EXPECT_FALSE(stress::SameBits(first, again));
}

TEST(StressKernels, LightingCheckCatchesAWrongValueAnywhere) {
  using stress::LightingResult;
  std::vector<std::pair<std::string, Corrupt<LightingResult>>> cases;
  for (const Where w : kEverywhere) {
    cases.emplace_back(std::string("pixel, ") + Label(w), [w](LightingResult& r) {
      const size_t i = At(w, r.shade.size());
      FlipBit(r.shade[i], 0);
      return Numbered("pixel", i);
    });
    // Two neighbours swapped: the same keys out of order.
    cases.emplace_back(std::string("order, ") + Label(w), [w](LightingResult& r) {
      const size_t i = std::max<size_t>(At(w, r.sorted.size()), 1);
      std::swap(r.sorted[i - 1], r.sorted[i]);
      return Numbered("the order of sorted key", i);
    });
    // A key replaced by another that keeps the order: only the multiset's checksum sees it.
    cases.emplace_back(std::string("keys, ") + Label(w), [w](LightingResult& r) {
      const size_t i = At(w, r.sorted.size());
      if (w == Where::kFirst) --r.sorted[i];
      if (w == Where::kMiddle) r.sorted[i] = r.sorted[i - 1];
      if (w == Where::kLast) ++r.sorted[i];
      return std::string("the set of sorted keys");
    });
  }
  cases.emplace_back("CRC", [](LightingResult& r) {
    FlipBit(r.shadeCrc, 31);
    return std::string("the CRC-32 of the pixels");
  });
  ExpectEachCorruptionCaught(stress::ComputeLighting, stress::VerifyLighting, cases);
}

TEST(StressKernels, MemoryCheckCatchesAWrongValueAnywhere) {
  using stress::MemoryResult;
  std::vector<std::pair<std::string, Corrupt<MemoryResult>>> cases;
  for (const Where w : kEverywhere) {
    for (const unsigned bit : {0u, 63u}) {
      cases.emplace_back(std::string("word, ") + Label(w) + ", bit " + std::to_string(bit),
                         [w, bit](MemoryResult& r) {
                           const size_t i = At(w, r.words.size());
                           FlipBit(r.words[i], bit);
                           return Numbered("word", i) + " of the memory buffer";
                         });
    }
  }
  cases.emplace_back("a word read back wrong", [](MemoryResult& r) {
    r.mismatches = 1;
    return std::string("the memory read back during the moving inversions (1 word)");
  });
  ExpectEachCorruptionCaught(stress::ComputeMemory, stress::VerifyMemory, cases);
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The CRC-32 of zlib and Ethernet, whose check values are published.
TEST(StressKernels, Crc32OfKnownTexts) {
  struct Case {
    std::string_view text;
    uint32_t crc;
  };
  for (const Case& c : {Case{"", 0}, Case{"a", 0xE8B7BE43u}, Case{"123456789", 0xCBF43926u},
                        Case{"The quick brown fox jumps over the lazy dog", 0x414FA339u}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stress::Crc32ByTable(Bytes(c.text)), c.crc);
    EXPECT_EQ(stress::Crc32Bitwise(Bytes(c.text)), c.crc);
  }
}

// ---- The programs.

// Real-time bounds, far above what the programs need even in a sanitizer's build.
constexpr double kRegisteredMs = 20'000;
constexpr double kEndsMs = 20'000;

struct ProgramCase {
  const char* name;
  const char* path;
  const char* title;
};

const ProgramCase kPrograms[] = {
    {"BillBoard", VELOTUNE_BILLBOARD_PATH, "Testing Program"},
    {"Lighting", VELOTUNE_LIGHTING_PATH, "Lighting"},
    {"Texture3D", VELOTUNE_TEXTURE3D_PATH, "DShow Testing"},
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (const char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs `path` with `args` to its end, its output streams caught.
Outcome RunToEnd(const std::string& path, const std::vector<std::string>& args) {
  const testsupport::TempDir io;
  std::string command = Quote(path);
  for (const std::string& a : args)
    command += " " + Quote(a);
  command += " </dev/null >" + Quote(io.File("out")) + " 2>" + Quote(io.File("err"));
  const int status = std::system(command.c_str());
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = testsupport::ReadText(io.File("out"));
  o.err = testsupport::ReadText(io.File("err"));
  return o;
}

// A message of the program's: one line that starts with its name.
void ExpectOneLineFrom(const std::string& name, const std::string& err) {
  EXPECT_EQ(err.rfind(name + ": ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

// Every test has a window registry of its own: tests run in parallel.
class StressProgramTest : public ::testing::TestWithParam<ProgramCase> {
 protected:
  std::unique_ptr<os::ChildProcess> Start(const std::vector<std::string>& args) {
    std::string error;
    auto child = os::ChildProcess::Start(GetParam().path, args, error);
    EXPECT_NE(child, nullptr) << error;
    return child;
  }

  // Waits until the program's window is registered; false when it ends first or never does.
  bool WaitRegistered(os::ChildProcess& child) {
    std::string prefix;
    for (const unsigned char c : std::string(GetParam().title)) {
      constexpr char kDigits[] = "0123456789abcdef";
      prefix += kDigits[c >> 4];
      prefix += kDigits[c & 0xF];
    }
    prefix += ".";
    const std::string folder = os::WindowRegistryFolder();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start <
           std::chrono::duration<double, std::milli>(kRegisteredMs)) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
      if (child.WaitExit(10)) return false;
    }
    return false;
  }

  testsupport::TempDir runtime_;
  testsupport::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.Path().c_str()};
};

TEST_P(StressProgramTest, EndsWhenItsWindowIsAskedToClose) {
  const auto child = Start({});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(WaitRegistered(*child)) << "its window did not appear";
  EXPECT_FALSE(child->Ended());
  EXPECT_GE(os::PostCloseToWindows(GetParam().title), 1);
  ASSERT_TRUE(child->WaitExit(kEndsMs));
  EXPECT_TRUE(child->Ended()->Succeeded());
}

// On a desktop (here Qt's offscreen one) the program shows its window; it still ends on a close
// request by title, after the rounds asked for, and with 1 on a wrong result.
TEST_P(StressProgramTest, OnADesktopItBehavesAsWithoutOne) {
  const testsupport::ScopedEnv desktop("QT_QPA_PLATFORM", "offscreen");
  const auto child = Start({});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(WaitRegistered(*child)) << "its window did not appear";
  EXPECT_GE(os::PostCloseToWindows(GetParam().title), 1);
  ASSERT_TRUE(child->WaitExit(kEndsMs));
  EXPECT_TRUE(child->Ended()->Succeeded());
  const auto counted = Start({"--rounds", "2"});
  ASSERT_NE(counted, nullptr);
  ASSERT_TRUE(counted->WaitExit(kEndsMs));
  EXPECT_TRUE(counted->Ended()->Succeeded());
  EXPECT_EQ(RunToEnd(GetParam().path, {"--corrupt-round", "2"}).code, 1);
}

TEST_P(StressProgramTest, SigtermEndsItAsACloseDoes) {
  const auto child = Start({});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(WaitRegistered(*child)) << "its window did not appear";
  ASSERT_EQ(kill(child->Pid(), SIGTERM), 0);
  ASSERT_TRUE(child->WaitExit(kEndsMs));
  EXPECT_TRUE(child->Ended()->Succeeded());
}

TEST_P(StressProgramTest, EndsAfterTheRoundsAskedFor) {
  const auto child = Start({"--rounds", "2"});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitExit(kEndsMs));
  EXPECT_TRUE(child->Ended()->Succeeded());
}

TEST_P(StressProgramTest, AWrongResultEndsItWithOneLine) {
  const Outcome o = RunToEnd(GetParam().path, {"--corrupt-round", "2"});
  EXPECT_EQ(o.code, 1);
  ExpectOneLineFrom(GetParam().name, o.err);
  EXPECT_EQ(o.err.rfind(std::string(GetParam().name) + ": round 2: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(" was wrong\n"), std::string::npos) << o.err;
}

TEST_P(StressProgramTest, HelpNamesItsWindowAndExitCodes) {
  const Outcome o = RunToEnd(GetParam().path, {"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find('"' + std::string(GetParam().title) + '"'), std::string::npos) << o.out;
  for (const char* line : {"Exit codes:", "  0  ", "  1  ", "  2  "})
    EXPECT_NE(o.out.find(line), std::string::npos) << line;
  EXPECT_TRUE(o.err.empty()) << o.err;
}

// Programs are named as on Windows; here they are found without the suffix, beside the
// program that runs them.
TEST_P(StressProgramTest, FoundByItsPlatformName) {
  const std::string found =
      os::FindProgram(std::string(GetParam().name) + ".exe", {os::ExecutableDirectory()});
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(std::filesystem::equivalent(found, GetParam().path)) << found;
}

INSTANTIATE_TEST_SUITE_P(Stress, StressProgramTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& program) { return std::string(program.param.name); });

TEST(StressProgram, BadArgumentsOrNoWindowEndItWithTwo) {
  const testsupport::TempDir runtime;
  const testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().c_str());
  const std::vector<std::vector<std::string>> badArguments = {
      {"--rounds", "0"}, {"--rounds", "-1"}, {"--rounds", "x"},          {"--rounds"},
      {"--bogus"},       {"extra"},          {"--corrupt-round", "1.5"},
  };
  for (const auto& args : badArguments) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const Outcome o = RunToEnd(VELOTUNE_BILLBOARD_PATH, args);
    EXPECT_EQ(o.code, 2);
    ExpectOneLineFrom("BillBoard", o.err);
  }

  // A window folder that others may enter: no window, so no rounds.
  const std::string folder = runtime.File("velotune-windows");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0770), 0);
  const Outcome o = RunToEnd(VELOTUNE_BILLBOARD_PATH, {"--rounds", "1"});
  EXPECT_EQ(o.code, 2);
  ExpectOneLineFrom("BillBoard", o.err);
  EXPECT_NE(o.err.find("\"Testing Program\""), std::string::npos) << o.err;
}

}  // namespace
