#include "sim/board.h"

#include <nlohmann/json.hpp>
#include <algorithm>

#include "os/clock.h"

namespace sim {
namespace {

// BIOS identification: AMI images carry "AMIBIOS" at 0xFF500 and the board text at 0xFF550;
// Award images carry the text at 0xFE0C1.
constexpr uint32_t kBiosBase = 0xF0000;
constexpr uint32_t kBiosSize = 0x10000;
constexpr uint32_t kAmiSignature = 0xFF500;
constexpr uint32_t kAmiText = 0xFF550;
constexpr uint32_t kAwardText = 0xFE0C1;

constexpr PciAddress kHostBridge{0, 0, 0};
// SB600: the LPC function whose GPIO pins carry the board-revision straps. Register 0xDE
// turns pins 1-3 into inputs; register 0xDA reads their levels in bits 3-1.
constexpr PciAddress kSb600Lpc{0, 0x14, 3};
constexpr uint8_t kSb600GpioInputEnable = 0xDE;
constexpr uint8_t kSb600GpioLevel = 0xDA;
constexpr uint8_t kSb600RevisionPins = 0x0E;
constexpr uint16_t kVendorAti = 0x1002;
constexpr uint16_t kSb600LpcDevice = 0x438D;
constexpr uint8_t kIoSpaceIndicator = 0x01;

class Sb600LpcFunction final : public PciFunction {
 public:
  Sb600LpcFunction(uint8_t straps, StateTracker* tracker)
      : PciFunction(kSb600Lpc, kVendorAti, kSb600LpcDevice, 0, tracker), straps_(straps) {
    SetWritableMask(kSb600GpioLevel, 0);
  }
  uint8_t ConfigRead(uint8_t reg) override {
    if (reg != kSb600GpioLevel) return PciFunction::ConfigRead(reg);
    const uint8_t inputs = Get8(kSb600GpioInputEnable) & kSb600RevisionPins;
    return static_cast<uint8_t>((straps_ << 1) & inputs);
  }

 private:
  uint8_t straps_;
};

// The catalog's headroom above the nominal clock, from a hash of the board's name.
constexpr int kLeastHeadroomMHz = 3;
constexpr int kHeadroomSpanMHz = 58;  // 3 to 60 MHz
// The board's own condition in its saved state: resets so far and the clock a hang began at.
constexpr const char* kMachineKey = "machine";
constexpr const char* kResetsKey = "resets";
constexpr const char* kHungAtKey = "hungAtMHz";
// A generated clock this close above the highest stable one still runs (PLL rounding).
constexpr double kStableToleranceMHz = 0.05;
// No clock a board could run at lies beyond this.
constexpr double kLargestClockMHz = 10000.0;

uint32_t NameHash(const std::string& name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (const char c : name) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

double MaxStableFsb(const BoardDef& def) {
  if (def.maxStableFsbMHz > 0) return def.maxStableFsbMHz;
  return def.nominalFsbMHz + kLeastHeadroomMHz +
         static_cast<double>(NameHash(def.name) % (kHeadroomSpanMHz + 1));
}

SimCpu::SimCpu(const CpuDef& def, double fsbMHz)
    : def_(def), fsbMHz_(fsbMHz), lastMs_(os::Clock::NowMs()) {}

os::ProcessorDescription SimCpu::Describe() {
  return os::DescribeFromSignature(def_.leaf1.eax);
}

void SimCpu::AdvanceTo(double ms) {
  if (ms <= lastMs_) return;
  ticks_ += (ms - lastMs_) * 1000.0 * def_.multiplier * fsbMHz_;
  lastMs_ = ms;
}

uint64_t SimCpu::ReadTimeStampCounter() {
  AdvanceTo(os::Clock::NowMs());
  return static_cast<uint64_t>(ticks_);
}

void SimCpu::SetFsbAt(double atMs, double mhz) {
  AdvanceTo(atMs);
  fsbMHz_ = mhz;
}

Board::Board(const BoardDef& def) : def_(def), cpu_(def.cpu, def.nominalFsbMHz), rails_(def.rails) {
  BuildBios();
  BuildChipset();
  // A chipset PLL is a function of the north bridge whose other registers the straps fill in.
  clockGen_ = AddClockGenerator(*this, def_.clockGen);
  InstallNorthBridge(*this, def_.northBridge);
  if (def_.superIo.chip) {
    superIo_ = std::make_unique<SuperIoModel>(
        def_.superIo, tracker_, rails_, [this] { return cpu_.FsbMHz(); }, def_.cpu.multiplier);
    io_.Map(SuperIoModel::kIndexPort, SuperIoModel::kPortCount, superIo_.get());
    EnvironmentController& environment = superIo_->Environment();
    io_.Map(environment.IndexPort(), EnvironmentController::kPortCount, &environment);
    if (PortDevice* gpio = superIo_->LpcGpio()) io_.Map(kLpcGpioPort, 1, gpio);
    persistent_.push_back(superIo_.get());
  }
  for (const RegulatorDef& regulator : def_.regulators)
    regulators_.push_back(&AddRegulator(*this, regulator));
  ClockOutputChanged();
  powerOnState_ = std::make_unique<json>(SaveState());
  tracker_.TakeDirty();
}

double Board::EventTimeMs() const {
  return resetAtMs_ ? *resetAtMs_ : os::Clock::NowMs();
}

void Board::ClockOutputChanged() {
  if (!clockGen_) return;
  const double fsb = clockGen_->GeneratedFsbMHz();
  cpu_.SetFsbAt(EventTimeMs(), fsb);
  if (unstable_ && !hungAtMHz_ && fsb > MaxStableFsb(def_) + kStableToleranceMHz) {
    hungAtMHz_ = fsb;
    tracker_.MarkDirty();
  }
}

std::optional<double> Board::NextReset() const {
  std::optional<double> deadline;
  auto earliest = [&](std::optional<double> d) {
    if (d && (!deadline || *d < *deadline)) deadline = d;
  };
  if (clockGen_) earliest(clockGen_->WatchdogDeadline());
  if (superIo_) earliest(superIo_->WatchdogDeadline());
  return deadline;
}

void Board::Advance() {
  const std::optional<double> deadline = NextReset();
  if (deadline && *deadline <= os::Clock::NowMs()) PowerOnReset(*deadline);
}

void Board::PowerOnReset(double atMs) {
  resetAtMs_ = atMs;
  RestorePowerOnState();
  resetAtMs_.reset();
  hungAtMHz_.reset();
  ++resets_;
  tracker_.MarkDirty();
}

void Board::RestorePowerOnState() {
  // Each device saved its own power-on state when the board was built, so each takes it back.
  for (Persistent* p : persistent_)
    if (const json* state = Member(*powerOnState_, p->StateKey().c_str()))
      static_cast<void>(p->LoadState(*state));
}

Board::~Board() = default;

void Board::BuildBios() {
  std::vector<uint8_t> image(kBiosSize, 0);
  auto place = [&](uint32_t address, const std::string& text) {
    const size_t at = address - kBiosBase;
    std::copy_n(text.data(), std::min(text.size(), image.size() - at), image.data() + at);
  };
  if (def_.bios == BiosKind::kAmi) {
    place(kAmiSignature, "AMIBIOS");
    place(kAmiText, def_.biosText);
  } else {
    place(kAwardText, def_.biosText);
  }
  memory_.AddRegion(kBiosBase, std::move(image));
}

void Board::BuildChipset() {
  AddPci(std::make_unique<PciFunction>(kHostBridge, def_.hostVendor, def_.hostDevice,
                                       def_.hostRevision, &tracker_));
  const SouthBridgeDef* sb = def_.southBridge;
  if (!sb) return;
  PciFunction* idFunction = pci_.Find(sb->idFunction);
  if (!idFunction)
    idFunction = &AddPci(
        std::make_unique<PciFunction>(sb->idFunction, sb->vendor, sb->device, 0, &tracker_));
  if (sb->baseRegister != 0) {
    PciFunction* baseFunction = pci_.Find(sb->baseFunction);
    if (!baseFunction)
      baseFunction = &AddPci(std::make_unique<PciFunction>(sb->baseFunction, sb->vendor,
                                                           sb->baseFunctionDevice, 0, &tracker_));
    // The BIOS programmed the base; the board keeps it where it is.
    baseFunction->Set16(sb->baseRegister, static_cast<uint16_t>(sb->base | kIoSpaceIndicator));
    baseFunction->SetWritableMask(sb->baseRegister, 0);
    baseFunction->SetWritableMask(static_cast<uint8_t>(sb->baseRegister + 1), 0);
  }
  switch (sb->controller) {
    case SmbusKind::kIch:
      controller_ = std::make_unique<IchSmbusController>(sb->base, smbus_);
      break;
    case SmbusKind::kPiix:
      controller_ = std::make_unique<PiixSmbusController>(sb->base, smbus_);
      break;
    case SmbusKind::kNforce:
      controller_ = std::make_unique<NforceSmbusController>(sb->base, smbus_);
      break;
    case SmbusKind::kSis96x:
      controller_ = std::make_unique<Sis96xSmbusController>(sb->base, smbus_);
      break;
  }
  io_.Map(sb->base, controller_->Span(), controller_.get());
  if (sb->vendor == kVendorAti)
    AddPci(std::make_unique<Sb600LpcFunction>(def_.revisionStraps, &tracker_));
}

PciFunction& Board::AddPci(std::unique_ptr<PciFunction> function) {
  PciFunction& ref = *function;
  pci_.Add(function.get());
  persistent_.push_back(function.get());
  functions_.push_back(std::move(function));
  return ref;
}

json Board::SaveState() const {
  json state = json::object();
  for (const Persistent* p : persistent_)
    state[p->StateKey()] = p->SaveState();
  // The board's own condition, only once it has one (state files of boards that never hung
  // nor reset stay as they were).
  if (resets_ > 0 || hungAtMHz_) {
    json machine = {{kResetsKey, resets_}};
    if (hungAtMHz_) machine[kHungAtKey] = *hungAtMHz_;
    state[kMachineKey] = machine;
  }
  return state;
}

bool Board::LoadState(const json& state, std::string* fault) {
  std::string problem;
  const json* machine = Member(state, kMachineKey);
  int resets = 0;
  std::optional<double> hungAt;
  if (machine) {
    const std::optional<uint64_t> count = UnsignedValue(Member(*machine, kResetsKey), INT32_MAX);
    const json* at = Member(*machine, kHungAtKey);
    const bool atValid =
        !at || (at->is_number() && at->get<double>() > 0 && at->get<double>() < kLargestClockMHz);
    if (!MembersAmong(*machine, {kResetsKey, kHungAtKey}) || !count || !atValid) {
      problem = "whose machine condition is not valid";
    } else {
      resets = static_cast<int>(*count);
      if (at) hungAt = at->get<double>();
    }
  }
  const size_t devices = state.is_object() ? state.size() - (machine ? 1 : 0) : 0;
  if (!problem.empty()) {
  } else if (!state.is_object()) {
    problem = "that is not an object";
  } else if (devices > persistent_.size()) {
    problem = "with an entry for no device of the board";
  } else {
    for (Persistent* p : persistent_) {
      const std::string key = p->StateKey();
      const json* entry = Member(state, key.c_str());
      // With no more members than the board has devices, an entry of no device leaves some
      // device without one: finding every device's entry also rules out unknown ones.
      if (!entry) {
        problem = "without device " + key;
        break;
      }
      if (!p->LoadState(*entry)) {
        problem = "whose device " + key + " is not valid";
        break;
      }
    }
  }
  if (problem.empty()) {
    resets_ = resets;
    hungAtMHz_ = hungAt;
    return true;
  }
  RestorePowerOnState();
  hungAtMHz_.reset();
  if (fault) *fault = problem;
  return false;
}

}  // namespace sim
