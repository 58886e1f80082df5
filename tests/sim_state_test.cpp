// The simulated board's state file: whatever the file holds, the driver comes up and answers,
// says once what was wrong, starts the board at power-on when its own entry is damaged, keeps
// the other boards' entries that are still valid, and never throws or crashes. Failures to
// write the file are reported.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "os/clock.h"
#include "sim/catalog.h"
#include "sim/sim_driver.h"
#include "support/fixtures.h"

namespace {

using sim::json;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// A host-bridge register that software may write on every board here: a board whose saved
// state came back shows the mark in it; at power-on it reads 0.
constexpr uint8_t kMarkRegister = 0x44;
constexpr uint8_t kMark = 0x5A;
// A running watchdog is saved with its deadline as wall-clock time; an hour ahead it does not
// run out during a test.
constexpr double kHourMs = 3600.0 * 1000.0;
// Far deeper than any stack allows a recursive parser, copy or serialiser to go.
constexpr size_t kStackOverflowDepth = 100000;

// The boards of the tests, each with where its clock generator's (or Super I/O chip's) running
// watchdog keeps its deadline in the board's entry.
struct BoardCase {
  const char* name;
  const char* deadline;
};
constexpr BoardCase kMcp78State{"XN78-GD", "/nvidia-pll/watchdog/expiresAtUnixMs"};
constexpr BoardCase kIcs926State{"XQ45-PRO", "/smbus~169/watchdogExpiresAtUnixMs"};
constexpr BoardCase kMcp7aState{"XN9400-ITX", "/pci~100:03.3/watchdog/expiresAtUnixMs"};
constexpr BoardCase kNf630iState{"XN73-V", "/pci~100:03.4/watchdog/expiresAtUnixMs"};
constexpr BoardCase kSuperIoState{"XA480-M", "/superio/watchdogExpiresAtUnixMs"};

const sim::BoardDef& Def(const char* name) {
  const sim::BoardDef* def = sim::FindBoard(name);
  if (!def) throw std::runtime_error(std::string("no catalog board ") + name);
  return *def;
}

// A board's entry as SaveState writes it after a run: the mark set and the watchdog running.
json SavedEntry(const BoardCase& board) {
  sim::Board b(Def(board.name));
  b.Pci().WriteByte({0, 0, 0}, kMarkRegister, kMark);
  json entry = b.SaveState();
  entry[json::json_pointer(board.deadline)] = os::Clock::WallMs() + kHourMs;
  return entry;
}

// The power-on state of a board as its devices save it.
// Each board's power-on state, made once.
const json& PowerOnState(const char* name) {
  static std::map<std::string, json> made;
  auto [at, fresh] = made.try_emplace(name);
  if (fresh) at->second = sim::Board(Def(name)).SaveState();
  return at->second;
}

// A PCI configuration word read through the request interface, as the program reads it.
std::optional<uint16_t> PciWord(hw::PortIoDriver& d, uint8_t reg) {
  using namespace hw::layout;
  std::array<uint8_t, kPciSize> b{};
  hw::PutU32(b, kPciRegister, reg);
  if (!d.Control(hw::kIoctlReadPciWord, b)) return std::nullopt;
  return hw::GetU16(b, kPciResult);
}

bool WritePciByte(hw::PortIoDriver& d, uint8_t reg, uint8_t value) {
  using namespace hw::layout;
  std::array<uint8_t, kPciSize> b{};
  hw::PutU32(b, kPciRegister, reg);
  b[kPciWriteValue] = value;
  return d.Control(hw::kIoctlWritePciByte, b);
}

// `doc` with the value at `pointer` replaced by the text `raw` (which need not be JSON), or
// removed when `raw` is nothing. The pointer "" stands for the whole file.
std::string Edited(json doc, const std::string& pointer, const std::optional<std::string>& raw) {
  if (pointer.empty()) return raw.value_or("");
  const json::json_pointer at(pointer);
  if (!raw) {
    doc[at.parent_pointer()].erase(at.back());
    return doc.dump(1);
  }
  const std::string placeholder = "@@replaced@@";
  doc[at] = placeholder;
  std::string text = doc.dump(1);
  const std::string quoted = '"' + placeholder + '"';
  text.replace(text.find(quoted), quoted.size(), *raw);
  return text;
}

// Nesting `depth` levels deep: arrays or objects, closed or left open.
std::string Nested(size_t depth, bool objects, bool closed) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i)
    open += objects ? "{\"a\":" : "[";
  if (!closed) return open;
  for (size_t i = 0; i < depth; ++i)
    close += objects ? "}" : "]";
  return open + "0" + close;
}

// A state file of two boards, the one opened and another.
class StateFile {
 public:
  StateFile(const BoardCase& own, const BoardCase& other)
      : own_(own), other_(other), ownEntry_(SavedEntry(own)), otherEntry_(SavedEntry(other)) {}

  const BoardCase& Own() const { return own_; }
  const json& OtherEntry() const { return otherEntry_; }
  json Document() const {
    return {{"format", 1}, {"boards", {{own_.name, ownEntry_}, {other_.name, otherEntry_}}}};
  }
  // The pointer to a board's entry, or to a member below it.
  std::string OwnAt(const std::string& below = "") const {
    return std::string("/boards/") + own_.name + below;
  }
  std::string OtherAt(const std::string& below = "") const {
    return std::string("/boards/") + other_.name + below;
  }

 private:
  BoardCase own_, other_;
  json ownEntry_, otherEntry_;
};

// What a start on a state file came to.
struct Outcome {
  std::vector<std::string> warnings;
  bool answers = false;         // requests were served with the board's identity
  bool restored = false;        // the saved mark came back
  bool atPowerOn = false;       // every device is at its power-on state
  std::optional<json> other;    // the other board's entry in the file written at the end
  bool rewrittenSound = false;  // a second start on that file has nothing to say
  double seconds = 0.0;         // processor time of the start, a request and the save
};

Outcome Start(const StateFile& file, const std::string& text, const std::string& path) {
  WriteText(path, text);
  Outcome o;
  // Processor time, which other programs on a busy machine do not stretch.
  const std::clock_t started = std::clock();
  {
    sim::SimDriver driver(Def(file.Own().name), path);
    o.warnings = driver.Warnings();
    o.atPowerOn = driver.GetBoard().SaveState() == PowerOnState(file.Own().name);
    const auto vendor = PciWord(driver, 0x00);
    const auto mark = PciWord(driver, kMarkRegister);
    o.answers = vendor == Def(file.Own().name).hostVendor && mark.has_value();
    o.restored = mark && (*mark & 0xFF) == kMark;
  }
  o.seconds = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
  const json written = json::parse(ReadText(path), nullptr, /*allow_exceptions=*/false);
  const json::json_pointer other(file.OtherAt());
  if (written.contains(other)) o.other = written[other];
  sim::SimDriver again(Def(file.Own().name), path);
  o.rewrittenSound = again.Warnings().empty();
  return o;
}

// One warning, on one line, naming the file.
void ExpectOneWarning(const Outcome& o, const std::string& path) {
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.warnings[0].find('\n'), std::string::npos) << o.warnings[0];
  EXPECT_NE(o.warnings[0].find(path), std::string::npos) << o.warnings[0];
}

class SimStateTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("velotune-sim-state.json");
};

TEST_F(SimStateTest, ASoundFileRestoresTheBoardAndKeepsTheOtherBoards) {
  for (const BoardCase& own : {kMcp78State, kIcs926State, kMcp7aState, kNf630iState, kSuperIoState}) {
    SCOPED_TRACE(own.name);
    const StateFile file(own, own.name == kMcp78State.name ? kIcs926State : kMcp78State);
    const Outcome o = Start(file, file.Document().dump(), path_);
    EXPECT_TRUE(o.warnings.empty()) << o.warnings[0];
    EXPECT_TRUE(o.answers);
    EXPECT_TRUE(o.restored);
    EXPECT_EQ(o.other, file.OtherEntry());
  }
}

TEST_F(SimStateTest, NoFileIsAPowerOnWithoutWarning) {
  sim::SimDriver driver(Def(kMcp78State.name), path_);
  EXPECT_TRUE(driver.Warnings().empty());
  EXPECT_EQ(driver.GetBoard().SaveState(), PowerOnState(kMcp78State.name));
}

// Every catalog board takes back what it saved, changed or at power-on.
TEST_F(SimStateTest, EveryCatalogBoardTakesBackItsOwnState) {
  for (const sim::BoardDef& def : sim::Catalog()) {
    SCOPED_TRACE(def.name);
    sim::Board saved(def);
    saved.Pci().WriteByte({0, 0, 0}, kMarkRegister, kMark);
    sim::Board next(def);
    std::string fault;
    EXPECT_TRUE(next.LoadState(saved.SaveState(), &fault)) << fault;
    EXPECT_EQ(next.SaveState(), saved.SaveState());
    EXPECT_TRUE(next.LoadState(PowerOnState(def.name.c_str()), &fault)) << fault;
  }
}

// ---- Damage of every kind: one warning, the board at power-on when its entry is hit --------

struct Damage {
  const char* what;
  const BoardCase& own;
  std::string pointer;             // relative to the own board's entry when it starts with '>'
  std::optional<std::string> raw;  // the text put there; nothing removes the member
  bool restored;                   // the board keeps its saved state
  bool otherKept;
};

const std::string kHexRegisters(512, '0');
const std::string kDeep = Nested(kStackOverflowDepth, false, true);
const std::string kDeepObjects = Nested(kStackOverflowDepth, true, true);
const std::string kDeepOpen = Nested(kStackOverflowDepth, false, false);

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> damages{
      // The file as a whole.
      {"format as a string, no boards", kMcp78State, "", R"({"format":"1","boards":{}})", false, false},
      {"empty", kMcp78State, "", "", false, false},
      {"random bytes", kIcs926State, "", std::string("\x00\xff\x7b\x22\x01", 5), false, false},
      {"truncated", kMcp78State, "", R"({"format":1,"boards":{"XN78-GD":{"nvidia-pll":{"lat)", false,
       false},
      {"not an object", kMcp78State, "", "[1,2]", false, false},
      {"a number", kMcp78State, "", "42", false, false},
      {"a number beyond double", kMcp78State, "", R"({"format":1e999,"boards":{}})", false, false},
      {"deep arrays", kMcp78State, "", kDeep, false, false},
      {"deep arrays left open", kMcp78State, "", kDeepOpen, false, false},
      {"deep objects", kIcs926State, "", kDeepObjects, false, false},
      {"format a string", kMcp78State, "/format", R"("1")", true, true},
      {"format 2", kMcp78State, "/format", "2", true, true},
      {"format 1.0", kMcp78State, "/format", "1.0", true, true},
      {"format missing", kMcp78State, "/format", std::nullopt, true, true},
      {"format deep", kMcp78State, "/format", kDeep, true, true},
      {"unknown member", kMcp78State, "/extra", "0", true, true},
      {"boards an array", kMcp78State, "/boards", "[]", false, false},
      {"boards missing", kMcp78State, "/boards", std::nullopt, false, false},
      {"boards deep", kMcp78State, "/boards", kDeep, false, false},
      // The boards' entries.
      {"own entry an array", kMcp78State, ">", "[]", false, true},
      {"own entry null", kIcs926State, ">", "null", false, true},
      {"own entry deep", kMcp78State, ">", kDeep, false, true},
      {"other entry an array", kMcp78State, "/boards/XQ45-PRO", "[]", true, false},
      {"other entry deep", kMcp78State, "/boards/XQ45-PRO", kDeep, true, false},
      {"other entry's device deep", kMcp78State, "/boards/XQ45-PRO/smbus~169", kDeepObjects, true,
       false},
      {"other entry's device bad", kMcp78State, "/boards/XQ45-PRO/smbus~169/registers", "\"00\"", true,
       false},
      {"a board the catalog lacks", kMcp78State, "/boards/XX-NONE", "{}", true, true},
      {"a board in other letters", kMcp78State, "/boards/xq45-pro", "{}", true, true},
      {"a device missing", kMcp78State, ">/pci~100:00.0", std::nullopt, false, true},
      {"a device unknown", kMcp78State, ">/pci~100:1f.7", '"' + kHexRegisters + '"', false, true},
      // nVidia MCP78: the PLL block.
      {"latched negative", kMcp78State, ">/nvidia-pll/latched", "-1", false, true},
      {"latched over 32 bits", kMcp78State, ">/nvidia-pll/latched", "4294967296", false, true},
      {"latched a fraction", kMcp78State, ">/nvidia-pll/latched", "1.5", false, true},
      {"latched a string", kMcp78State, ">/nvidia-pll/latched", R"("1")", false, true},
      {"latched missing", kMcp78State, ">/nvidia-pll/latched", std::nullopt, false, true},
      {"block registers short", kMcp78State, ">/nvidia-pll/registers", R"("00")", false, true},
      {"block registers not hex", kMcp78State, ">/nvidia-pll/registers",
       '"' + std::string(512, 'z') + '"', false, true},
      {"watchdog an array", kMcp78State, ">/nvidia-pll/watchdog", "[]", false, true},
      {"watchdog deep", kMcp78State, ">/nvidia-pll/watchdog", kDeepObjects, false, true},
      {"watchdog registers a number", kMcp78State, ">/nvidia-pll/watchdog/registers", "7", false, true},
      {"deadline a string", kMcp78State, ">/nvidia-pll/watchdog/expiresAtUnixMs", R"("soon")", false,
       true},
      {"deadline null", kMcp78State, ">/nvidia-pll/watchdog/expiresAtUnixMs", "null", false, true},
      {"deadline before 1970", kMcp78State, ">/nvidia-pll/watchdog/expiresAtUnixMs", "-1", false, true},
      {"deadline centuries ahead", kMcp78State, ">/nvidia-pll/watchdog/expiresAtUnixMs", "1e300", false,
       true},
      // Longer than any chip counts, even at the slowest time scale: a board hung for ever.
      {"deadline 364 days ahead", kSuperIoState, ">/superio/watchdogExpiresAtUnixMs",
       std::to_string(static_cast<int64_t>(os::Clock::WallMs() + 364 * 24 * kHourMs)), false, true},
      // An SMBus clock chip.
      {"chip registers short", kIcs926State, ">/smbus~169/registers", R"("00")", false, true},
      {"chip registers missing", kIcs926State, ">/smbus~169/registers", std::nullopt, false, true},
      {"chip deadline a boolean", kIcs926State, ">/smbus~169/watchdogExpiresAtUnixMs", "true", false,
       true},
      {"chip deadline an object", kIcs926State, ">/smbus~169/watchdogExpiresAtUnixMs", "{}", false,
       true},
      {"chip unknown member", kIcs926State, ">/smbus~169/extra", "1", false, true},
      {"configuration space a number", kIcs926State, ">/pci~100:00.0", "0", false, true},
      // nVidia MCP7A: the PLL function, its pair and its power-management block.
      {"pair of one", kMcp7aState, ">/pci~100:03.3/pll", "[1]", false, true},
      {"pair of three", kMcp7aState, ">/pci~100:03.3/pll", "[1,2,4]", false, true},
      {"pair an object", kMcp7aState, ">/pci~100:03.3/pll", R"({"m":1})", false, true},
      {"M over 8 bits", kMcp7aState, ">/pci~100:03.3/pll", "[256,64]", false, true},
      {"N outside its bits", kMcp7aState, ">/pci~100:03.3/pll", "[10,3]", false, true},
      {"N over its field", kMcp7aState, ">/pci~100:03.3/pll", "[10,512]", false, true},
      {"power block a number", kMcp7aState, ">/pci~100:03.3/pm", "5", false, true},
      {"configuration empty", kMcp7aState, ">/pci~100:03.3/config", R"("")", false, true},
      {"MCP7A deadline an array", kMcp7aState, ">/pci~100:03.3/watchdog/expiresAtUnixMs", "[]", false,
       true},
      // nVidia NF630i.
      {"N over 8 bits", kNf630iState, ">/pci~100:03.4/pll", "[256,1]", false, true},
      {"M negative", kNf630iState, ">/pci~100:03.4/pll", "[1,-1]", false, true},
      {"NF630i watchdog missing", kNf630iState, ">/pci~100:03.4/watchdog", std::nullopt, false, true},
      // A Super I/O chip's register files and watchdog.
      {"register files an array", kSuperIoState, ">/superio/devices", "[]", false, true},
      {"register files missing", kSuperIoState, ">/superio/devices", std::nullopt, false, true},
      {"logical device 07", kSuperIoState, ">/superio/devices/07", '"' + kHexRegisters + '"', false,
       true},
      {"logical device 256", kSuperIoState, ">/superio/devices/256", '"' + kHexRegisters + '"', false,
       true},
      {"logical device x", kSuperIoState, ">/superio/devices/x", '"' + kHexRegisters + '"', false, true},
      {"register file short", kSuperIoState, ">/superio/devices/7", R"("00")", false, true},
      {"Super I/O deadline an object", kSuperIoState, ">/superio/watchdogExpiresAtUnixMs", "{}", false,
       true},
  };
  return damages;
}

TEST_F(SimStateTest, DamageGivesOneWarningAndKeepsWhatIsStillValid) {
  for (const Damage& d : Damages()) {
    SCOPED_TRACE(std::string(d.own.name) + ": " + d.what);
    const StateFile file(d.own, d.own.name == kIcs926State.name ? kMcp78State : kIcs926State);
    const std::string pointer =
        d.pointer.starts_with('>') ? file.OwnAt(d.pointer.substr(1)) : d.pointer;
    const Outcome o = Start(file, Edited(file.Document(), pointer, d.raw), path_);
    ExpectOneWarning(o, path_);
    EXPECT_TRUE(o.answers);
    EXPECT_EQ(o.restored, d.restored);
    // A board that does not keep its saved state is at power-on in every device.
    EXPECT_EQ(o.atPowerOn, !d.restored);
    if (d.otherKept) {
      EXPECT_EQ(o.other, file.OtherEntry());
    } else {
      EXPECT_FALSE(o.other.has_value());
    }
    EXPECT_TRUE(o.rewrittenSound);
  }
}

TEST_F(SimStateTest, TheWarningSaysWhatIsWrongAndWhatFollows) {
  const StateFile file(kMcp78State, kIcs926State);
  struct Case {
    std::string pointer;
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {file.OwnAt("/nvidia-pll/latched"), "-1",
       "has an entry for board XN78-GD whose device nvidia-pll is not valid; board XN78-GD "
       "starts at its power-on state."},
      {file.OtherAt(), kDeep,
       "has an entry for board XQ45-PRO nested deeper than a state file can be; board XN78-GD "
       "keeps its saved state, and the saved state of 1 other board is dropped."},
      {"/format", R"("1")", R"(does not have "format": 1; board XN78-GD keeps its saved state.)"},
      {"", "{",
       "cannot be parsed as JSON (error at byte 2); every board starts at its power-on "
       "state."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    const Outcome o = Start(file, Edited(file.Document(), c.pointer, c.raw), path_);
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_EQ(o.warnings[0], "the state file " + path_ + " " + c.expected);
  }
}

// ---- sim reset ------------------------------------------------------------------------------

TEST_F(SimStateTest, ResetRewritesADamagedFileKeepingTheValidEntries) {
  const StateFile file(kMcp78State, kIcs926State);
  const json doc = file.Document();
  struct Case {
    const char* what;
    std::string text;
    bool otherKept;
  };
  const Case cases[] = {
      {"sound", doc.dump(), true},
      {"format as a string", Edited(doc, "/format", R"("1")"), true},
      {"own entry damaged", Edited(doc, file.OwnAt("/nvidia-pll/latched"), "[]"), true},
      {"own entry deep", Edited(doc, file.OwnAt(), kDeep), true},
      {"a board the catalog lacks", Edited(doc, "/boards/XX-NONE", "[]"), true},
      {"other entry deep", Edited(doc, file.OtherAt(), kDeep), false},
      {"other entry damaged", Edited(doc, file.OtherAt("/smbus~169"), "0"), false},
      {"not JSON", "{\"format\":1,", false},
      {"the brief's file", R"({"format":"1","boards":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(path_, c.text);
    ASSERT_TRUE(sim::ResetBoardState(path_, kMcp78State.name));
    json written = json::parse(ReadText(path_), nullptr, false);
    ASSERT_TRUE(written.is_object());
    EXPECT_FALSE(written["boards"].contains(kMcp78State.name));
    if (c.otherKept) {
      EXPECT_EQ(written["boards"][kIcs926State.name], file.OtherEntry());
    } else {
      EXPECT_FALSE(written["boards"].contains(kIcs926State.name));
    }
    sim::SimDriver driver(Def(kMcp78State.name), path_);
    EXPECT_TRUE(driver.Warnings().empty()) << driver.Warnings()[0];
    EXPECT_EQ(driver.GetBoard().SaveState(), PowerOnState(kMcp78State.name));
  }
}

TEST_F(SimStateTest, ResetLeavesASoundFileWithoutTheEntryAndAMissingFileAlone) {
  EXPECT_TRUE(sim::ResetBoardState(path_, kMcp78State.name));
  EXPECT_FALSE(std::filesystem::exists(path_));
  const StateFile file(kIcs926State, kMcp7aState);
  const std::string text = file.Document().dump();
  WriteText(path_, text);
  const auto before = std::filesystem::last_write_time(path_);
  EXPECT_TRUE(sim::ResetBoardState(path_, kMcp78State.name));
  EXPECT_EQ(ReadText(path_), text);
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
}

TEST_F(SimStateTest, ResetReportsAFileItCannotWrite) {
  // A directory reads as an empty file, damaged, which must be replaced.
  const std::string directory = dir_.File("state");
  std::filesystem::create_directory(directory);
  EXPECT_FALSE(sim::ResetBoardState(directory, kMcp78State.name));
  // A file whose temporary file beside it would have a name longer than a directory entry
  // holds: with the board's entry, and damaged.
  const std::string longName = dir_.File(std::string(250, 's'));
  for (const std::string& text : {StateFile(kMcp78State, kIcs926State).Document().dump(), std::string("{")}) {
    WriteText(longName, text);
    EXPECT_FALSE(sim::ResetBoardState(longName, kMcp78State.name));
    EXPECT_EQ(ReadText(longName), text);
  }
}

// ---- Saving ---------------------------------------------------------------------------------

// Paths no one can write, root included (the tests run as root, whom permissions do not stop).
struct Unwritable {
  const char* what;
  std::string (*make)(const TempDir&);  // creates what is needed and gives the path
};
const Unwritable kUnwritable[] = {
    {"the state path is a directory",
     [](const TempDir& d) {
       std::filesystem::create_directory(d.File("state"));
       return d.File("state");
     }},
    {"the directory does not exist", [](const TempDir& d) { return d.File("none/state.json"); }},
    {"no room for the temporary file's name",
     [](const TempDir& d) { return d.File(std::string(250, 's')); }},
};

TEST_F(SimStateTest, AFailedSaveIsReportedNamingTheFile) {
  for (const Unwritable& u : kUnwritable) {
    SCOPED_TRACE(u.what);
    const TempDir dir;
    const std::string path = u.make(dir);
    sim::SimDriver driver(Def(kMcp78State.name), path);
    EXPECT_FALSE(driver.SaveError().has_value());
    ASSERT_TRUE(WritePciByte(driver, kMarkRegister, kMark));
    const auto error = driver.SaveError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "cannot write the simulated board's state to " + path + ".");
    EXPECT_FALSE(driver.Save());
    EXPECT_EQ(driver.SaveError(), error);  // the first failure is the one reported
  }
}

// A change whose save failed is saved by the next request once the file can be written.
TEST_F(SimStateTest, AChangeWhoseSaveFailedIsSavedLater) {
  const std::string path = dir_.File("later/state.json");
  sim::SimDriver driver(Def(kMcp78State.name), path);
  ASSERT_TRUE(WritePciByte(driver, kMarkRegister, kMark));
  ASSERT_TRUE(driver.SaveError().has_value());
  std::filesystem::create_directory(dir_.File("later"));
  ASSERT_TRUE(PciWord(driver, 0x00).has_value());  // a request that changes nothing
  json written = json::parse(ReadText(path), nullptr, false);
  const json& pci = written["boards"][kMcp78State.name]["pci/00:00.0"];
  ASSERT_TRUE(pci.is_string());
  EXPECT_EQ(pci.get<std::string>().substr(2 * kMarkRegister, 2), "5a");
}

// ---- Fuzz -----------------------------------------------------------------------------------

// Every pointer into `j`, containers and values alike, the whole document ("") first.
void Pointers(const json& j, const std::string& at, std::vector<std::string>& out) {
  out.push_back(at);
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      std::string escaped;
      for (char c : key)
        escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
      Pointers(value, at + "/" + escaped, out);
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i)
      Pointers(j[i], at + "/" + std::to_string(i), out);
  }
}

// A value of another JSON type than `j`: every value of a state file has one type it may be.
std::string OtherType(const json& j, std::mt19937& rng) {
  const std::pair<bool, const char*> kinds[] = {
      {j.is_null(), "null"},     {j.is_boolean(), "false"}, {j.is_number(), "7"},
      {j.is_string(), R"("7")"}, {j.is_array(), "[7]"},     {j.is_object(), R"({"7":7})"},
  };
  std::vector<const char*> others;
  for (const auto& [same, text] : kinds)
    if (!same) others.push_back(text);
  return others[rng() % others.size()];
}

// True when `pointer` is `prefix` or below it.
bool Within(const std::string& pointer, const std::string& prefix) {
  return pointer == prefix || pointer.starts_with(prefix + "/");
}

// A directory for the fuzz's thousands of files: in memory (/dev/shm) where the system has one,
// since a disk-backed file system may wait for the disk on every file written over another
// (ext4 flushes it), which would make the run tens of seconds instead of a few.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/dev/shm/velotune-test-XXXXXX";
    if (const char* p = mkdtemp(pattern))
      path_ = p;
    else
      fallback_.emplace();
  }
  ~ScratchDir() {
    if (!fallback_) std::filesystem::remove_all(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string File(const std::string& name) const {
    return fallback_ ? fallback_->File(name) : path_ + "/" + name;
  }

 private:
  std::string path_;
  std::optional<TempDir> fallback_;
};

enum class Mutation { kByteFlips, kTruncation, kTypeSwap, kDeepNesting, kRandomBytes, kCount };

TEST(SimStateFuzz, CorruptedFilesNeverStopTheBoard) {
  // A few thousand files; a start, a request and the save take well under a millisecond in a
  // release build.
  constexpr int kFiles = 3000;
  // A start that takes this much processor time is a hang in the making.
  constexpr double kStartBoundSeconds = 2.0;
  const std::array<std::pair<BoardCase, BoardCase>, 4> pairs{{
      {kMcp78State, kIcs926State},
      {kIcs926State, kMcp7aState},
      {kMcp7aState, kSuperIoState},
      {kSuperIoState, kMcp78State},
  }};
  std::vector<StateFile> files;
  for (const auto& [own, other] : pairs)
    files.emplace_back(own, other);

  const ScratchDir dir;
  const std::string path = dir.File("velotune-sim-state.json");
  std::mt19937 rng(20240611);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int warned = 0;
  for (int i = 0; i < kFiles; ++i) {
    const StateFile& file = files[static_cast<size_t>(i) % files.size()];
    const json doc = file.Document();
    const std::string text = doc.dump(1);
    const auto mutation = static_cast<Mutation>(below(static_cast<size_t>(Mutation::kCount)));
    std::string mutated;
    // Where a type swap or nesting went, and so what the start must come to; a byte flip
    // may leave a valid file.
    std::optional<std::string> at;
    bool closed = true;
    switch (mutation) {
      case Mutation::kByteFlips: {
        mutated = text;
        for (size_t n = 1 + below(4); n > 0; --n)
          mutated[below(mutated.size())] ^= static_cast<char>(1 + below(255));
        break;
      }
      case Mutation::kTruncation:
        mutated = text.substr(0, below(text.rfind('}')));
        break;
      case Mutation::kTypeSwap:
      case Mutation::kDeepNesting: {
        std::vector<std::string> pointers;
        Pointers(doc, "", pointers);
        at = pointers[below(pointers.size())];
        if (mutation == Mutation::kTypeSwap) {
          mutated =
              Edited(doc, *at, OtherType(at->empty() ? doc : doc[json::json_pointer(*at)], rng));
        } else {
          // Nesting past what a state file may hold, anywhere in it. The depth that would
          // overflow a recursive parser's stack is tried at every level of the file by the
          // table of damages; here the refusal is tried at random places.
          const size_t depths[] = {9, 1000};
          closed = below(4) != 0;
          mutated = Edited(doc, *at, Nested(depths[below(2)], below(2) == 0, closed));
        }
        break;
      }
      case Mutation::kRandomBytes:
        mutated.resize(below(2048));
        for (char& c : mutated)
          c = static_cast<char>(below(256));
        break;
      case Mutation::kCount:
        break;
    }
    SCOPED_TRACE("file " + std::to_string(i) + ", board " + file.Own().name + ", mutation " +
                 std::to_string(static_cast<int>(mutation)) + (at ? " at " + *at : ""));
    const Outcome o = Start(file, mutated, path);
    EXPECT_LT(o.seconds, kStartBoundSeconds);
    ASSERT_TRUE(o.answers);
    ASSERT_LE(o.warnings.size(), 1u);
    if (!o.warnings.empty()) {
      EXPECT_EQ(o.warnings[0].find('\n'), std::string::npos);
    }
    EXPECT_TRUE(o.rewrittenSound);
    warned += o.warnings.empty() ? 0 : 1;
    // A board that does not take its saved entry is at power-on throughout.
    EXPECT_TRUE(o.restored || o.atPowerOn);
    if (mutation == Mutation::kByteFlips) continue;
    ASSERT_EQ(o.warnings.size(), 1u);
    if (!at || !closed || *at == "" || *at == "/boards") {
      // Nothing of the file could be used.
      EXPECT_TRUE(o.atPowerOn);
      EXPECT_FALSE(o.other.has_value());
    } else if (Within(*at, file.OwnAt())) {
      EXPECT_TRUE(o.atPowerOn);
      EXPECT_EQ(o.other, file.OtherEntry());
    } else if (Within(*at, file.OtherAt())) {
      EXPECT_TRUE(o.restored);
      EXPECT_FALSE(o.other.has_value());
    } else {  // the format
      EXPECT_TRUE(o.restored);
      EXPECT_EQ(o.other, file.OtherEntry());
    }
    if (HasFatalFailure()) return;
  }
  // Byte flips that leave a valid file are rare: nearly every file was damaged.
  EXPECT_GT(warned, kFiles * 9 / 10);
}

}  // namespace
