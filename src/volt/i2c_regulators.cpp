// The voltage regulators and overclocking controllers on the SMBus: one class per way a chip
// holds its setting, one table row per model. A step reads the chip's register and writes it
// back changed, all in one hold of the adapter, so that a read that failed is never written
// back; a report waits for the regulator to settle and then reads the hardware monitor's input
// that watches the role's rail.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hw/smbus.h"
#include "hw/super_io.h"
#include "hw/update_bits.h"
#include "os/clock.h"
#include "os/power.h"
#include "volt/voltage.h"

namespace volt {
namespace {

using hw::HostCode;

// A regulator's output, and the monitor's view of it, take this long to follow a new setting.
constexpr double kSettleMs = 2000.0;
constexpr uint8_t kFullMask = 0xFF;

// ---- What every member shares ----------------------------------------------------------------

struct Identity {
  const char* className;
  const char* chipName;
  const char* description;
  Role role;
};

// What a member needs of the board before it takes its chip for present.
struct Needs {
  // A settings string of the board's section that must not be empty.
  const char* stringKey = nullptr;
  // Settings integers naming the chip's 8-bit slave address and the register that holds its
  // step; each must be 1-255. Without an address key the chip answers at `address8`.
  const char* addressKey = nullptr;
  const char* indexKey = nullptr;
  uint8_t address8 = 0;
  // The processor socket the board's section names; any when none.
  std::optional<uint8_t> socket = std::nullopt;
  // The south bridges whose SMBus the chip is known on.
  std::span<const HostCode> hosts = {};
  // Board sections on which the chip is another that answers alike.
  std::span<const std::string_view> excludedBoards = {};
};

// The chip's step field after one step, from the register value read; none when the step is
// already at its end (then nothing is written).
using StepRule = std::optional<uint8_t> (*)(uint8_t value);

class I2cRegulator : public VoltageControl {
 public:
  I2cRegulator(const Env& env, const Identity& id, const Needs& needs)
      : env_(env), id_(id), needs_(needs) {}

  Role GetRole() const override { return id_.role; }
  const char* ClassName() const override { return id_.className; }
  const char* ChipName() const override { return id_.chipName; }
  const char* Description() const override { return id_.description; }

  bool Detect() override {
    client_ = Admit();
    if (client_ && !Probe()) client_.reset();
    return client_.has_value();
  }

  hw::Result<Reading> ReadVoltage(Settle settle) override {
    if (!client_) return hw::Error::kNotSupported;
    if (settle == Settle::kWait) os::Clock::Sleep(kSettleMs);
    hw::Result<std::optional<double>> volts = Measure();
    if (!volts) return volts.error();
    hw::Result<bool> atDefault = AtDefault();
    if (!atDefault) return atDefault.error();
    return Reading{*volts, *atDefault};
  }

  void Release() override { client_.reset(); }

 protected:
  // The member's own test of the chip, once the board meets its needs.
  virtual bool Probe() { return true; }
  // Reads whether the chip holds its default setting.
  virtual hw::Result<bool> AtDefault() = 0;

  // The monitor's reading of the role's rail; none without a monitor.
  hw::Result<std::optional<double>> Measure() const {
    if (!env_.meter) return std::optional<double>{};
    hw::Result<double> volts = env_.meter->ReadVolt(MonitorInput(id_.role));
    if (!volts) return volts.error();
    return std::optional<double>{*volts};
  }

  hw::Result<uint8_t> Read(uint8_t reg) const {
    if (!client_) return hw::Error::kNotSupported;
    return client_->ReadByteData(reg);
  }
  hw::Status Write(uint8_t reg, uint8_t value) const {
    if (!client_) return hw::Error::kNotSupported;
    return client_->WriteByteData(reg, value);
  }
  // Reads `from` and writes to `to` what was read with the bits under `mask` replaced by those
  // `next` makes of it, in one hold of the adapter. Nothing is written when the read failed,
  // `next` gives nothing, or `from` already holds the result (the chip holds that setting).
  template <typename Next>
  hw::Status Update(uint8_t from, uint8_t to, uint8_t mask, Next next) const {
    if (!client_) return hw::Error::kNotSupported;
    hw::Result<hw::LockGuard> hold = client_->Lock();
    if (!hold) return hold.error();
    const hw::Result<uint8_t> old = client_->ReadByteData(from);
    if (!old) return old.error();
    const std::optional<uint8_t> value = next(*old);
    if (!value) return {};
    // The new bits come from the value read, so that read is the update's read.
    return hw::UpdateBits(
        mask, *value, [&] { return old; },
        [&](uint8_t merged) { return client_->WriteByteData(to, merged); });
  }
  template <typename Next>
  hw::Status Update(uint8_t reg, uint8_t mask, Next next) const {
    return Update(reg, reg, mask, next);
  }

  // The step register a settings key names.
  uint8_t IndexRegister() const { return indexRegister_; }
  const hw::SmbusClient* Client() const { return client_ ? &*client_ : nullptr; }

  Env env_;
  const Identity& id_;

 private:
  // An integer of the board's section that names an address or a register: 1-255.
  std::optional<uint8_t> ByteSetting(const char* key) const {
    const int64_t value = env_.machine.BoardInt(key, 0);
    if (value <= 0 || value > kFullMask) return std::nullopt;
    return static_cast<uint8_t>(value);
  }

  // The chip's client when the board meets the member's needs.
  std::optional<hw::SmbusClient> Admit() {
    const machine::MachineState& m = env_.machine;
    if (needs_.stringKey && m.BoardString(needs_.stringKey).empty()) return std::nullopt;
    uint8_t address8 = needs_.address8;
    if (needs_.addressKey) {
      const std::optional<uint8_t> a = ByteSetting(needs_.addressKey);
      if (!a) return std::nullopt;
      address8 = *a;
    }
    if (needs_.indexKey) {
      const std::optional<uint8_t> i = ByteSetting(needs_.indexKey);
      if (!i) return std::nullopt;
      indexRegister_ = *i;
    }
    if (m.Mch == nullptr) return std::nullopt;
    if (needs_.socket && m.CpuSocket != *needs_.socket) return std::nullopt;
    if (std::ranges::find(needs_.excludedBoards, m.BoardSection) != needs_.excludedBoards.end())
      return std::nullopt;
    hw::SmbusAdapter* smbus = env_.hw.Smbus();
    if (smbus == nullptr ||
        std::ranges::find(needs_.hosts, smbus->Row().code) == needs_.hosts.end())
      return std::nullopt;
    return hw::SmbusClient(*smbus, hw::FromWriteAddress(address8));
  }

  const Needs& needs_;
  std::optional<hw::SmbusClient> client_;
  uint8_t indexRegister_ = 0;
};

// ---- South bridges ---------------------------------------------------------------------------

constexpr std::array kUp6261Hosts{
    HostCode::kIntelIch7,   HostCode::kIntelIch8, HostCode::kIntelIch9,    HostCode::kIntelIch10,
    HostCode::kVia8237,     HostCode::kVia8237S,  HostCode::kNvidiaNf630a, HostCode::kNvidiaNf520,
    HostCode::kNvidiaMcp78, HostCode::kAtiSb600,
};
constexpr std::array kIsl6322Hosts{
    HostCode::kIntelIch7,    HostCode::kIntelIch8,   HostCode::kIntelIch9,
    HostCode::kIntelIch10,   HostCode::kVia8237,     HostCode::kVia8237S,
    HostCode::kNvidiaNf630a, HostCode::kNvidiaNf520, HostCode::kNvidiaNf630i,
    HostCode::kNvidiaMcp78,  HostCode::kAtiSb600,
};
constexpr std::array kUp6262MemoryHosts{HostCode::kIntelIch7, HostCode::kIntelIch10,
                                        HostCode::kIntelPch, HostCode::kAtiSb600};
constexpr std::array kUp6262ChipHosts{HostCode::kIntelIch10, HostCode::kIntelPch,
                                      HostCode::kAtiSb600};
constexpr std::array kUp6262FsbHosts{HostCode::kIntelIch10, HostCode::kIntelPch};
constexpr std::array kUp6262CpuHosts{HostCode::kIntelIch7, HostCode::kIntelIch10,
                                     HostCode::kIntelPch, HostCode::kAtiSb600};
constexpr std::array kUp6263Hosts{HostCode::kIntelIch7, HostCode::kIntelIch10};
constexpr std::array kSb600Only{HostCode::kAtiSb600};
constexpr std::array kMcp78Only{HostCode::kNvidiaMcp78};

constexpr const char* kUp6261Description = "Over Voltage Controller Table 1";
constexpr const char* kTable1Description = "Quindrel Jumper Free Over Clock Controller Table1";
constexpr const char* kIntelTable1Description =
    "Quindrel Jumper Free Over Clock Controller Intel Table1";

// ---- One register, stepped by rules: uP6262, uP6263, ISL6322, ISL6324, ST L6717 -------------

struct StepRules {
  uint8_t mask;  // the bits the step owns; the others keep their value
  StepRule up, down;
  uint8_t restore;  // the step's default value
  bool (*atDefault)(uint8_t value);
};

// How a member tells its chip is there: a register that must answer, and values it must not
// answer with.
struct ProbeRule {
  bool readStep = false;
  std::optional<uint8_t> answerRegister = std::nullopt;
  std::span<const uint8_t> rejects = {};
};

struct RegisterRow {
  Identity id;
  Needs needs;
  // The register the step is read from and the one it is written to; a settings key can name
  // it instead (Needs::indexKey).
  uint8_t readRegister, writeRegister;
  ProbeRule probe;
  const StepRules& rules;
};

class RegisterRegulator : public I2cRegulator {
 public:
  RegisterRegulator(const Env& env, const RegisterRow& row)
      : I2cRegulator(env, row.id, row.needs), row_(row) {}

  hw::Status StepUp() override { return Update(From(), To(), row_.rules.mask, row_.rules.up); }
  hw::Status StepDown() override { return Update(From(), To(), row_.rules.mask, row_.rules.down); }
  hw::Status RestoreDefault() override {
    // A step that owns the whole register has nothing to keep: no read.
    if (row_.rules.mask == kFullMask) return Write(To(), row_.rules.restore);
    return Update(From(), To(), row_.rules.mask,
                  [this](uint8_t) { return std::optional<uint8_t>(row_.rules.restore); });
  }

 protected:
  bool Probe() override {
    const ProbeRule& p = row_.probe;
    if (!p.readStep && !p.answerRegister) return true;
    const hw::Result<uint8_t> v = Read(p.readStep ? From() : *p.answerRegister);
    return v && std::ranges::find(p.rejects, *v) == p.rejects.end();
  }
  hw::Result<bool> AtDefault() override {
    const hw::Result<uint8_t> v = Read(From());
    if (!v) return v.error();
    return row_.rules.atDefault(*v);
  }

 private:
  uint8_t From() const { return row_.needs.indexKey ? IndexRegister() : row_.readRegister; }
  uint8_t To() const { return row_.needs.indexKey ? IndexRegister() : row_.writeRegister; }

  const RegisterRow& row_;
};

// uP6262: bits 5-0 an offset step (0-63) in one register the board names; bit 6 set puts the
// register outside the steps, and the first step up leaves it at step 0.
constexpr uint8_t kUp6262StepMask = 0x3F;
constexpr uint8_t kUp6262Outside = 0x40;
constexpr uint8_t kUp6262ProbeRegister = 0x04;
constexpr StepRules kUp6262Rules{
    .mask = kUp6262StepMask,
    .up = [](uint8_t v) -> std::optional<uint8_t> {
      if (v & kUp6262Outside) return uint8_t{0};
      if (v >= kUp6262StepMask) return std::nullopt;
      return static_cast<uint8_t>(v + 1);
    },
    .down = [](uint8_t v) -> std::optional<uint8_t> {
      if (v >= kUp6262StepMask || v == 0) return std::nullopt;
      return static_cast<uint8_t>(v - 1);
    },
    .restore = 0,
    .atDefault = [](uint8_t v) { return (v & kUp6262StepMask) == 0; },
};

// uP6263: register 0x01 bits 6-0 the step (0-12); a step up also sets bit 7, which switches
// the offset on.
constexpr uint8_t kUp6263Register = 0x01;
constexpr uint8_t kUp6263StepMask = 0x7F, kUp6263Enable = 0x80;
constexpr uint8_t kUp6263HighestStep = 12;
constexpr StepRules kUp6263Rules{
    .mask = kFullMask,
    .up = [](uint8_t v) -> std::optional<uint8_t> {
      if ((v & kUp6263StepMask) >= kUp6263HighestStep) return std::nullopt;
      return static_cast<uint8_t>((v | kUp6263Enable) + 1);
    },
    .down = [](uint8_t v) -> std::optional<uint8_t> {
      if ((v & kUp6263StepMask) == 0) return std::nullopt;
      return static_cast<uint8_t>(v - 1);
    },
    .restore = 0,
    .atDefault = [](uint8_t v) { return (v & kUp6263StepMask) == 0; },
};

// ISL6322: register 0x00 counts VID steps above the board's setting. The register is 8 bits
// wide; the steps stop well before it would wrap to the lowest voltage, at 64 steps (0.4 V at
// the chip's 6.25 mV), far above any setting these boards run at.
constexpr uint8_t kIsl6322Register = 0x00;
constexpr uint8_t kIsl6322HighestStep = 0x40;
constexpr std::optional<uint8_t> Isl6322Up(uint8_t v) {
  if (v >= kIsl6322HighestStep) return std::nullopt;
  return static_cast<uint8_t>(v + 1);
}
constexpr std::optional<uint8_t> Isl6322Down(uint8_t v) {
  if (v == 0) return std::nullopt;
  return static_cast<uint8_t>(v - 1);
}
// The Table 1 controllers also count step 1 as their default.
constexpr StepRules kIsl6322Table1Rules{
    .mask = kFullMask,
    .up = Isl6322Up,
    .down = Isl6322Down,
    .restore = 0,
    .atDefault = [](uint8_t v) { return v <= 1; },
};
constexpr StepRules kIsl6322Rules{
    .mask = kFullMask,
    .up = Isl6322Up,
    .down = Isl6322Down,
    .restore = 0,
    .atDefault = [](uint8_t v) { return v == 0; },
};
// What the probe reads at register 0x00 where another chip answers the address.
constexpr std::array<uint8_t, 1> kRejectFF{0xFF};
constexpr std::array<uint8_t, 2> kRejectFF00{0xFF, 0x00};
constexpr std::array<uint8_t, 1> kRejectFE{0xFE};
constexpr std::array<std::string_view, 3> kIsl6322Excluded{"Larch Mini 402 GX", "Fennel 8",
                                                           "Aspen Mini 611"};
constexpr std::array<std::string_view, 1> kIsl6322_965_2Excluded{"Larch Mini 402 GX"};
constexpr std::array<std::string_view, 1> kIsl6322_965_3Excluded{"Aspen Mini 611"};

// ISL6324: register 0x01 bits 4-0 a magnitude and bit 5 set for a lowered output; the steps
// go up from the default to magnitude 31. A lowered output steps up to the default at once.
constexpr uint8_t kIsl6324Register = 0x01;
constexpr uint8_t kIsl6324StepMask = 0x3F;
constexpr uint8_t kIsl6324Lowered = 0x20;
constexpr uint8_t kIsl6324HighestStep = 0x1F;
constexpr StepRules kIsl6324Rules{
    .mask = kIsl6324StepMask,
    .up = [](uint8_t v) -> std::optional<uint8_t> {
      if (v & kIsl6324Lowered) return uint8_t{0};
      const auto s = static_cast<uint8_t>(v & kIsl6324StepMask);
      if (s >= kIsl6324HighestStep) return std::nullopt;
      return static_cast<uint8_t>(s + 1);
    },
    .down = [](uint8_t v) -> std::optional<uint8_t> {
      const auto s = static_cast<uint8_t>(v & kIsl6324StepMask);
      if ((v & kIsl6324Lowered) || s == 0) return std::nullopt;
      return static_cast<uint8_t>(s - 1);
    },
    .restore = 0,
    .atDefault = [](uint8_t v) { return (v & kIsl6324StepMask) == 0; },
};

// ST L6717: register 0x18 holds the setting, register 0x1C takes a new one. Bits 5-0 are a
// signed setting: bit 5 set raises the output by the magnitude in bits 4-0, clear lowers it;
// magnitude 0 is the default. A step moves one count along that scale, up to 31 either way.
constexpr uint8_t kL6717Setting = 0x18, kL6717Write = 0x1C;
constexpr uint8_t kL6717Mask = 0x3F;
constexpr uint8_t kL6717Magnitude = 0x1F, kL6717Raise = 0x20;
constexpr int kL6717Widest = 31;
constexpr int L6717Signed(uint8_t v) {
  const int m = v & kL6717Magnitude;
  return (v & kL6717Raise) ? m : -m;
}
constexpr uint8_t L6717Field(int s) {
  return s > 0 ? static_cast<uint8_t>(kL6717Raise | s) : static_cast<uint8_t>(-s);
}
constexpr StepRules kL6717Rules{
    .mask = kL6717Mask,
    .up = [](uint8_t v) -> std::optional<uint8_t> {
      const int s = L6717Signed(v);
      if (s >= kL6717Widest) return std::nullopt;
      return L6717Field(s + 1);
    },
    .down = [](uint8_t v) -> std::optional<uint8_t> {
      const int s = L6717Signed(v);
      if (s <= -kL6717Widest) return std::nullopt;
      return L6717Field(s - 1);
    },
    .restore = 0,
    .atDefault = [](uint8_t v) { return (v & kL6717Magnitude) == 0; },
};

constexpr uint8_t kIslAddress8 = 0x8C;
constexpr uint8_t kL6717Address8 = 0xCC;
constexpr uint8_t kF75125Address8 = 0x5C;

const std::array kRegisterRows{
    RegisterRow{.id = {"uP6262MEMVoltageIo", "uP6262", kTable1Description, Role::kMemory},
                .needs = {.addressKey = "uP6262MEMOV_Address",
                          .indexKey = "uP6262MEMOV_RegIndex",
                          .hosts = kUp6262MemoryHosts},
                .readRegister = 0,
                .writeRegister = 0,
                .probe = {.answerRegister = kUp6262ProbeRegister},
                .rules = kUp6262Rules},
    RegisterRow{.id = {"uP6262CHIPVoltageIo", "uP6262", kTable1Description, Role::kChip},
                .needs = {.addressKey = "uP6262CHIPOV_Address",
                          .indexKey = "uP6262CHIPOV_RegIndex",
                          .hosts = kUp6262ChipHosts},
                .readRegister = 0,
                .writeRegister = 0,
                .probe = {.answerRegister = kUp6262ProbeRegister},
                .rules = kUp6262Rules},
    RegisterRow{.id = {"uP6262FSBVoltageIo", "uP6262", kTable1Description, Role::kFsb},
                .needs = {.addressKey = "uP6262FSBOV_Address",
                          .indexKey = "uP6262FSBOV_RegIndex",
                          .hosts = kUp6262FsbHosts},
                .readRegister = 0,
                .writeRegister = 0,
                .probe = {.answerRegister = kUp6262ProbeRegister},
                .rules = kUp6262Rules},
    RegisterRow{.id = {"uP6262CPUVoltageIo", "uP6262", kTable1Description, Role::kCpu},
                .needs = {.addressKey = "uP6262CPUOV_Address",
                          .indexKey = "uP6262CPUOV_RegIndex",
                          .hosts = kUp6262CpuHosts},
                .readRegister = 0,
                .writeRegister = 0,
                .probe = {.answerRegister = kUp6262ProbeRegister},
                .rules = kUp6262Rules},
    RegisterRow{.id = {"uP6263CPUVoltageIo", "uP6263", kIntelTable1Description, Role::kCpu},
                .needs = {.stringKey = "uP6263CPUVoltage",
                          .addressKey = "uP6263CPUOV_Address",
                          .socket = machine::kSocket775,
                          .hosts = kUp6263Hosts},
                .readRegister = kUp6263Register,
                .writeRegister = kUp6263Register,
                .probe = {},
                .rules = kUp6263Rules},
    RegisterRow{.id = {"STL6717Io", "ST L6717", kIntelTable1Description, Role::kCpu},
                .needs = {.stringKey = "STL6717Io",
                          .address8 = kL6717Address8,
                          .socket = machine::kSocket940,
                          .hosts = kSb600Only},
                .readRegister = kL6717Setting,
                .writeRegister = kL6717Write,
                .probe = {},
                .rules = kL6717Rules},
    RegisterRow{
        .id = {"ISL6322_AM2_Table1Io", "ISL6322",
               "Quindrel Jumper Free Over Clock Controller AM2 Table1", Role::kCpu},
        .needs = {.address8 = kIslAddress8, .socket = machine::kSocket940, .hosts = kIsl6322Hosts},
        .readRegister = kIsl6322Register,
        .writeRegister = kIsl6322Register,
        .probe = {.readStep = true, .rejects = kRejectFF},
        .rules = kIsl6322Table1Rules},
    RegisterRow{.id = {"ISL6322Io", "ISL6322", "Quindrel Jumper Free Over Clock Controller Table 1",
                       Role::kCpu},
                .needs = {.address8 = kIslAddress8,
                          .socket = machine::kSocket775,
                          .hosts = kIsl6322Hosts,
                          .excludedBoards = kIsl6322Excluded},
                .readRegister = kIsl6322Register,
                .writeRegister = kIsl6322Register,
                .probe = {.readStep = true, .rejects = kRejectFF00},
                .rules = kIsl6322Table1Rules},
    RegisterRow{
        .id = {"ISL6322_2Io", "ISL6322", "Quindrel Jumper Free Over Clock Controller Table 2",
               Role::kCpu},
        .needs = {.address8 = kIslAddress8, .socket = machine::kSocket775, .hosts = kIsl6322Hosts},
        .readRegister = kIsl6322Register,
        .writeRegister = kIsl6322Register,
        .probe = {.readStep = true, .rejects = kRejectFE},
        .rules = kIsl6322Rules},
    RegisterRow{.id = {"ISL6322_965_2Io", "ISL6322",
                       "Quindrel Jumper Free Over Clock Controller For 965 Table 2", Role::kCpu},
                .needs = {.address8 = kIslAddress8,
                          .socket = machine::kSocket775,
                          .hosts = kIsl6322Hosts,
                          .excludedBoards = kIsl6322_965_2Excluded},
                .readRegister = kIsl6322Register,
                .writeRegister = kIsl6322Register,
                .probe = {.readStep = true, .rejects = kRejectFF},
                .rules = kIsl6322Rules},
    RegisterRow{.id = {"ISL6322_965_3Io", "ISL6322",
                       "Quindrel Jumper Free Over Clock Controller For 965 Table 3", Role::kCpu},
                .needs = {.address8 = kIslAddress8,
                          .socket = machine::kSocket775,
                          .hosts = kIsl6322Hosts,
                          .excludedBoards = kIsl6322_965_3Excluded},
                .readRegister = kIsl6322Register,
                .writeRegister = kIsl6322Register,
                .probe = {.readStep = true, .rejects = kRejectFF},
                .rules = kIsl6322Rules},
};

// ---- ISL6324: the AMD boards that carry it ---------------------------------------------------
//
// On these boards the processor's power-control register (function 0:18.3, register 0xA0)
// has bit 7 set by the BIOS, which keeps the processor's own voltage control in charge; the
// controller's offset only holds while it is clear. Detection clears it and switches the power
// scheme away and back, so that the system applies its processor policy again; Release puts
// both back.
constexpr hw::PciAddress kAmdMiscControl{0, 0x18, 3};
constexpr uint8_t kAmdPowerControl = 0xA0;
constexpr uint8_t kAmdPowerControlBit = 0x80;
constexpr std::string_view kIsl6324Scheme = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
constexpr double kSchemeSwitchPauseMs = 50.0;
// Steps that put the board back are tried this often.
constexpr int kRestoreAttempts = 2;

const RegisterRow kIsl6324Row{.id = {"ISL6324Io", "ISL6324", kIntelTable1Description, Role::kCpu},
                              .needs = {.stringKey = "ISL6324Io",
                                        .address8 = kIslAddress8,
                                        .socket = machine::kSocket940,
                                        .hosts = kSb600Only},
                              .readRegister = kIsl6324Register,
                              .writeRegister = kIsl6324Register,
                              .probe = {},
                              .rules = kIsl6324Rules};

class Isl6324Regulator final : public RegisterRegulator {
 public:
  explicit Isl6324Regulator(const Env& env) : RegisterRegulator(env, kIsl6324Row) {}

  void Release() override {
    if (clearedPowerControl_) {
      for (int i = 0; i < kRestoreAttempts; ++i)
        if (env_.hw.Io().UpdatePciByte(kAmdMiscControl, kAmdPowerControl, kAmdPowerControlBit,
                                       kAmdPowerControlBit))
          break;
      clearedPowerControl_ = false;
    }
    if (switchedScheme_) {
      CycleScheme();
      switchedScheme_ = false;
    }
    RegisterRegulator::Release();
  }

 protected:
  bool Probe() override {
    const hw::IOInterface& io = env_.hw.Io();
    const hw::Result<uint8_t> control = io.ReadPciByte(kAmdMiscControl, kAmdPowerControl);
    if (control && (*control & kAmdPowerControlBit))
      clearedPowerControl_ =
          io.UpdatePciByte(kAmdMiscControl, kAmdPowerControl, kAmdPowerControlBit, 0).has_value();
    savedScheme_ = os::ActivePowerScheme();
    if (!savedScheme_.empty() && savedScheme_ != os::kNoPowerScheme &&
        savedScheme_ != kIsl6324Scheme)
      switchedScheme_ = CycleScheme();
    return true;
  }

 private:
  // Switches to the controller's scheme and back to the saved one; true when the first switch
  // took (a system without power schemes switches nothing).
  bool CycleScheme() {
    const os::PowerSchemeChange away = os::SwitchPowerScheme(kIsl6324Scheme);
    os::Clock::Sleep(kSchemeSwitchPauseMs);
    (void)os::SwitchPowerScheme(savedScheme_);
    return away.switched;
  }

  bool clearedPowerControl_ = false;
  bool switchedScheme_ = false;
  std::string savedScheme_;
};

// ---- uP6261: three 4-bit fields, and the IT8718 pins that extend them ------------------------

// One field of the uP6261. Its floor is the lowest setting a step down goes to: the board's
// default, or, when the whole register read at detection is not above it, that value.
struct NibbleField {
  uint8_t reg;
  uint8_t mask;  // also the field's highest value
  uint8_t step;
  uint8_t floor;
};
constexpr NibbleField kUp6261Memory{0x01, 0xF0, 0x10, 0x30};
constexpr NibbleField kUp6261Chip{0x01, 0x0F, 0x01, 0x03};
constexpr NibbleField kUp6261Fsb{0x02, 0x0F, 0x01, 0x03};
constexpr uint8_t kUp6261Address8 = 0x50;

// The IT8718's GPIO pins (logical device 7) that continue a field's range above its top: the
// level's bits, each group in a register, and the order in which the levels go up.
struct GpioBits {
  uint8_t reg;
  uint8_t shift;  // the group's lowest bit in the register
  uint8_t width;
  uint8_t levelShift;  // where the group sits in the level
};
struct GpioExtension {
  std::span<const GpioBits> bits;
  std::span<const uint8_t> sequence;  // every level the bits can hold, lowest voltage first
};
constexpr uint8_t kIteGpioDevice = 0x07;
constexpr uint8_t kIteGpioSet1 = 0xB1, kIteGpioSet3 = 0xB3;
constexpr std::array kMemoryGpio{GpioBits{kIteGpioSet3, 6, 1, 0}, GpioBits{kIteGpioSet1, 0, 2, 1}};
constexpr std::array kChipGpio{GpioBits{kIteGpioSet1, 6, 2, 0}};
constexpr std::array kFsbGpio{GpioBits{kIteGpioSet1, 3, 3, 0}};
constexpr std::array<uint8_t, 8> kCountingSequence{0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::array<uint8_t, 4> kChipSequence{0, 2, 1, 3};
constexpr GpioExtension kMemoryExtension{kMemoryGpio, kCountingSequence};
constexpr GpioExtension kChipExtension{kChipGpio, kChipSequence};
constexpr GpioExtension kFsbExtension{kFsbGpio, kCountingSequence};

constexpr Needs Up6261Needs(const char* key) {
  return {.stringKey = key, .address8 = kUp6261Address8, .hosts = kUp6261Hosts};
}

struct NibbleRow {
  Identity id;
  Needs needs;
  const NibbleField& field;
  const GpioExtension* extension;  // null: the plain uP6261
};

const std::array kNibbleRows{
    NibbleRow{{"uP6261_8718_1_MEMVoltageIo", "uP6261 + ITE8718", kUp6261Description, Role::kMemory},
              Up6261Needs("uP6261_8718_21.20.46_MEM_V"),
              kUp6261Memory,
              &kMemoryExtension},
    NibbleRow{{"uP6261MEMVoltageIo", "uP6261", kUp6261Description, Role::kMemory},
              Up6261Needs("uP6261MEMVoltage"),
              kUp6261Memory,
              nullptr},
    NibbleRow{{"uP6261_8718_1_CHIPVoltageIo", "uP6261 + ITE8718", kUp6261Description, Role::kChip},
              Up6261Needs("uP6261_8718_26.27_CHIP_V"),
              kUp6261Chip,
              &kChipExtension},
    NibbleRow{{"uP6261CHIPVoltageIo", "uP6261", kUp6261Description, Role::kChip},
              Up6261Needs("uP6261CHIPVoltage"),
              kUp6261Chip,
              nullptr},
    // The FSB member's chip name is shown as the original program shows it.
    NibbleRow{{"uP6261_8718_1_FSBVoltageIo", "uP6261 + ITE8178", kUp6261Description, Role::kFsb},
              Up6261Needs("uP6261_8718_25.24.23_FSB_V"),
              kUp6261Fsb,
              &kFsbExtension},
    NibbleRow{{"uP6261FSBVoltageIo", "uP6261", kUp6261Description, Role::kFsb},
              Up6261Needs("uP6261FSBVoltage"),
              kUp6261Fsb,
              nullptr},
};

class NibbleRegulator final : public I2cRegulator {
 public:
  NibbleRegulator(const Env& env, const NibbleRow& row)
      : I2cRegulator(env, row.id, row.needs), row_(row), field_(row.field) {}

  hw::Status StepUp() override {
    if (!row_.extension) return FieldUp();
    const hw::Result<uint8_t> v = Read(field_.reg);
    if (!v) return v.error();
    if ((*v & field_.mask) < field_.mask) return FieldUp();
    const hw::Result<bool> moved = ShiftLevel(+1);
    if (!moved) return moved.error();
    return {};
  }

  hw::Status StepDown() override {
    if (!row_.extension) return FieldDown();
    const hw::Result<bool> moved = ShiftLevel(-1);
    if (!moved) return moved.error();
    return *moved ? hw::Status{} : FieldDown();
  }

  hw::Status RestoreDefault() override {
    hw::Status pins;
    if (row_.extension) pins = WriteLevel(row_.extension->sequence.front());
    return hw::FirstFailure(pins, Update(field_.reg, field_.mask, [this](uint8_t) {
                              return std::optional<uint8_t>(floor_);
                            }));
  }

 protected:
  bool Probe() override {
    floor_ = field_.floor;
    // The whole register, not the field, is compared with the field's default.
    const hw::Result<uint8_t> v = Read(field_.reg);
    if (v && *v <= field_.floor) floor_ = *v;
    return true;
  }
  hw::Result<bool> AtDefault() override {
    const hw::Result<uint8_t> v = Read(field_.reg);
    if (!v) return v.error();
    return (*v & field_.mask) == floor_;
  }

 private:
  hw::Status FieldUp() {
    return Update(field_.reg, field_.mask, [this](uint8_t v) -> std::optional<uint8_t> {
      const int f = v & field_.mask;
      if (f >= field_.mask) return std::nullopt;
      return static_cast<uint8_t>(std::min(f + field_.step, int{field_.mask}));
    });
  }

  // At or below the floor a step down goes to the floor; a register that reads 0 stays there.
  hw::Status FieldDown() {
    return Update(field_.reg, field_.mask, [this](uint8_t v) -> std::optional<uint8_t> {
      if (v == 0) return std::nullopt;
      const auto f = static_cast<uint8_t>(v & field_.mask);
      const auto next = static_cast<uint8_t>(f > floor_ ? f - field_.step : floor_);
      if ((next & field_.mask) == f) return std::nullopt;
      return next;
    });
  }

  // Moves the pins one level along the sequence (`direction` +1 or -1) in one
  // configuration-mode session; false when the level already was at that end.
  hw::Result<bool> ShiftLevel(int direction) {
    hw::Result<hw::SuperIoSession> session = Enter();
    if (!session) return session.error();
    const hw::Result<uint8_t> level = ReadLevel(*session);
    if (!level) return level.error();
    const std::span<const uint8_t> seq = row_.extension->sequence;
    const auto at = std::ranges::find(seq, *level);
    if (at == seq.end()) return hw::Error::kRefused;
    const auto index = at - seq.begin();
    const auto next = index + direction;
    if (next < 0 || next >= std::ssize(seq)) {
      if (hw::Status s = session->Exit(); !s) return s.error();
      return false;
    }
    hw::Status s = WriteLevel(*session, seq[static_cast<size_t>(next)]);
    s = hw::FirstFailure(s, session->Exit());
    if (!s) return s.error();
    return true;
  }

  hw::Status WriteLevel(uint8_t level) {
    hw::Result<hw::SuperIoSession> session = Enter();
    if (!session) return session.error();
    const hw::Status written = WriteLevel(*session, level);
    return hw::FirstFailure(written, session->Exit());
  }

  hw::Result<hw::SuperIoSession> Enter() {
    hw::Result<hw::SuperIoSession> session = env_.hw.SuperIo().Enter(hw::SuperIoKey::kIte);
    if (!session) return session.error();
    if (hw::Status s = session->SelectDevice(kIteGpioDevice); !s) return s.error();
    return session;
  }

  hw::Result<uint8_t> ReadLevel(hw::SuperIoSession& session) {
    int level = 0;
    for (const GpioBits& b : row_.extension->bits) {
      const hw::Result<uint8_t> r = session.Read(b.reg);
      if (!r) return r.error();
      level |= ((*r >> b.shift) & ((1 << b.width) - 1)) << b.levelShift;
    }
    return static_cast<uint8_t>(level);
  }

  hw::Status WriteLevel(hw::SuperIoSession& session, uint8_t level) {
    for (const GpioBits& b : row_.extension->bits) {
      const int groupMask = (1 << b.width) - 1;
      const auto mask = static_cast<uint8_t>(groupMask << b.shift);
      const auto bits = static_cast<uint8_t>(((level >> b.levelShift) & groupMask) << b.shift);
      if (hw::Status s = session.UpdateBits(b.reg, mask, bits); !s) return s;
    }
    return {};
  }

  const NibbleRow& row_;
  const NibbleField& field_;
  uint8_t floor_ = 0;
};

// ---- uP6262 with a table of settings ---------------------------------------------------------
//
// The step is an index into one of two tables of register values, chosen by the board's
// settings; a register with bit 6 set lies outside the table, and the first step up from there
// goes to the table's first entry. The position is kept in software: the table's values do not
// say which entry a value between two of them belongs to.
constexpr size_t kTableSteps = 32;
using SettingTable = std::array<uint8_t, kTableSteps>;
constexpr SettingTable MakeTable1() {
  SettingTable t{0x00, 0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C};
  for (size_t i = 7; i < kTableSteps; ++i)
    t[i] = static_cast<uint8_t>(0x84 + (i - 7));
  return t;
}
constexpr SettingTable MakeTable2() {
  SettingTable t{};
  for (size_t i = 0; i < kTableSteps; ++i)
    t[i] = static_cast<uint8_t>(0x80 + i);
  return t;
}
constexpr std::array<SettingTable, 2> kSettingTables{MakeTable1(), MakeTable2()};
constexpr uint8_t kTableOutsideBit = 0x40;
constexpr const char* kTableKey = "uP6262CPUOVTable";

const Identity kTableIdentity{"uP6262CPUVoltageTableIo", "uP6262",
                              "Quindrel Jumper Free Over Clock Controller Table2", Role::kCpu};
const Needs kTableNeeds{.addressKey = "uP6262CPUOVT_Address",
                        .indexKey = "uP6262CPUOVT_RegIndex",
                        .hosts = kUp6262CpuHosts};

class TableRegulator final : public I2cRegulator {
 public:
  explicit TableRegulator(const Env& env) : I2cRegulator(env, kTableIdentity, kTableNeeds) {}

  hw::Status StepUp() override {
    if (step_ && *step_ + 1 >= kTableSteps) return Answers();
    return Go(step_ ? *step_ + 1 : 0);
  }
  hw::Status StepDown() override {
    if (!step_ || *step_ == 0) return Answers();
    return Go(*step_ - 1);
  }
  hw::Status RestoreDefault() override { return Go(0); }

 protected:
  bool Probe() override {
    const int64_t choice = env_.machine.BoardInt(kTableKey, 0);
    if (choice < 1 || choice > std::ssize(kSettingTables)) return false;
    table_ = &kSettingTables[static_cast<size_t>(choice - 1)];
    const hw::Result<uint8_t> v = Read(IndexRegister());
    if (!v) return false;
    step_ = Position(*v);
    return true;
  }
  hw::Result<bool> AtDefault() override {
    const hw::Result<uint8_t> v = Read(IndexRegister());
    if (!v) return v.error();
    return *v == 0 || *v == (*table_)[0];
  }

 private:
  // The entry below the first that is greater than `v` (the first entry when none is).
  std::optional<size_t> Position(uint8_t v) const {
    if (v & kTableOutsideBit) return std::nullopt;
    const auto greater = std::ranges::find_if(*table_, [v](uint8_t e) { return e > v; });
    if (greater == table_->end() || greater == table_->begin()) return size_t{0};
    return static_cast<size_t>(greater - table_->begin()) - 1;
  }
  // A step at an end of the table writes nothing, but still asks the chip whether it is
  // there.
  hw::Status Answers() const {
    const hw::Result<uint8_t> v = Read(IndexRegister());
    if (!v) return v.error();
    return {};
  }
  hw::Status Go(size_t step) {
    hw::Status s = Write(IndexRegister(), (*table_)[step]);
    if (s) step_ = step;
    return s;
  }

  const SettingTable* table_ = &kSettingTables[0];
  std::optional<size_t> step_;  // none: the register lies outside the table
};

// ---- ST L6717 with its setting written only ----------------------------------------------------
//
// These boards let the program write the setting register but not read it back, so the step
// is kept in software. Detection calibrates it: the regulator goes to its default, and steps
// up until the rail is back at the voltage it carried before (or the steps end). The report
// does not wait a fixed settle time: it polls the monitor until the rail moves.
constexpr uint8_t kSoftHighestStep = 31;
constexpr uint8_t kSoftDefault = 0x00;
constexpr uint8_t kSoftRaise = 0x20;
constexpr double kPollMs = 10.0;
constexpr int kPollReads = 300;
// A rail within this much of the voltage before calibration counts as at its default.
constexpr double kCalibrationToleranceV = 0.02;

const Identity kSoftIdentity{"STL6717Io_2", "ST L6717", kIntelTable1Description, Role::kCpu};
const Needs kSoftNeeds{.stringKey = "STL6717Io_2",
                       .address8 = kL6717Address8,
                       .socket = machine::kSocket940,
                       .hosts = kSb600Only};

class SoftStepRegulator final : public I2cRegulator {
 public:
  explicit SoftStepRegulator(const Env& env) : I2cRegulator(env, kSoftIdentity, kSoftNeeds) {}

  // A step at an end writes nothing; the chip cannot be asked whether it is there without a
  // write.
  hw::Status StepUp() override {
    if (!Client()) return hw::Error::kNotSupported;
    if (step_ >= kSoftHighestStep) return {};
    return Go(static_cast<uint8_t>(step_ + 1));
  }
  hw::Status StepDown() override {
    if (!Client()) return hw::Error::kNotSupported;
    if (step_ == 0) return {};
    return Go(static_cast<uint8_t>(step_ - 1));
  }
  hw::Status RestoreDefault() override {
    hw::Status s = Program(kSoftDefault);
    if (s) step_ = 0;
    return s;
  }

  // A setting written since the last report is waited for by polling, whatever `settle` says:
  // the chip cannot be read back, so only the monitor tells when the rail has moved.
  hw::Result<Reading> ReadVoltage(Settle) override {
    if (!Client()) return hw::Error::kNotSupported;
    Reading out;
    out.atDefault = step_ == 0;
    const bool poll = std::exchange(pending_, false) && pendingVolts_;
    hw::Result<std::optional<double>> volts = Measure();
    for (int reads = 1; poll && volts && *volts && **volts == *pendingVolts_ && reads < kPollReads;
         ++reads) {
      os::Clock::Sleep(kPollMs);
      volts = Measure();
    }
    if (!volts) return volts.error();
    out.volts = *volts;
    return out;
  }

 protected:
  hw::Result<bool> AtDefault() override { return step_ == 0; }

  bool Probe() override {
    pending_ = false;
    const hw::Result<Reading> baseline = ReadVoltage(Settle::kWait);
    step_ = 0;
    if (!Program(kSoftDefault)) return false;
    hw::Result<Reading> now = ReadVoltage(Settle::kWait);
    if (!baseline || !baseline->volts || !now || !now->volts) return true;
    if (*now->volts + kCalibrationToleranceV >= *baseline->volts) return true;
    while (*baseline->volts > *now->volts && step_ < kSoftHighestStep) {
      if (!StepUp()) break;
      now = ReadVoltage(Settle::kWait);
      if (!now || !now->volts) break;
    }
    return true;
  }

 private:
  hw::Status Go(uint8_t step) {
    hw::Status s = Program(static_cast<uint8_t>(kSoftRaise + step));
    if (s) step_ = step;
    return s;
  }
  // Writes the setting; the next report waits for the rail to leave the voltage before it.
  hw::Status Program(uint8_t value) {
    const hw::Result<Reading> before = ReadVoltage(Settle::kWait);
    pendingVolts_ = before ? before->volts : std::nullopt;
    hw::Status s = Write(kL6717Setting, value);
    pending_ = s.has_value();
    return s;
  }

  uint8_t step_ = 0;
  bool pending_ = false;
  std::optional<double> pendingVolts_;
};

// ---- Fintek F75125 ---------------------------------------------------------------------------
//
// The setting has a coarse part (register 0x05) whose weight register 0x0D gives, and a fine
// part (register 0x09 bits 3-0). Both take writes only after the unlock sequence to register
// 0x03, which then reads 0xFF; 0x35 there locks them again.
constexpr uint8_t kF75125VendorRegister = 0x5A, kF75125ChipRegister = 0x5B;
constexpr uint8_t kF75125Vendor = 0x07, kF75125Chip = 0x03;
constexpr uint8_t kF75125Lock = 0x03;
constexpr std::array<uint8_t, 4> kF75125UnlockKey{0x32, 0x5D, 0x42, 0xAC};
constexpr uint8_t kF75125Unlocked = 0xFF;
constexpr uint8_t kF75125LockCommand = 0x35;
// The chip takes the key at once; a few reads allow for a slow controller.
constexpr int kF75125UnlockPolls = 8;
constexpr uint8_t kF75125Coarse = 0x05, kF75125Fine = 0x09, kF75125Weight = 0x0D;
constexpr uint8_t kF75125FineMask = 0x0F, kF75125WeightMask = 0x7F;

const Identity kF75125Identity{"F75125Io", "F75125", "Quindrel Jumper Free Over Clock Controller",
                               Role::kCpu};
const Needs kF75125Needs{
    .address8 = kF75125Address8, .socket = machine::kSocket940, .hosts = kMcp78Only};

class F75125Regulator final : public I2cRegulator {
 public:
  explicit F75125Regulator(const Env& env) : I2cRegulator(env, kF75125Identity, kF75125Needs) {}

  // With a weight the coarse part steps (by 2 when each count is small, else by 1); without
  // one the fine part does.
  hw::Status StepUp() override {
    const hw::Result<uint8_t> weight = Read(kF75125Weight);
    if (!weight) return weight.error();
    const int w = *weight & kF75125WeightMask;
    if (w != 0) {
      return Update(kF75125Coarse, kFullMask, [w](uint8_t c) -> std::optional<uint8_t> {
        if (c == kFullMask) return std::nullopt;
        return static_cast<uint8_t>(std::min(c + (w > 1 ? 2 : 1), int{kFullMask}));
      });
    }
    return Update(kF75125Fine, kF75125FineMask, [](uint8_t v) -> std::optional<uint8_t> {
      const int f = v & kF75125FineMask;
      if (f >= kF75125FineMask) return std::nullopt;
      return static_cast<uint8_t>(f + 1);
    });
  }

  // The fine part first, then the coarse part by 2.
  hw::Status StepDown() override {
    const hw::Result<uint8_t> fine = Read(kF75125Fine);
    if (!fine) return fine.error();
    if ((*fine & kF75125FineMask) != 0) {
      return Update(kF75125Fine, kF75125FineMask, [](uint8_t v) -> std::optional<uint8_t> {
        const int f = v & kF75125FineMask;
        if (f == 0) return std::nullopt;
        return static_cast<uint8_t>(f - 1);
      });
    }
    return Update(kF75125Coarse, kFullMask, [](uint8_t c) -> std::optional<uint8_t> {
      if (c == 0) return std::nullopt;
      return static_cast<uint8_t>(c < 2 ? 0 : c - 2);
    });
  }

  hw::Status RestoreDefault() override {
    const hw::Status fine =
        Update(kF75125Fine, kF75125FineMask, [](uint8_t) { return std::optional<uint8_t>(0); });
    return hw::FirstFailure(fine, Write(kF75125Coarse, 0));
  }

  void Release() override {
    if (Client()) {
      for (int i = 0; i < kRestoreAttempts; ++i)
        if (Write(kF75125Lock, kF75125LockCommand)) break;
    }
    I2cRegulator::Release();
  }

 protected:
  bool Probe() override {
    const hw::Result<uint8_t> vendor = Read(kF75125VendorRegister);
    const hw::Result<uint8_t> chip = Read(kF75125ChipRegister);
    if (!vendor || *vendor != kF75125Vendor || !chip || *chip != kF75125Chip) return false;
    return Unlock();
  }

  hw::Result<bool> AtDefault() override {
    hw::Result<hw::LockGuard> hold = Client()->Lock();
    if (!hold) return hold.error();
    const hw::Result<uint8_t> coarse = Read(kF75125Coarse);
    if (!coarse) return coarse.error();
    const hw::Result<uint8_t> fine = Read(kF75125Fine);
    if (!fine) return fine.error();
    return *coarse == 0 && (*fine & kF75125FineMask) == 0;
  }

 private:
  // The key and the wait for the chip to take it, in one hold of the adapter.
  bool Unlock() {
    hw::Result<hw::LockGuard> hold = Client()->Lock();
    if (!hold) return false;
    for (const uint8_t byte : kF75125UnlockKey)
      if (!Write(kF75125Lock, byte)) return false;
    for (int i = 0; i < kF75125UnlockPolls; ++i) {
      const hw::Result<uint8_t> lock = Read(kF75125Lock);
      if (lock && *lock == kF75125Unlocked) return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<VoltageControl> CreateI2cVoltage(std::string_view className, const Env& env) {
  for (const RegisterRow& row : kRegisterRows)
    if (className == row.id.className) return std::make_unique<RegisterRegulator>(env, row);
  for (const NibbleRow& row : kNibbleRows)
    if (className == row.id.className) return std::make_unique<NibbleRegulator>(env, row);
  if (className == kIsl6324Row.id.className) return std::make_unique<Isl6324Regulator>(env);
  if (className == kTableIdentity.className) return std::make_unique<TableRegulator>(env);
  if (className == kSoftIdentity.className) return std::make_unique<SoftStepRegulator>(env);
  if (className == kF75125Identity.className) return std::make_unique<F75125Regulator>(env);
  return nullptr;
}

}  // namespace volt
