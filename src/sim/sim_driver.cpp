#include "sim/sim_driver.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "os/clock.h"
#include "os/cpu.h"
#include "os/files.h"
#include "sim/catalog.h"

namespace sim {
namespace {

// The file: {"format": 1, "boards": {NAME: {DEVICE: ...}}}.
constexpr int kStateFormat = 1;
constexpr const char* kStateFileName = "velotune-sim-state.json";
constexpr const char* kFormatKey = "format";
constexpr const char* kBoardsKey = "boards";
// Depths of the parser's events: the file's own members, then the boards' names.
constexpr int kFileMemberDepth = 1;
constexpr int kBoardNameDepth = 2;
// No container of a state file opens deeper than 4 (file, boards, board, device, a device's
// watchdog or PLL pair). The parser refuses any that opens at this depth, so that no nesting
// reaches the recursion of the JSON library's copies, comparisons and serialisation.
constexpr int kMaxDepth = 8;

// The text as parsed, without the containers that opened too deep.
struct Parsed {
  json document;
  std::string error;                    // why the text is not JSON; empty when it is
  bool tooDeep = false;                 // outside the boards' entries
  std::set<std::string> tooDeepBoards;  // the boards' entries that held them
};

Parsed Parse(const std::string& text) {
  Parsed p;
  std::string fileMember, board;
  const json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
    if (event == Event::key) {
      const auto* key = parsed.get_ptr<const json::string_t*>();
      if (depth == kFileMemberDepth) {
        fileMember = key ? *key : std::string();
        board.clear();
      } else if (depth == kBoardNameDepth && fileMember == kBoardsKey) {
        board = key ? *key : std::string();
      }
      return true;
    }
    if ((event != Event::object_start && event != Event::array_start) || depth < kMaxDepth)
      return true;
    if (board.empty())
      p.tooDeep = true;
    else
      p.tooDeepBoards.insert(board);
    return false;
  };
  try {
    p.document = json::parse(text, bound);
  } catch (const json::parse_error& e) {
    p.error = "cannot be parsed as JSON (error at byte " + std::to_string(e.byte) + ")";
  } catch (const json::exception&) {
    p.error = "holds a number too large for JSON";
  }
  return p;
}

// What a state file holds: the entries worth keeping and what was wrong with the rest. Each
// fault is a phrase that follows "the state file PATH".
struct StateFile {
  json boards = json::object();  // the entries kept, by board name
  bool unusable = false;         // nothing in the file could be used
  std::string fileFault;         // the first fault of the file itself
  std::string selfFault;         // the fault of the entry of the board being opened
  std::string otherFault;        // the first fault of another board's entry
  int dropped = 0;               // other boards' entries left out
};

// Reads the file at `path`. Another board's entry is kept when it loads on a board of its own
// (built for the check); the entry of board `self` is kept when it is within the nesting
// bound, for the caller to load or drop.
StateFile ReadStateFile(const std::string& path, const std::string& self) {
  StateFile file;
  const os::FileRead read = os::ReadRegularFile(path);
  if (read.status == os::ReadStatus::kMissing) return file;
  if (read.status != os::ReadStatus::kRead) {
    // Something stands where the state belongs (a directory, a file that cannot be read): it is
    // not the state, and it must be replaced, which a save then reports it cannot do.
    file.unusable = true;
    file.fileFault = read.status == os::ReadStatus::kUnreadable
                         ? "cannot be read (" + read.reason + ")"
                         : "is not a regular file";
    return file;
  }
  const Parsed parsed = Parse(read.content);
  auto fault = [&](const std::string& what) {
    if (file.fileFault.empty()) file.fileFault = what;
  };
  if (!parsed.error.empty()) {
    file.unusable = true;
    fault(parsed.error);
    return file;
  }
  if (parsed.tooDeep) fault("is nested deeper than a state file can be");
  const json& root = parsed.document;
  if (!root.is_object()) {
    file.unusable = true;
    fault("is not a JSON object");
    return file;
  }
  // A file of another format is read all the same: every entry is checked before it is used.
  if (UnsignedValue(Member(root, kFormatKey), UINT64_MAX) != uint64_t{kStateFormat})
    fault("does not have \"format\": " + std::to_string(kStateFormat));
  if (!MembersAmong(root, {kFormatKey, kBoardsKey}))
    fault("has members other than \"format\" and \"boards\"");
  const json* boards = Member(root, kBoardsKey);
  if (!boards || !boards->is_object()) {
    file.unusable = true;
    fault("has no \"boards\" object");
    return file;
  }
  for (const auto& [name, entry] : boards->items()) {
    const bool tooDeep = parsed.tooDeepBoards.contains(name);
    if (name == self) {
      if (tooDeep)
        file.selfFault =
            "has an entry for board " + name + " nested deeper than a state file can be";
      else
        file.boards[name] = entry;
      continue;
    }
    // A name is shown only once it is known to be a catalog board's.
    std::string why;
    const BoardDef* def = FindBoard(name);
    if (!def || def->name != name) {
      why = "has an entry for a board the simulator does not have";
    } else if (tooDeep) {
      why = "has an entry for board " + name + " nested deeper than a state file can be";
    } else {
      Board check(*def);
      std::string loadFault;
      if (check.LoadState(entry, &loadFault))
        file.boards[name] = entry;
      else
        why = "has an entry for board " + name + " " + loadFault;
    }
    if (why.empty()) continue;
    ++file.dropped;
    if (file.otherFault.empty()) file.otherFault = why;
  }
  return file;
}

bool WriteStateFile(const std::string& path, const json& boards) {
  const json file = {{kFormatKey, kStateFormat}, {kBoardsKey, boards}};
  // The state is a convenience of the simulator, not user data: a whole-file rename keeps it
  // consistent without flushing the disk on every register write. Every string in it is
  // valid UTF-8 (the parser checked those it read), so the replacement never applies.
  return os::WriteFileAtomic(path, file.dump(1, ' ', false, json::error_handler_t::replace) + "\n",
                             /*durable=*/false);
}

// The one warning about a damaged file, or nothing when it is sound. `restored`: the board
// `name` took its saved entry.
std::optional<std::string> Warning(const std::string& path, const StateFile& file,
                                   const std::string& name, const std::string& selfFault,
                                   bool restored) {
  const std::string prefix = "the state file " + path + " ";
  if (file.unusable) return prefix + file.fileFault + "; every board starts at its power-on state.";
  const std::string& what = !selfFault.empty()        ? selfFault
                            : !file.fileFault.empty() ? file.fileFault
                                                      : file.otherFault;
  if (what.empty()) return std::nullopt;
  std::string w = prefix + what + "; board " + name +
                  (restored ? " keeps its saved state" : " starts at its power-on state");
  if (file.dropped == 1) w += ", and the saved state of 1 other board is dropped";
  if (file.dropped > 1)
    w += ", and the saved state of " + std::to_string(file.dropped) + " other boards is dropped";
  return w + ".";
}

}  // namespace

std::string StateFileFor(const std::string& settingsPath) {
  const auto slash = settingsPath.find_last_of('/');
  if (slash == std::string::npos) return kStateFileName;
  return settingsPath.substr(0, slash + 1) + kStateFileName;
}

SimDriver::SimDriver(const BoardDef& def, std::string statePath, bool readOnly)
    : board_(std::make_unique<Board>(def)), statePath_(std::move(statePath)), readOnly_(readOnly) {
  StateFile file = ReadStateFile(statePath_, def.name);
  std::string selfFault = file.selfFault;
  bool restored = false;
  if (const json* entry = Member(file.boards, def.name.c_str())) {
    std::string why;
    restored = board_->LoadState(*entry, &why);
    if (!restored) selfFault = "has an entry for board " + def.name + " " + why;
    file.boards.erase(def.name);
  }
  otherBoards_ = std::make_unique<json>(std::move(file.boards));
  if (auto warning = Warning(statePath_, file, def.name, selfFault, restored))
    warnings_.push_back(std::move(*warning));
  board_->Tracker().TakeDirty();
  // A watchdog that ran out while no program ran reset the board before this run began: the
  // run finds the board as it came back (at its power-on clock), not a reset under it. The
  // reset is saved with the run's first request.
  const int resets = board_->Resets();
  board_->Advance();
  if (board_->Resets() != resets) board_->Tracker().MarkDirty();
}

SimDriver::Access::Access(SimDriver& d) : d_(d), lock_(d.mutex_) {
  if (d_.runOver_) {
    running_ = false;
    return;
  }
  const std::optional<double> hungAt = d_.board_->HungAtMHz();
  const int resets = d_.board_->Resets();
  d_.board_->Advance();
  if (d_.board_->Resets() != resets) {
    // A watchdog ran out since the last request: the machine was reset under the program,
    // hung or not, and the program's run ends as after a power loss.
    if (d_.board_->Tracker().TakeDirty()) d_.SaveLocked();
    if (d_.onHangEnd_) {
      d_.runOver_ = true;
      running_ = false;
      d_.onHangEnd_(HangEnd{true, hungAt.value_or(0.0)});
    }
    return;
  }
  if (d_.board_->HungAtMHz()) running_ = d_.WaitOutHang();
}

void SimDriver::MakeUnstable(std::function<void(const HangEnd&)> onHangEnd) {
  const std::lock_guard lock(mutex_);
  board_->SetUnstable(true);
  onHangEnd_ = std::move(onHangEnd);
}

bool SimDriver::WaitOutHang() {
  const double hungAt = *board_->HungAtMHz();
  const std::optional<double> reset = board_->NextReset();
  if (reset) {
    os::Clock::Sleep(std::max(0.0, *reset - os::Clock::NowMs()));
    board_->Advance();
  }
  // What the hang left is on the disk before the process hears of it.
  if (board_->Tracker().TakeDirty()) SaveLocked();
  // A reset ends the hang; a lasting hang is told once.
  const bool tell = reset.has_value() || !hangTold_;
  hangTold_ = !reset.has_value();
  if (onHangEnd_ && tell) {
    runOver_ = true;
    onHangEnd_(HangEnd{reset.has_value(), hungAt});
    return false;
  }
  return !board_->HungAtMHz();
}

SimDriver::Access::~Access() {
  if (d_.board_->Tracker().TakeDirty()) d_.SaveLocked();
}

os::ProcessorDescription SimDriver::CpuView::Describe() {
  const Access a(d_);
  return d_.board_->Cpu().Describe();
}

os::CpuidLeaf1 SimDriver::CpuView::Leaf1() {
  const Access a(d_);
  return d_.board_->Cpu().Leaf1();
}

uint64_t SimDriver::CpuView::ReadTimeStampCounter() {
  const Access a(d_);
  return d_.board_->Cpu().ReadTimeStampCounter();
}

SimDriver::~SimDriver() {
  Save();
}

std::string SimDriver::Describe() const {
  return "simulated board " + board_->Def().name;
}

bool SimDriver::Save() {
  const std::lock_guard lock(mutex_);
  return SaveLocked();
}

bool SimDriver::SaveLocked() {
  if (readOnly_) return true;
  json boards = *otherBoards_;
  boards[board_->Def().name] = board_->SaveState();
  if (WriteStateFile(statePath_, boards)) return true;
  if (!saveError_) saveError_ = "cannot write the simulated board's state to " + statePath_ + ".";
  // The change is still unsaved: the next request tries again.
  board_->Tracker().MarkDirty();
  return false;
}

std::optional<std::string> SimDriver::SaveError() const {
  const std::lock_guard lock(mutex_);
  return saveError_;
}

bool SimDriver::InByte(uint16_t port, uint8_t& value) {
  const Access a(*this);
  if (!a) return false;
  value = board_->Io().In(port);
  return true;
}

bool SimDriver::OutByte(uint16_t port, uint8_t value) {
  const Access a(*this);
  if (!a) return false;
  board_->Io().Out(port, value);
  return true;
}

bool SimDriver::InDword(uint16_t port, uint32_t& value) {
  const Access a(*this);
  if (!a) return false;
  value = board_->Io().InDword(port);
  return true;
}

bool SimDriver::OutDword(uint16_t port, uint32_t value) {
  const Access a(*this);
  if (!a) return false;
  board_->Io().OutDword(port, value);
  return true;
}

bool SimDriver::PciReadWord(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                            uint16_t& value) {
  const Access a(*this);
  if (!a) return false;
  value = board_->Pci().ReadWord({bus, device, function}, reg);
  return true;
}

bool SimDriver::PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                             uint8_t value) {
  const Access a(*this);
  if (!a) return false;
  board_->Pci().WriteByte({bus, device, function}, reg, value);
  return true;
}

bool SimDriver::PhysRead(uint32_t address, std::span<uint8_t> out) {
  const Access a(*this);
  if (!a) return false;
  board_->Memory().Read(address, out);
  return true;
}

bool ResetBoardState(const std::string& statePath, const std::string& name) {
  StateFile file = ReadStateFile(statePath, name);
  const bool damaged =
      file.unusable || !file.fileFault.empty() || !file.selfFault.empty() || file.dropped > 0;
  if (!file.boards.contains(name) && !damaged) return true;
  file.boards.erase(name);
  return WriteStateFile(statePath, file.boards);
}

}  // namespace sim
