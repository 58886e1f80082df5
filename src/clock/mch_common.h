// Building blocks of the memory-controller families: PCI identifiers, strap-code tables, FSB
// class bands and the memory-clock formula, and the way a family hands out its models.
//
// Every north bridge here gives the memory clock as M x fsb / F: F is the FSB class the board
// straps (the nominal FSB: 100, 133, 166, 200, 266, 333 MHz), M the nominal memory clock the
// controller runs at that class, and fsb the real FSB. Overclocking moves fsb; F and M stay.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clock/family.h"
#include "clock/mch.h"

namespace clocks::mch {

inline constexpr uint16_t kVendorIntel = 0x8086;
inline constexpr uint16_t kVendorVia = 0x1106;
inline constexpr uint16_t kVendorNvidia = 0x10DE;
inline constexpr uint16_t kVendorAti = 0x1002;
inline constexpr uint16_t kVendorAmd = 0x1022;

// Configuration header registers.
inline constexpr uint8_t kPciVendorId = 0x00;
inline constexpr uint8_t kPciDeviceId = 0x02;
inline constexpr uint8_t kPciRevisionId = 0x08;

using PciLocation = hw::PciAddress;
inline constexpr PciLocation kHostBridge = hw::kHostBridge;

struct PciId {
  uint16_t vendor, device;
  uint8_t revision;
};

// The reads of one computation from the controller's registers. A read that fails gives 0 and
// is remembered, so that the computation's result is discarded rather than taken from it; the
// memory controllers only ever read.
class Reads {
 public:
  explicit Reads(const hw::IOInterface& io) : io_(io) {}
  uint16_t Word(PciLocation at, uint8_t reg);
  // One configuration byte, read as the aligned word that holds it.
  uint8_t Byte(PciLocation at, uint8_t reg);
  PciId Id(PciLocation at);
  // The first byte of a strap register in a memory-mapped window.
  uint8_t StrapByte(uint32_t address);

  std::optional<hw::Error> Failure() const { return failure_; }
  // `value`, unless a read failed.
  template <typename T>
  hw::Result<T> Return(T value) const {
    if (failure_) return *failure_;
    return value;
  }

 private:
  template <typename T>
  T Take(hw::Result<T> r) {
    if (r) return *r;
    if (!failure_) failure_ = r.error();
    return T{};
  }
  const hw::IOInterface& io_;
  std::optional<hw::Error> failure_;
};

// A nominal memory clock meaning "the memory runs at the FSB clock itself".
inline constexpr double kAtFsb = -1.0;

// M x fsb / F. kAtFsb gives fsb; an F of 0 (a strap without a class) gives 0.0 rather than a
// division by zero.
double MemClock(double m, double fsb, double f);

// A bit field of a register.
struct Field {
  uint8_t shift;
  uint32_t mask;  // after the shift
  int Of(uint32_t value) const { return static_cast<int>((value >> shift) & mask); }
};

struct CodeValue {
  int code;
  double value;
};

// Values by strap code. A code the table does not list reads as `other` where the hardware's
// behaviour is known; where it is not, as the nearest listed code (the lower one on a tie),
// which names the nearest class the chip supports.
struct CodeTable {
  std::span<const CodeValue> rows;
  std::optional<double> other;
  double operator()(int code) const;
};

// One band of the FSB classes: the FSB values between `low` and `high` belong to `fsbClass`.
struct FsbBand {
  double low;
  bool lowIncluded;
  double high;
  bool highIncluded;
  double fsbClass;
};

// The FSB class of an FSB value, by bands. A value in no band reads as `other` where the
// controller defines one, else as the class whose nominal FSB is nearest (the lower on a tie).
struct FsbBands {
  std::span<const FsbBand> bands;
  std::optional<double> other;
  double ClassOf(double fsb) const;
};

// A controller whose detection and memory clock are computations over its registers: a read
// that fails makes detection fail and the memory clock unknown.
class ReadingMchIo : public PciMchIo {
 public:
  using PciMchIo::PciMchIo;
  bool Detect() final {
    Reads r(Io());
    const bool found = Probe(r);
    return found && !r.Failure();
  }
  hw::Result<double> GetMemClock(double fsb) final {
    Reads r(Io());
    const double clock = MemClockFrom(r, fsb);
    return r.Return(clock);
  }

 protected:
  virtual bool Probe(Reads& r) = 0;
  virtual double MemClockFrom(Reads& r, double fsb) = 0;
};

inline constexpr double kNoUpperBound = std::numeric_limits<double>::infinity();

// A model whose class has no other data.
struct ModelRow {
  const char* className;
  const char* name;
  const char* description;
};

// ---- How a family hands out its models -----------------------------------------------------

using Family = clocks::Family<PciMchIo>;

Family Intel8xxFamily();
Family Intel9xxFamily();
Family AmdFamily();
Family ViaFamily();
Family NvidiaFamily();

template <typename Class, typename Row, size_t N>
std::unique_ptr<PciMchIo> CreateFromRows(const std::array<Row, N>& rows, std::string_view name,
                                         machine::MachineState& machine, hw::HardwareContext& hw) {
  for (const Row& row : rows)
    if (name == row.className) return std::make_unique<Class>(machine, hw, row);
  return nullptr;
}

template <typename Row, size_t N>
void AppendNames(const std::array<Row, N>& rows, std::vector<std::string_view>& out) {
  for (const Row& row : rows)
    out.push_back(row.className);
}

}  // namespace clocks::mch
