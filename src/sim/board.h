// A simulated motherboard: its PCI functions, SMBus controller and slaves, BIOS image and
// processor, built from a catalog entry, with the state a real board keeps until power-off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/cpu.h"
#include "sim/clock_chips.h"
#include "sim/devices.h"
#include "sim/i2c.h"
#include "sim/northbridge.h"
#include "sim/rails.h"
#include "sim/regulators.h"
#include "sim/smbus_controllers.h"
#include "sim/super_io.h"

namespace sim {

enum class BiosKind { kAmi, kAward };
enum class SmbusKind { kIch, kPiix, kNforce, kSis96x };

// A south bridge as the hardware presents it: the function carrying the identifier that
// names it, and where the BIOS programmed the SMBus controller's I/O base.
struct SouthBridgeDef {
  const char* name;
  SmbusKind controller;
  PciAddress idFunction;
  uint16_t vendor, device;
  PciAddress baseFunction;
  uint16_t baseFunctionDevice;  // its device identifier when it is another function
  uint8_t baseRegister;         // 0: the controller decodes a fixed base
  uint16_t base;
};

struct CpuDef {
  const char* name;
  os::CpuidLeaf1 leaf1;
  double multiplier;
};

struct BoardDef {
  std::string name;  // the model in the BIOS text, also the board's name on the command line
  std::string description;
  BiosKind bios;
  std::string biosText;
  uint16_t hostVendor, hostDevice;
  uint8_t hostRevision;
  const SouthBridgeDef* southBridge;
  CpuDef cpu;
  double nominalFsbMHz;
  // Board revision wired to south-bridge GPIO straps (AMD boards with an SB600).
  uint8_t revisionStraps = 0;
  // Where the north bridge keeps its FSB and DRAM clock straps; nothing beyond the plain host
  // bridge by default.
  NorthBridgeStraps northBridge{};
  ClockGenDef clockGen{};
  SuperIoDef superIo{};
  // The supply rails the regulators drive and the monitor watches.
  RailsDef rails = StandardRails();
  // The voltage regulators on the SMBus.
  std::vector<RegulatorDef> regulators{};
  // The highest FSB at which this board's processor and memory still run; a clock above it
  // hangs the machine. 0: the catalog's spread (MaxStableFsb).
  double maxStableFsbMHz = 0;
};

// The highest stable FSB of a board: its own value, or its nominal clock plus a headroom
// between 3 and 60 MHz that follows from its name, so that the catalog spreads over the range
// and a board keeps its value from run to run.
double MaxStableFsb(const BoardDef& def);

// The processor: identification of the catalog's part and a time-stamp counter advancing at
// multiplier x FSB on the scaled clock.
class SimCpu final : public os::CpuSource {
 public:
  SimCpu(const CpuDef& def, double fsbMHz);
  os::ProcessorDescription Describe() override;
  os::CpuidLeaf1 Leaf1() override { return def_.leaf1; }
  uint64_t ReadTimeStampCounter() override;
  // The FSB changes to `mhz` at scaled time `atMs` (not before the last change).
  void SetFsbAt(double atMs, double mhz);
  double FsbMHz() const { return fsbMHz_; }

 private:
  void AdvanceTo(double ms);
  CpuDef def_;
  double fsbMHz_;
  double lastMs_;
  double ticks_ = 0.0;
};

class Board {
 public:
  explicit Board(const BoardDef& def);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const BoardDef& Def() const { return def_; }
  IoSpace& Io() { return io_; }
  PciBus& Pci() { return pci_; }
  PhysicalMemory& Memory() { return memory_; }
  I2cBus& Smbus() { return smbus_; }
  SmbusController* Controller() { return controller_.get(); }
  SimCpu& Cpu() { return cpu_; }
  StateTracker& Tracker() { return tracker_; }
  ClockSource* ClockGenerator() { return clockGen_; }
  // The clock generator when it is an SMBus chip.
  ClockChipModel* ClockChip() { return dynamic_cast<ClockChipModel*>(clockGen_); }
  // The Super I/O chip at ports 0x2E/0x2F, or null.
  SuperIoModel* SuperIo() { return superIo_.get(); }
  // The supply rails.
  Rails& SupplyRails() { return rails_; }
  // The voltage regulators, in the order of the board's definition.
  const std::vector<RegulatorModel*>& Regulators() const { return regulators_; }

  // Brings time-driven devices up to now: a watchdog (the clock generator's or the Super I/O
  // chip's) that ran out resets the board. Called before every access to the board.
  void Advance();
  // The moment the earliest running watchdog resets the board; nothing while none runs.
  std::optional<double> NextReset() const;
  // Whether a clock above the highest stable FSB hangs the machine (the program's sessions);
  // off, the board runs any clock (tests of the chips over their whole range).
  void SetUnstable(bool unstable) { unstable_ = unstable; }
  // The clock at which the machine hung; nothing while it runs. Only a reset ends a hang.
  std::optional<double> HungAtMHz() const { return hungAtMHz_; }
  // Everything back to its power-on state, as a reset at scaled time `atMs` leaves it.
  void PowerOnReset(double atMs);
  // How many resets the board went through since it was built.
  int Resets() const { return resets_; }
  // The clock generator's output changed: the processor follows.
  void ClockOutputChanged();

  // Adds a PCI function owned by the board.
  PciFunction& AddPci(std::unique_ptr<PciFunction> function);
  // Attaches a slave owned by the board at its 7-bit address.
  template <typename T>
  T& AddSlave(uint8_t address7, std::unique_ptr<T> slave) {
    T& ref = *slave;
    smbus_.Attach(address7, slave.get());
    if (auto* p = dynamic_cast<Persistent*>(slave.get())) persistent_.push_back(p);
    slaves_.push_back(std::move(slave));
    return ref;
  }

  // Adds a device owned by the board whose state survives between runs (a chipset's PLL block
  // reached through ports).
  template <typename T>
  T& AddDevice(std::unique_ptr<T> device) {
    T& ref = *device;
    persistent_.push_back(device.get());
    devices_.push_back(std::move(device));
    return ref;
  }

  // Every device's state under its key.
  json SaveState() const;
  // Restores a state SaveState wrote. When `state` is not one - not an object, a device's
  // entry missing or not valid, an entry of no device - the whole board is at its power-on
  // state, as after a reset (a mix of saved and power-on devices is a state the hardware never
  // passes through), and `fault`, when given, says what is wrong: a phrase such as "whose
  // device smbus/69 is not valid". Never throws.
  [[nodiscard]] bool LoadState(const json& state, std::string* fault = nullptr);

 private:
  void BuildBios();
  void BuildChipset();
  double EventTimeMs() const;
  // Puts every device back to its power-on state.
  void RestorePowerOnState();

  BoardDef def_;
  StateTracker tracker_;
  IoSpace io_;
  PciBus pci_;
  PhysicalMemory memory_;
  I2cBus smbus_;
  SimCpu cpu_;
  Rails rails_;
  std::unique_ptr<SmbusController> controller_;
  ClockSource* clockGen_ = nullptr;
  std::unique_ptr<SuperIoModel> superIo_;
  std::vector<RegulatorModel*> regulators_;
  std::unique_ptr<json> powerOnState_;  // what each device kept at power-on
  int resets_ = 0;                   // kept in the state, as "machine"
  std::optional<double> hungAtMHz_;  // kept in the state, as "machine"
  bool unstable_ = false;
  std::optional<double> resetAtMs_;  // set while a reset at an earlier moment is applied
  std::vector<std::unique_ptr<PciFunction>> functions_;
  std::vector<std::unique_ptr<I2cSlave>> slaves_;
  std::vector<std::unique_ptr<Persistent>> devices_;
  std::vector<Persistent*> persistent_;
};

}  // namespace sim
