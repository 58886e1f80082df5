// Intel 915 to P45 memory controller hubs, and the memory controller of the P55 platform.
//
// From the 915 on, the clock configuration register sits in the controller's memory-mapped
// register window (MCHBAR, which the BIOS places at 0xFED14000): bits 3-0 strap the FSB, bits
// 7-4 the DRAM clock. The P45 reads both; the older hubs read only the DRAM code and take the
// FSB class from the FSB itself, by bands. The G33 and X38 keep the class of their first
// reading (taken at start-up, at the default FSB), so that overclocking scales the memory clock
// instead of jumping from one class to the next.
#include <array>
#include <cmath>

#include "clock/mch_common.h"

namespace clocks::mch {
namespace {

constexpr uint32_t kClkCfgAddress = 0xFED14C00;
constexpr Field kClkCfgFsb{0, 0xF};
// The DRAM code is the register's byte shifted right as a signed value: bit 7 set gives a
// negative code, which no table lists.
int DramCode(uint8_t clkcfg) {
  return static_cast<int8_t>(clkcfg) >> 4;
}

// FSB class bands of the hubs that take the class from the FSB.
constexpr FsbBand kBandsA[] = {
    {98, false, 130, false, 100},
    {131, false, 197, false, 133},
    {198, false, 264, false, 200},
    {264, true, kNoUpperBound, false, 266},
};
constexpr FsbBand kBandsA915[] = {
    {98, false, 130, false, 100},
    {131, false, 197, false, 133},
    {198, false, 264, false, 200},
    {265, false, kNoUpperBound, false, 266},
};
constexpr FsbBand kBandsB[] = {
    {98, false, 130, false, 100},
    {131, false, 197, false, 133},
    {198, false, 264, false, 200},
    {264, true, 320, false, 266},
    {320, false, kNoUpperBound, false, 333},
};
// A value between the bands of A reads as the nearest class.
constexpr FsbBands kClassesA{kBandsA, std::nullopt};
constexpr FsbBands kClassesA915{kBandsA915, std::nullopt};
// B: an FSB outside the bands (at or below 98, 130-131, 197-198, exactly 320) reads as 200;
// the X38 reads those as 333.
constexpr FsbBands kClassesB{kBandsB, 200.0};
constexpr FsbBands kClassesBX38{kBandsB, 333.0};

// The 946 reads an FSB close to a nominal value as that value (bounds excluded).
struct Snap {
  double low, high, to;
};
constexpr Snap k946Snaps[] = {{199, 201, 200}, {132, 134, 133}, {265, 267, 266}};

// P45: the FSB class by the register's FSB code. Code 4 (the 333 MHz FSB) is read as the whole
// MHz of the board's default FSB.
constexpr double kDefaultFsbClass = -2.0;
constexpr CodeValue kP45FsbCodes[] = {{0, 266}, {1, 133}, {2, 200}, {4, kDefaultFsbClass}};
constexpr CodeTable kP45FsbClass{kP45FsbCodes, 200.0};

// DRAM clock by DRAM code. The 915 and 925 know codes 1-3 only; another code reads as the
// nearest of them.
constexpr CodeValue k915Dram[] = {{1, 166}, {2, 200}, {3, 266}};
constexpr CodeValue k945Dram[] = {{2, 266}, {3, 333}};
constexpr CodeValue k946Dram[] = {{1, 266}, {2, 333}};
constexpr CodeValue k965Dram[] = {{1, 266}, {2, 333}, {3, 400}};
constexpr CodeValue kG33Dram[] = {{1, 266}, {2, 333}, {3, 400}, {4, 533}, {5, 667}};
constexpr CodeValue kP45Dram[] = {{1, 266}, {2, 333}, {3, 400}, {4, 533}, {5, 667}, {6, 800}};

enum class FsbClassFrom {
  kBands,    // the FSB passed in
  kLatched,  // the FSB of the first reading
  kStrap,    // the register's FSB code
};

struct Intel9xxRow {
  const char* className;
  const char* name;
  const char* description;
  std::array<uint16_t, 3> devices;  // 0: unused
  FsbClassFrom fsbClassFrom;
  const FsbBands* bands;
  std::span<const Snap> snaps;
  CodeTable dram;
  // On the 266 MHz FSB the 945 runs its memory at 266 MHz at least: the code that means 200
  // elsewhere means 266 there.
  bool dramAtLeast266OnFsb266;
};

constexpr std::array kRows{
    Intel9xxRow{"Intel915MchIo",
                "Intel 915 MCH",
                "Intel 915 Memory Controller Hub for DDR",
                {0x2580},
                FsbClassFrom::kBands,
                &kClassesA915,
                {},
                {k915Dram, std::nullopt},
                false},
    Intel9xxRow{"Intel925MchIo",
                "Intel 925 MCH",
                "Intel 925 Memory Controller Hub for DDR",
                {0x2584},
                FsbClassFrom::kBands,
                &kClassesA915,
                {},
                {k915Dram, std::nullopt},
                false},
    Intel9xxRow{"Intel945MchIo",
                "Intel 945 MCH",
                "Intel 945 Memory Controller Hub for DDR",
                {0x2770},
                FsbClassFrom::kBands,
                &kClassesA,
                {},
                {k945Dram, 200.0},
                true},
    Intel9xxRow{"Intel946MchIo",
                "Intel 946 MCH",
                "Intel 946 Memory Controller Hub for DDR",
                {0x2970},
                FsbClassFrom::kBands,
                &kClassesA,
                k946Snaps,
                {k946Dram, 266.0},
                false},
    Intel9xxRow{"Intel965MchIo",
                "Intel 965 MCH",
                "Intel 965 Memory Controller Hub for DDRII",
                {0x2980, 0x29A0},
                FsbClassFrom::kBands,
                &kClassesB,
                {},
                {k965Dram, 200.0},
                false},
    Intel9xxRow{"IntelG33MchIo",
                "Intel G33/P35 MCH",
                "Intel G33/P35 Memory Controller Hub for DDRII",
                {0x29C0},
                FsbClassFrom::kLatched,
                &kClassesB,
                {},
                {kG33Dram, 200.0},
                false},
    Intel9xxRow{"IntelX38MchIo",
                "Intel X38 MCH",
                "Intel X38 Memory Controller Hub for DDRIII",
                {0x29E0},
                FsbClassFrom::kLatched,
                &kClassesBX38,
                {},
                {kG33Dram, 200.0},
                false},
    Intel9xxRow{"IntelP45MchIo",
                "Intel P45/G41 MCH",
                "Intel P45 Memory Controller Hub for DDRII",
                {0x2E00, 0x2E20, 0x2E30},
                FsbClassFrom::kStrap,
                nullptr,
                {},
                {kP45Dram, 200.0},
                false},
};

class Intel9xxMchIo final : public ReadingMchIo {
 public:
  Intel9xxMchIo(machine::MachineState& machine, hw::HardwareContext& hw, const Intel9xxRow& row)
      : ReadingMchIo(machine, hw, row.name, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  bool Probe(Reads& r) override {
    const PciId id = r.Id(kHostBridge);
    if (id.vendor != kVendorIntel || id.device == 0) return false;
    for (uint16_t device : row_.devices)
      if (device == id.device) return true;
    return false;
  }

  double MemClockFrom(Reads& r, double fsb) override {
    const uint8_t clkcfg = r.StrapByte(kClkCfgAddress);
    double dram = row_.dram(DramCode(clkcfg));
    double fsbClass = 0;
    switch (row_.fsbClassFrom) {
      case FsbClassFrom::kStrap:
        fsbClass = kP45FsbClass(kClkCfgFsb.Of(clkcfg));
        if (fsbClass == kDefaultFsbClass) fsbClass = std::trunc(machine_.DefFsbMHz);
        break;
      case FsbClassFrom::kBands:
        for (const Snap& s : row_.snaps)
          if (fsb > s.low && fsb < s.high) fsb = s.to;
        fsbClass = row_.bands->ClassOf(fsb);
        break;
      case FsbClassFrom::kLatched:
        if (latchedClass_ == 0) latchedClass_ = static_cast<int>(row_.bands->ClassOf(fsb));
        fsbClass = latchedClass_;
        break;
    }
    if (row_.dramAtLeast266OnFsb266 && fsbClass == 266 && dram == 200) dram = 266;
    return MemClock(dram, fsb, fsbClass);
  }

 private:
  const Intel9xxRow& row_;
  // The class of the first reading. The object holds it, not the process: MSupport keeps one
  // memory-controller object for the life of the process, so users see one latch, while
  // separate machine sessions in one process start unlatched.
  int latchedClass_ = 0;
};

// ---- P55 ------------------------------------------------------------------------------------
// The memory controller sits in the processor. Its uncore function at bus 0xFF 3.4, where the
// BIOS shows it, gives the DRAM ratio in half steps of the base clock; otherwise the ratio byte
// in the controller's register window gives it in quarter steps of the 133 MHz base clock.

constexpr PciLocation kPchSmbus{0, 0x1F, 3};
constexpr uint16_t kPchSmbusDevice = 0x3B30;
constexpr PciLocation kUncoreMemoryController{0xFF, 3, 4};
constexpr uint8_t kUncoreDramRatio = 0x54;
constexpr Field kUncoreDramRatioHalves{0, 0xF};
constexpr uint32_t kDramRatioAddress = 0xFED16C20;
constexpr double kP55BaseClock = 133.3;
constexpr CodeValue kP55DramRatios[] = {{0x0C, 400}, {0x10, 533.3}, {0x14, 666.7}, {0x18, 800}};
// A ratio byte the table does not know gives no memory clock.
constexpr CodeTable kP55Dram{kP55DramRatios, 0.0};

constexpr std::array kP55Rows{
    ModelRow{"IntelP55MchIo", "Intel P55 MCH", "Intel P55 Memory Controller Hub for DDRIII"},
};

class IntelP55MchIo final : public ReadingMchIo {
 public:
  IntelP55MchIo(machine::MachineState& machine, hw::HardwareContext& hw, const ModelRow& row)
      : ReadingMchIo(machine, hw, row.name, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  bool Probe(Reads& r) override {
    return r.Word(kHostBridge, kPciVendorId) == kVendorIntel &&
           r.Word(kPchSmbus, kPciDeviceId) == kPchSmbusDevice;
  }

  double MemClockFrom(Reads& r, double fsb) override {
    if (r.Word(kUncoreMemoryController, kPciVendorId) == kVendorIntel) {
      const int halves =
          kUncoreDramRatioHalves.Of(r.Word(kUncoreMemoryController, kUncoreDramRatio));
      return halves * fsb * 0.5;
    }
    return MemClock(kP55Dram(r.StrapByte(kDramRatioAddress)), fsb, kP55BaseClock);
  }

 private:
  const ModelRow& row_;
};

}  // namespace

Family Intel9xxFamily() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            if (auto object = CreateFromRows<Intel9xxMchIo>(kRows, name, machine, hw))
              return object;
            return CreateFromRows<IntelP55MchIo>(kP55Rows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) {
            AppendNames(kRows, out);
            AppendNames(kP55Rows, out);
          }};
}

}  // namespace clocks::mch
