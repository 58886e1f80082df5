// The clock generator: the PLL chip that makes the front-side-bus, PCI-Express and PCI clocks.
// One abstract class, one derived class per behaviour with a table row per chip model: the
// SMBus chips, and the clocks built into nVidia chipsets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hw/io_interface.h"
#include "hw/smbus.h"
#include "machine/machine.h"

namespace clocks {

// SMBus address of the clock generator (8-bit write form; reads use 0xD3).
inline constexpr uint8_t kClockGenAddress = 0xD2;
// Byte and word register access: command 0x80 + register; block access: command = first
// register, into a 32-entry image.
inline constexpr uint8_t kRegisterCommand = 0x80;
inline constexpr int kRegisterImageSize = 32;
using RegisterImage = std::array<uint32_t, kRegisterImageSize>;

// How the chip's register n moves on the SMBus.
enum class RegisterAccess {
  kByteData,      // Read/Write Byte Data on command 0x80 + n
  kWordProtocol,  // the host's word transfer on command 0x80 + n; the register is the second byte
  kBlock,         // block transfers from the first register index
};

// Rounds the way the displayed clocks are rounded: formatted with `decimals` fixed decimals
// and read back.
double RoundTo(double value, int decimals);

class I2cClockGenIo : public hw::IOInterface {
 public:
  // Picks the SMBus host class for the detected south bridge (null on nVidia and unknown south
  // bridges, whose clocks are reached through the chipset instead).
  I2cClockGenIo(machine::MachineState& machine, std::string name, std::string description,
                int32_t watchdogTicks, int32_t watchdogTickMs);
  virtual ~I2cClockGenIo();
  I2cClockGenIo(const I2cClockGenIo&) = delete;
  I2cClockGenIo& operator=(const I2cClockGenIo&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  int32_t WatchdogTicks() const { return watchdogTicks_; }
  int32_t WatchdogTickMs() const { return watchdogTickMs_; }
  // The model's class identifier, e.g. "ICS9LPRS926Io".
  virtual const char* ClassName() const = 0;

  // The CPU output divider; 0 means no valid divider.
  virtual unsigned GetCpuDivider() = 0;
  virtual int GetPcieDivider() = 0;
  virtual int GetPciDivider() = 0;
  // CPU PLL M (1 for chips without one) and N (1 where N is read elsewhere).
  virtual int GetRefDivider() = 0;
  virtual int GetVcoMultiplier() = 0;
  // Probes the chip; may program detection-time bits and set the machine's FSB step and range.
  virtual bool Detect() = 0;
  // Loads the chip's watchdog timer (seconds; chips with a fixed field load their maximum).
  virtual void SetWatchdogTime(int seconds) = 0;
  virtual void EnableWatchdog(bool on) = 0;
  // The FSB the board strapped at power-on.
  virtual double GetDefaultFsb() = 0;
  // Programs the CPU PLL for `mhz`; false when the chip cannot make that clock (nothing is
  // written then).
  virtual bool SetFsb(double mhz) = 0;
  // The FSB now generated.
  virtual double GetFsb() = 0;
  // PCI-Express and PCI clocks for FSB `fsb` (used by chips whose clocks follow the FSB).
  virtual double GetPcieClock(double fsb) = 0;
  virtual double GetPciClock(double fsb) = 0;
  virtual double GetAuxClock() { return 0.0; }
  virtual bool CanSetMemClock() const { return false; }
  virtual bool CanSetPcieClock() const { return false; }
  virtual bool CanSetPciClock() const { return false; }

 protected:
  bool HasSmbus() const { return smbus_ != nullptr; }
  hw::I2CIo* Smbus() const { return smbus_.get(); }
  // The hardware lock, held for a whole register transaction.
  os::Semaphore* HwLock() const { return machine_.HwLock.get(); }

  // Register access on the SMBus; the caller holds the lock. A failed read gives 0.
  uint8_t ReadRegister(RegisterAccess access, int n);
  void WriteRegister(RegisterAccess access, int n, uint8_t value);
  // Block transfers of the register image, entries first..first+count-1.
  int ReadImage(RegisterImage& image, int first, int count);
  int WriteImage(const RegisterImage& image, int first, int count);

  // The host bridge's PCI identifiers.
  uint16_t HostBridgeVendor() const;
  uint16_t HostBridgeDevice() const;

  machine::MachineState& machine_;

 private:
  std::string name_, description_;
  int32_t watchdogTicks_, watchdogTickMs_;
  std::unique_ptr<hw::I2CIo> smbus_;
};

// The clock-generator class named `className` for this machine; null for an unknown name.
std::unique_ptr<I2cClockGenIo> CreateClockGenerator(std::string_view className,
                                                    machine::MachineState& machine);
// Every class identifier CreateClockGenerator knows.
std::vector<std::string_view> ClockGeneratorClassNames();

}  // namespace clocks
