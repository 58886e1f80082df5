#include "clock/mch_common.h"

#include <cmath>

namespace clocks::mch {

PciId ReadPciId(const hw::IOInterface& io, PciLocation at) {
  return {ConfigWord(io, at, kPciVendorId), ConfigWord(io, at, kPciDeviceId),
          ConfigByte(io, at, kPciRevisionId)};
}

uint16_t ConfigWord(const hw::IOInterface& io, PciLocation at, uint8_t reg) {
  return io.ReadPciWord(at.bus, at.device, at.function, reg);
}

uint8_t ConfigByte(const hw::IOInterface& io, PciLocation at, uint8_t reg) {
  const uint16_t word = ConfigWord(io, at, static_cast<uint8_t>(reg & ~1u));
  return static_cast<uint8_t>(reg & 1u ? word >> 8 : word);
}

uint8_t ReadStrapByte(const hw::IOInterface& io, uint32_t address) {
  std::array<uint8_t, 2> buffer{};
  io.ReadPhysMem(address, buffer, static_cast<uint16_t>(buffer.size()));
  return buffer[0];
}

double MemClock(double m, double fsb, double f) {
  if (m == kAtFsb) return fsb;
  if (f == 0.0) return 0.0;
  return m * fsb / f;
}

double CodeTable::operator()(int code) const {
  for (const CodeValue& r : rows)
    if (r.code == code) return r.value;
  if (other) return *other;
  const CodeValue* nearest = nullptr;
  for (const CodeValue& r : rows) {
    if (!nearest) {
      nearest = &r;
      continue;
    }
    const int d = std::abs(r.code - code), best = std::abs(nearest->code - code);
    if (d < best || (d == best && r.code < nearest->code)) nearest = &r;
  }
  return nearest ? nearest->value : 0.0;
}

double FsbBands::ClassOf(double fsb) const {
  for (const FsbBand& b : bands) {
    const bool aboveLow = b.lowIncluded ? fsb >= b.low : fsb > b.low;
    const bool belowHigh = b.highIncluded ? fsb <= b.high : fsb < b.high;
    if (aboveLow && belowHigh) return b.fsbClass;
  }
  if (other) return *other;
  const FsbBand* nearest = nullptr;
  for (const FsbBand& b : bands) {
    if (!nearest) {
      nearest = &b;
      continue;
    }
    const double d = std::abs(b.fsbClass - fsb), best = std::abs(nearest->fsbClass - fsb);
    if (d < best || (d == best && b.fsbClass < nearest->fsbClass)) nearest = &b;
  }
  return nearest ? nearest->fsbClass : 0.0;
}

}  // namespace clocks::mch
