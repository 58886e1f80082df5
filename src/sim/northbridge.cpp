/*
 * Fixes the chipset's strap values into the simulated board. std::visit runs the Installer
 * overload that matches the NorthBridgeStraps alternative. Each overload either writes bits into
 * PCI configuration registers and makes them read-only, or adds a memory region with the values at
 * fixed addresses. FunctionAt reuses a function the board already has at an address and creates
 * one only when none exists. Because of that, straps land on the board's own functions without
 * replacing them.
 */
#include "sim/northbridge.h"

#include <array>
#include <memory>
#include <vector>

#include "sim/board.h"

namespace sim {
namespace {

constexpr PciAddress kHostBridge{0, 0, 0};
constexpr uint16_t kVendorIntel = 0x8086, kVendorAmd = 0x1022, kVendorNvidia = 0x10DE,
                   kVendorVia = 0x1106;

// The function at `at`, added with these identifiers when the board has none there yet.
PciFunction& FunctionAt(Board& board, PciAddress at, uint16_t vendor, uint16_t device) {
  // Reusing the existing function keeps whatever the board already set up in its other registers.
  if (PciFunction* f = board.Pci().Find(at)) return *f;
  return board.AddPci(std::make_unique<PciFunction>(at, vendor, device, 0, &board.Tracker()));
}

PciFunction& HostBridge(Board& board) {
  return FunctionAt(board, kHostBridge, board.Def().hostVendor, board.Def().hostDevice);
}

// Sets the bits of `mask` in register `reg` to `value` (already in place) and makes the
// register read-only.
void Strap(PciFunction& f, uint8_t reg, uint8_t mask, uint32_t value) {
  // For example, mask 0xC0 and value 0x80 on a register holding 0x3F give (0x3F & 0x3F) | 0x80 =
  // 0xBF. The whole register is then made read-only, not only the masked bits.
  f.Set8(reg, static_cast<uint8_t>((f.Get8(reg) & ~mask) | (value & mask)));
  f.SetWritableMask(reg, 0);
}

void Strap32(PciFunction& f, uint8_t reg, uint32_t value) {
  // Byte i receives bits 8i to 8i+7, so value 0x12345678 puts 0x78 at reg and 0x12 at reg + 3.
  for (uint8_t i = 0; i < 4; ++i)
    Strap(f, static_cast<uint8_t>(reg + i), 0xFF, value >> (8 * i));
}

// ---- Intel 845 to 875 ----------------------------------------------------------------------

constexpr uint8_t kIntel8xxStraps = 0xC6;
constexpr uint8_t kIntel8xxCapabilityE7 = 0xE7, kIntel8xxCapabilityE8 = 0xE8;

// Where a chip places the FSB and DRAM selections in its 16-bit strap word: each value is masked,
// then shifted.
struct Intel8xxLayout {
  uint16_t device;
  uint8_t fsbShift;
  uint16_t fsbMask;
  uint8_t dramShift;
  uint16_t dramMask;
};
// Matched against the board's host device identifier; unlisted devices get no strap word.
constexpr std::array kIntel8xxLayouts{
    Intel8xxLayout{0x1A30, 12, 0x1, 11, 0x1},  // 845
    Intel8xxLayout{0x2560, 12, 0x3, 10, 0x3},  // 845G, GL, GE, GV, PE
    Intel8xxLayout{0x2570, 0, 0x3, 10, 0x3},   // 848P, 865
    Intel8xxLayout{0x2578, 0, 0x3, 10, 0x3},   // 875P
};

// ---- Intel 915 to P45, P55 -------------------------------------------------------------------

constexpr uint32_t kMchBar = 0xFED14000;
// The window is 16 KB and zeroed; only the byte at kClkCfg carries the straps.
constexpr uint32_t kMchBarSize = 0x4000;
constexpr uint32_t kClkCfg = 0xC00;

// A 4-byte region whose first byte holds the DRAM ratio in quarters.
constexpr uint32_t kP55DramRatio = 0xFED16C20;
constexpr PciAddress kP55UncoreMemoryController{0xFF, 3, 4};
constexpr uint16_t kP55UncoreTestRegistersDevice = 0x2C9C;
constexpr uint8_t kP55UncoreDramRatio = 0x54;
constexpr uint8_t kP55UncoreDramRatioMask = 0x0F;

// ---- AMD processors --------------------------------------------------------------------------

constexpr PciAddress kAmdDramController{0, 0x18, 2};
constexpr uint16_t kK8DramControllerDevice = 0x1102;
constexpr uint8_t kDramConfigHigh = 0x94;
constexpr uint32_t kMemClkFreqMask = 0x7;
constexpr uint32_t kMemClkFreqValid = 1u << 3;
constexpr unsigned kMemClkBeforeRevFShift = 20;
constexpr uint32_t kMemClkBeforeRevFMask = 0x7;
// Extended configuration (MMCFG at 0xE0000000): one 4 KB page per function, at bus << 20 |
// device << 15 | function << 12. The second DRAM controller's registers are at 0x100 + the
// first one's.
constexpr uint32_t kMmcfgBase = 0xE0000000;
constexpr uint32_t kConfigPageSize = 0x1000;
constexpr uint32_t kSecondControllerOffset = 0x100;

// For bus 0, device 0x18, function 2: 0xE0000000 | 0x18 << 15 | 2 << 12 = 0xE00C2000.
uint32_t MmcfgPage(PciAddress at) {
  return kMmcfgBase | uint32_t{at.bus} << 20 | uint32_t{at.device} << 15 |
         uint32_t{at.function} << 12;
}

// Frequency 5 gives 0x5 | 0x8 = 0xD; an absent frequency gives 0, with the valid bit clear.
uint32_t DramConfigHigh(std::optional<uint8_t> memClkFreq) {
  return memClkFreq ? (*memClkFreq & kMemClkFreqMask) | kMemClkFreqValid : 0;
}

// ---- VIA -------------------------------------------------------------------------------------

constexpr uint8_t kViaFsbSelect = 0x54;
constexpr uint8_t kViaHostFsbSelectShift = 6, kViaHostFsbSelectMask = 0xC0;
constexpr uint8_t kViaHostDramStepDown = 0x67, kViaHostDramStepDownBit = 0x80;
constexpr uint8_t kViaHostDramSelect = 0x69;
constexpr uint8_t kViaHostDramSelectShift = 6, kViaHostDramSelectMask = 0xC0;

// Functions 2 and 3 of a VIA north bridge carry the host's device identifier with the function
// number in the top digit.
constexpr PciAddress kViaHostCpuInterface{0, 0, 2};
constexpr PciAddress kViaDramController{0, 0, 3};
constexpr uint16_t kViaFunctionDeviceMask = 0x0FFF;
constexpr uint8_t kViaFsbSelectShift = 5, kViaFsbSelectMask = 0xE0;
constexpr uint8_t kViaDramRatio = 0x68, kViaDramRatioMask = 0x0F;
constexpr uint8_t kViaDramClock = 0x90;

// Host device 0x0305 as function 3 gives 0x3305: the low three digits are kept and the function
// number replaces the top digit.
uint16_t ViaFunctionDevice(uint16_t hostDevice, uint8_t function) {
  return static_cast<uint16_t>(function << 12 | (hostDevice & kViaFunctionDeviceMask));
}

// ---- nVidia ----------------------------------------------------------------------------------

// The memory-controller functions' own identifiers are not modelled (nothing reads them); they
// carry the host bridge's.
constexpr PciAddress kMcp7aMemoryController{0, 3, 3};
constexpr uint8_t kMcp7aDramPll = 0x70;
constexpr PciAddress kMcp73MemoryController{0, 3, 4};
constexpr uint8_t kMcp73LinkedA = 0x62, kMcp73DramPll = 0x74, kMcp73LinkedB = 0x76;
constexpr uint8_t kMcp73LinkedBit = 0x40;
constexpr uint8_t kMcp73PllMode = 0xBE, kMcp73PllModeMask = 0x03;

// n fills the high nibble and d the low nibble; bits above four are dropped, so n = 0x1A counts as
// 0xA.
uint8_t PllRatio(uint8_t n, uint8_t d) {
  return static_cast<uint8_t>((n & 0xF) << 4 | (d & 0xF));
}

// One overload per strap alternative; std::monostate means the board has no north bridge straps
// and nothing is installed.
class Installer {
 public:
  explicit Installer(Board& board) : board_(board) {}

  void operator()(std::monostate) {}

  void operator()(const Intel8xxStraps& s) {
    PciFunction& host = HostBridge(board_);
    for (const Intel8xxLayout& l : kIntel8xxLayouts) {
      if (l.device != board_.Def().hostDevice) continue;
      // On a device with fsb shift 12 and mask 0x3, fsb 2 and dram 1 give 0x2000 | 0x400 = 0x2400:
      // 0x00 goes to register 0xC6 and 0x24 to 0xC7.
      const auto value = static_cast<uint16_t>((s.fsb & l.fsbMask) << l.fsbShift |
                                               (s.dram & l.dramMask) << l.dramShift);
      Strap(host, kIntel8xxStraps, 0xFF, value);
      Strap(host, static_cast<uint8_t>(kIntel8xxStraps + 1), 0xFF, value >> 8);
    }
    // The two capability bytes are strapped whether or not the device matched a layout.
    Strap(host, kIntel8xxCapabilityE7, 0xFF, s.capabilityE7);
    Strap(host, kIntel8xxCapabilityE8, 0xFF, s.capabilityE8);
  }

  void operator()(const IntelClkCfgStraps& s) {
    std::vector<uint8_t> window(kMchBarSize, 0);
    // DRAM 3 and FSB 2 give 0x32.
    window[kClkCfg] = static_cast<uint8_t>((s.dram & 0xF) << 4 | (s.fsb & 0xF));
    board_.Memory().AddRegion(kMchBar, std::move(window));
  }

  void operator()(const IntelP55Straps& s) {
    board_.Memory().AddRegion(kP55DramRatio, {s.dramRatioQuarters, 0, 0, 0});
    // The uncore function is created only when its ratio is given, and only the low four bits of
    // its register are strapped.
    if (!s.uncoreRatioHalves) return;
    PciFunction& uncore =
        FunctionAt(board_, kP55UncoreMemoryController, kVendorIntel, kP55UncoreTestRegistersDevice);
    Strap(uncore, kP55UncoreDramRatio, kP55UncoreDramRatioMask, *s.uncoreRatioHalves);
  }

  void operator()(const AmdDramStraps& s) {
    PciFunction& dram = AmdDramController();
    Strap32(dram, kDramConfigHigh, DramConfigHigh(s.memClkFreq));
    // Without a second controller's frequency, no extended page is added.
    if (!s.secondMemClkFreq) return;
    // The extended page repeats the function's 256 bytes and adds the second controller's.
    std::vector<uint8_t> page(kConfigPageSize, 0);
    // Copied after the strap above, so the page's first 256 bytes also show the strapped register
    // at 0x94; the second controller's value lands at 0x194.
    for (unsigned r = 0; r < 256; ++r)
      page[r] = dram.Get8(static_cast<uint8_t>(r));
    const uint32_t second = DramConfigHigh(s.secondMemClkFreq);
    for (unsigned i = 0; i < 4; ++i)
      page[kSecondControllerOffset + kDramConfigHigh + i] = static_cast<uint8_t>(second >> 8 * i);
    board_.Memory().AddRegion(MmcfgPage(kAmdDramController), std::move(page));
  }

  void operator()(const K8DramStraps& s) {
    // memClk 4 becomes 0x400000 in the 32-bit register.
    Strap32(AmdDramController(), kDramConfigHigh,
            (s.memClk & kMemClkBeforeRevFMask) << kMemClkBeforeRevFShift);
  }

  void operator()(const ViaHostStraps& s) {
    PciFunction& host = HostBridge(board_);
    // fsbSelect 2 becomes 0x80 in the top two bits of 0x54; the rest of that register keeps its
    // value.
    Strap(host, kViaFsbSelect, kViaHostFsbSelectMask,
          static_cast<uint32_t>(s.fsbSelect << kViaHostFsbSelectShift));
    Strap(host, kViaHostDramSelect, kViaHostDramSelectMask,
          static_cast<uint32_t>(s.dramSelect << kViaHostDramSelectShift));
    Strap(host, kViaHostDramStepDown, kViaHostDramStepDownBit,
          s.dramStepDown ? kViaHostDramStepDownBit : 0);
  }

  void operator()(const ViaSplitStraps& s) {
    const uint16_t hostDevice = board_.Def().hostDevice;
    // Functions 2 and 3 get identifiers derived from the host's, with the function number as the
    // top digit.
    PciFunction& cpu = FunctionAt(board_, kViaHostCpuInterface, kVendorVia,
                                  ViaFunctionDevice(hostDevice, kViaHostCpuInterface.function));
    Strap(cpu, kViaFsbSelect, kViaFsbSelectMask,
          static_cast<uint32_t>(s.fsbSelect << kViaFsbSelectShift));
    PciFunction& dram = FunctionAt(board_, kViaDramController, kVendorVia,
                                   ViaFunctionDevice(hostDevice, kViaDramController.function));
    Strap(dram, kViaDramRatio, kViaDramRatioMask, s.dramRatio);
    Strap(dram, kViaDramClock, 0xFF, s.dramClock);
  }

  void operator()(const NvidiaMcp7aStraps& s) {
    PciFunction& mc =
        FunctionAt(board_, kMcp7aMemoryController, kVendorNvidia, board_.Def().hostDevice);
    Strap(mc, kMcp7aDramPll, 0xFF, PllRatio(s.pllN, s.pllD));
  }

  void operator()(const NvidiaMcp73Straps& s) {
    PciFunction& mc =
        FunctionAt(board_, kMcp73MemoryController, kVendorNvidia, board_.Def().hostDevice);
    Strap(mc, kMcp73DramPll, 0xFF, PllRatio(s.pllN, s.pllD));
    Strap(mc, kMcp73PllMode, kMcp73PllModeMask, s.pllMode);
    // Each flag only sets or clears bit 6 of its register; the other bits keep the values already
    // there.
    Strap(mc, kMcp73LinkedA, kMcp73LinkedBit, s.linked62 ? kMcp73LinkedBit : 0);
    Strap(mc, kMcp73LinkedB, kMcp73LinkedBit, s.linked76 ? kMcp73LinkedBit : 0);
  }

 private:
  PciFunction& AmdDramController() {
    return FunctionAt(board_, kAmdDramController, kVendorAmd, kK8DramControllerDevice);
  }

  Board& board_;
};

}  // namespace

void InstallNorthBridge(Board& board, const NorthBridgeStraps& straps) {
  // Exactly one overload runs for the alternative the straps hold.
  std::visit(Installer(board), straps);
}

}  // namespace sim
