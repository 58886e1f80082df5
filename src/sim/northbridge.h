// The north bridge's straps: the registers in which each chip family keeps its FSB class and
// DRAM clock, in the host bridge, in further PCI functions (the north bridge's own, or the
// processor's memory controller) and in memory-mapped register windows. A board states them as
// the hardware has them: codes of the chip's fields, or raw register values where the field's
// meaning is only "what the BIOS programmed". Written from the chips' register descriptions.
//
// The registers are read-only in the model: they are straps or values the BIOS set at power-on,
// which the program only reads, and a state file saved under other straps does not bring back
// old values.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace sim {

class Board;

// Intel 845 to 875: the FSB and DRAM codes of host-bridge register 0xC6, placed where the host
// device keeps them (845 0x1A30: FSB bit 12, DRAM bit 11; 845G generation 0x2560: FSB bits
// 13-12, DRAM bits 11-10; 848P/865 0x2570 and 875P 0x2578: FSB bits 1-0, DRAM bits 11-10), and
// the capability bytes 0xE7 and 0xE8 that tell apart the parts sharing one device identifier.
struct Intel8xxStraps {
  uint8_t fsb = 0;
  uint8_t dram = 0;
  uint8_t capabilityE7 = 0;
  uint8_t capabilityE8 = 0;
};

// Intel 915 to P45: the clock configuration register in the MCHBAR window (the BIOS places
// MCHBAR at 0xFED14000; the register is at 0xC00): FSB code in bits 3-0 (0 266 MHz, 1 133,
// 2 200, 3 166, 4 333), DRAM code in bits 7-4.
struct IntelClkCfgStraps {
  uint8_t fsb = 0;
  uint8_t dram = 0;
};

// Intel P55 (memory controller in the processor): the DRAM ratio byte at 0xFED16C20, in
// quarters of the 133 MHz base clock (0x0C x3, 0x10 x4, 0x14 x5, 0x18 x6). With
// `uncoreRatioHalves`, the processor's uncore memory-controller function shows at bus 0xFF
// 3.4 and gives the ratio in half steps in 0x54 bits 3-0.
struct IntelP55Straps {
  uint8_t dramRatioQuarters = 0;
  std::optional<uint8_t> uncoreRatioHalves = std::nullopt;
};

// AMD processors from revision F on: MemClkFreq (bits 2-0, valid bit 3) of DRAM Configuration
// High (0x94) of the DRAM controller at 0:18.2. A controller without a value is not in use and
// its register reads 0. `secondMemClkFreq` is the second controller of a family 10h processor
// (0x194), reached through the extended configuration window at 0xE0000000.
struct AmdDramStraps {
  std::optional<uint8_t> memClkFreq = std::nullopt;
  std::optional<uint8_t> secondMemClkFreq = std::nullopt;
};

// AMD processors before revision F (Socket 754, 939, 940): MemClk in bits 22-20 of DRAM
// Configuration High (0:18.2 0x94).
struct K8DramStraps {
  uint8_t memClk = 0;
};

// VIA KT266 to KT600 and P4X266: host bridge 0x54 bits 7-6 FSB select (0 100 MHz, 1 133,
// 2 200, 3 166), 0x69 bits 7-6 DRAM clock select, 0x67 bit 7 DRAM one step below the FSB.
struct ViaHostStraps {
  uint8_t fsbSelect = 0;
  uint8_t dramSelect = 0;
  bool dramStepDown = false;
};

// VIA from the P4X533 on: the host CPU interface 0:0.2 (0x54 bits 7-5 FSB select) and the DRAM
// controller 0:0.3 (0x68 bits 3-0 DRAM-to-FSB ratio code; 0x90 the DRAM clock register, raw).
struct ViaSplitStraps {
  uint8_t fsbSelect = 0;
  uint8_t dramRatio = 0;
  uint8_t dramClock = 0;
};

// nVidia MCP7A: the memory controller 0:3.3, DRAM PLL N (bits 7-4) and D (bits 3-0) in 0x70.
struct NvidiaMcp7aStraps {
  uint8_t pllN = 0;
  uint8_t pllD = 0;
};

// nVidia MCP73 (nForce 630i): the memory controller 0:3.4, DRAM PLL N/D in 0x74, PLL mode in
// 0xBE bits 1-0 (01 doubles N), and the bits that run the memory linked to the FSB: 0x62 bit 6
// and 0x76 bit 6.
struct NvidiaMcp73Straps {
  uint8_t pllN = 0;
  uint8_t pllD = 0;
  uint8_t pllMode = 0;
  bool linked62 = false;
  bool linked76 = false;
};

// Nothing (std::monostate): the plain host bridge of the board's identifiers.
using NorthBridgeStraps =
    std::variant<std::monostate, Intel8xxStraps, IntelClkCfgStraps, IntelP55Straps, AmdDramStraps,
                 K8DramStraps, ViaHostStraps, ViaSplitStraps, NvidiaMcp7aStraps, NvidiaMcp73Straps>;

// Builds the registers that carry `straps` on a board whose host bridge exists.
void InstallNorthBridge(Board& board, const NorthBridgeStraps& straps);

}  // namespace sim
