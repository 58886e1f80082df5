// The SMBus wires: a controller model drives start, byte and stop conditions; slaves attach by
// their 7-bit address and answer byte by byte, as on the real two-wire bus.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/devices.h"

namespace sim {

class I2cSlave {
 public:
  virtual ~I2cSlave() = default;
  // A start (or repeated start) addressed to this slave; false leaves the address unanswered.
  virtual bool Start(bool read) {
    (void)read;
    return true;
  }
  // A byte from the master; false is a not-acknowledge.
  virtual bool Write(uint8_t value) = 0;
  // The next byte to the master.
  virtual uint8_t Read() = 0;
  virtual void Stop() {}
};

class I2cBus {
 public:
  void Attach(uint8_t address7, I2cSlave* slave);
  void Detach(uint8_t address7);

  // Start or repeated start with the 8-bit address byte (bit 0: read). True when a slave
  // acknowledged.
  bool Start(uint8_t addressByte);
  bool Write(uint8_t value);
  // An unanswered read floats high.
  uint8_t Read();
  void Stop();

 private:
  std::map<uint8_t, I2cSlave*> slaves_;
  I2cSlave* active_ = nullptr;
};

// A generic register bank in the convention of PC clock chips: a command byte with bit 7 set
// addresses register (command & 0x7F) for byte and word access, with the pointer advancing
// after each data byte; a command below 0x80 starts a block at that register, whose first byte
// is the byte count. A block read returns the count held in the byte-count register when the
// bank has one, else the bytes up to the end of the bank (at most 32).
class RegisterBankSlave : public I2cSlave, public Persistent {
 public:
  // How a chip frames the data of a register command (bit 7 set).
  enum class RegisterFraming {
    kByteData,  // the data bytes follow the command
    // A count byte comes first, as in a block: a read answers the count 1 and then the
    // register, a write's first byte is a count the chip ignores and its second the value.
    kCounted,
  };

  RegisterBankSlave(uint8_t address7, size_t size, StateTracker* tracker,
                    int byteCountRegister = -1);

  bool Start(bool read) override;
  bool Write(uint8_t value) override;
  uint8_t Read() override;
  void Stop() override;

  uint8_t Reg(size_t n) const { return regs_.at(n); }
  void SetReg(size_t n, uint8_t value) { regs_.at(n) = value; }
  size_t Size() const { return regs_.size(); }

  std::string StateKey() const override;
  json SaveState() const override;
  bool LoadState(const json& state) override;

 protected:
  // The registers a saved entry holds: the bank's size in bytes, in hexadecimal.
  bool ReadRegisters(const json* state, std::vector<uint8_t>& out) const;
  void RestoreRegisters(std::vector<uint8_t> saved) { regs_ = std::move(saved); }
  void SetRegisterFraming(RegisterFraming framing) { framing_ = framing; }
  // Called after register n was written through the bus; `before` is its previous value.
  virtual void OnRegisterWritten(size_t n, uint8_t before) {
    (void)n;
    (void)before;
  }

 private:
  enum class Phase { kCommand, kByteData, kBlockCount, kBlockData };
  uint8_t address7_;
  std::vector<uint8_t> regs_;
  StateTracker* tracker_;
  int byteCountRegister_;
  RegisterFraming framing_ = RegisterFraming::kByteData;
  Phase phase_ = Phase::kCommand;
  bool blockMode_ = false;
  bool countedRegister_ = false;  // a register command in counted framing
  size_t pointer_ = 0;
  int blockLeft_ = 0;
  bool countSent_ = false;
};

}  // namespace sim
