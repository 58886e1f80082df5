// SMBus host controllers of the supported south bridges. DetectSmbusHost identifies the
// controller once per process; a chip object creates the host class for the detected code,
// bound to its slave address, and owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "driver/driver.h"
#include "hw/io_interface.h"

namespace hw {

// Code of the detected controller (0 until detection ran, 1 after it found nothing) and the
// I/O base of its registers. Written only by DetectSmbusHost during start-up.
extern uint16_t SmbusHostType;
extern uint16_t SmbusBase;
// Where the detected controller sits on PCI bus 0.
struct PciFunctionAddress {
  uint8_t bus = 0, device = 0, function = 0;
};
extern PciFunctionAddress SmbusFunction;
// The operating system's own driver of the detected controller, when one is bound to it: it
// programs the same registers with no lock shared with this program, so SMBus writes are
// refused while it is there, unless the user forces them. Reads go ahead.
extern std::optional<KernelDriverBinding> SmbusKernelDriver;
// The user's choice to write even so (process-wide, kept across machine sessions).
void SetSmbusForceWrites(bool force);
bool SmbusWritesAllowed();
// Forgets the detection; the machine session that ran it has ended.
void ResetSmbusHost();

bool DetectSmbusHost();

// Upper bound of every wait inside a transfer (controller free, completion, byte done), in
// milliseconds. Linux's SMBus drivers allow 200 to 500 ms; a transfer on these buses takes
// well under 10 ms, so a controller or slave silent for this long has failed.
inline constexpr double kSmbusTimeoutMs = 250.0;
// Longest SMBus block.
inline constexpr int kSmbusBlockMax = 32;

enum class HostFamily { kIntel, kVia, kNvidia, kSis };

// How a member moves a register with the word operations: the control value, the data
// register that holds the result, and what it writes.
enum class WordWrite {
  kLowByte,    // data 0 = value, data 1 = 0
  kHighByte,   // data 1 = value, data 0 keeps what the last transfer left there
  kBothBytes,  // data 0 = data 1 = value
};
struct WordProtocol {
  uint8_t control;
  uint8_t resultOffset;
  WordWrite write;
};

struct SmbusHostModel {
  uint16_t code;
  const char* className;
  HostFamily family;
  WordProtocol word;
  bool settleBeforeStatus;  // the ICH7 needs 5 ms before every status access
};

// Every supported controller, one row per host class.
std::span<const SmbusHostModel> SmbusHostModels();
const SmbusHostModel* FindSmbusHostModel(uint16_t code);

// The abstract host bound to one slave, whose address is held in 8-bit form (the write
// address; reads use address + 1).
class I2CIo : public IOInterface {
 public:
  explicit I2CIo(uint8_t address) : address_(address) {}
  virtual ~I2CIo() = default;
  I2CIo(const I2CIo&) = delete;
  I2CIo& operator=(const I2CIo&) = delete;

  uint8_t Address() const { return address_; }
  virtual const char* ClassName() const = 0;

  virtual void ClearStatus() = 0;
  virtual bool IsByteDone() = 0;
  virtual bool IsHostBusy() = 0;
  virtual bool IsIdle() = 0;
  virtual bool IsDone() = 0;
  // Block buffers hold one byte per 32-bit entry, indexed by the device's register number:
  // byte k of a block starting at `command` is entry command + k. A read with `count` 0 takes
  // the count from the device. Both return the number of bytes moved, 0 on failure; nothing
  // outside the buffer is touched.
  virtual int ReadBlock(std::span<uint32_t> buffer, uint8_t command, int count) = 0;
  virtual int WriteBlock(std::span<const uint32_t> values, uint8_t command, int count) = 0;
  // Reads leave `out` untouched on failure. Writes report whether the transfer completed.
  virtual bool ReadByte(uint32_t& out, uint8_t command) = 0;
  virtual bool WriteByte(uint8_t value, uint8_t command) = 0;
  virtual bool ReadWord(uint32_t& out, uint8_t command) = 0;
  virtual bool WriteWord(uint8_t value, uint8_t command) = 0;

 protected:
  // Clears the status until the controller reads idle (with a 5 ms settle after each clearing
  // in the settled form); false when it does not within kSmbusTimeoutMs.
  bool WaitIdle();
  bool WaitIdleSettled();

  // Controller register at SmbusBase + offset; a failed read gives 0.
  uint8_t In(uint32_t offset) const;
  void Out(uint32_t offset, uint8_t value) const;

 private:
  uint8_t address_;
};

// The host class for controller `code`, bound to `address`; null for codes without one. While
// SMBus writes are refused (see SmbusKernelDriver), its write operations fail without
// touching the controller.
std::unique_ptr<I2CIo> CreateSmbusHost(uint16_t code, uint8_t address);

}  // namespace hw
