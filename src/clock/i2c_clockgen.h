// The clock generator: the PLL chip that makes the front-side-bus, PCI-Express and PCI clocks.
// One abstract class, one derived class per behaviour with a table row per chip model: the
// SMBus chips, and the clocks built into nVidia chipsets.
//
// Every reading says whether the chip answered (a clock that could not be read is no clock,
// never 0 MHz), and every change whether it went through; a change that fails part-way leaves
// nothing that a second attempt would not mend.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/guarded_clock.h"
#include "hw/context.h"
#include "hw/result.h"
#include "machine/machine.h"
#include "machine/rounding.h"

namespace clocks {

// SMBus address of the clock generator (8-bit write form; reads use 0xD3).
inline constexpr uint8_t kClockGenAddress = 0xD2;
// Byte and word register access: command 0x80 + register; block access: command = first
// register, into a 32-entry image.
inline constexpr uint8_t kRegisterCommand = 0x80;
inline constexpr int kRegisterImageSize = 32;
using RegisterImage = std::array<uint8_t, kRegisterImageSize>;

// How the chip's register n moves on the SMBus.
enum class RegisterAccess {
  kByteData,      // Read/Write Byte Data on command 0x80 + n
  kWordProtocol,  // the host's word transfer on command 0x80 + n; the register is the second byte
  kBlock,         // block transfers from the first register index
};

using machine::RoundTo;

// A step that puts a chip back as an operation found it (a held PLL released, a latch set
// again, a watchdog armed for the write stopped): tried a second time when the first try
// failed, since a chip left held, unlatched or counting down is worse than the failure that
// came before.
template <typename Step>
hw::Status Restore(Step step) {
  const hw::Status first = step();
  return first ? first : step();
}

class I2cClockGenIo : public GuardedClock {
 public:
  // Takes the SMBus client of the clock generator on the session's adapter (none on nVidia and
  // unknown south bridges, whose clocks are reached through the chipset instead).
  I2cClockGenIo(machine::MachineState& machine, hw::HardwareContext& hw, std::string name,
                std::string description, int32_t watchdogTicks, int32_t watchdogTickMs);
  ~I2cClockGenIo() override;
  I2cClockGenIo(const I2cClockGenIo&) = delete;
  I2cClockGenIo& operator=(const I2cClockGenIo&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  int32_t WatchdogTicks() const { return watchdogTicks_; }
  int32_t WatchdogTickMs() const { return watchdogTickMs_; }
  // The model's class identifier, e.g. "ICS9LPRS926Io".
  virtual const char* ClassName() const = 0;

  // The CPU output divider; 0 means no valid divider.
  virtual hw::Result<unsigned> GetCpuDivider() = 0;
  virtual hw::Result<int> GetPcieDivider() = 0;
  virtual hw::Result<int> GetPciDivider() = 0;
  // CPU PLL M (1 for chips without one) and N (1 where N is read elsewhere).
  virtual hw::Result<int> GetRefDivider() = 0;
  virtual hw::Result<int> GetVcoMultiplier() = 0;
  // Probes the chip; may program detection-time bits and set the machine's FSB step and range.
  virtual bool Detect() = 0;
  // Loads the chip's watchdog timer (seconds; chips with a fixed field load their maximum).
  hw::Status SetWatchdogTime(int seconds) override = 0;
  hw::Status EnableWatchdog(bool on) override = 0;
  // The FSB the board strapped at power-on.
  virtual hw::Result<double> GetDefaultFsb() = 0;
  // Whether the chip can only name its default by the band its present clock lies in (its
  // straps cannot be read), so that after a change of clock it names another default.
  virtual bool DefaultFollowsFsb() const { return false; }
  // Whether SetFsb arms the chip's watchdog itself (the chipset counts down and resets the
  // board unless the watchdog is stopped again).
  virtual bool SetFsbArmsWatchdog() const { return false; }
  // Programs the CPU PLL for `mhz`; kRefused when the chip cannot make that clock (nothing is
  // written then).
  hw::Status SetFsb(double mhz) override = 0;
  // The FSB now generated.
  hw::Result<double> GetFsb() override = 0;
  // PCI-Express and PCI clocks for FSB `fsb` (used by chips whose clocks follow the FSB).
  virtual hw::Result<double> GetPcieClock(double fsb) = 0;
  virtual hw::Result<double> GetPciClock(double fsb) = 0;
  virtual double GetAuxClock() { return 0.0; }
  virtual bool CanSetMemClock() const { return false; }
  virtual bool CanSetPcieClock() const { return false; }
  virtual bool CanSetPciClock() const { return false; }

 protected:
  const hw::IOInterface& Io() const { return hw_.Io(); }
  // The clock generator on the SMBus; null where the south bridge's SMBus does not serve it.
  const hw::SmbusClient* Smbus() const { return smbus_ ? &*smbus_ : nullptr; }
  // The SMBus adapter's lock, held across a sequence; on chips without one, a lock of the
  // object's own (the chipset PLL block it drives).
  hw::Result<hw::LockGuard> LockChip();

  // Register access on the SMBus. A block transfer moves exactly `count` bytes of the image,
  // entries first..first + count - 1, or fails.
  hw::Result<uint8_t> ReadRegister(RegisterAccess access, int n) const;
  hw::Status WriteRegister(RegisterAccess access, int n, uint8_t value) const;
  hw::Status ReadImage(RegisterImage& image, int first, int count) const;
  hw::Status WriteImage(const RegisterImage& image, int first, int count) const;

  // The host bridge's PCI identifiers.
  hw::Result<uint16_t> HostBridgeVendor() const;
  hw::Result<uint16_t> HostBridgeDevice() const;

  machine::MachineState& machine_;
  hw::HardwareContext& hw_;

 private:
  std::string name_, description_;
  int32_t watchdogTicks_, watchdogTickMs_;
  std::optional<hw::SmbusClient> smbus_;
  hw::ResourceLock ownLock_;
};

// The clock-generator class named `className` for this machine; null for an unknown name.
std::unique_ptr<I2cClockGenIo> CreateClockGenerator(std::string_view className,
                                                    machine::MachineState& machine,
                                                    hw::HardwareContext& hw);
// Every class identifier CreateClockGenerator knows.
std::vector<std::string_view> ClockGeneratorClassNames();

}  // namespace clocks
