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

}  // namespace

std::span<const Candidate> MemoryControllerCandidates() {
  return kMemoryControllers;
}
std::span<const Candidate> ClockGeneratorCandidates() {
  return kClockGenerators;
}

}  // namespace platform
