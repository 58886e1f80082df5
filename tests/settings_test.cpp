// The settings file: profile-file lookups, writes that keep every other byte, file safety,
// integers, the parsed-file cache and the messages that reach the user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "machine/settings.h"
#include "support/fixtures.h"

namespace {

using machine::Settings;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// These bounds are where ParseProfileInt saturates, and they are also round-trip values.
// -kInt64Max is one above kInt64Min, which lets the integer cases tell the two spellings apart.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// The user and group "nobody" of Debian, as whom a root test process checks what an
// unprivileged user meets (root reads and writes whatever the permission bits say).
constexpr uid_t kNobody = 65534;
// A child process that has not finished by then is taken to hang.
constexpr unsigned kChildSeconds = 10;
// Each result string goes through the pipe followed by one NUL. A body must therefore return
// strings without NUL bytes, or the parent sees a single result split into two.
constexpr char kResultSeparator = '\0';

// A string of the bytes of a literal, NUL bytes included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops only that byte. Embedded NULs stay. For
  // example, Bytes("a\0b") has N = 4 and gives 3 bytes, where the const char* constructor would
  // stop after "a".
  return std::string(literal, N - 1);
}

// The tests compare whole error strings, so this text must match the WriteResult::error of a
// refused write byte for byte, path included.
std::string WriteError(const std::string& path, const std::string& reason) {
  return "cannot write the settings file " + path + ": " + reason;
}

// Runs `body` in a child process and returns the strings it returned. An alarm ends a child
// that blocks, so a read that would hang fails the test instead. With `unprivileged`, a root
// test process runs the body as nobody.
std::vector<std::string> InChild(const std::function<std::vector<std::string>()>& body,
                                 bool unprivileged = false) {
  // The pipe is made before the fork, so both processes hold both ends. The child writes its
  // results to one end and the parent reads them from the other.
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  const pid_t child = fork();
  // A setup failure comes back as a one-element vector. The caller's EXPECT_EQ against the
  // expected results then fails with this message instead of going on without a child.
  if (child < 0) return {"fork failed"};
  if (child == 0) {
    close(fds[0]);
    // SIGALRM's default action ends the child. The parent then sees a status that is not a normal
    // exit, and the check after waitpid reports it.
    alarm(kChildSeconds);
    // Groups and gid must be dropped before the uid: once the uid is nobody, setgroups and setgid
    // are no longer permitted. Exit code 2 marks a failed drop, and the body never runs as root
    // when unprivileged was asked for.
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(2);
    std::string out;
    // Every result, the last one included, is followed by the separator. Returning {"a", ""} sends
    // "a\0\0", and returning an empty vector sends nothing.
    for (const std::string& s : body())
      out.append(s).push_back(kResultSeparator);
    size_t done = 0;
    // write may accept fewer bytes than asked, for example when the output is larger than the pipe
    // buffer. The loop therefore resumes at the offset reached so far.
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      // A failed write exits with 3, which the parent turns into the "did not finish" message.
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    // _exit skips atexit handlers, static destructors and stdio flushing inherited from the test
    // process. This keeps gtest's state and buffered output from being run or printed a second
    // time by the child.
    _exit(0);
  }
  // The parent must close its own copy of the write end, or read would never return 0: the pipe
  // would stay open even after the child exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained to EOF before waitpid. A child whose output exceeds the pipe buffer blocks
  // in write until the parent reads, so waiting first would stall until the alarm fired.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      // A signal interrupting read is not the end of the data, so the read is retried.
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // This covers a child ended by the alarm or a signal, and a child that exited with 2 or 3. Any
  // partial output is discarded, and the raw wait status is shown for diagnosis.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {"the child did not finish (status " + std::to_string(status) + ")"};
  std::vector<std::string> results;
  // Since every result ends with a separator, find always succeeds within a stream from a child
  // that exited 0. For example, "a\0\0" splits into "a" and "".
  for (size_t pos = 0; pos < out.size();) {
    const size_t end = out.find(kResultSeparator, pos);
    results.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return results;
}

// Sets a file's modification time an hour back, as a file last written in an earlier run.
void Backdate(const std::string& path) {
  // times[0] is the access time and times[1] the modification time. Both are set to one hour
  // before now.
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW changes the times of a link itself rather than its target. The ASSERT in a
  // void helper ends only this helper, not the calling test.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}


// lstat does not follow the link, so this is true only while the path is still the link and has
// not been replaced by a regular file.
bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// This lists only the directory's own entries, without recursion. The tests use it to show that no
// temporary or stray file was left beside the settings file.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// A settings file in a fresh directory.
class SettingsFile : public ::testing::Test {
 protected:
  std::string Path() const { return s_.Path(); }

  TempDir dir_;
  // dir_ is declared before s_, so it is constructed first and dir_.File is usable here.
  // Constructing Settings does not create the file, as MissingFileReadsAsDefaults shows.
  Settings s_{dir_.File("QXPanel.ini")};
};

// ---- Lookups ----------------------------------------------------------------------------

TEST_F(SettingsFile, LookupsFollowProfileFileRules) {
  struct Case {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string> value;
  };
  // The board section appears twice with different CPUType values, so a lookup shows which
  // duplicate it took.
  const std::string board = "[XQ45-PRO]\nCPUType=Socket775\n[XQ45-PRO]\nCPUType=Socket478\n";
  const std::vector<Case> cases{
      {"names compare without case", "[overclock]\nsafefreq=250\n", "OVERCLOCK", "SafeFreq", "250"},
      {"a BIOS model with a trailing blank", board, "XQ45-PRO ", "CPUType", "Socket775"},
      {"blanks around names in the file", "  [ A ]  \n  Key  =  v  \n", "A", "key", "v"},
      {"the first section of a name wins", board, "xq45-pro", "cputype", "Socket775"},
      {"the first key of a name wins", "[A]\nK=1\nk=2\n", "A", "K", "1"},
      {"a key only in a later duplicate section", "[A]\nX=1\n[a]\nK=2\n", "A", "K", std::nullopt},
      {"keys before the first header belong to no section", "K=1\n[A]\n", "A", "K", std::nullopt},
      {"double quotes", "[A]\nK=\" x \"\n", "A", "K", " x "},
      {"single quotes", "[A]\nK='1,3'\n", "A", "K", "1,3"},
      {"one pair of quotes only", "[A]\nK=\"\"x\"\"\n", "A", "K", "\"x\""},
      {"unmatched quotes stay", "[A]\nK=\"x'\n", "A", "K", "\"x'"},
      {"an empty value", "[A]\nK=\n", "A", "K", ""},
      {"the value runs to the line end", "[A]\nK=a=b ; c\n", "A", "K", "a=b ; c"},
      {"CRLF line ends", "[A]\r\nK=1\r\n", "A", "K", "1"},
      {"comment lines are no keys", "[A]\n;K=1\n# K=2\n", "A", "K", std::nullopt},
      {"a header with text after it", "[A] ; board\nK=1\n", "A", "K", "1"},
      {"a bracket line without a close is no header", "[A]\n[B\nK=1\n", "A", "K", "1"},
      {"a line without '=' is no key", "[A]\nK\n", "A", "K", std::nullopt},
      {"bytes after a NUL", Bytes("[A]\nK=1\n\0\x01\xff\n[B]\nK=2\n"), "B", "K", "2"},
      {"a NUL byte before a header", Bytes("[A]\nK=1\n\0[B]\nK=2\n"), "B", "K", "2"},
      {"NUL bytes around names and values", Bytes("[A]\n\0K\0=\0 1 \0\n"), "A", "K", "1"},
      {"a last line without a line end", "[A]\nK=1", "A", "K", "1"},
      {"an empty file", "", "A", "K", std::nullopt},
  };
  // One Settings object is reused while the file is rewritten for each case. Each case therefore
  // also checks that a rewrite between accesses is seen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(Path(), c.text);
    // "\x01" matches no case's value, so a key that is found with an empty value ("an empty
    // value") is told apart from a key that is absent.
    EXPECT_EQ(s_.ReadString(c.section, c.key, "\x01"), c.value.value_or("\x01"));
    // Every text with a header has the section asked for.
    EXPECT_EQ(s_.HasSection(c.section), c.text.find('[') != std::string::npos);
  }
}

// Names that cannot stand as a section header (an empty one, or one from a BIOS text with
// brackets or control bytes) name no section: reads give the default, writes change nothing.
TEST_F(SettingsFile, NamesThatCannotBeHeadersNameNoSection) {
  // The key before any header and the "[]" section both hold Key. This makes sure a name that
  // trims to empty matches neither of them.
  const std::string text = "Key=preamble\n[A]\nKey=a\n[]\nKey=empty\n";
  WriteText(Path(), text);
  // "" and " \t " trim to empty. "A]" and "[A]" hold brackets, and "A\n[A" would smuggle in a new
  // header. The two-argument string keeps the NUL of "A\0", and 0x7F and the tab are control
  // characters.
  for (const std::string& name : std::vector<std::string>{"", " \t ", "A]", "A\n[A", "[A]",
                                                          std::string("A\0", 2), "A\x7F", "A\tB"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s_.ReadString(name, "Key", "dflt"), "dflt");
    EXPECT_FALSE(s_.HasSection(name));
    EXPECT_EQ(s_.WriteString(name, "Key", "x").error,
              WriteError(Path(),
                         "the section name is empty or holds '[', ']' or a control "
                         "character"));
  }
  // All eight refused writes together left the file byte for byte as it was.
  EXPECT_EQ(ReadText(Path()), text);
  // The valid section is still found case-insensitively, so the refused names neither damaged it
  // nor matched it.
  EXPECT_EQ(s_.ReadString("a", "Key"), "a");
}

// A missing file is not an error for reads: every typed reader returns its default, except
// ReadNumber, which has no default and gives nullopt.
TEST_F(SettingsFile, MissingFileReadsAsDefaults) {
  EXPECT_EQ(s_.ReadString("Overclock", "SafeFreq", "dflt"), "dflt");
  EXPECT_EQ(s_.ReadInt("Board", "ISAIndexPort", 661), 661);
  EXPECT_TRUE(s_.ReadBool("Board", "CLOCKGEN_926", true));
  EXPECT_EQ(s_.ReadNumber("Overclock", "SafeFreq"), std::nullopt);
  EXPECT_FALSE(s_.HasSection("Overclock"));
}

// ---- Writes -----------------------------------------------------------------------------

TEST_F(SettingsFile, WritesChangeOnlyTheirLine) {
  struct Case {
    const char* what;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // In the first case the spaces around "=" stay and the trailing blank after the value is
  // dropped. A new key goes after the section's last non-blank line, ahead of blank lines. A new
  // section goes at the end after one blank line, using the file's line end. A missing final line
  // end is added when a line is appended, but not when the last line is only replaced.
  const std::vector<Case> cases{
      {"the value is replaced, the layout stays", "; c\n[Overclock]\nSafeFreq = 250 \nX=0\n",
       "Overclock", "SafeFreq", "300", "; c\n[Overclock]\nSafeFreq = 300\nX=0\n"},
      {"the file's spelling of names stays", "[overclock]\ninwatch=1\n", "Overclock", "InWatch",
       "0", "[overclock]\ninwatch=0\n"},
      {"CRLF line ends stay", "[A]\r\nK=1\r\nL=2\r\n", "A", "K", "9", "[A]\r\nK=9\r\nL=2\r\n"},
      {"the first duplicate section and key", "[A]\nK=1\nK=2\n[A]\nK=3\n", "A", "K", "9",
       "[A]\nK=9\nK=2\n[A]\nK=3\n"},
      {"a key added to the first duplicate section", "[A]\nX=1\n\n[A]\nK=3\n", "A", "K", "9",
       "[A]\nX=1\nK=9\n\n[A]\nK=3\n"},
      {"a key added after the last non-blank line", "[A]\nK=1\n; c\nno equals\n\n\n[B]\n", "A",
       "New", "v", "[A]\nK=1\n; c\nno equals\nNew=v\n\n\n[B]\n"},
      {"a key added after a lone header", "[A]\n[B]\nK=1\n", "A", "K", "2", "[A]\nK=2\n[B]\nK=1\n"},
      {"an added key takes CRLF", "[A]\r\nK=1\r\n", "A", "L", "2", "[A]\r\nK=1\r\nL=2\r\n"},
      {"an added section takes CRLF", "[A]\r\nK=1\r\n", "B", "K", "2",
       "[A]\r\nK=1\r\n\r\n[B]\r\nK=2\r\n"},
      {"a key after a last line without a line end", "[A]\nK=1", "A", "L", "2", "[A]\nK=1\nL=2\n"},
      {"a section after a last line without a line end", "[A]\nK=1", "B", "K", "2",
       "[A]\nK=1\n\n[B]\nK=2\n"},
      {"a last line replaced keeps having no line end", "[A]\nK=1", "A", "K", "2", "[A]\nK=2"},
      {"a section after a blank last line", "[A]\nK=1\n\n", "B", "K", "2",
       "[A]\nK=1\n\n[B]\nK=2\n"},
      {"an empty file", "", "A", "K", "1", "[A]\nK=1\n"},
      {"NUL and other bytes stay", Bytes("[A]\nK=1\n\0\x01\xff\n[B]\nK=2\n"), "B", "K", "3",
       Bytes("[A]\nK=1\n\0\x01\xff\n[B]\nK=3\n")},
      {"keys before the first header stay", "K=1\n[A]\n", "A", "K", "2", "K=1\n[A]\nK=2\n"},
      {"trimmed names find their lines", "[ XQ45-PRO ]\n CPUType = a\n", "XQ45-PRO ", " cputype",
       "b", "[ XQ45-PRO ]\n CPUType = b\n"},
      {"new names are written trimmed", "", " A ", " K ", "1", "[A]\nK=1\n"},
      {"comments that look like keys stay", "[A]\n;K=1\n#K=2\n", "A", "K", "3",
       "[A]\n;K=1\n#K=2\nK=3\n"},
      {"a header's trailing text stays", "[A] ; c\nK=1\n", "A", "K", "2", "[A] ; c\nK=2\n"},
      {"a value with blanks is quoted", "[A]\n", "A", "K", " x ", "[A]\nK=\" x \"\n"},
      {"a quoted value is quoted again", "[A]\n", "A", "K", "'x'", "[A]\nK=\"'x'\"\n"},
      {"an empty value", "[A]\nK=1\n", "A", "K", "", "[A]\nK=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(Path(), c.before);
    // WriteResult tests as true on success, and its error field holds the message of a refused
    // write.
    const Settings::WriteResult r = s_.WriteString(c.section, c.key, c.value);
    EXPECT_TRUE(r) << r.error;
    EXPECT_EQ(ReadText(Path()), c.after);
    // Reading back must give the value exactly. For example, " x " survives because it was written
    // quoted, and "'x'" survives because a read strips only the outer double quotes.
    EXPECT_EQ(s_.ReadString(c.section, c.key), c.value);
  }
}

TEST_F(SettingsFile, RefusedWritesChangeNothing) {
  struct Case {
    const char* what;
    const char* key;
    std::string value;
    const char* reason;
  };
  constexpr const char* kKeyReason =
      "the key name is empty, begins with '[', ';' or '#', or holds '=' or a control character";
  constexpr const char* kValueReason = "the value holds a line break or a NUL byte";
  // A line break in a value would start a new line in the file; "1\n[Evil]" would add a header. A
  // key of " " trims to empty, and "[K]" or ";K" would read back as a header or a comment.
  const std::vector<Case> cases{
      {"a line feed", "K", "1\n[Evil]", kValueReason},
      {"a carriage return", "K", "1\rX=2", kValueReason},
      {"a NUL byte", "K", std::string("1\0002", 3), kValueReason},
      {"an empty key", " ", "1", kKeyReason},
      {"a key with '='", "K=X", "1", kKeyReason},
      {"a key that would be a header", "[K]", "1", kKeyReason},
      {"a key that would be a comment", ";K", "1", kKeyReason},
      {"a key with a line feed", "K\nX", "1", kKeyReason},
  };
  const std::string text = "[A]\nK=0\n";
  WriteText(Path(), text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every refusal names the file's path and leaves the file unchanged, even after earlier
    // refusals in the same loop.
    EXPECT_EQ(s_.WriteString("A", c.key, c.value).error, WriteError(Path(), c.reason));
    EXPECT_EQ(ReadText(Path()), text);
  }
}

// One NUL byte before a board's section once cut a 2062-byte, 37-section file to its first
// two sections on the next write.
TEST_F(SettingsFile, NulByteBeforeABoardSectionKeepsTheDatabase) {
  std::string text = ReadText(testsupport::SampleIniPath());
  const size_t board = text.find("[XQ45-DS]");
  ASSERT_NE(board, std::string::npos);
  // The NUL is inserted right before "[XQ45-DS]", so that header follows a NUL byte instead of a
  // line end.
  text.insert(board, 1, '\0');
  WriteText(Path(), text);
  std::vector<std::string> sections;
  // A '[' starts a header at the file start, after '\n' or after '\0', as in the lookup case "a
  // NUL byte before a header". The name runs to the next ']'.
  for (size_t pos = 0; (pos = text.find('[', pos)) != std::string::npos; ++pos)
    if (pos == 0 || text[pos - 1] == '\n' || text[pos - 1] == '\0')
      sections.push_back(text.substr(pos + 1, text.find(']', pos) - pos - 1));
  // More than 30 sections shows the full sample database was loaded and scanned, not a cut-down
  // file.
  ASSERT_GT(sections.size(), 30u);
  ASSERT_NE(std::find(sections.begin(), sections.end(), "XQ45-DS"), sections.end());

  ASSERT_TRUE(s_.WriteBool("Overclock", "InWatch", true));
  std::string expected = text;
  const size_t inWatch = expected.find("InWatch=0");
  ASSERT_NE(inWatch, std::string::npos);
  // "InWatch=0" is 9 bytes. The expected file is the original, NUL byte included, with only those
  // 9 bytes replaced.
  expected.replace(inWatch, 9, "InWatch=1");
  EXPECT_EQ(ReadText(Path()), expected);
  for (const std::string& name : sections)
    EXPECT_TRUE(s_.HasSection(name)) << name;
  EXPECT_EQ(s_.ReadString("XQ45-DS", "CPUType"), "Socket775");
}

TEST_F(SettingsFile, WritesReadBack) {
  // Each write replaces the same key, so after the loop the file holds only the last value,
  // kInt64Max, as the expected text below shows.
  for (const int64_t v : {int64_t{0}, int64_t{-1}, kInt64Min, kInt64Max}) {
    ASSERT_TRUE(s_.WriteInt("Board", "Value", v));
    EXPECT_EQ(s_.ReadInt("Board", "Value", 7), v);
  }
  ASSERT_TRUE(s_.WriteBool("Overclock", "InWatch", true));
  EXPECT_TRUE(s_.ReadBool("Overclock", "InWatch", false));
  ASSERT_TRUE(s_.WriteString("CPU", "ProcessorLevel", "6"));
  EXPECT_EQ(s_.ReadString("cpu", "processorlevel"), "6");
  // The sections appear in the order of their first write, each new one after a blank line.
  // Lookups are case-insensitive, so "cpu" finds "[CPU]".
  EXPECT_EQ(ReadText(Path()),
            "[Board]\nValue=9223372036854775807\n\n[Overclock]\nInWatch=1\n\n"
            "[CPU]\nProcessorLevel=6\n");
}

// ---- Integers ---------------------------------------------------------------------------

TEST(SettingsIntegers, ProfileFileForms) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // Leading blanks and a sign are taken, and parsing stops at the first character that is not a
  // digit ("-12x" gives -12, "12 34" gives 12). Prefixes ignore case: 0x1F = 16 + 15 = 31, 0o17 =
  // 8 + 7 = 15, 0b101 = 4 + 1 = 5. A prefix with no valid digit gives 0. Values out of range clamp
  // instead of wrapping, so 0xFFFFFFFFFFFFFFFF gives kInt64Max rather than -1.
  for (const Case& c : std::vector<Case>{
           {"0", 0},
           {"  42", 42},
           {"  -12x", -12},
           {"+7", 7},
           {"0x1F", 31},
           {"0X1f", 31},
           {"0o17", 15},
           {"0b101", 5},
           {"-0x10", -16},
           {"0x", 0},
           {"0b2", 0},
           {"12 34", 12},
           {"abc", 0},
           {"", 0},
           {"000000000000000000000000000001", 1},
           {"9223372036854775807", kInt64Max},
           {"-9223372036854775807", -kInt64Max},
           {"-9223372036854775808", kInt64Min},
           {"9223372036854775808", kInt64Max},
           {"-9223372036854775809", kInt64Min},
           {"99999999999999999999", kInt64Max},
           {"-99999999999999999999", kInt64Min},
           {"0xFFFFFFFFFFFFFFFF", kInt64Max},
           {"0x10000000000000000", kInt64Max},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(machine::ParseProfileInt(c.text), c.value);
  }
}

// Each value is read both as an integer and as a boolean. Any non-zero integer is true, including
// a clamped one and -1.
TEST_F(SettingsFile, IntegersAndBooleansFromTheFile) {
  WriteText(Path(),
            "[A]\nBig=99999999999999999999\nMin=-9223372036854775808\nZero=0x0\nMinus=-1\n"
            "Word=abc\nEmpty=\nHex=0x1F\n");
  struct Case {
    const char* key;
    int64_t asInt;
    bool asBool;
  };
  for (const Case& c : std::vector<Case>{{"Big", kInt64Max, true},
                                         {"Min", kInt64Min, true},
                                         {"Zero", 0, false},
                                         {"Minus", -1, true},
                                         {"Word", 0, false},
                                         {"Empty", 0, false},
                                         {"Hex", 31, true}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(s_.ReadInt("A", c.key, 7), c.asInt);
    // The default passed is the opposite of the expected result, so a pass cannot come from the
    // default.
    EXPECT_EQ(s_.ReadBool("A", c.key, !c.asBool), c.asBool);
  }
  EXPECT_EQ(s_.ReadInt("A", "Missing", 7), 7);
  EXPECT_TRUE(s_.ReadBool("A", "Missing", true));
}

TEST(SettingsNumbers, RealNumbersAsText) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Only the whole text, blanks aside, may form a decimal number. Unit suffixes, a comma, hex and
  // "inf" give nullopt, while an exponent is accepted.
  for (const Case& c :
       {Case{"200", 200.0}, Case{" 266.66 ", 266.66}, Case{"+1e2", 100.0}, Case{"", std::nullopt},
        Case{"abc", std::nullopt}, Case{"1,5", std::nullopt}, Case{"0x10", std::nullopt},
        Case{"inf", std::nullopt}, Case{"250MHz", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(machine::ParseNumber(c.text), c.value);
  }
  // Whole values are written without a fractional part, and 266.66 keeps its two written decimals
  // instead of a longer binary expansion.
  EXPECT_EQ(machine::FormatNumber(200.0), "200");
  EXPECT_EQ(machine::FormatNumber(266.66), "266.66");
  EXPECT_EQ(machine::FormatNumber(333.33), "333.33");
}

// ---- File safety ------------------------------------------------------------------------

TEST_F(SettingsFile, WritesGoThroughSymbolicLinks) {
  // The target lives in a subfolder with mode 0640. Path() becomes a relative link, resolved
  // against the link's own folder, and chain.ini is a link to that link.
  std::filesystem::create_directory(dir_.File("real"));
  const std::string target = dir_.File("real/QXPanel.ini");
  WriteText(target, "[A]\nK=1\n");
  chmod(target.c_str(), 0640);
  std::filesystem::create_symlink("real/QXPanel.ini", Path());      // relative
  std::filesystem::create_symlink(Path(), dir_.File("chain.ini"));  // a link to the link
  const Settings chained(dir_.File("chain.ini"));

  // A write through two links updates the target, leaves both links as links, keeps the target's
  // mode and leaves no extra file beside the target.
  ASSERT_TRUE(chained.WriteString("A", "K", "2"));
  EXPECT_TRUE(IsLink(Path()));
  EXPECT_TRUE(IsLink(dir_.File("chain.ini")));
  EXPECT_EQ(ReadText(target), "[A]\nK=2\n");
  EXPECT_EQ(testsupport::ModeOf(target), 0640u);
  EXPECT_EQ(NamesIn(dir_.File("real")), std::set<std::string>{"QXPanel.ini"});

  // A link to a file that does not exist is refused: whoever made the link would name the file
  // this process creates.
  std::filesystem::create_symlink("made.ini", dir_.File("dangling.ini"));
  // The message must say that the file does not exist, and no file may appear where the link
  // points.
  const Settings::WriteResult dangling = Settings(dir_.File("dangling.ini")).WriteString("A", "K", "3");
  EXPECT_FALSE(dangling);
  EXPECT_NE(dangling.error.find("does not exist"), std::string::npos) << dangling.error;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("made.ini")));
}

// A link of another user's, or one in a folder of another user's, is never followed: on a
// shared machine it could aim a write of root's at any file. Giving a link to another user
// takes root.
TEST_F(SettingsFile, ALinkOfAnotherUserIsNeverFollowed) {
  // lchown to another uid needs root, so the test cannot be set up otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  constexpr uid_t kOther = 65534;  // nobody
  const std::string target = dir_.File("root-only.conf");
  WriteText(target, "[A]\nK=1\n");
  std::filesystem::create_directory(dir_.File("shared"));
  // Nobody owns the shared folder, so in the second case nobody could swap a link there even
  // though root owns the link.
  ASSERT_EQ(chown(dir_.File("shared").c_str(), kOther, kOther), 0);
  const struct {
    std::string link;
    bool otherOwnsLink;
    const char* said;
  } cases[] = {
      {Path(), true, "another user's (uid 65534)"},
      {dir_.File("shared/QXPanel.ini"), false, "folder of another user's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::filesystem::create_symlink(target, c.link);
    if (c.otherOwnsLink) {
      // lchown changes the link's owner, not the target's.
      ASSERT_EQ(lchown(c.link.c_str(), kOther, kOther), 0);
    }
    const Settings::WriteResult w = Settings(c.link).WriteString("A", "K", "2");
    EXPECT_FALSE(w);
    // The message names the reason: the other user's uid for an owned link, and the folder for a
    // link inside a shared one.
    EXPECT_NE(w.error.find(c.said), std::string::npos) << w.error;
    EXPECT_EQ(ReadText(target), "[A]\nK=1\n");
    EXPECT_TRUE(IsLink(c.link));
  }
}

TEST_F(SettingsFile, WritesKeepPermissionBits) {
  // umask can only be read by setting it, so the old mask is set back at once. With the common
  // 022, a new file gets 0644 & ~022 = 0644; with 077 it gets 0600.
  const mode_t umaskBits = umask(022);
  umask(umaskBits);
  // Each existing mode, including 0604, must survive a rewrite exactly, with no umask applied to
  // it.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}, mode_t{0604}}) {
    SCOPED_TRACE(mode);
    WriteText(Path(), "[A]\nK=1\n");
    ASSERT_EQ(chmod(Path().c_str(), mode), 0);
    ASSERT_TRUE(s_.WriteString("A", "K", "2"));
    EXPECT_EQ(testsupport::ModeOf(Path()), mode);
  }
  std::filesystem::remove(Path());
  ASSERT_TRUE(s_.WriteString("A", "K", "1"));
  // A file created by a write gets 0644 reduced by the process umask.
  EXPECT_EQ(testsupport::ModeOf(Path()), 0644u & ~umaskBits);
}

TEST_F(SettingsFile, ReadOnlyFileIsRefused) {
  const std::string text = "[A]\nK=1\n";
  WriteText(Path(), text);
  ASSERT_EQ(chmod(Path().c_str(), 0444), 0);
  EXPECT_EQ(s_.WriteString("A", "K", "2").error, WriteError(Path(), "it is read-only"));
  EXPECT_EQ(ReadText(Path()), text);
  EXPECT_EQ(testsupport::ModeOf(Path()), 0444u);
  EXPECT_EQ(s_.ReadString("A", "K"), "1");
  // Besides the unchanged content and mode, no temporary file is left beside the refused file.
  EXPECT_EQ(NamesIn(dir_.Path()), std::set<std::string>{"QXPanel.ini"});
}

// A FIFO would block an ordinary open until a writer came, a device such as /dev/zero would
// feed a read without end; neither is ever read, and none is replaced.
TEST_F(SettingsFile, PathsThatAreNotRegularFilesAreRefused) {
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir_.File("folder"));
  std::filesystem::create_symlink("/dev/zero", dir_.File("zero-link"));
  // Each path is tried in a child, so an open or read that blocks is ended by the alarm instead of
  // hanging the test run.
  for (const std::string& path :
       {dir_.File("fifo"), dir_.File("folder"), std::string("/dev/zero"), dir_.File("zero-link")}) {
    SCOPED_TRACE(path);
    const std::vector<std::string> results = InChild([&path] {
      const Settings s(path);
      return std::vector<std::string>{s.ReadString("A", "K", "dflt"),
                                      s.HasSection("A") ? "section" : "no section",
                                      s.Problem().value_or(""), s.WriteString("A", "K", "1").error};
    });
    EXPECT_EQ(results,
              (std::vector<std::string>{"dflt", "no section",
                                        "the settings file " + path + " is not a regular file",
                                        WriteError(path, "it is not a regular file")}));
  }
  // After the refusals the FIFO, the folder and the link are still what they were, so none was
  // replaced by a regular file.
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("folder")));
  EXPECT_TRUE(IsLink(dir_.File("zero-link")));
}

// A file the user may not read cannot be edited without losing what it holds: it stays.
TEST_F(SettingsFile, UnreadableFileIsNeverReplaced) {
  const std::string text = "[A]\nK=1\n";
  WriteText(Path(), text);
  // The folder lets nobody reach the file, and mode 0222 denies reading to everyone but root, so
  // this also holds when the tests do not run as root.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path().c_str(), 0222), 0);  // writable, not readable
  const std::string path = Path();
  const std::vector<std::string> results = InChild(
      [&path] {
        const Settings s(path);
        return std::vector<std::string>{s.ReadString("A", "K", "dflt"), s.Problem().value_or(""),
                                        s.WriteString("A", "K", "2").error};
      },
      /*unprivileged=*/true);
  // The read reports the system's "Permission denied" text. The write is refused, because
  // rewriting from a parse of nothing would drop the file's content.
  EXPECT_EQ(results, (std::vector<std::string>{
                         "dflt", "cannot read the settings file " + path + ": Permission denied",
                         WriteError(path, "it exists but cannot be read (Permission denied)")}));
  // Reading permission is given back only so the test itself can check the content.
  ASSERT_EQ(chmod(Path().c_str(), 0644), 0);
  EXPECT_EQ(ReadText(Path()), text);
}

TEST_F(SettingsFile, DirectoryThatIsNotWritable) {
  // With mode 0555 an unprivileged process cannot create any entry in the folder, temporary files
  // included.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0555), 0);
  const std::string path = Path();
  const std::vector<std::string> results = InChild(
      [&path] { return std::vector<std::string>{Settings(path).WriteString("A", "K", "1").error}; },
      /*unprivileged=*/true);
  // Write permission is given back before the checks, since entries cannot be removed from a 0555
  // folder without root.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0700), 0);
  EXPECT_EQ(results, std::vector<std::string>{WriteError(path, "Permission denied")});
  // The error is just the system's text, and the folder stays empty: neither the file nor a
  // temporary one was created.
  EXPECT_TRUE(NamesIn(dir_.Path()).empty());
}

// A write that fails half way (the disk is full, a file-size limit is reached) leaves the old
// file and no temporary file.
TEST_F(SettingsFile, FailedWriteLeavesTheOldFile) {
  const std::string text = "[A]\nK=1\n";
  WriteText(Path(), text);
  const std::string path = Path();
  const std::vector<std::string> results = InChild([&path] {
    constexpr rlim_t kLimitBytes = 1024;
    // The 1024-byte limit is below the 4096-byte value, so the new file cannot be written whole,
    // while the 8-byte old file is still in bounds.
    const rlimit limit{kLimitBytes, kLimitBytes};
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
    // The limit is set inside the child, so it never constrains the test process.
    setrlimit(RLIMIT_FSIZE, &limit);
    return std::vector<std::string>{
        Settings(path).WriteString("A", "K", std::string(4 * kLimitBytes, 'x')).error};
  });
  // "File too large" is the system's text for EFBIG.
  EXPECT_EQ(results, std::vector<std::string>{WriteError(path, "File too large")});
  EXPECT_EQ(ReadText(Path()), text);
  EXPECT_EQ(NamesIn(dir_.Path()), std::set<std::string>{"QXPanel.ini"});
}

// Only names of the form shown by stale, held and fresh may be removed. Of those, a file is
// removed only when it is backdated and not flock-locked. The three other names are kept although
// backdated, because they have a non-numeric part, another base name or a missing part.
TEST_F(SettingsFile, TemporaryFilesOfKilledWritersAreRemoved) {
  WriteText(Path(), "[A]\nK=1\n");
  const std::string stale = "QXPanel.ini.tmp.4000000.0";  // a killed run's
  const std::string held = "QXPanel.ini.tmp.4000001.0";   // a live writer's
  const std::string fresh = "QXPanel.ini.tmp.4000002.0";  // just created
  const std::set<std::string> others{"QXPanel.ini.tmp.mine", "Other.ini.tmp.1.0",
                                     "QXPanel.ini.tmp.1"};
  for (const std::string& name : {stale, held, fresh})
    WriteText(dir_.File(name), "partial");
  for (const std::string& name : others)
    WriteText(dir_.File(name), "the user's");
  for (const std::string& name : {stale, held})
    Backdate(dir_.File(name));
  for (const std::string& name : others)
    Backdate(dir_.File(name));
  // flock locks belong to an open file: one taken here conflicts with one the writer tries.
  const int holder = open(dir_.File(held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  ASSERT_TRUE(s_.WriteString("A", "K", "2"));
  std::set<std::string> expected = others;
  expected.insert({"QXPanel.ini", held, fresh});
  // The stale file is gone. The locked file and the fresh one, which is not backdated, remain.
  EXPECT_EQ(NamesIn(dir_.Path()), expected);

  // Closing the only descriptor releases the lock, so the next write treats the file as stale.
  close(holder);  // the writer died
  ASSERT_TRUE(s_.WriteString("A", "K", "3"));
  expected.erase(held);
  EXPECT_EQ(NamesIn(dir_.Path()), expected);
  // The fresh file survived both writes with its content intact.
  EXPECT_EQ(ReadText(dir_.File(fresh)), "partial");
}

TEST_F(SettingsFile, ProblemNamesTheFile) {
  EXPECT_EQ(s_.Problem(), "the settings file " + Path() + " does not exist");
  WriteText(Path(), "");
  EXPECT_EQ(s_.Problem(), "the settings file " + Path() + " is empty");
  WriteText(Path(), "\n");
  EXPECT_EQ(s_.Problem(), std::nullopt);
  // A file past the bound is never read; a sparse one costs nothing to make.
  std::filesystem::resize_file(Path(), (uintmax_t{64} << 20) + 1);
  EXPECT_EQ(s_.Problem(), "the settings file " + Path() + " is larger than 64 MiB");
  EXPECT_EQ(s_.WriteString("A", "K", "1").error, WriteError(Path(), "it is larger than 64 MiB"));
  // The refused write left the size as it was, so the file was neither truncated nor replaced.
  EXPECT_EQ(std::filesystem::file_size(Path()), (uintmax_t{64} << 20) + 1);
}

TEST_F(SettingsFile, ConcurrentWritersAndReadersLoseNothing) {
  // Four threads write 10 keys each, Key0 to Key39, where thread t writes Key(t*10+i) with value
  // i. Even threads use s_ and odd threads use other, so two caches of the same file race.
  constexpr int kThreads = 4, kKeys = 10;
  const Settings other(Path());  // a second object on the same file, with its own cache
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const Settings& s = t % 2 == 0 ? s_ : other;
      for (int i = 0; i < kKeys; ++i) {
        EXPECT_TRUE(
            s.WriteString("Overclock", "Key" + std::to_string(t * kKeys + i), std::to_string(i)));
        // A key this thread wrote stays; a key of another thread is absent or written.
        EXPECT_EQ(s.ReadString("Overclock", "Key" + std::to_string(t * kKeys)), "0");
        const std::string v =
            s.ReadString("Overclock", "Key" + std::to_string((t + 1) % kThreads * kKeys));
        EXPECT_TRUE(v.empty() || v == "0") << v;
      }
    });
  for (auto& t : threads)
    t.join();
  // Each key must hold k % 10 at the end; Key27, for example, holds "7".
  for (int k = 0; k < kThreads * kKeys; ++k)
    EXPECT_EQ(s_.ReadString("Overclock", "Key" + std::to_string(k)), std::to_string(k % kKeys));
}

// A process killed at an arbitrary moment while writing leaves the old or the new file,
// never a mixture or a truncated one; its temporary file goes with a later write.
TEST_F(SettingsFile, KillDuringWriteLeavesAWholeFile) {
  // The 20000-byte value makes every write long enough for a kill to land in the middle of one.
  const std::string padding(20000, 'p');
  ASSERT_TRUE(s_.WriteString("Overclock", "Padding", padding));
  ASSERT_TRUE(s_.WriteString("Overclock", "InWatch", "0"));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops forever, alternating 0 and 1, until SIGKILL ends it. It never returns into
      // the test.
      for (int i = 0;; ++i)
        s_.WriteString("Overclock", "InWatch", std::to_string(i % 2));
    }
    // The delay grows 1.5 ms per round, from 2 ms to 18.5 ms in round 11, so the kills fall at
    // different points in a write.
    usleep(static_cast<useconds_t>(2000 + round * 1500));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The "missing" default would show a file that had lost the key.
    const std::string inWatch = s_.ReadString("Overclock", "InWatch", "missing");
    EXPECT_TRUE(inWatch == "0" || inWatch == "1") << inWatch;
    EXPECT_EQ(s_.ReadString("Overclock", "Padding"), padding);
  }
  // Every entry is backdated, including temporary files left by killed children. The next write
  // must then leave only the settings file.
  for (const std::string& name : NamesIn(dir_.Path()))
    Backdate(dir_.File(name));
  ASSERT_TRUE(s_.WriteString("Overclock", "InWatch", "0"));
  EXPECT_EQ(NamesIn(dir_.Path()), std::set<std::string>{"QXPanel.ini"});
}

// ---- The parsed file is kept while the file is unchanged --------------------------------

// Every way another program changes the file is seen at the next access, however soon.
TEST_F(SettingsFile, ChangesByOthersAreSeenAtTheNextAccess) {
  // This is the target that the "replaced by a link" change points Path() at.
  WriteText(dir_.File("other.ini"), "[A]\nK=other\n");
  struct Change {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string expected;
  };
  const std::vector<Change> changes{
      {"rewritten in place, same size", [](const std::string& p) { WriteText(p, "[A]\nK=2\n"); },
       "2"},
      {"rewritten in place, longer", [](const std::string& p) { WriteText(p, "[A]\nK=22\n"); },
       "22"},
      {"replaced by a rename",
       [](const std::string& p) {
         WriteText(p + ".new", "[A]\nK=3\n");
         std::filesystem::rename(p + ".new", p);
       },
       "3"},
      {"replaced by a link",
       [this](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(dir_.File("other.ini"), p);
       },
       "other"},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, "dflt"},
  };
  // In the first pass the change comes right after the file was written. In the second the file
  // carries an hour-old modification time. The change must be seen in both.
  for (const bool settled : {false, true}) {
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(c.what) + (settled ? ", file from an earlier run" : ""));
      std::filesystem::remove(Path());  // never write through the link of an earlier round
      WriteText(Path(), "[A]\nK=1\n");
      if (settled) Backdate(Path());
      // The second read can be served from the kept parse, so the change made next must be
      // detected rather than hidden by it.
      ASSERT_EQ(s_.ReadString("A", "K"), "1");
      ASSERT_EQ(s_.ReadString("A", "K"), "1");
      c.make(Path());
      EXPECT_EQ(s_.ReadString("A", "K", "dflt"), c.expected);
    }
  }
  // Same size, and the modification time set back as it was: the change time still moves.
  WriteText(Path(), "[A]\nK=1\n");
  Backdate(Path());
  struct stat before {};
  ASSERT_EQ(stat(Path().c_str(), &before), 0);
  ASSERT_EQ(s_.ReadString("A", "K"), "1");
  WriteText(Path(), "[A]\nK=5\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Flags 0 follow links. The change time cannot be set by utimensat and moves on both the rewrite
  // and this call, so it still tells the files apart.
  ASSERT_EQ(utimensat(AT_FDCWD, Path().c_str(), times, 0), 0);
  EXPECT_EQ(s_.ReadString("A", "K"), "5");
}

// A 10 MB file is parsed once for many accesses, and no shape of file makes the parse or the
// lookups slow.
TEST_F(SettingsFile, LargeFilesAreParsedOnce) {
  // 10 << 20 bytes is 10 MiB.
  constexpr size_t kFileBytes = size_t{10} << 20;
  constexpr int kAccesses = 2000;
  // A parse that is not linear would take hours on a million lines; one in a sanitizer build
  // of the tests takes about a second.
  constexpr auto kParseBound = std::chrono::seconds(10);
  // Each access that read and parsed the whole file again would take tens of milliseconds.
  constexpr auto kAccessesBound = std::chrono::seconds(2);
  struct Shape {
    const char* what;
    std::string head, repeated;
  };
  // InWatch=1 comes first in every shape. A later duplicate section or key with InWatch=0 loses to
  // it, so every read below expects true.
  for (const Shape& shape : std::vector<Shape>{
           {"many boards", "[Overclock]\nInWatch=1\n", "[XQ45-PRO]\nCPUType=Socket775\n\n"},
           {"one duplicated section", "[Overclock]\nInWatch=1\n", "[Overclock]\nInWatch=0\n"},
           {"one section of many keys", "[Overclock]\nInWatch=1\n", "InWatch=0\nOther=2\n"},
       }) {
    SCOPED_TRACE(shape.what);
    std::string text = shape.head;
    // The loop can pass kFileBytes by up to one repetition, which the reserve allows for.
    text.reserve(kFileBytes + shape.repeated.size());
    while (text.size() < kFileBytes)
      text += shape.repeated;
    WriteText(Path(), text);
    // The file is backdated as one from an earlier run, like the settled case of the change test.
    Backdate(Path());
    const auto parseStart = std::chrono::steady_clock::now();
    // Only this first access pays for reading and parsing the whole file.
    ASSERT_TRUE(s_.ReadBool("Overclock", "InWatch", false));
    EXPECT_LT(std::chrono::steady_clock::now() - parseStart, kParseBound);
    const auto start = std::chrono::steady_clock::now();
    // There are 4000 lookups within 2 seconds. The missing key also covers a lookup that finds
    // nothing.
    for (int i = 0; i < kAccesses; ++i) {
      ASSERT_TRUE(s_.ReadBool("Overclock", "InWatch", false));
      ASSERT_EQ(s_.ReadString("Overclock", "Missing", "dflt"), "dflt");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAccessesBound);
  }
}

}  // namespace
