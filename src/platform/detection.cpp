/*
 * Holds the ordered candidate lists for each chip role as constant arrays of Candidate and hands
 * them out as spans. DetectFirst in detection.h walks one list. It skips an entry whose
 * requiredBoardKey reads false, creates the rest one at a time and keeps the first whose Detect
 * answers. Position in a list is therefore the priority: on a board where several candidates would
 * answer, the earliest one wins and the later ones are never created. The arrays are
 * namespace-scope constants, so every returned span stays valid for the whole run and no state is
 * shared or changed.
 */
#include "platform/detection.h"

#include <array>

namespace platform {
namespace {

// Memory controllers: VIA CX700M and the nVidia north bridges first, then Intel from the 845 on,
// ATI/AMD, and the other VIA north bridges.
constexpr std::array kMemoryControllers{
    Candidate{"VIACX700MIo"},           Candidate{"nVidiaMCP7AMchIo"},
    Candidate{"nVidiaMCP78MchIo"},      Candidate{"nVidiaNF630iMchIo"},
    Candidate{"nVidiaNF520MchIo"},      Candidate{"nVidiaNF630aMchIo"},
    Candidate{"nVidiaMCP61MchIo"},      Candidate{"Intel845MchIo"},
    Candidate{"Intel845GMchIo"},        Candidate{"Intel845GLMchIo"},
    Candidate{"Intel845GEMchIo"},       Candidate{"Intel845GVMchIo"},
    Candidate{"Intel845PEMchIo"},       Candidate{"Intel848PMchIo"},
    Candidate{"Intel865SDGMchIo"},      Candidate{"Intel865SDGVMchIo"},
    Candidate{"Intel865SDGV_775MchIo"}, Candidate{"Intel865SDPEMchIo"},
    Candidate{"Intel865SDPMchIo"},      Candidate{"Intel875PMchIo"},
    Candidate{"Intel915MchIo"},         Candidate{"Intel925MchIo"},
    Candidate{"Intel945MchIo"},         Candidate{"Intel946MchIo"},
    Candidate{"IntelG33MchIo"},         Candidate{"Intel965MchIo"},
    Candidate{"IntelX38MchIo"},         Candidate{"IntelP45MchIo"},
    Candidate{"IntelP55MchIo"},         Candidate{"ATI480MchIo"},
    Candidate{"ATI690MchIo"},           Candidate{"ATI780MchIo"},
    Candidate{"ATI780_RSMchIo"},        Candidate{"ATI790MchIo"},
    Candidate{"ATI785MchIo"},           Candidate{"VIAKT333_266Io"},
    Candidate{"VIAKT400_600Io"},        Candidate{"VIAP4X266EIo"},
    Candidate{"VIAK8T800Io"},           Candidate{"VIAK8T800_BIo"},
    Candidate{"VIAP4M900Io"},           Candidate{"VIAP4M890Io"},
    Candidate{"VIAPT880_800Io"},        Candidate{"VIAPT880_ProIo"},
    Candidate{"VIAPM800_880Io"},        Candidate{"VIAP4M800Io"},
    Candidate{"VIAP4M800CEIo"},
};

// Clock generators: the SMBus chips with the nVidia chipset clocks between them. The two "926"
// parts answer like other chips of their makers, so a board must ask for them.
constexpr const char* kClockGen926Key = "CLOCKGEN_926";
// Both entries that carry kClockGen926Key are skipped by DetectFirst, without being created,
// unless the board setting of that name reads true. The setting is read on every detection pass.
// With the setting false, only 21 of the 23 entries are ever tried.
constexpr std::array kClockGenerators{
    Candidate{"RTM885N_914Io"},
    Candidate{"RTM885T_926Io", kClockGen926Key},
    Candidate{"RTM875T_529Io"},
    Candidate{"RTM880N_793Io"},
    Candidate{"ICS9LPRS477BIo"},
    Candidate{"ICS9LPRS472Io"},
    Candidate{"ICS9LPRS926Io", kClockGen926Key},
    Candidate{"RTM866_522Io"},
    Candidate{"RTM866_480Io"},
    Candidate{"nVidiaMCP7AClock"},
    Candidate{"nVidiaMCP78Clock"},
    Candidate{"nVidiaNF630iClock"},
    Candidate{"nVidiaNF520Clock"},
    Candidate{"ICS952906Io"},
    Candidate{"nVidiaNF630aClock"},
    Candidate{"nVidiaMCP61Clock"},
    Candidate{"ICS951464_ATI690Io"},
    Candidate{"RTM870_691_ATI690Io"},
    Candidate{"RTM870_580_478Io"},
    Candidate{"RTM870_580_C3Io"},
    Candidate{"RTM870_580Io"},
    Candidate{"RTM862_488Io"},
    Candidate{"ICS9LPRS509Io"},
};

// Hardware monitors: the chips that need no enabling key are tried where a keyed variant of the
// same identification cannot take them first.
constexpr std::array kHwMonitors{
    Candidate{"IT8720FIo"},       Candidate{"F71887FIo"},     Candidate{"IT8718FTable2Io"},
    Candidate{"IT8712FTable2Io"}, Candidate{"IT8712FIo"},     Candidate{"IT8716FTable2Io"},
    Candidate{"IT8716FIo"},       Candidate{"IT8726FIo"},     Candidate{"IT8718FIo"},
    Candidate{"IT8705FIo"},       Candidate{"IT8705F_GXSIo"}, Candidate{"IT8722FIo"},
};

// DetectVoltages tries each name with the I2C factory first and then the Super I/O factory, so one
// list can mix both kinds. Within each group the order decides which wiring is kept when more than
// one answers on the same board. Moving an entry changes the result for such boards.
constexpr std::array kCpuVoltages{
    // Second-generation I2C regulators.
    Candidate{"ISL6324Io"},
    Candidate{"STL6717Io_2"},
    Candidate{"STL6717Io"},
    Candidate{"uP6262CPUVoltageTableIo"},
    Candidate{"F75125Io"},
    Candidate{"uP6263CPUVoltageIo"},
    Candidate{"uP6262CPUVoltageIo"},
    // Super I/O GPIO wirings.
    Candidate{"ITE8718_CPU_Voltage_2Io"},
    Candidate{"ITE8718_CPU_Voltage_1Io"},
    Candidate{"ITE8712_CPU_Voltage_1Io"},
    Candidate{"ITE8716_CPU_Voltage_2Io"},
    Candidate{"ITE8716_CPU_Voltage_1Io"},
    // The ISL6322 family.
    Candidate{"ISL6322_AM2_Table1Io"},
    Candidate{"ISL6322Io"},
    Candidate{"ISL6322_2Io"},
    Candidate{"ISL6322_965_2Io"},
    Candidate{"ISL6322_965_3Io"},
};
// The ITE8718 variants run from the highest number down, then come the ITE8716 and ITE8712
// variants. A higher-numbered wiring is therefore tried before a lower one of the same chip, and
// the I2C regulators are tried only when no Super I/O wiring answered.
constexpr std::array kMemoryVoltages{
    Candidate{"ITE8718_MEM_Voltage_10Io"},
    Candidate{"ITE8718_MEM_Voltage_9Io"},
    Candidate{"ITE8718_MEM_Voltage_8Io"},
    Candidate{"ITE8718_MEM_Voltage_7Io"},
    Candidate{"ITE8718_MEM_Voltage_6Io"},
    Candidate{"ITE8718_MEM_Voltage_5Io"},
    Candidate{"ITE8718_MEM_GP212223_Table4Io"},
    Candidate{"ITE8718_MEM_GP212223_Table3Io"},
    Candidate{"ITE8718_MEM_GP2021_IOspace801Io"},
    Candidate{"ITE8718_MEM_Voltage_2Io"},
    Candidate{"ITE8718_MEM_Voltage_1Io"},
    Candidate{"ITE8716_MEM_Voltage_6Io"},
    Candidate{"ITE8716_MEM_Voltage_5Io"},
    Candidate{"ITE8716_MEM_Voltage_4Io"},
    Candidate{"ITE8716_MEM_Voltage_3Io"},
    Candidate{"ITE8716_MEM_Voltage_2Io"},
    Candidate{"ITE8716_MEM_Voltage_1Io"},
    Candidate{"ITE8712_MEM_Voltage_1Io"},
    Candidate{"ITE8712_MEM_Voltage_4_GP212223Io"},
    Candidate{"ITE8712_MEM_Voltage_3Io"},
    Candidate{"ITE8712_MEM_Voltage_2Io"},
    // I2C regulators.
    Candidate{"uP6262MEMVoltageIo"},
    Candidate{"uP6261_8718_1_MEMVoltageIo"},
    Candidate{"uP6261MEMVoltageIo"},
};
// Same scheme as the memory list: the Super I/O wirings, highest number first per chip, then the
// I2C regulators as the fallback.
constexpr std::array kChipVoltages{
    Candidate{"ITE8718_CHIP_Voltage_9Io"},
    Candidate{"ITE8718_CHIP_Voltage_8Io"},
    Candidate{"ITE8718_CHIP_Voltage_7Io"},
    Candidate{"ITE8718_CHIP_Voltage_6Io"},
    Candidate{"ITE8718_CHIP_Voltage_5Io"},
    Candidate{"ITE8718_CHIP_Voltage_4Io"},
    Candidate{"ITE8718_CHIP_Voltage_3Io"},
    Candidate{"ITE8718_CHIP_Voltage_2Io"},
    Candidate{"ITE8718_CHIP_Voltage_1Io"},
    Candidate{"ITE8716_CHIP_Voltage_4Io"},
    Candidate{"ITE8716_CHIP_Voltage_3Io"},
    Candidate{"ITE8716_CHIP_Voltage_2Io"},
    Candidate{"ITE8716_CHIP_Voltage_1Io"},
    // I2C regulators.
    Candidate{"uP6262CHIPVoltageIo"},
    Candidate{"uP6261_8718_1_CHIPVoltageIo"},
    Candidate{"uP6261CHIPVoltageIo"},
};
// Same scheme again, with one ITE8716 wiring between the ITE8718 wirings and the I2C regulators.
constexpr std::array kFsbVoltages{
    Candidate{"ITE8718_FSB_Voltage_5Io"},
    Candidate{"ITE8718_FSB_Voltage_4Io"},
    Candidate{"ITE8718_FSB_Voltage_3Io"},
    Candidate{"ITE8718_FSB_Voltage_2Io"},
    Candidate{"ITE8718_FSB_Voltage_1Io"},
    Candidate{"ITE8716_FSB_Voltage_1Io"},
    // I2C regulators.
    Candidate{"uP6262FSBVoltageIo"},
    Candidate{"uP6261_8718_1_FSBVoltageIo"},
    Candidate{"uP6261FSBVoltageIo"},
};

}  // namespace

// The span views the static array, so the caller may keep it for the life of the program.
std::span<const Candidate> HwMonitorCandidates() {
  return kHwMonitors;
}

// Maps each voltage role to its own list. DetectVoltages calls this once per entry of
// volt::kRoles.
std::span<const Candidate> VoltageCandidates(volt::Role role) {
  switch (role) {
    case volt::Role::kCpu:
      return kCpuVoltages;
    case volt::Role::kMemory:
      return kMemoryVoltages;
    case volt::Role::kChip:
      return kChipVoltages;
    case volt::Role::kFsb:
      return kFsbVoltages;
  }
  // Reached only for a Role value outside the listed cases. The empty span makes DetectFirst loop
  // zero times and return null, so that role gets no chip.
  return {};
}

std::span<const Candidate> MemoryControllerCandidates() {
  return kMemoryControllers;
}
// Returns the clock-generator list, including the two key-gated entries; the gating happens in
// DetectFirst, not here.
std::span<const Candidate> ClockGeneratorCandidates() {
  return kClockGenerators;
}

}  // namespace platform
