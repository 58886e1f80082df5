// The board and processor identity: the BIOS identification text, the board revision on AMD
// platforms, the CPU socket named by the board's section, and the check whether the board or
// processor changed since the settings file last recorded them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hw/io_interface.h"
#include "machine/machine.h"
#include "os/cpu.h"

namespace machine {

struct BiosId {
  std::string model;
  std::string version;
};

// Model and version from an identification text: the model is the text before the first "("
// among its first 127 characters (without one trailing blank), the version the 8 characters
// after it.
BiosId ParseBiosText(std::string_view text);
// The identification text from the BIOS image (empty when memory cannot be read).
std::string ReadBiosText(const hw::IOInterface& io);
void ReadBiosId(MachineState& m, const hw::IOInterface& io);

// The revisions of a CheckVer list, up to 8, ending at the first empty or non-numeric piece or
// at the end mark 8.
std::vector<unsigned> ParseCheckVer(std::string_view list);
// The section for `model` at board revision `revision` (see ApplyBoardRevision).
std::string SectionForRevision(const std::string& model, const std::vector<unsigned>& list,
                               unsigned revision);
void ApplyBoardRevision(MachineState& m, const hw::IOInterface& io);

// Socket code of a CPUType name; nothing for a name the program does not know.
std::optional<uint8_t> SocketFromName(std::string_view name);
void ReadCpuSocket(MachineState& m);

// One write to the settings file.
struct SettingWrite {
  std::string section, key, value;
};

// Whether the board's default FSB or the processor `cpu` differs from what the settings file
// recorded, and the writes that bring [CPU] up to date, without making them.
struct HardwareCheck {
  bool changed = false;
  std::vector<SettingWrite> writes;
};
HardwareCheck CheckHardware(const MachineState& m, os::CpuSource& cpu);

// CheckHardware with its writes made: true when the board or processor changed.
bool HardwareChanged(MachineState& m, os::CpuSource& cpu);

}  // namespace machine
