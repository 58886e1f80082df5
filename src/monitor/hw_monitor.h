// The Super I/O hardware monitors: the environment controller inside the board's Super I/O
// chip, with three temperatures, three fan tachometers and nine voltage inputs. One class reads
// them all; each chip model is a row (identification, enabling key, fan-counter kind, the
// board's dividers, the negative-rail inputs, the ADC's step).
//
// The controller is found through the Super I/O configuration port: the chip's identification,
// then the I/O base of logical device 4, whose index/data pair at base + 5 and base + 6 reaches
// the controller's registers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "hw/context.h"
#include "hw/lock.h"
#include "hw/result.h"
#include "machine/machine.h"

namespace monitor {

inline constexpr int kTemperatures = 3;
inline constexpr int kFans = 3;
inline constexpr int kVoltageInputs = 9;

// How the chip counts fan tachometer pulses.
enum class FanCounter : uint8_t {
  k8Bit,            // 8-bit counts with divisors
  kSwitchable,      // 8-bit or 16-bit per fan, as register 0x0C selects
  k16Bit,           // 16-bit counts, one divisor for all three fans
  k16BitNoDivisor,  // 16-bit counts at half the rate, no divisor
  kFintek,          // 16-bit counts of a 1.5 MHz clock
};

// The chip's register layout, by maker.
enum class Layout : uint8_t { kIte, kFintek };

// A voltage input's divider on the board: Rtop over Rbottom; 0/0 is a direct input.
struct Divider {
  int32_t top = 0, bottom = 0;
};
using Dividers = std::array<Divider, kVoltageInputs>;

// One chip model.
struct MonitorRow {
  const char* className;
  const char* chipName;
  const char* description;
  const char* enablingKey;  // a non-zero integer in the board section; null: none needed
  hw::SuperIoKey key;
  std::array<uint8_t, 3> id;  // registers 0x20, 0x21 and, when idLength is 3, 0x22
  uint8_t idLength;
  Layout layout;
  FanCounter fans;
  double adcLsb;  // volts per ADC count
  Dividers dividers;
  // Inputs (bit n - 1 for input n) read as negative rails referenced to the chip's 4.096 V.
  uint16_t negativeInputs;
  // Input 3 is divided 10/10 on the boards that wire +3.3 V through a divider.
  bool input3FollowsBoard;
};

// Every model, in the order detection tries them.
std::span<const MonitorRow> MonitorRows();
const MonitorRow* FindMonitorRow(std::string_view className);

// An index/data port pair with indexed register access: one driver request per access.
class ISAIo {
 public:
  explicit ISAIo(const hw::IOInterface& io) : io_(io) {}
  uint16_t IndexPort() const { return indexPort_; }
  uint16_t DataPort() const { return dataPort_; }
  hw::Result<uint8_t> ReadIsaReg(uint8_t index) const;
  hw::Status WriteIsaReg(uint8_t index, uint8_t value) const;

 protected:
  void SetPorts(uint16_t indexPort, uint16_t dataPort) {
    indexPort_ = indexPort;
    dataPort_ = dataPort;
  }
  const hw::IOInterface& io_;

 private:
  uint16_t indexPort_ = 0, dataPort_ = 0;
};

class ISAHwMonitorIo : public ISAIo {
 public:
  ISAHwMonitorIo(const MonitorRow& row, machine::MachineState& machine, hw::HardwareContext& hw);

  const char* ClassName() const { return row_.className; }
  const char* ChipName() const { return row_.chipName; }
  const char* Description() const { return row_.description; }
  const MonitorRow& Row() const { return row_; }
  // The divider of input n (1-9) on this board.
  Divider InputDivider(int input) const { return dividers_.at(static_cast<size_t>(input - 1)); }

  // Enabling key, chip identification, the controller's base from logical device 4.
  bool Detect();

  // Temperature n (1-3) in degrees C; an unconnected or implausibly low sensor reads 22.0.
  hw::Result<double> ReadTemp(int n);
  // Fan n (1-3) in RPM; a fan that cannot be measured (stopped, absent) reads 0.
  hw::Result<int32_t> ReadFan(int n);
  // Voltage input n (1-9) in volts through the board's divider, rounded to millivolts. A
  // negative-rail input without a divider has no reading (kNotSupported).
  hw::Result<double> ReadVolt(int n);

 private:
  const MonitorRow& row_;
  machine::MachineState& machine_;
  hw::HardwareContext& hw_;
  Dividers dividers_;
  // The controller's index/data pair: a 16-bit count read as two registers is one hold.
  hw::ResourceLock lock_;
};

// The monitor of the model named `className`; null for an unknown name.
std::unique_ptr<ISAHwMonitorIo> CreateHwMonitor(std::string_view className,
                                                machine::MachineState& machine,
                                                hw::HardwareContext& hw);

// The readings the monitor window and `sensors` show: fifteen sensors in a fixed order, each
// with the key of its caption in the board section.
enum class SensorKind : uint8_t { kTemperature, kFan, kVoltage };
struct Sensor {
  const char* captionKey;  // "TempSensor1Label"
  SensorKind kind;
  int input;  // temperature, fan or voltage input number
};
std::span<const Sensor> Sensors();
// The sensors shown when the board section gives no caption: the first temperature, the three
// fans, core voltage A and +3.3 V, by their caption keys.
inline constexpr std::array<const char*, 6> kFallbackSensorKeys = {
    "TempSensor1Label", "Fan1Label", "Fan2Label", "Fan3Label", "VcoreALabel", "V33Label"};

}  // namespace monitor
