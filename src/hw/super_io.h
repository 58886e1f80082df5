// The Super I/O chip's configuration port: an index/data port pair (0x2E/0x2F, or 0x4E/0x4F
// where a board wires the chip there) behind an entry key. Between the key and the exit the
// chip is in configuration mode, where register 0x07 selects a logical device and registers
// 0x20-0x21 give the chip's identification.
//
// Configuration mode is a state of the chip shared by everything that talks to it: two
// sequences in it at once corrupt each other's logical-device selection. The port object owns
// the lock that keeps them apart, held from the entry key to the exit, and no other code
// writes the configuration ports.
#pragma once

#include <cstdint>
#include <optional>

#include "hw/io_interface.h"
#include "hw/lock.h"

namespace hw {

// The chip makers' entry keys.
enum class SuperIoKey : uint8_t {
  kIte,     // 0x87 0x01 0x55 0x55 (0x55 0xAA at 0x4E); exit: configuration control bit 1
  kFintek,  // 0x87 0x87; exit: 0xAA to the index port
};

inline constexpr uint16_t kSuperIoPrimaryPort = 0x2E;
inline constexpr uint16_t kSuperIoSecondaryPort = 0x4E;

class SuperIoPort;

// Configuration mode, from the entry key to the exit. The exit happens when the session ends,
// on every path; Exit() does it early and reports whether it went through.
class [[nodiscard]] SuperIoSession {
 public:
  SuperIoSession(SuperIoSession&& other) noexcept;
  SuperIoSession& operator=(SuperIoSession&&) = delete;
  SuperIoSession(const SuperIoSession&) = delete;
  SuperIoSession& operator=(const SuperIoSession&) = delete;
  ~SuperIoSession();

  Status SelectDevice(uint8_t logicalDevice);
  Result<uint8_t> Read(uint8_t reg);
  Status Write(uint8_t reg, uint8_t value);
  // Register = (register & ~mask) | (value & mask), as hw::UpdateBits does it: nothing is
  // written when the read failed or the register already holds the value.
  Status UpdateBits(uint8_t reg, uint8_t mask, uint8_t value);
  // The chip identification, registers 0x20 (high) and 0x21 (low).
  Result<uint16_t> ChipId();
  Status Exit();

 private:
  friend class SuperIoPort;
  SuperIoSession(SuperIoPort& port, SuperIoKey key, LockGuard hold)
      : port_(&port), key_(key), hold_(std::move(hold)) {}

  SuperIoPort* port_;
  SuperIoKey key_;
  std::optional<LockGuard> hold_;
};

class SuperIoPort {
 public:
  SuperIoPort(const IOInterface& io, uint16_t indexPort) : io_(io), indexPort_(indexPort) {}
  SuperIoPort(const SuperIoPort&) = delete;
  SuperIoPort& operator=(const SuperIoPort&) = delete;

  uint16_t IndexPort() const { return indexPort_; }
  uint16_t DataPort() const { return static_cast<uint16_t>(indexPort_ + 1); }

  // Takes the port and writes the entry key. On failure nothing is held, and a key that went
  // out in part is followed by the exit.
  Result<SuperIoSession> Enter(SuperIoKey key);

 private:
  friend class SuperIoSession;
  const IOInterface& io_;
  const uint16_t indexPort_;
  ResourceLock lock_;
};

}  // namespace hw
