// Voltage regulators and overclocking controllers on the simulated board's SMBus, written from
// the chips' register descriptions. Each is a plain byte-data slave: the first byte after its
// address selects a register, the bytes that follow are written to it, and a read returns it.
// A setting the chip takes moves the rail its output feeds by the chip's step (the rail then
// shows the new voltage after its settle time); at power-on the chip holds the board's
// default setting, at which its rail carries the board's nominal voltage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "sim/i2c.h"
#include "sim/rails.h"

namespace sim {

class Board;

enum class RegulatorKind : uint8_t {
  // uPI uP6261: register 0x01 bits 7-4 the memory output's setting and bits 3-0 the chipset's,
  // register 0x02 bits 3-0 the FSB termination's; 25 mV per count.
  kUp6261,
  // uPI uP6262: one output; the board wires its address and which register carries the step.
  // Bits 5-0 of the step register raise the output by 12.5 mV each; bits 7-6 are plain storage.
  kUp6262,
  // uPI uP6263: register 0x01 bits 6-0 count 12.5 mV steps, bit 7 switches the offset on.
  kUp6263,
  // Intersil ISL6322: register 0x00 counts 6.25 mV steps above the board's setting.
  kIsl6322,
  // Intersil ISL6324: register 0x01 bits 4-0 a magnitude of 12.5 mV steps, bit 5 set lowers
  // the output by it, clear raises it; bits 7-6 plain storage.
  kIsl6324,
  // ST L6717: register 0x18 holds the setting, bit 5 set raises the output by the magnitude in
  // bits 4-0 (12.5 mV steps), clear lowers it; a write to 0x1C sets it too.
  kL6717,
  // Fintek F75125: a coarse value (register 0x05) weighted by register 0x0D bits 6-0 in
  // 6.25 mV units, and a fine value (register 0x09 bits 3-0) of 6.25 mV steps. Both take
  // writes only after the unlock sequence 0x32 0x5D 0x42 0xAC to register 0x03 (which then
  // reads 0xFF); 0x35 there locks them again. Registers 0x5A/0x5B identify it (0x07, 0x03).
  kF75125,
};

// A register and the value the chip powers on with.
struct RegisterValue {
  uint8_t reg;
  uint8_t value;
};

// One regulator as the board wires it.
struct RegulatorDef {
  RegulatorKind kind = RegulatorKind::kUp6261;
  // The 7-bit address; 0 takes the chip's own (uP6261 0x28, ISL6322 and ISL6324 0x46, L6717
  // 0x66, F75125 0x2E). The uP6262 and uP6263 need the board's.
  uint8_t address7 = 0;
  // uP6262: the register the board's wiring makes the step register.
  uint8_t stepRegister = 0;
  // The rail each output feeds, in the chip's output order (uP6261: memory, chipset, FSB; the
  // others have one output). An output without a rail feeds none.
  std::vector<Rail> rails;
  // The registers the chip powers on with other than 0 (the board's default setting).
  std::vector<RegisterValue> powerOn;
};

// The chips' own 7-bit addresses.
inline constexpr uint8_t kUp6261Address = 0x28;
inline constexpr uint8_t kIslAddress = 0x46;
inline constexpr uint8_t kL6717Address = 0x66;
inline constexpr uint8_t kF75125Address = 0x2E;

// The common part of the models: a 256-register file, the byte-data protocol, the outputs and
// the state that survives between runs.
class RegulatorModel : public I2cSlave, public Persistent {
 public:
  static constexpr size_t kRegisters = 256;
  using Registers = std::array<uint8_t, kRegisters>;

  RegulatorModel(const RegulatorDef& def, uint8_t address7, Rails& rails, StateTracker* tracker);

  uint8_t Address() const { return address7_; }
  RegulatorKind Kind() const { return def_.kind; }

  bool Start(bool read) override;
  bool Write(uint8_t value) override;
  uint8_t Read() override;
  void Stop() override;

  // A register as the chip holds it.
  uint8_t Reg(uint8_t reg) const { return regs_[reg]; }
  // Sets a register as another program writing the chip would (locks aside); the outputs
  // follow.
  void SetReg(uint8_t reg, uint8_t value);
  // The volts each output adds to its rail now.
  double OutputOffset(size_t output) const;

  std::string StateKey() const override;
  json SaveState() const override;
  bool LoadState(const json& state) override;

 protected:
  // The volts output `output` adds to its rail at setting `r` above the chip's zero setting.
  virtual double Level(size_t output, const Registers& r) const = 0;
  // A register read from the bus.
  virtual uint8_t ReadRegister(uint8_t reg) { return regs_[reg]; }
  // A register written from the bus: by default the writable bits take the value.
  virtual void WriteRegister(uint8_t reg, uint8_t value) { Store(reg, value); }
  // A saved register file is valid for this chip (beyond its size).
  virtual bool Valid(const Registers& saved) const {
    (void)saved;
    return true;
  }
  // After a reload took the writable bits of `saved`: state the chip keeps beyond them.
  virtual void Reloaded(const Registers& saved) { (void)saved; }

  // Register `reg` takes the writable bits of `value`; the outputs follow.
  void Store(uint8_t reg, uint8_t value);
  void SetWritable(uint8_t reg, uint8_t mask) { writable_[reg] = mask; }
  // The power-on file; chips set it in their constructors, before PowerOn().
  void SetPowerOn(uint8_t reg, uint8_t value) { powerOn_[reg] = value; }
  // The registers take the power-on file and the rails its voltages, settled.
  void PowerOn();

  Registers regs_{};

 private:
  void OutputsMoved(bool settled);

  RegulatorDef def_;
  uint8_t address7_;
  Rails& rails_;
  StateTracker* tracker_;
  Registers powerOn_{};
  Registers writable_{};
  std::vector<double> offsets_;  // what each output adds to its rail
  bool pointerSet_ = false;
  uint8_t pointer_ = 0;
};

// Creates the regulator `def` describes, attaches it to the board's SMBus and, for an
// ISL6324, gives the board the processor function (0:18.3) whose register 0xA0 bit 7 is set
// at power-on.
RegulatorModel& AddRegulator(Board& board, const RegulatorDef& def);

}  // namespace sim
