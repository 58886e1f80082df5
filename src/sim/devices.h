// The buses of the simulated board: I/O ports, PCI configuration space and physical memory,
// and the state that a real board keeps until power-off.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

using nlohmann::json;

// Device state that survives between runs of the program (a real board keeps its registers
// until power-off). Devices report changes so that the board can save them.
class StateTracker {
 public:
  void MarkDirty() { dirty_ = true; }
  bool TakeDirty() { return std::exchange(dirty_, false); }

 private:
  bool dirty_ = false;
};

class Persistent {
 public:
  virtual ~Persistent() = default;
  virtual std::string StateKey() const = 0;
  virtual json SaveState() const = 0;
  // Restores what SaveState wrote. False, with the device unchanged, when `state` is not such
  // an entry: a member missing or unknown, a value of another type or out of range. The state
  // comes from a file that may hold anything; nothing here throws.
  [[nodiscard]] virtual bool LoadState(const json& state) = 0;
};

std::string ToHex(std::span<const uint8_t> bytes);
// False when `hex` is not exactly out.size() bytes of hexadecimal.
bool FromHex(const std::string& hex, std::span<uint8_t> out);

// Reading a saved entry. None of these throws; each fails on a value that is absent (null
// pointer), of another type or out of range.
//
// The member `key` of `object`; null when `object` is not an object or has no such member.
const json* Member(const json& object, const char* key);
// True when `object` is an object and each of its members is named in `allowed`.
bool MembersAmong(const json& object, std::initializer_list<const char*> allowed);
// A string of exactly out.size() bytes in hexadecimal, decoded into `out`.
bool HexValue(const json* value, std::span<uint8_t> out);
// An unsigned integer (not a fraction, not negative) no greater than `max`.
std::optional<uint64_t> UnsignedValue(const json* value, uint64_t max);

// A device decoding a range of I/O ports.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t In(uint16_t port) = 0;
  virtual void Out(uint16_t port, uint8_t value) = 0;
  // Dword accesses, by default four byte accesses in little-endian order.
  virtual uint32_t InDword(uint16_t port);
  virtual void OutDword(uint16_t port, uint32_t value);
};

class IoSpace {
 public:
  void Map(uint16_t base, uint16_t length, PortDevice* device);
  // An undecoded port floats high.
  uint8_t In(uint16_t port);
  void Out(uint16_t port, uint8_t value);
  uint32_t InDword(uint16_t port);
  void OutDword(uint16_t port, uint32_t value);

 private:
  struct Range {
    uint16_t base;
    uint32_t end;  // exclusive
    PortDevice* device;
  };
  PortDevice* Find(uint16_t port) const;
  std::vector<Range> ranges_;
};

struct PciAddress {
  uint8_t bus = 0, device = 0, function = 0;
  auto operator<=>(const PciAddress&) const = default;
  std::string ToString() const;
};

// One PCI function's 256-byte configuration space. Identification, header and base-address
// registers are read-only; a device model may mark more.
class PciFunction : public Persistent {
 public:
  PciFunction(PciAddress address, uint16_t vendor, uint16_t device, uint8_t revision,
              StateTracker* tracker);

  PciAddress Address() const { return address_; }
  virtual uint8_t ConfigRead(uint8_t reg);
  virtual void ConfigWrite(uint8_t reg, uint8_t value);

  // Power-on contents, set by the board: ignore the read-only mask.
  void Set8(uint8_t reg, uint8_t value);
  void Set16(uint8_t reg, uint16_t value);
  void Set32(uint8_t reg, uint32_t value);
  uint8_t Get8(uint8_t reg) const { return config_[reg]; }
  uint16_t Get16(uint8_t reg) const;
  void SetWritableMask(uint8_t reg, uint8_t mask) { writable_[reg] = mask; }

  std::string StateKey() const override;
  json SaveState() const override;
  bool LoadState(const json& state) override;

 protected:
  static constexpr size_t kConfigSize = 256;
  using ConfigSpace = std::array<uint8_t, kConfigSize>;
  // The configuration space a saved entry holds: 256 bytes in hexadecimal.
  static bool ReadConfig(const json* state, ConfigSpace& out) { return HexValue(state, out); }
  // Takes what software could have written from `saved`; identification and straps stay the
  // board's.
  void RestoreConfig(const ConfigSpace& saved);

  StateTracker* tracker_;

 private:
  PciAddress address_;
  ConfigSpace config_{};
  ConfigSpace writable_{};
};

class PciBus {
 public:
  void Add(PciFunction* function);
  PciFunction* Find(PciAddress address) const;
  // An absent function reads all ones.
  uint16_t ReadWord(PciAddress address, uint8_t reg);
  void WriteByte(PciAddress address, uint8_t reg, uint8_t value);

 private:
  std::map<PciAddress, PciFunction*> functions_;
};

// A memory-mapped register window.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint8_t Read(uint32_t offset) = 0;
};

class PhysicalMemory {
 public:
  // Fixed contents such as the BIOS image.
  void AddRegion(uint32_t base, std::vector<uint8_t> bytes);
  void AddDevice(uint32_t base, uint32_t length, MmioDevice* device);
  // Unbacked addresses read all ones.
  void Read(uint32_t address, std::span<uint8_t> out);

 private:
  struct Region {
    uint32_t base;
    uint64_t end;
    std::vector<uint8_t> bytes;
    MmioDevice* device;
  };
  std::vector<Region> regions_;
};

}  // namespace sim
