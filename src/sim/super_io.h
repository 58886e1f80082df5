// The board's Super I/O chip as its configuration ports 0x2E/0x2F present it, written from the
// ITE and Fintek register descriptions: the makers' entry keys and exits, the global registers
// (logical device select, configuration control, chip identification) and one register file
// per logical device. Of the devices behind it, these are modelled: the environment controller
// of logical device 4 (at the I/O base the BIOS gave it), the watchdog timer of logical device
// 7, whose expiry resets the board, and the GPIO output registers of logical device 7, whose
// pins boards wire into their regulators' inputs. The board's LPC GPIO register at port 0x801,
// wired the same way on some boards, is kept here with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>

#include "sim/devices.h"
#include "sim/hwmon.h"
#include "sim/rails.h"
#include "sim/watchdog_timer.h"

namespace sim {

enum class SuperIoMaker : uint8_t { kIte, kFintek };

// A Super I/O chip model: its identification bytes (registers 0x20, 0x21 and 0x22) and its
// environment controller.
struct SuperIoChip {
  const char* name;
  SuperIoMaker maker;
  std::array<uint8_t, 3> id;
  EnvironmentKind environment;
};

inline constexpr SuperIoChip kIt8705f{
    "IT8705F", SuperIoMaker::kIte, {0x87, 0x05, 0x02}, EnvironmentKind::kIte8BitFans};
inline constexpr SuperIoChip kIt8705fGxs{
    "IT8705F-GXS", SuperIoMaker::kIte, {0x87, 0x05, 0x03}, EnvironmentKind::kIte8BitFans};
inline constexpr SuperIoChip kIt8712f{
    "IT8712F", SuperIoMaker::kIte, {0x87, 0x12, 0x00}, EnvironmentKind::kIteSwitchableFans};
inline constexpr SuperIoChip kIt8716f{
    "IT8716F", SuperIoMaker::kIte, {0x87, 0x16, 0x00}, EnvironmentKind::kIteSwitchableFans};
inline constexpr SuperIoChip kIt8718f{
    "IT8718F", SuperIoMaker::kIte, {0x87, 0x18, 0x00}, EnvironmentKind::kIte16BitFansDivisor};
inline constexpr SuperIoChip kIt8720f{
    "IT8720F", SuperIoMaker::kIte, {0x87, 0x20, 0x00}, EnvironmentKind::kIte16BitFans};
inline constexpr SuperIoChip kIt8722f{
    "IT8722F", SuperIoMaker::kIte, {0x87, 0x22, 0x00}, EnvironmentKind::kIte8BitFans};
inline constexpr SuperIoChip kIt8726f{
    "IT8726F", SuperIoMaker::kIte, {0x87, 0x26, 0x00}, EnvironmentKind::kIte8BitFans};
inline constexpr SuperIoChip kF71887f{
    "F71887F", SuperIoMaker::kFintek, {0x05, 0x41, 0x00}, EnvironmentKind::kFintek};

// The registers GPIO pins that boards wire lie in: the output data registers of logical
// device 7 for pin sets 1-5 (bit m of set n is pin GPnm) and a further output register, and
// the board's LPC GPIO register at I/O port 0x801.
inline constexpr uint16_t kGpioSet1 = 0xB0, kGpioSet2 = 0xB1, kGpioSet3 = 0xB2, kGpioSet4 = 0xB3,
                          kGpioSet5 = 0xB4, kGpioExtra = 0xB9;
inline constexpr uint16_t kLpcGpioPort = 0x801;
inline constexpr std::array<uint16_t, 6> kGpioOutputRegisters{kGpioSet1, kGpioSet2, kGpioSet3,
                                                              kGpioSet4, kGpioSet5, kGpioExtra};

constexpr bool IsGpioRegister(uint16_t reg) {
  if (reg == kLpcGpioPort) return true;
  for (const uint16_t r : kGpioOutputRegisters)
    if (r == reg) return true;
  return false;
}

// One pin: bit `bit` of GPIO register `reg`.
struct GpioPin {
  uint16_t reg;
  uint8_t bit;
};

// A level of one to three GPIO pins wired into a regulator's feedback or VID inputs: level bit
// i is pins[i]; the rail moves by offsets[level] volts.
inline constexpr size_t kMaxLevelPins = 3;
inline constexpr size_t kMaxLevels = size_t{1} << kMaxLevelPins;
struct GpioWiring {
  Rail rail;
  uint8_t pinCount;
  std::array<GpioPin, kMaxLevelPins> pins;
  uint8_t powerOnLevel;  // the pattern the board's pins come up with
  std::array<double, kMaxLevels> offsets;
};

// A wiring as a catalog row states it; a wiring that is not one fails to compile:
//   GpioLevel(Rail::kVmem, {{kGpioSet4, 6}, {kGpioSet2, 0}, {kGpioSet2, 1}}, 0,
//             {0.0, 0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35})
constexpr GpioWiring GpioLevel(Rail rail, std::initializer_list<GpioPin> pins, uint8_t powerOnLevel,
                               std::initializer_list<double> offsets) {
  if (pins.size() == 0 || pins.size() > kMaxLevelPins)
    throw std::invalid_argument("a GPIO level has one to three pins");
  const size_t levels = size_t{1} << pins.size();
  if (offsets.size() != levels) throw std::invalid_argument("one offset per level");
  if (powerOnLevel >= levels) throw std::invalid_argument("power-on level out of range");
  GpioWiring w{rail, static_cast<uint8_t>(pins.size()), {}, powerOnLevel, {}};
  size_t i = 0;
  for (const GpioPin& pin : pins) {
    if (!IsGpioRegister(pin.reg) || pin.bit > 7)
      throw std::invalid_argument("not a GPIO output pin");
    w.pins[i++] = pin;
  }
  i = 0;
  for (const double offset : offsets)
    w.offsets[i++] = offset;
  return w;
}

// A level held in `width` adjacent bits of one register, its lowest bit at `lowBit`.
constexpr GpioWiring GpioField(Rail rail, uint16_t reg, uint8_t lowBit, uint8_t width,
                               uint8_t powerOnLevel, std::initializer_list<double> offsets) {
  if (width == 0 || width > kMaxLevelPins || lowBit + width > 8)
    throw std::invalid_argument("a GPIO field has one to three bits of one register");
  const GpioPin p0{reg, lowBit};
  const GpioPin p1{reg, static_cast<uint8_t>(lowBit + 1)};
  const GpioPin p2{reg, static_cast<uint8_t>(lowBit + 2)};
  return width == 1   ? GpioLevel(rail, {p0}, powerOnLevel, offsets)
         : width == 2 ? GpioLevel(rail, {p0, p1}, powerOnLevel, offsets)
                      : GpioLevel(rail, {p0, p1, p2}, powerOnLevel, offsets);
}

// A board's Super I/O chip with the board's wiring around it.
struct SuperIoDef {
  const SuperIoChip* chip = nullptr;  // null: the board has none
  EnvironmentDef environment{};
  std::span<const GpioWiring> gpio{};
};

class SuperIoModel final : public PortDevice, public Persistent {
 public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kPortCount = 2;
  // Logical device 7: watchdog control, configuration (bit 7: counts seconds, else minutes;
  // bits 5-4: the outputs through which expiry resets the board) and time-out count.
  static constexpr uint8_t kWatchdogDevice = 0x07;
  static constexpr uint8_t kWatchdogConfig = 0x72, kWatchdogTimeout = 0x73;
  static constexpr uint8_t kGpioDevice = 0x07;
  // Logical device 4: the environment controller, active bit and I/O base.
  static constexpr uint8_t kEnvironmentDevice = 0x04;

  // `def.chip` must name a chip. The sensors read `rails` and the processor clock `fsbMHz`
  // times `cpuMultiplier`; the GPIO wirings move `rails`.
  SuperIoModel(const SuperIoDef& def, StateTracker& tracker, Rails& rails,
               std::function<double()> fsbMHz, double cpuMultiplier);

  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

  // True between the entry key and the exit.
  bool Configuring() const { return configuring_; }
  // A register of logical device `device` (0x30 and up) as stored.
  uint8_t DeviceRegister(uint8_t device, uint8_t reg) const;
  // Scaled milliseconds at which the running watchdog expires.
  std::optional<double> WatchdogDeadline() const { return watchdog_.Deadline(); }

  // The environment controller, decoded at its base + 5 and + 6.
  EnvironmentController& Environment() { return environment_; }
  // The LPC GPIO register at port 0x801, or null when the board wires nothing to it.
  PortDevice* LpcGpio() { return lpcGpioWired_ ? &lpcGpio_ : nullptr; }
  // A GPIO register (kGpioSet1 ... kLpcGpioPort) as it holds now.
  uint8_t GpioValue(uint16_t reg) const;

  std::string StateKey() const override { return "superio"; }
  json SaveState() const override;
  bool LoadState(const json& state) override;

 private:
  using RegisterFile = std::array<uint8_t, 256>;
  // The register at port 0x801: a whole byte, no configuration mode.
  class LpcGpioRegister final : public PortDevice {
   public:
    explicit LpcGpioRegister(SuperIoModel& chip) : chip_(chip) {}
    uint8_t In(uint16_t) override { return chip_.lpcGpioValue_; }
    void Out(uint16_t, uint8_t value) override { chip_.WriteGpio(kLpcGpioPort, value); }

   private:
    SuperIoModel& chip_;
  };

  uint8_t ReadRegister(uint8_t reg) const;
  void WriteRegister(uint8_t reg, uint8_t value);
  RegisterFile& Device(uint8_t device);
  void UpdateWatchdog(bool reload);
  // A GPIO register written: the rails its wirings move follow after their settle time.
  void WriteGpio(uint16_t reg, uint8_t value);
  // The rail offset the wirings give `rail` at the present pin levels.
  double GpioOffset(Rail rail) const;
  // Every wired rail at once at the present levels (power-on, a state taken back).
  void ApplyGpioSettled();

  SuperIoDef def_;
  StateTracker& tracker_;
  Rails& rails_;
  WatchdogTimer watchdog_;
  EnvironmentController environment_;
  LpcGpioRegister lpcGpio_{*this};
  bool lpcGpioWired_ = false;
  uint8_t lpcGpioValue_ = 0;
  std::span<const uint8_t> key_;
  size_t keyIndex_ = 0;
  bool configuring_ = false;
  uint8_t index_ = 0;
  uint8_t logicalDevice_ = 0;
  std::map<uint8_t, RegisterFile> devices_;
};

}  // namespace sim
