// Register models of the SMBus host controllers, written from the controllers' register
// behaviour: status bits, start, byte-done and last-byte handling of blocks, kill, and the
// device-error bit when no slave answers its address. Transfers run on an I2cBus.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/devices.h"
#include "sim/i2c.h"

namespace sim {

// Common to the models: the I/O base and the fault a test can inject.
class SmbusController : public PortDevice {
 public:
  SmbusController(uint16_t base, I2cBus& bus) : base_(base), bus_(bus) {}
  uint16_t Base() const { return base_; }
  // A stuck controller takes a start and then never completes (nor reports an error).
  void SetStuck(bool stuck) { stuck_ = stuck; }
  virtual uint16_t Span() const = 0;

 protected:
  // The register `port` reaches: its offset from the base, which the I/O space maps the
  // controller at, so that only ports from the base up come here.
  size_t RegisterOffset(uint16_t port) const { return static_cast<size_t>(port - base_); }

  uint16_t base_;
  I2cBus& bus_;
  bool stuck_ = false;
};

// The registers of the Intel and PIIX4-style controllers that hold what software wrote:
// command, slave address (bit 0: read), data 0 and data 1.
struct HostStatusDataRegisters {
  uint8_t command = 0, address = 0, data0 = 0, data1 = 0;
  // The register at `offset`, or null for the others.
  uint8_t* At(int offset);
};

// Intel ICH/PCH: host status, control, command, slave address, data 0/1 and the block data
// byte. Blocks move one byte at a time: byte-done is raised after each byte and the
// controller waits until software clears it; a read ends after the byte during which
// last-byte was set, or when the device's count is reached. After the last byte the transfer
// ends on the bus, but completion (INTR) is raised only once software has cleared byte-done
// for that byte: a block of n bytes gives n + 1 status events.
class IchSmbusController final : public SmbusController {
 public:
  using SmbusController::SmbusController;
  uint16_t Span() const override { return 0x20; }
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

 private:
  void Start();
  void Abort(uint8_t errorBits);
  void Complete();
  void NextBlockByte();
  void DecideLastByte();
  void EndBlock();

  uint8_t status_ = 0, control_ = 0, blockData_ = 0;
  HostStatusDataRegisters regs_;
  bool blockActive_ = false;
  bool blockRead_ = false;
  bool decisionPending_ = false;
  bool completionPending_ = false;  // the last byte moved; INTR follows its byte-done clear
  size_t blockCount_ = 0, blockDone_ = 0;
};

// VIA and ATI (PIIX4 register set): synchronous transfers, blocks through a 32-byte buffer
// whose index a read of the control register resets.
class PiixSmbusController final : public SmbusController {
 public:
  using SmbusController::SmbusController;
  uint16_t Span() const override { return 0x10; }
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

 private:
  void Start();
  uint8_t status_ = 0, control_ = 0;
  HostStatusDataRegisters regs_;
  std::array<uint8_t, 32> block_{};
  size_t index_ = 0;
};

// nVidia nForce/MCP: a write of the protocol register starts a transfer (0 clears the
// status); 32 data registers and a byte count carry blocks.
class NforceSmbusController final : public SmbusController {
 public:
  using SmbusController::SmbusController;
  uint16_t Span() const override { return 0x40; }
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

 private:
  void Start(uint8_t protocol);
  uint8_t protocol_ = 0, status_ = 0, address_ = 0, command_ = 0, count_ = 0;
  std::array<uint8_t, 32> data_{};
};

// SiS 96x: status, host control (start bit and protocol), address, command, byte count and
// 32 data registers from offset 8.
class Sis96xSmbusController final : public SmbusController {
 public:
  using SmbusController::SmbusController;
  uint16_t Span() const override { return 0x30; }
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

 private:
  void Start(uint8_t control);
  uint8_t status_ = 0, hostControl_ = 0, address_ = 0, command_ = 0, count_ = 0;
  std::array<uint8_t, 32> data_{};
};

}  // namespace sim
