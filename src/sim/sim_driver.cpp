#include "sim/sim_driver.h"

#include "os/cpu.h"
#include "os/files.h"

namespace sim {
namespace {

constexpr int kStateFormat = 1;
constexpr const char* kStateFileName = "velotune-sim-state.json";

json LoadFile(const std::string& path) {
  const auto text = os::ReadFile(path);
  if (!text) return json::object();
  json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.value("format", 0) != kStateFormat || !j["boards"].is_object())
    return json::object();
  return j;
}

bool StoreFile(const std::string& path, json j) {
  j["format"] = kStateFormat;
  if (!j.contains("boards")) j["boards"] = json::object();
  // The state is a convenience of the simulator, not user data: a whole-file rename keeps it
  // consistent without flushing the disk on every register write.
  return os::WriteFileAtomic(path, j.dump(1) + "\n", /*durable=*/false);
}

}  // namespace

std::string StateFileFor(const std::string& settingsPath) {
  const auto slash = settingsPath.find_last_of('/');
  if (slash == std::string::npos) return kStateFileName;
  return settingsPath.substr(0, slash + 1) + kStateFileName;
}

SimDriver::SimDriver(const BoardDef& def, std::string statePath)
    : board_(std::make_unique<Board>(def)), statePath_(std::move(statePath)) {
  const json file = LoadFile(statePath_);
  if (file.contains("boards")) {
    const auto it = file["boards"].find(def.name);
    if (it != file["boards"].end()) board_->LoadState(*it);
  }
  board_->Tracker().TakeDirty();
}

SimDriver::Access::Access(SimDriver& d) : d_(d), lock_(d.mutex_) {
  d_.board_->Advance();
}

SimDriver::Access::~Access() {
  if (d_.board_->Tracker().TakeDirty()) d_.Save();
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
  json file = LoadFile(statePath_);
  file["boards"][board_->Def().name] = board_->SaveState();
  return StoreFile(statePath_, std::move(file));
}

bool SimDriver::InByte(uint16_t port, uint8_t& value) {
  const Access a(*this);
  value = board_->Io().In(port);
  return true;
}

bool SimDriver::OutByte(uint16_t port, uint8_t value) {
  const Access a(*this);
  board_->Io().Out(port, value);
  return true;
}

bool SimDriver::InDword(uint16_t port, uint32_t& value) {
  const Access a(*this);
  value = board_->Io().InDword(port);
  return true;
}

bool SimDriver::OutDword(uint16_t port, uint32_t value) {
  const Access a(*this);
  board_->Io().OutDword(port, value);
  return true;
}

bool SimDriver::PciReadWord(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                            uint16_t& value) {
  const Access a(*this);
  value = board_->Pci().ReadWord({bus, device, function}, reg);
  return true;
}

bool SimDriver::PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                             uint8_t value) {
  const Access a(*this);
  board_->Pci().WriteByte({bus, device, function}, reg, value);
  return true;
}

bool SimDriver::PhysRead(uint32_t address, std::span<uint8_t> out) {
  const Access a(*this);
  board_->Memory().Read(address, out);
  return true;
}

bool ResetBoardState(const std::string& statePath, const std::string& name) {
  json file = LoadFile(statePath);
  if (!file.contains("boards") || !file["boards"].contains(name)) return true;
  file["boards"].erase(name);
  return StoreFile(statePath, std::move(file));
}

}  // namespace sim
