#include "sim/board.h"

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

}  // namespace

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

Board::Board(const BoardDef& def)
    : def_(def), cpu_(def.cpu, def.nominalFsbMHz), rails_(def.rails) {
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
  powerOnState_ = SaveState();
  tracker_.TakeDirty();
}

double Board::EventTimeMs() const {
  return resetAtMs_ ? *resetAtMs_ : os::Clock::NowMs();
}

void Board::ClockOutputChanged() {
  if (clockGen_) cpu_.SetFsbAt(EventTimeMs(), clockGen_->GeneratedFsbMHz());
}

void Board::Advance() {
  std::optional<double> deadline;
  auto earliest = [&](std::optional<double> d) {
    if (d && (!deadline || *d < *deadline)) deadline = d;
  };
  if (clockGen_) earliest(clockGen_->WatchdogDeadline());
  if (superIo_) earliest(superIo_->WatchdogDeadline());
  if (deadline && *deadline <= os::Clock::NowMs()) PowerOnReset(*deadline);
}

void Board::PowerOnReset(double atMs) {
  resetAtMs_ = atMs;
  RestorePowerOnState();
  resetAtMs_.reset();
  ++resets_;
  tracker_.MarkDirty();
}

void Board::RestorePowerOnState() {
  // Each device saved its own power-on state when the board was built, so each takes it back.
  for (Persistent* p : persistent_)
    if (const json* state = Member(powerOnState_, p->StateKey().c_str()))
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
  return state;
}

bool Board::LoadState(const json& state, std::string* fault) {
  std::string problem;
  if (!state.is_object()) {
    problem = "that is not an object";
  } else if (state.size() > persistent_.size()) {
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
  if (problem.empty()) return true;
  RestorePowerOnState();
  if (fault) *fault = problem;
  return false;
}

}  // namespace sim
