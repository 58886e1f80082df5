// nVidia north bridges of Intel processors. Their memory controller function runs the DRAM
// clock from the FSB through a PLL ratio N/D held in one register: N in bits 7-4, D in bits
// 3-0. A D of 0 is a PLL that is not programmed, and gives no memory clock.
#include <array>

#include "clock/mch_common.h"

namespace clocks::mch {
namespace {

constexpr Field kPllN{4, 0xF};
constexpr Field kPllD{0, 0xF};

// ---- MCP7A ---------------------------------------------------------------------------------
// The memory controller at 0:3.3 gives the DDR clock as 2 x fsb x N / D.

constexpr PciLocation kMcp7aMemoryController{0, 3, 3};
constexpr uint8_t kMcp7aDramPll = 0x70;
constexpr double kMcp7aPllMultiplier = 2.0;

struct Mcp7aRow {
  const char* className;
  const char* name;
  const char* description;
  uint16_t device;
};
constexpr std::array kMcp7aRows{
    Mcp7aRow{"nVidiaMCP7AMchIo", "nVIDIA MCP7A", "nVidia NB Controller", 0x0A80},
};

class NvidiaMcp7aMchIo final : public ReadingMchIo {
 public:
  NvidiaMcp7aMchIo(machine::MachineState& machine, hw::HardwareContext& hw, const Mcp7aRow& row)
      : ReadingMchIo(machine, hw, row.name, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  bool Probe(Reads& r) override {
    const PciId id = r.Id(kHostBridge);
    return id.vendor == kVendorNvidia && id.device == row_.device;
  }

  double MemClockFrom(Reads& r, double fsb) override {
    const uint8_t pll = r.Byte(kMcp7aMemoryController, kMcp7aDramPll);
    return MemClock(kMcp7aPllMultiplier * kPllN.Of(pll), fsb, kPllD.Of(pll));
  }

 private:
  const Mcp7aRow& row_;
};

// ---- nForce 630i (GeForce 7100/7150) ------------------------------------------------------
// The memory controller at 0:3.4 gives the DRAM clock as fsb x N / D, N doubled when 0xBE
// bits 1-0 read 01. When 0x76 bit 6 or 0x62 bit 6 is set, the memory runs linked to the FSB
// and its clock is the FSB itself.

constexpr PciLocation kMcp73MemoryController{0, 3, 4};
constexpr uint8_t kMcp73LinkedA = 0x62;
constexpr uint8_t kMcp73DramPll = 0x74;
constexpr uint8_t kMcp73LinkedB = 0x76;
constexpr uint8_t kMcp73LinkedBit = 0x40;
constexpr uint8_t kMcp73PllMode = 0xBE;
constexpr Field kMcp73PllModeField{0, 0x3};
constexpr int kMcp73PllDoubleN = 1;

struct DeviceName {
  uint16_t device;
  const char* name;
};
struct Mcp73Row {
  const char* className;
  const char* otherName;  // a device the table does not name
  const char* description;
  std::array<DeviceName, 2> devices;
};
constexpr std::array kMcp73Rows{
    Mcp73Row{"nVidiaNF630iMchIo",
             "nVIDIA Chip",
             "nVidia NB Controller",
             {DeviceName{0x07C0, "nVIDIA GF7150"}, DeviceName{0x07C1, "nVIDIA GF7100"}}},
};

class NvidiaMcp73MchIo final : public ReadingMchIo {
 public:
  NvidiaMcp73MchIo(machine::MachineState& machine, hw::HardwareContext& hw, const Mcp73Row& row)
      : ReadingMchIo(machine, hw, row.otherName, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  // The name follows the device found.
  bool Probe(Reads& r) override {
    const PciId id = r.Id(kHostBridge);
    if (id.vendor != kVendorNvidia) return false;
    for (const DeviceName& d : row_.devices) {
      if (d.device != id.device) continue;
      SetName(d.name);
      return true;
    }
    return false;
  }

  double MemClockFrom(Reads& r, double fsb) override {
    const bool linked = (r.Byte(kMcp73MemoryController, kMcp73LinkedA) & kMcp73LinkedBit) ||
                        (r.Byte(kMcp73MemoryController, kMcp73LinkedB) & kMcp73LinkedBit);
    if (linked) return fsb;
    const uint8_t pll = r.Byte(kMcp73MemoryController, kMcp73DramPll);
    int n = kPllN.Of(pll);
    if (kMcp73PllModeField.Of(r.Byte(kMcp73MemoryController, kMcp73PllMode)) == kMcp73PllDoubleN)
      n *= 2;
    return MemClock(n, fsb, kPllD.Of(pll));
  }

 private:
  const Mcp73Row& row_;
};

}  // namespace

Family NvidiaFamily() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            if (auto object = CreateFromRows<NvidiaMcp7aMchIo>(kMcp7aRows, name, machine, hw))
              return object;
            return CreateFromRows<NvidiaMcp73MchIo>(kMcp73Rows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) {
            AppendNames(kMcp7aRows, out);
            AppendNames(kMcp73Rows, out);
          }};
}

}  // namespace clocks::mch
