#include "machine/profile.h"

#include <algorithm>
#include <utility>

#include "machine/settings.h"
#include "os/files.h"

namespace machine {
namespace {

constexpr const char* kLineEnd = "\r\n";
// The largest profile read: a few hundred bytes are all a profile holds.
constexpr size_t kMaxProfileBytes = size_t{64} << 10;

struct Key {
  const char* name;
  std::optional<double> ProfileValues::*value;
  bool voltage;   // a single-precision value widened before it is written
  bool optional;  // written only when set
};
// The order of the lines in the file.
constexpr Key kKeys[] = {
    {"CPU_CLOCK", &ProfileValues::cpuClock, false, false},
    {"MEMORY_CLOCK", &ProfileValues::memoryClock, false, false},
    {"CPU_VOLTAGE", &ProfileValues::cpuVoltage, true, false},
    {"MEMORY_VOLTAGE", &ProfileValues::memoryVoltage, true, false},
    {"CHIP_VOLTAGE", &ProfileValues::chipVoltage, true, true},
    {"FSB_VOLTAGE", &ProfileValues::fsbVoltage, true, true},
};

}  // namespace

std::string FormatProfile(const ProfileValues& values) {
  std::string text = std::string("[") + kProfileSection + "]" + kLineEnd;
  for (const Key& k : kKeys) {
    const std::optional<double>& v = values.*k.value;
    if (k.optional && !v) continue;
    double n = v.value_or(0.0);
    if (k.voltage) n = static_cast<double>(static_cast<float>(n));
    text += std::string(k.name) + "=" + FormatNumber(n) + kLineEnd;
  }
  return text;
}

std::optional<double> ParseProfileNumber(const std::string& text) {
  std::string s = text;
  // A comma stands for the decimal point when it is the only separator in the number.
  if (std::count(s.begin(), s.end(), ',') == 1 && s.find('.') == std::string::npos)
    std::replace(s.begin(), s.end(), ',', '.');
  const std::optional<double> v = ParseNumber(s);
  if (!v || *v == 0.0) return std::nullopt;
  return v;
}

ProfileRead ReadProfile(const std::string& path) {
  ProfileRead r;
  const os::FileRead file = os::ReadRegularFile(path, kMaxProfileBytes);
  switch (file.status) {
    case os::ReadStatus::kRead:
      break;
    case os::ReadStatus::kMissing:
      r.error = "there is no profile " + path;
      return r;
    case os::ReadStatus::kNotRegular:
      r.error = "the profile " + path + " is not a regular file";
      return r;
    case os::ReadStatus::kTooLarge:
      r.error = path + " is not a profile: it is far larger than one";
      return r;
    case os::ReadStatus::kUnreadable:
      r.error = "cannot read the profile " + path + ": " + file.reason;
      return r;
  }
  // The file is read through the settings reader, which takes its text as INI files are read.
  const Settings profile(path);
  if (!profile.HasSection(kProfileSection)) {
    r.error = path + " is not a profile: it has no [" + kProfileSection + "] section";
    return r;
  }
  for (const Key& k : kKeys)
    r.values.*k.value = ParseProfileNumber(profile.ReadString(kProfileSection, k.name));
  return r;
}

std::string WriteProfile(const std::string& path, const ProfileValues& values) {
  const os::FileWrite w = os::ReplaceFile(path, FormatProfile(values));
  if (w) return {};
  return "cannot write the profile " + path + ": " + w.error;
}

}  // namespace machine
