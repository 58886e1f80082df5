// Overclock profiles: one setting (the CPU clock, the memory clock and the four voltages) in a
// small INI file of its own, "[OverClock]" with one key per value, lines ended by CR LF.
//
// Numbers are written in the general form with 15 significant digits and '.' as the decimal
// separator whatever the locale; a voltage is a single-precision value widened before it is
// written (1.35 V is written 1.35000002384186). Reading accepts '.' or ',' as the separator, so
// that a profile written under a locale that uses a comma reads back. A missing key, a value
// that is not a number and the value 0 all leave that value unset.
#pragma once

#include <optional>
#include <string>

namespace machine {

inline constexpr const char* kProfileSection = "OverClock";
inline constexpr const char* kProfileExtension = ".dat";

struct ProfileValues {
  std::optional<double> cpuClock;     // MHz
  std::optional<double> memoryClock;  // MHz; informative, never applied
  std::optional<double> cpuVoltage, memoryVoltage, chipVoltage, fsbVoltage;  // V

  bool operator==(const ProfileValues&) const = default;
};

// The file's text: the header, CPU_CLOCK, MEMORY_CLOCK, CPU_VOLTAGE and MEMORY_VOLTAGE always
// (an unset value is written 0, which reads back as unset), then CHIP_VOLTAGE and FSB_VOLTAGE
// only when set.
std::string FormatProfile(const ProfileValues& values);

// A value as a profile holds it: '.' or ',' as the separator; nothing for 0 or a text that is
// not a number.
std::optional<double> ParseProfileNumber(const std::string& text);

struct ProfileRead {
  ProfileValues values;
  std::string error;  // empty when the file was read; else one sentence naming it
  explicit operator bool() const { return error.empty(); }
};
// Reads the profile at `path`. A file that cannot be read, or has no [OverClock] section, is
// an error.
ProfileRead ReadProfile(const std::string& path);

// Writes the profile at `path` (replaced whole, atomically and durably); empty, or why not in
// one sentence naming the file.
std::string WriteProfile(const std::string& path, const ProfileValues& values);

}  // namespace machine
