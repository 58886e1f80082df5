/*
 * Identifies the machine from its BIOS text, its board revision straps and its processor.
 * ReadBiosId reads the BIOS identification text from physical memory and sets both BiosModel and
 * BoardSection from the model part. ApplyBoardRevision then reads the CheckVer list from the
 * section named by BiosModel, and on ATI/AMD hosts replaces BoardSection with a revision-suffixed
 * name, so it must run after ReadBiosId. CheckHardware compares the recorded FSB and [CPU] keys
 * with the present values, and HardwareChanged applies the writes it returns.
 */
#include "machine/identity.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "hw/io_interface.h"
#include "os/cpu.h"

namespace machine {
namespace {

// BIOS identification: AMI images have their signature at 0xFF500 and the board text at
// 0xFF550; the others keep the text at 0xFE0C1.
constexpr uint32_t kAmiSignatureAddress = 0xFF500;
// Eight bytes are read, but only the first seven are searched, which is exactly the length of
// "AMIBIOS".
constexpr uint16_t kSignatureReadLength = 8;
constexpr uint32_t kAmiTextAddress = 0xFF550;
constexpr uint32_t kAwardTextAddress = 0xFE0C1;
constexpr uint16_t kTextReadLength = 200;
constexpr size_t kModelSearchLimit = 127;
constexpr size_t kVersionLength = 8;

// Board revision straps on AMD/ATI boards: GPIO pins of the SB600's LPC function.
constexpr uint16_t kVendorAti = 0x1002;
constexpr uint16_t kVendorAmd = 0x1022;
constexpr hw::PciAddress kLpc{0, 0x14, 3};
constexpr uint8_t kGpioInputEnable = 0xDE;
constexpr uint8_t kGpioRevisionPins = 0x0E;
constexpr uint8_t kGpioLevel = 0xDA;
constexpr size_t kMaxRevisions = 8;
// A CheckVer piece equal to 8 ends the list, just like an empty or non-numeric piece.
constexpr unsigned kRevisionEndMark = 8;

constexpr const char* kCpuSection = "CPU";

struct SocketName {
  const char* name;
  uint8_t code;
};
// Matched in this order.
constexpr std::array kSocketNames{
    SocketName{"Socket1156", kSocket1156}, SocketName{"Socket775", kSocket775},
    SocketName{"Socket478", kSocket478},   SocketName{"Socket940", kSocket940},
    SocketName{"Socket939", kSocket939},   SocketName{"Socket754", kSocket754},
    SocketName{"SocketC3", kSocketC3},     SocketName{"unknown", kSocketUnknown},
};

// ASCII letters compared without regard to case, as the names of boards and sockets are.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Only A-Z are folded, so non-ASCII bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

const char* SocketName(uint8_t code) {
  for (const auto& s : kSocketNames)
    if (s.code == code) return s.name;
  return "unknown";
}

BiosId ParseBiosText(std::string_view text) {
  // p counts from 1: the first "(" among the first 127 characters, else 128.
  size_t p = kModelSearchLimit + 1;
  const size_t searchEnd = std::min(text.size(), kModelSearchLimit);
  for (size_t i = 0; i < searchEnd; ++i)
    if (text[i] == '(') {
      p = i + 1;
      break;
    }
  BiosId id;
  // When no "(" is found, p is 128, so the version stays empty and the model is the first 127
  // characters at most.
  if (p < text.size()) id.version = std::string(text.substr(p, kVersionLength));
  size_t modelLength = p - 1;
  if (p >= 2 && p - 2 < text.size() && text[p - 2] == ' ') modelLength = p - 2;
  id.model = std::string(text.substr(0, std::min(modelLength, text.size())));
  return id;
}

std::string ReadBiosText(const hw::IOInterface& io) {
  std::array<uint8_t, kSignatureReadLength> signature{};
  // A signature that cannot be read is no AMI signature: the text is looked for where the
  // other BIOS makers keep it.
  (void)io.ReadPhysMem(kAmiSignatureAddress, signature, kSignatureReadLength);
  const std::string_view sig(reinterpret_cast<const char*>(signature.data()),
                             kSignatureReadLength - 1);
  const uint32_t at =
      sig.find("AMIBIOS") != std::string_view::npos ? kAmiTextAddress : kAwardTextAddress;
  std::array<uint8_t, kTextReadLength> text{};
  // A failed text read yields an empty string, and ParseBiosText then gives an empty model and an
  // empty version.
  if (!io.ReadPhysMem(at, text, kTextReadLength)) return {};
  const char* chars = reinterpret_cast<const char*>(text.data());
  size_t n = 0;
  // The copy stops at the first NUL or after 199 characters.
  while (n < kTextReadLength - 1 && chars[n] != '\0')
    ++n;
  return std::string(chars, n);
}

void ReadBiosId(MachineState& m, const hw::IOInterface& io) {
  const BiosId id = ParseBiosText(ReadBiosText(io));
  m.BiosModel = id.model;
  // This is the default section; ApplyBoardRevision may replace it with a revision-suffixed one.
  m.BoardSection = id.model;
  m.BiosVersion = id.version;
}

std::vector<unsigned> ParseCheckVer(std::string_view list) {
  std::vector<unsigned> out;
  while (out.size() < kMaxRevisions) {
    const size_t comma = list.find(',');
    const std::string_view piece = Trim(list.substr(0, comma));
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // from_chars must consume the whole trimmed piece, so "3a" or "-1" ends the list.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() ||
        v == kRevisionEndMark)
      break;
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string SectionForRevision(const std::string& model, const std::vector<unsigned>& list,
                               unsigned revision) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == revision) return model + "_" + std::to_string(list[i]);
    // The list is assumed ascending. For {1,3,5}, revision 4 gives model_3 and revision 0 gives
    // model_1. Revision 6 finds no entry that matches or exceeds it, so it falls through to the
    // bare model.
    if (list[i] > revision) return model + "_" + std::to_string(list[i > 0 ? i - 1 : 0]);
  }
  return model;
}

void ApplyBoardRevision(MachineState& m, const hw::IOInterface& io) {
  const hw::Result<uint16_t> vendor = io.ReadPciWord(hw::kHostBridge, hw::kPciVendorId);
  // Only ATI and AMD host bridges are probed; on any other host BoardSection keeps the bare model.
  if (!vendor || (*vendor != kVendorAti && *vendor != kVendorAmd)) return;
  // The revision pins become inputs; the register's other pins keep their setting.
  if (!io.UpdatePciByte(kLpc, kGpioInputEnable, kGpioRevisionPins, kGpioRevisionPins)) return;
  const std::vector<unsigned> list = ParseCheckVer(m.Config.ReadString(m.BiosModel, "CheckVer"));
  // With an empty CheckVer list the pins have already been made inputs, but the section is left
  // unchanged.
  if (list.empty()) return;
  const hw::Result<uint16_t> level = io.ReadPciWord(kLpc, kGpioLevel);
  if (!level) return;
  // Pins 1-3 under mask 0x0E are shifted down to a revision from 0 to 7. For example, a level of
  // 0x000A gives 0x0A >> 1 = 5.
  const unsigned revision = (unsigned{*level} & kGpioRevisionPins) >> 1;
  m.BoardSection = SectionForRevision(m.BiosModel, list, revision);
}

std::optional<uint8_t> SocketFromName(std::string_view name) {
  for (const auto& s : kSocketNames)
    if (EqualsIgnoringCase(s.name, name)) return s.code;
  return std::nullopt;
}

void ReadCpuSocket(MachineState& m) {
  // The default "unknown" maps to kSocketUnknown; a name that matches no entry leaves CpuSocket as
  // it was.
  if (const auto code = SocketFromName(m.BoardString("CPUType", "unknown"))) m.CpuSocket = *code;
}

HardwareCheck CheckHardware(const MachineState& m, os::CpuSource& cpu) {
  HardwareCheck check;
  const double recorded = m.Config.ReadNumber(kOverclockSection, kHwDefCpuClkKey).value_or(0.0);
  // Only the integer parts are compared, so a recorded 200.4 matches 200.9. A missing value reads
  // as 0.0, and the early return carries no writes.
  if (std::trunc(recorded) != std::trunc(m.DefFsbMHz)) {
    check.changed = true;
    return check;
  }

  const os::ProcessorDescription d = cpu.Describe();
  const std::array<std::pair<const char*, std::string>, 5> present{{
      {"ProcessorType", std::to_string(d.type)},
      {"ProcessorLevel", std::to_string(d.level)},
      {"ProcessorArchitecture", std::to_string(d.architecture)},
      {"ProcessorRevision", std::to_string(d.revision)},
      {"ProcessorID", os::ProcessorIdString(cpu.Leaf1())},
  }};
  // Keys never written take the present values; a key that holds another value is another
  // processor, and then all five are written.
  for (const auto& [key, value] : present) {
    const std::string stored = m.Config.ReadString(kCpuSection, key);
    // An empty stored string counts as a key that was never written.
    if (stored.empty()) {
      check.writes.push_back({kCpuSection, key, value});
    } else if (stored != value) {
      check.changed = true;
    }
  }
  if (check.changed) {
    // After a change, the partial writes are dropped and all five keys are rewritten.
    check.writes.clear();
    for (const auto& [key, value] : present)
      check.writes.push_back({kCpuSection, key, value});
  }
  return check;
}

bool HardwareChanged(MachineState& m, os::CpuSource& cpu) {
  const HardwareCheck check = CheckHardware(m, cpu);
  for (const SettingWrite& w : check.writes)
    (void)m.Config.WriteString(w.section, w.key, w.value);
  return check.changed;
}

}  // namespace machine
