// Generated settings files, with random writes and reads against them: sections and keys of a
// few names in every spelling, duplicates, comments, CRLF and mixed line ends, NUL and other
// control bytes, long lines and garbage. Every write must read back, must keep every byte but
// its own line (or add one key line, or one section at the end), and must change no other
// lookup; every read must agree with a plain reference reading of the profile-file rules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "machine/settings.h"
#include "support/fixtures.h"

namespace {

using machine::Settings;

constexpr std::mt19937::result_type kSeed = 0x5E771265;
constexpr int kFiles = 2000;
constexpr size_t kOperationsPerFile = 3;
constexpr int kMaxLines = 24;
constexpr size_t kLongBytes = 3000;

const std::vector<std::string> kSections{"Overclock", "CPU", "XQ45-PRO", "XQ45-DS", "A", "b"};
const std::vector<std::string> kKeys{"InWatch", "SafeFreq", "CPUType", "K", "Key2", "x"};

// ---- A plain reading of the rules, line by line --------------------------------------------

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s, bool inFile) {
  const auto blank = [inFile](char c) { return IsBlank(c) || (inFile && c == '\0'); };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

// The name of a header line, or nothing when the line is no header.
std::optional<std::string_view> HeaderName(std::string_view line) {
  const std::string_view t = Trim(line, true);
  if (t.empty() || t.front() != '[' || t.find(']') == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, t.find(']') - 1), true);
}

using LineList = std::vector<std::string_view>;

std::optional<std::string> ReferenceRead(const LineList& lines, std::string_view section,
                                         std::string_view key) {
  section = Trim(section, false);
  key = Trim(key, false);
  bool inSection = false;
  for (const std::string_view line : lines) {
    if (const auto name = HeaderName(line)) {
      if (inSection) return std::nullopt;  // the first section of the name has ended
      inSection = SameName(*name, section);
      continue;
    }
    const std::string_view t = Trim(line, true);
    if (!inSection || t.empty() || t.front() == ';' || t.front() == '#' || t.front() == '[')
      continue;
    const size_t assign = line.find('=');
    if (assign == std::string_view::npos || !SameName(Trim(line.substr(0, assign), true), key))
      continue;
    std::string_view value = Trim(line.substr(assign + 1), true);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// ---- Generation ----------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(std::mt19937::result_type seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool OneIn(size_t n) { return Below(n) == 0; }

  // A name as a person or another program may have spelled it, NUL bytes around it only in
  // the file (a caller's name with one cannot be written).
  std::string Spelled(const std::string& name, bool nulBlanks) {
    std::string s = name;
    for (char& c : s)
      if (OneIn(3) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    return Blanks(nulBlanks) + s + Blanks(nulBlanks);
  }

  std::string Blanks(bool nulBlanks = true) {
    static const std::vector<std::string> kBlanks{"", "", "", " ", "\t", "  "};
    return nulBlanks && OneIn(8) ? std::string(1, '\0') : kBlanks[Below(kBlanks.size())];
  }

  std::string Bytes(size_t n, bool anyByte) {
    std::string s(n, ' ');
    for (char& c : s)
      c = anyByte ? static_cast<char>(Below(256)) : static_cast<char>(' ' + Below(95));
    return s;
  }

  // A value a write may give: printable text with quotes and blanks, high bytes, tabs and
  // other control bytes that do not end a line.
  std::string Value() {
    switch (Below(6)) {
      case 0:
        return "";
      case 1:
        return std::to_string(static_cast<int64_t>(rng_()) - (int64_t{1} << 31));
      case 2:
        return Bytes(kLongBytes + Below(kLongBytes), false);
      case 3: {
        std::string s = Bytes(1 + Below(12), true);
        for (char& c : s)
          if (c == '\n' || c == '\r' || c == '\0') c = '\x01';
        return s;
      }
      default: {
        static const std::vector<std::string> kParts{"\"", "'", " ", "x",   "=",
                                                     ";",  "[", "]", "0x1F"};
        std::string s;
        for (size_t n = Below(6); n > 0; --n)
          s += kParts[Below(kParts.size())];
        return s;
      }
    }
  }

  std::string File() {
    const std::vector<std::string> lineEnds{"\n", "\r\n"};
    const bool mixed = OneIn(5);
    const std::string fileEnd = lineEnds[Below(2)];
    std::string text;
    const size_t lines = Below(kMaxLines + 1);
    for (size_t i = 0; i < lines; ++i) {
      text += Line();
      if (i + 1 < lines || !OneIn(3)) text += mixed ? lineEnds[Below(2)] : fileEnd;
    }
    return text;
  }

 private:
  std::string Line() {
    const std::string& section = kSections[Below(kSections.size())];
    const std::string& key = kKeys[Below(kKeys.size())];
    switch (Below(12)) {
      case 0:
      case 1:
      case 2:
        return Blanks() + "[" + Spelled(section, true) + "]" + (OneIn(4) ? " ; note" : "");
      case 3:
      case 4:
      case 5:
      case 6: {
        std::string value = Value();
        for (char& c : value)
          if (c == '\n') c = ' ';
        return Spelled(key, true) + "=" + value;
      }
      case 7:
        return (OneIn(2) ? ";" : "#") + (OneIn(2) ? key + "=1" : "[" + section + "]");
      case 8:
        return Blanks();
      case 9:
        return OneIn(2) ? key : "[" + section;  // no '=', or a header never closed
      case 10:
        return Bytes(OneIn(8) ? kLongBytes : Below(40), true);
      default:
        return std::string(1, '\0') + "[" + section + "]";
    }
  }

  std::mt19937 rng_;
};

// ---- Checks --------------------------------------------------------------------------------

// The line end a new line takes: that of the file's first line.
std::string LineEndOf(const std::string& text) {
  const size_t lf = text.find('\n');
  return lf != std::string::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

std::string Encoded(const std::string& value) {
  const bool quote =
      !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                         (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                          value.back() == value.front()));
  return quote ? "\"" + value + "\"" : value;
}

// Whether `after` is `before` with `inserted` put in at one place.
bool IsInsertion(const std::string& before, const std::string& after, const std::string& inserted) {
  if (after.size() != before.size() + inserted.size()) return false;
  size_t prefix = 0;
  while (prefix < before.size() && before[prefix] == after[prefix])
    ++prefix;
  size_t suffix = 0;
  while (suffix < before.size() &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  for (size_t at = before.size() - suffix; at <= prefix; ++at)
    if (after.compare(at, inserted.size(), inserted) == 0) return true;
  return false;
}

// Whether `after` differs from `before` only inside one line.
bool ChangesOneLine(const std::string& before, const std::string& after) {
  size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
    ++prefix;
  size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  const auto changed = [&](const std::string& s) {
    return std::string_view(s).substr(prefix, s.size() - prefix - suffix);
  };
  return changed(before).find('\n') == std::string_view::npos &&
         changed(after).find('\n') == std::string_view::npos;
}

// What a write may have done to the bytes: its own line changed, a key line added, or the
// section added at the end.
bool IsTheWritesOwnChange(const std::string& before, const std::string& after,
                          const std::string& section, const std::string& key,
                          const std::string& value) {
  if (ChangesOneLine(before, after)) return true;
  const std::string eol = LineEndOf(before);
  const std::string line = std::string(Trim(key, false)) + "=" + Encoded(value) + eol;
  if (IsInsertion(before, after, line) || IsInsertion(before, after, eol + line)) return true;
  std::string tail;
  if (!before.empty()) {
    if (before.back() != '\n') tail += eol;
    const std::vector<std::string_view> lines = Lines(before);
    if (!Trim(lines.back(), true).empty()) tail += eol;  // a blank line between sections
  }
  tail += "[" + std::string(Trim(section, false)) + "]" + eol + line;
  return after == before + tail;
}

// A directory for the generated files, removed at the end. Thousands of durable writes: on a
// memory file system their flushes cost nothing.
class FuzzDirectory {
 public:
  FuzzDirectory() {
    std::string pattern = std::filesystem::is_directory("/dev/shm")
                              ? "/dev/shm/velotune-fuzz-XXXXXX"
                              : "/tmp/velotune-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~FuzzDirectory() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  FuzzDirectory(const FuzzDirectory&) = delete;
  FuzzDirectory& operator=(const FuzzDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

bool ReferenceHasSection(const LineList& lines, std::string_view section) {
  for (const std::string_view line : lines)
    if (const auto name = HeaderName(line); name && SameName(*name, section)) return true;
  return false;
}

TEST(SettingsFuzz, WritesKeepEveryOtherByteAndReadsFollowTheRules) {
  const FuzzDirectory dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string path = dir.Path() + "/QXPanel.ini";
  Generator gen(kSeed);
  int writes = 0, appendedSections = 0, refusals = 0;
  for (int file = 0; file < kFiles && !testing::Test::HasFailure(); ++file) {
    const std::string initial = gen.File();
    testsupport::WriteText(path, initial);
    const Settings s(path);
    const size_t probedOperation = gen.Below(kOperationsPerFile);
    for (size_t op = 0; op < kOperationsPerFile && !testing::Test::HasFailure(); ++op) {
      SCOPED_TRACE("file " + std::to_string(file) + ", operation " + std::to_string(op));
      const std::string before = testsupport::ReadText(path);
      const bool nulInName = gen.OneIn(20);
      const std::string section = gen.Spelled(kSections[gen.Below(kSections.size())], nulInName);
      const std::string key = gen.Spelled(kKeys[gen.Below(kKeys.size())], nulInName);
      const bool named = Trim(section, false).size() == Trim(section, true).size() &&
                         Trim(key, false).size() == Trim(key, true).size();
      std::string value = gen.Value();
      const bool injects = gen.OneIn(10);
      if (injects) value.insert(gen.Below(value.size() + 1), 1, "\n\r\0"[gen.Below(3)]);

      const bool hadSection = s.HasSection(section);
      const Settings::WriteResult r = s.WriteString(section, key, value);
      const std::string after = testsupport::ReadText(path);
      if (injects || !named) {
        // A line break or NUL in the value, or a NUL left at the end of a name.
        EXPECT_FALSE(r);
        EXPECT_EQ(after, before);
        ++refusals;
        continue;
      }
      ASSERT_TRUE(r) << r.error;
      ++writes;
      appendedSections += hadSection ? 0 : 1;
      EXPECT_EQ(s.ReadString(section, key, "\x01missing"), value);
      EXPECT_EQ(Settings(path).ReadString(section, key, "\x01missing"), value);
      const LineList linesBefore = Lines(before), linesAfter = Lines(after);
      EXPECT_EQ(ReferenceRead(linesAfter, section, key), value);
      EXPECT_TRUE(IsTheWritesOwnChange(before, after, section, key, value));

      // Every other lookup gives what it gave before in the reference reading, and (at one
      // operation of each file, since each read of a file this fresh compares its bytes) the
      // same here.
      const bool probe = op == probedOperation;
      for (const std::string& otherSection : kSections) {
        if (probe) {
          ASSERT_EQ(s.HasSection(otherSection), ReferenceHasSection(linesAfter, otherSection));
        }
        for (const std::string& otherKey : kKeys) {
          const bool written =
              SameName(otherSection, Trim(section, false)) && SameName(otherKey, Trim(key, false));
          const std::optional<std::string> expected =
              written ? std::optional<std::string>(value)
                      : ReferenceRead(linesBefore, otherSection, otherKey);
          ASSERT_EQ(ReferenceRead(linesAfter, otherSection, otherKey), expected)
              << otherSection << "/" << otherKey;
          if (!probe) continue;
          ASSERT_EQ(s.ReadString(otherSection, otherKey, "\x01missing"),
                    expected.value_or("\x01missing"));
          const int64_t asInt = expected ? machine::ParseProfileInt(*expected) : -7;
          ASSERT_EQ(s.ReadInt(otherSection, otherKey, -7), asInt);
          ASSERT_EQ(s.ReadBool(otherSection, otherKey, true), asInt != 0);
        }
      }
    }
  }
  // The generator reaches every kind of write.
  EXPECT_GT(writes, kFiles);
  EXPECT_GT(refusals, kFiles / 10);
  EXPECT_GT(appendedSections, 0);
}

}  // namespace
