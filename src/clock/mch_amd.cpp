// North bridges of AMD processors (ATI/AMD, nVidia and VIA chipsets). The processor carries the
// memory controller: its DRAM controller function at PCI 0:18.2 holds the memory clock in DRAM
// Configuration High (0x94). The north bridge only names the platform. The FSB these boards
// overclock is the 200 MHz HyperTransport reference clock.
#include <array>

#include "clock/mch_common.h"

namespace clocks::mch {
namespace {

constexpr PciLocation kDramController{0, 0x18, 2};
// DRAM Configuration High. From revision F on, MemClkFreq sits in bits 2-0 (the first
// platforms read only bits 1-0); before, MemClk sat in bits 22-20, bits 6-4 of byte 0x96.
constexpr uint8_t kDramConfigHigh = 0x94;
constexpr uint8_t kDramConfigHighByte2 = 0x96;
constexpr Field kMemClkFreq{0, 0x7};
constexpr Field kMemClkFreqDdr2{0, 0x3};
constexpr Field kMemClkBeforeRevF{4, 0x7};
// Family 10h processors with two DRAM controllers: when the first controller is unused its
// register reads 0, and the second controller's copy (0x194) is read through the extended
// configuration window (MMCFG at 0xE0000000: bus 0, device 0x18, function 2, offset 0x194).
constexpr uint32_t kDct1DramConfigHigh = 0xE00C2194;
constexpr uint32_t kDramConfigHighLowByte = 0xFF;

constexpr double kHtReference = 200.0;
constexpr double kK8T800FsbClass = 100.0;

// Memory clock by MemClkFreq code.
constexpr CodeValue kDdr2Clocks[] = {{0, 200.0}, {1, 266.0}, {2, 333.0}, {3, 400.0}};
constexpr CodeValue kRs7xxClocks[] = {{0, 200.0}, {1, 266.66}, {2, 333.33}, {3, 400.0},
                                      {4, 533.0}, {5, 666.66}, {6, 800.0}};
constexpr CodeValue kMcp78Clocks[] = {{0, 200.0}, {1, 266.0}, {2, 333.0}, {3, 400.0}, {4, 533.0}};
// K8T800 platforms: code 6 runs the memory at the FSB clock itself.
constexpr CodeValue kK8T800Clocks[] = {{2, 133.0}, {5, 166.0}, {6, kAtFsb}, {7, 200.0}};
constexpr CodeValue kK8T800BClocks[] = {{2, 133.0}, {5, 166.0}, {7, 200.0}};

struct AmdRow {
  const char* className;
  const char* name;
  const char* description;
  uint16_t vendor, device;
  uint8_t reg;
  Field field;
  CodeTable memClock;  // codes it does not list read as the nearest listed code
  double fsbClass;
  bool secondControllerWhenFirstUnused;
};

constexpr CodeTable Nearest(std::span<const CodeValue> rows) {
  return {rows, std::nullopt};
}

constexpr std::array kRows{
    AmdRow{"ATI690MchIo", "ATI 690 MCH", "ATI 690 Memory Controller Hub for DDR", kVendorAti,
           0x7910, kDramConfigHigh, kMemClkFreqDdr2, Nearest(kDdr2Clocks), kHtReference, false},
    AmdRow{"ATI785MchIo", "ATI 785 MCH", "ATI RS785 Memory Controller Hub for DDR", kVendorAmd,
           0x9601, kDramConfigHigh, kMemClkFreq, Nearest(kRs7xxClocks), kHtReference, true},
    AmdRow{"ATI790MchIo", "ATI RS790 MCH", "ATI RS790 Memory Controller Hub for DDR", kVendorAti,
           0x5958, kDramConfigHigh, kMemClkFreq, Nearest(kRs7xxClocks), kHtReference, true},
    AmdRow{"ATI780_RSMchIo", "ATI RS780 MCH", "ATI RS780 Memory Controller Hub for DDR", kVendorAmd,
           0x9600, kDramConfigHigh, kMemClkFreq, Nearest(kRs7xxClocks), kHtReference, true},
    AmdRow{"ATI780MchIo", "ATI 770/780 MCH", "ATI 770/780 Memory Controller Hub for DDR",
           kVendorAti, 0x5957, kDramConfigHigh, kMemClkFreq, Nearest(kRs7xxClocks), kHtReference,
           false},
    AmdRow{"nVidiaMCP78MchIo", "nVIDIA MCP78", "nVidia NB Controller", kVendorNvidia, 0x0754,
           kDramConfigHigh, kMemClkFreq, Nearest(kMcp78Clocks), kHtReference, false},
    AmdRow{"nVidiaNF520MchIo", "nVIDIA NF520/560/570LT", "nVidia NB Controller", kVendorNvidia,
           0x0444, kDramConfigHigh, kMemClkFreqDdr2, Nearest(kDdr2Clocks), kHtReference, false},
    AmdRow{"nVidiaNF630aMchIo", "nVIDIA ID0547", "nVidia NB Controller", kVendorNvidia, 0x0547,
           kDramConfigHigh, kMemClkFreqDdr2, Nearest(kDdr2Clocks), kHtReference, false},
    AmdRow{"nVidiaMCP61MchIo", "nVIDIA 61/520LE", "nVidia nForce Memory Controller Hub",
           kVendorNvidia, 0x03EA, kDramConfigHigh, kMemClkFreqDdr2, Nearest(kDdr2Clocks),
           kHtReference, false},
    AmdRow{"VIAK8T800Io", "VIA K8T800", "VIA K8T800 North Bridge for DDR", kVendorVia, 0x3188,
           kDramConfigHighByte2, kMemClkBeforeRevF, Nearest(kK8T800Clocks), kK8T800FsbClass, false},
    AmdRow{"VIAK8T800_BIo", "VIA K8T800 B", "VIA K8T800 North Bridge for DDR", kVendorVia, 0x0282,
           kDramConfigHighByte2, kMemClkBeforeRevF, Nearest(kK8T800BClocks), kK8T800FsbClass,
           false},
};

class AmdDramConfigMchIo final : public ReadingMchIo {
 public:
  AmdDramConfigMchIo(machine::MachineState& machine, hw::HardwareContext& hw, const AmdRow& row)
      : ReadingMchIo(machine, hw, row.name, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  bool Probe(Reads& r) override {
    const PciId id = r.Id(kHostBridge);
    return id.vendor == row_.vendor && id.device == row_.device;
  }

  double MemClockFrom(Reads& r, double fsb) override {
    uint32_t config = r.Word(kDramController, row_.reg);
    if (row_.secondControllerWhenFirstUnused && (config & kDramConfigHighLowByte) == 0)
      config = r.StrapByte(kDct1DramConfigHigh);
    return MemClock(row_.memClock(row_.field.Of(config)), fsb, row_.fsbClass);
  }

 private:
  const AmdRow& row_;
};

// ---- ATI 480 --------------------------------------------------------------------------------
// The RS480 straps one clock for the FSB class and the memory alike (register 0x6C), so its
// memory clock is the FSB itself.

struct SynchronousRow {
  const char* className;
  const char* name;
  const char* description;
  uint16_t vendor, device;
};
constexpr std::array kSynchronousRows{
    SynchronousRow{"ATI480MchIo", "ATI 480 MCH", "ATI 480 Memory Controller Hub for DDR",
                   kVendorAti, 0x5380},
};

class SynchronousMchIo final : public ReadingMchIo {
 public:
  SynchronousMchIo(machine::MachineState& machine, hw::HardwareContext& hw,
                   const SynchronousRow& row)
      : ReadingMchIo(machine, hw, row.name, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  bool Probe(Reads& r) override {
    const PciId id = r.Id(kHostBridge);
    return id.vendor == row_.vendor && id.device == row_.device;
  }
  double MemClockFrom(Reads&, double fsb) override { return fsb; }

 private:
  const SynchronousRow& row_;
};

}  // namespace

Family AmdFamily() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            if (auto object = CreateFromRows<AmdDramConfigMchIo>(kRows, name, machine, hw))
              return object;
            return CreateFromRows<SynchronousMchIo>(kSynchronousRows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) {
            AppendNames(kSynchronousRows, out);
            AppendNames(kRows, out);
          }};
}

}  // namespace clocks::mch
