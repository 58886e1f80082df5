/*
 * Implements the reads that remember their first failure, the memory-clock formula, and the
 * lookups that fall back to the nearest strap code or FSB class.
 */
#include "clock/mch_common.h"

#include <cmath>

namespace clocks::mch {

uint16_t Reads::Word(PciLocation at, uint8_t reg) {
  return Take(io_.ReadPciWord(at, reg));
}

uint8_t Reads::Byte(PciLocation at, uint8_t reg) {
  return Take(io_.ReadPciByte(at, reg));
}

PciId Reads::Id(PciLocation at) {
  return {Word(at, hw::kPciVendorId), Word(at, hw::kPciDeviceId), Byte(at, hw::kPciRevisionId)};
}

// Two bytes are read into a buffer preset to 0; the first is the strap.
uint8_t Reads::StrapByte(uint32_t address) {
  std::array<uint8_t, 2> buffer{};
  if (hw::Status s = io_.ReadPhysMem(address, buffer, static_cast<uint16_t>(buffer.size())); !s) {
    // Only the first failure is kept, and the strap reads as 0.
    if (!failure_) failure_ = s.error();
    return 0;
  }
  return buffer[0];
}

double MemClock(double m, double fsb, double f) {
  // This is checked before F, so the at-FSB marker works even when F is 0; otherwise, for example,
  // M 400 at fsb 220 with F 200 gives 440.
  if (m == kAtFsb) return fsb;
  if (f == 0.0) return 0.0;
  return m * fsb / f;
}

double CodeTable::operator()(int code) const {
  for (const CodeValue& r : rows)
    if (r.code == code) return r.value;
  // An exact match comes first, then `other`; failing both, the nearest code wins, so codes {2, 5,
  // 7} with code 3 give code 2's value, and empty rows give 0.0.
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
    // The distance is measured to each band's class, not to its edges.
    const double d = std::abs(b.fsbClass - fsb), best = std::abs(nearest->fsbClass - fsb);
    if (d < best || (d == best && b.fsbClass < nearest->fsbClass)) nearest = &b;
  }
  return nearest ? nearest->fsbClass : 0.0;
}

}  // namespace clocks::mch
