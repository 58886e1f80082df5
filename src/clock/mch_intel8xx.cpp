// Intel 845 to 875 memory controller hubs. They strap the FSB class and the DRAM clock in the
// host bridge's 16-bit register 0xC6; the layout of the fields differs between the 845, the
// 845G generation and the 848P/865/875 generation. Parts that share one device identifier are
// told apart by the revision and by the capability bytes 0xE7 and 0xE8.
#include <array>

#include "clock/mch_common.h"

namespace clocks::mch {
namespace {

constexpr uint8_t kStrapRegister = 0xC6;
constexpr uint8_t kCapabilityA = 0xE7;
constexpr uint8_t kCapabilityB = 0xE8;

// How one generation lays out its straps: the FSB class by FSB code, and the DRAM clock by FSB
// code and DRAM code (the 848P/865/875 generation runs the memory by a ratio to the FSB).
struct StrapLayout {
  Field fsb;
  std::array<double, 4> fsbClass;
  Field dram;
  std::array<std::array<double, 4>, 4> dramClock;
};

// A DRAM clock that does not depend on the FSB code.
constexpr std::array<std::array<double, 4>, 4> AnyFsb(std::array<double, 4> byDramCode) {
  return {byDramCode, byDramCode, byDramCode, byDramCode};
}

// 845: bit 12 straps the 133 MHz FSB, bit 11 DDR at 133 MHz.
constexpr StrapLayout k845Straps{{12, 0x1}, {100, 133, 0, 0}, {11, 0x1}, AnyFsb({100, 133, 0, 0})};
// 845G, GL, GE, GV: bit 12 straps the 133 MHz FSB; bits 11-10 select the DRAM clock.
constexpr StrapLayout k845GStraps{
    {12, 0x1}, {100, 133, 0, 0}, {10, 0x3}, AnyFsb({100, 166, 133, 100})};
// 845PE: bits 13-12 select the FSB (01 133 MHz, 11 200 MHz, else 100 MHz); bits 11-10 the DRAM
// clock, 00 being DDR at 200 MHz.
constexpr StrapLayout k845PEStraps{
    {12, 0x3}, {100, 133, 100, 200}, {10, 0x3}, AnyFsb({200, 166, 133, 100})};
// 848P, 865, 875P: bits 1-0 select the FSB; bits 11-10 the DRAM-to-FSB ratio, which gives the
// DRAM clock by FSB class.
constexpr StrapLayout k848PStraps{{0, 0x3},
                                  {100, 133, 200, 100},
                                  {10, 0x3},
                                  {{
                                      {133, 133, 133, 133},  // FSB 100
                                      {133, 166, 166, 166},  // FSB 133
                                      {133, 166, 200, 133},  // FSB 200
                                      {133, 133, 133, 133},  // FSB 100
                                  }}};

enum class RevisionTest { kAny, kBelow, kEqual };

// A capability byte matches when (byte & mask) is `value` or `alternative`; mask 0: no test.
struct ByteTest {
  uint8_t mask = 0, value = 0, alternative = 0;
  bool Matches(uint8_t b) const { return (b & mask) == value || (b & mask) == alternative; }
};
constexpr ByteTest Is(uint8_t value) {
  return {0xFF, value, value};
}
constexpr ByteTest IsEither(uint8_t value, uint8_t alternative) {
  return {0xFF, value, alternative};
}
// 845G: bit 4 of byte 0xE7 is clear (it is set on the 845GL and 845GV).
constexpr ByteTest k845GFullFeatured{0x10, 0x00, 0x00};

struct Intel8xxRow {
  const char* className;
  const char* name;
  const char* description;
  uint16_t device;
  RevisionTest revisionTest;
  uint8_t revision;
  ByteTest capabilityA, capabilityB;
  const StrapLayout* straps;
};

constexpr uint16_t k845Device = 0x1A30, k845GDevice = 0x2560, k865Device = 0x2570,
                   k875Device = 0x2578;

constexpr std::array kRows{
    Intel8xxRow{"Intel845MchIo",
                "Intel 845 MCH",
                "Intel 845 Memory Controller Hub for DDR",
                k845Device,
                RevisionTest::kBelow,
                5,
                {},
                {},
                &k845Straps},
    Intel8xxRow{"Intel845GMchIo",
                "Intel 845G MCH",
                "Intel 845G Memory Controller Hub for DDR",
                k845GDevice,
                RevisionTest::kEqual,
                1,
                k845GFullFeatured,
                {},
                &k845GStraps},
    Intel8xxRow{"Intel845GLMchIo", "Intel 845GL MCH", "Intel 845GL Memory Controller Hub for DDR",
                k845GDevice, RevisionTest::kAny, 0, Is(0x11), Is(0x0E), &k845GStraps},
    Intel8xxRow{"Intel845GEMchIo", "Intel 845GE MCH", "Intel 845GE Memory Controller Hub for DDR",
                k845GDevice, RevisionTest::kAny, 0, Is(0x41), Is(0x21), &k845GStraps},
    Intel8xxRow{"Intel845GVMchIo", "Intel 845GV MCH", "Intel 845GV Memory Controller Hub for DDR",
                k845GDevice, RevisionTest::kAny, 0, Is(0x11), IsEither(0x0B, 0x21), &k845GStraps},
    Intel8xxRow{"Intel845PEMchIo", "Intel 845PE MCH", "Intel 845PE Memory Controller Hub for DDR",
                k845GDevice, RevisionTest::kAny, 0, Is(0x61), Is(0x21), &k845PEStraps},
    Intel8xxRow{"Intel848PMchIo", "Intel 848P MCH", "Intel 848P Memory Controller Hub for DDR",
                k865Device, RevisionTest::kAny, 0, Is(0x21), Is(0x06), &k848PStraps},
    Intel8xxRow{"Intel865SDGMchIo", "Intel 865SDG MCH",
                "Intel 865SDG Memory Controller Hub for DDR", k865Device, RevisionTest::kAny, 0,
                Is(0x01), Is(0x00), &k848PStraps},
    Intel8xxRow{"Intel865SDGVMchIo", "Intel 865SDGV MCH",
                "Intel 865SDGV Memory Controller Hub for DDR", k865Device, RevisionTest::kAny, 0,
                Is(0x11), Is(0x00), &k848PStraps},
    Intel8xxRow{"Intel865SDGV_775MchIo", "Intel 865SDGV MCH",
                "Intel 865SDGV-775 Memory Controller Hub for DDR", k865Device, RevisionTest::kAny,
                0, Is(0x06), Is(0x00), &k848PStraps},
    Intel8xxRow{"Intel865SDPEMchIo", "Intel 865PE MCH", "Intel 865PE Memory Controller Hub for DDR",
                k865Device, RevisionTest::kAny, 0, Is(0x21), Is(0x00), &k848PStraps},
    Intel8xxRow{"Intel865SDPMchIo", "Intel 865P MCH", "Intel 865P Memory Controller Hub for DDR",
                k865Device, RevisionTest::kAny, 0, Is(0xA1), Is(0x00), &k848PStraps},
    Intel8xxRow{"Intel875PMchIo",
                "Intel 875P MCH",
                "Intel 875P Memory Controller Hub for DDR",
                k875Device,
                RevisionTest::kAny,
                0,
                {},
                {},
                &k848PStraps},
};

class Intel8xxMchIo final : public ReadingMchIo {
 public:
  Intel8xxMchIo(machine::MachineState& machine, hw::HardwareContext& hw, const Intel8xxRow& row)
      : ReadingMchIo(machine, hw, row.name, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  bool Probe(Reads& r) override {
    const PciId id = r.Id(kHostBridge);
    if (id.vendor != kVendorIntel || id.device != row_.device) return false;
    if (row_.revisionTest == RevisionTest::kBelow && id.revision >= row_.revision) return false;
    if (row_.revisionTest == RevisionTest::kEqual && id.revision != row_.revision) return false;
    return row_.capabilityA.Matches(r.Byte(kHostBridge, kCapabilityA)) &&
           row_.capabilityB.Matches(r.Byte(kHostBridge, kCapabilityB));
  }

  double MemClockFrom(Reads& r, double fsb) override {
    const uint16_t straps = r.Word(kHostBridge, kStrapRegister);
    const StrapLayout& s = *row_.straps;
    const auto fsbCode = static_cast<size_t>(s.fsb.Of(straps));
    const auto dramCode = static_cast<size_t>(s.dram.Of(straps));
    return MemClock(s.dramClock[fsbCode][dramCode], fsb, s.fsbClass[fsbCode]);
  }

 private:
  const Intel8xxRow& row_;
};

}  // namespace

Family Intel8xxFamily() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            return CreateFromRows<Intel8xxMchIo>(kRows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) { AppendNames(kRows, out); }};
}

}  // namespace clocks::mch
