/*
 * Models the simulated board's buses and the saved device state. IoSpace routes port accesses to
 * PortDevice ranges, PciBus routes configuration accesses to PciFunction objects by address, and
 * PhysicalMemory routes byte reads to fixed images or MmioDevice windows. Whatever no range,
 * function or region decodes reads as all ones. PciFunction keeps a 256-byte configuration space
 * with a per-byte write mask, tells its StateTracker when a write changes a byte, and saves and
 * loads that space as hexadecimal through the JSON helpers.
 */
#include "sim/devices.h"

#include <nlohmann/json.hpp>
#include <cstdio>

namespace sim {

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, so byte 0xA5 becomes "a5" and the output is always twice the input
    // length.
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xF]);
  }
  return s;
}

bool FromHex(const std::string& hex, std::span<uint8_t> out) {
  // The length check comes before any decoding, so `out` is written only when the length fits. A
  // bad digit found partway still leaves the earlier bytes written.
  if (hex.size() != out.size() * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    // Either case is accepted: "A5" and "a5" both decode to 0xA5.
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

const json* Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool MembersAmong(const json& object, std::initializer_list<const char*> allowed) {
  if (!object.is_object()) return false;
  // An empty object passes, since no member can fail the check.
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* name : allowed)
      known = known || key == name;
    if (!known) return false;
  }
  return true;
}

bool HexValue(const json* value, std::span<uint8_t> out) {
  // get_ptr gives null for any non-string value, so a number or an array fails here without
  // throwing.
  const auto* text = value ? value->get_ptr<const json::string_t*>() : nullptr;
  return text && FromHex(*text, out);
}

std::optional<uint64_t> UnsignedValue(const json* value, uint64_t max) {
  // A negative or fractional number is not unsigned, so it fails here, and get is never reached
  // for it.
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  const auto v = value->get<uint64_t>();
  if (v > max) return std::nullopt;
  return v;
}

uint32_t PortDevice::InDword(uint16_t port) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= uint32_t{In(static_cast<uint16_t>(port + i))} << (8 * i);
  return v;
}

void PortDevice::OutDword(uint16_t port, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    Out(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

void IoSpace::Map(uint16_t base, uint16_t length, PortDevice* device) {
  // The end is widened to 32 bits, so base 0xFFF0 with length 0x10 gives end 0x10000 instead of
  // wrapping to 0.
  ranges_.push_back({base, uint32_t{base} + length, device});
}

PortDevice* IoSpace::Find(uint16_t port) const {
  // Ranges are searched in the order they were mapped, so where two overlap, the earlier one wins.
  for (const Range& r : ranges_)
    if (port >= r.base && port < r.end) return r.device;
  return nullptr;
}

uint8_t IoSpace::In(uint16_t port) {
  PortDevice* d = Find(port);
  return d ? d->In(port) : 0xFF;
}

void IoSpace::Out(uint16_t port, uint8_t value) {
  if (PortDevice* d = Find(port)) d->Out(port, value);
}

// The device is chosen by the first port alone. Without one, all four bytes read as 0xFF.
uint32_t IoSpace::InDword(uint16_t port) {
  PortDevice* d = Find(port);
  return d ? d->InDword(port) : 0xFFFFFFFF;
}

void IoSpace::OutDword(uint16_t port, uint32_t value) {
  if (PortDevice* d = Find(port)) d->OutDword(port, value);
}

std::string PciAddress::ToString() const {
  char s[16];
  std::snprintf(s, sizeof s, "%02x:%02x.%x", bus, device, function);
  return s;
}

namespace {
// Vendor, device, command/status are the header; 0x08..0x0F revision, class, header type;
// 0x10..0x27 the base-address registers (the board decodes its devices at fixed bases);
// 0x2C..0x2F the subsystem identifiers.
constexpr uint8_t kCommandRegister = 0x04;
constexpr uint8_t kFirstWritable = 0x28;
constexpr uint8_t kSubsystemFirst = 0x2C, kSubsystemLast = 0x2F;
}  // namespace

PciFunction::PciFunction(PciAddress address, uint16_t vendor, uint16_t device, uint8_t revision,
                         StateTracker* tracker)
    : tracker_(tracker), address_(address) {
  Set16(0x00, vendor);
  Set16(0x02, device);
  Set8(0x08, revision);
  for (size_t r = 0; r < kConfigSize; ++r) {
    // Bytes 0x00 to 0x27 and the subsystem bytes 0x2C to 0x2F get mask 0. Every other byte is
    // fully writable.
    const bool readOnly = r < kFirstWritable || (r >= kSubsystemFirst && r <= kSubsystemLast);
    writable_[r] = readOnly ? 0x00 : 0xFF;
  }
  // Only the low command byte is opened here. Byte 0x05 stays read-only under the rule above.
  writable_[kCommandRegister] = 0xFF;
}

uint8_t PciFunction::ConfigRead(uint8_t reg) {
  return config_[reg];
}

void PciFunction::ConfigWrite(uint8_t reg, uint8_t value) {
  const uint8_t mask = writable_[reg];
  // Masked bits come from `value` and the rest are kept. With mask 0x0F, old 0xA0 and value 0x37
  // give 0xA7.
  const auto next = static_cast<uint8_t>((config_[reg] & ~mask) | (value & mask));
  // The tracker is marked only on a real change, so a rewrite of the same value, or any write to a
  // read-only byte, leaves it clean.
  if (next != config_[reg]) {
    config_[reg] = next;
    if (tracker_) tracker_->MarkDirty();
  }
}

void PciFunction::Set8(uint8_t reg, uint8_t value) {
  config_[reg] = value;
}
void PciFunction::Set16(uint8_t reg, uint16_t value) {
  config_[reg] = static_cast<uint8_t>(value);
  // At register 0xFF the high byte wraps to register 0x00.
  config_[static_cast<uint8_t>(reg + 1)] = static_cast<uint8_t>(value >> 8);
}
void PciFunction::Set32(uint8_t reg, uint32_t value) {
  Set16(reg, static_cast<uint16_t>(value));
  Set16(static_cast<uint8_t>(reg + 2), static_cast<uint16_t>(value >> 16));
}
uint16_t PciFunction::Get16(uint8_t reg) const {
  return static_cast<uint16_t>(config_[reg] | config_[static_cast<uint8_t>(reg + 1)] << 8);
}

std::string PciFunction::StateKey() const {
  return "pci/" + address_.ToString();
}
json PciFunction::SaveState() const {
  return ToHex(config_);
}
bool PciFunction::LoadState(const json& state) {
  ConfigSpace saved{};
  // The entry is decoded into a scratch copy first, so a malformed entry leaves config_ untouched.
  if (!ReadConfig(&state, saved)) return false;
  RestoreConfig(saved);
  return true;
}

void PciFunction::RestoreConfig(const ConfigSpace& saved) {
  for (size_t r = 0; r < kConfigSize; ++r)
    config_[r] = static_cast<uint8_t>((config_[r] & ~writable_[r]) | (saved[r] & writable_[r]));
}

void PciBus::Add(PciFunction* function) {
  // Adding a second function at the same address replaces the first.
  functions_[function->Address()] = function;
}

PciFunction* PciBus::Find(PciAddress address) const {
  const auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : it->second;
}

uint16_t PciBus::ReadWord(PciAddress address, uint8_t reg) {
  PciFunction* f = Find(address);
  if (!f) return 0xFFFF;
  const uint8_t lo = f->ConfigRead(reg);
  // A word at the last register has nothing above it.
  const uint8_t hi = reg == 0xFF ? 0xFF : f->ConfigRead(static_cast<uint8_t>(reg + 1));
  return static_cast<uint16_t>(lo | hi << 8);
}

void PciBus::WriteByte(PciAddress address, uint8_t reg, uint8_t value) {
  if (PciFunction* f = Find(address)) f->ConfigWrite(reg, value);
}

void PhysicalMemory::AddRegion(uint32_t base, std::vector<uint8_t> bytes) {
  // The end is computed in 64 bits, so a 64 KiB image at 0xFFFF0000 ends at 0x100000000 without
  // wrapping.
  const uint64_t end = uint64_t{base} + bytes.size();
  regions_.push_back({base, end, std::move(bytes), nullptr});
}

void PhysicalMemory::AddDevice(uint32_t base, uint32_t length, MmioDevice* device) {
  regions_.push_back({base, uint64_t{base} + length, {}, device});
}

void PhysicalMemory::Read(uint32_t address, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t a = uint64_t{address} + i;
    uint8_t v = 0xFF;
    // Each byte is resolved on its own, so a read may span regions and gaps. The first region
    // added that covers an address wins.
    for (Region& r : regions_) {
      if (a < r.base || a >= r.end) continue;
      const auto offset = static_cast<uint32_t>(a - r.base);
      v = r.device ? r.device->Read(offset) : r.bytes[offset];
      break;
    }
    out[i] = v;
  }
}

}  // namespace sim
