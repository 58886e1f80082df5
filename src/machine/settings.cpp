// Debian's SimpleIni keeps its template bodies behind SI_IMPLEMENTATION; this file is the
// one translation unit that instantiates them.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include "machine/settings.h"

#include <SimpleIni.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "os/files.h"

namespace machine {
namespace {

// Serialises every read-modify-write of settings files in the process.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

// Whether `section` can stand in the file as a section header. An empty name would reach the
// keys before the first header, and a name with brackets or control bytes (a board whose BIOS
// text holds them) names no section that could be written; both read as missing.
bool IsSectionName(std::string_view section) {
  if (section.empty()) return false;
  for (const char c : section) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '[' || c == ']') return false;
  }
  return true;
}

// Loads the file; a missing or unreadable file is an empty one.
void Load(CSimpleIniA& ini, const std::string& path) {
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  if (const auto text = os::ReadFile(path)) ini.LoadData(text->data(), text->size());
}

}  // namespace

std::string Settings::ReadString(std::string_view section, std::string_view key,
                                 std::string_view fallback) const {
  if (!IsSectionName(section)) return std::string(fallback);
  CSimpleIniA ini;
  Load(ini, path_);
  const std::string s(section), k(key);
  const char* v = ini.GetValue(s.c_str(), k.c_str(), nullptr);
  if (v == nullptr) return std::string(fallback);
  std::string_view value = Trim(v);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

bool Settings::WriteString(std::string_view section, std::string_view key,
                           std::string_view value) const {
  if (!IsSectionName(section)) return false;
  std::lock_guard lock(WriteMutex());
  CSimpleIniA ini;
  Load(ini, path_);
  ini.SetSpaces(false);
  const std::string s(section), k(key), v(value);
  if (ini.SetValue(s.c_str(), k.c_str(), v.c_str()) < 0) return false;
  std::string out;
  if (ini.Save(out) < 0) return false;
  return os::WriteFileAtomic(path_, out, /*durable=*/true);
}

int64_t Settings::ReadInt(std::string_view section, std::string_view key, int64_t fallback) const {
  static constexpr char kMissing[] = "\x01missing";
  const std::string v = ReadString(section, key, kMissing);
  if (v == kMissing) return fallback;
  return ParseProfileInt(v);
}

bool Settings::WriteInt(std::string_view section, std::string_view key, int64_t value) const {
  return WriteString(section, key, std::to_string(value));
}

bool Settings::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  return ReadInt(section, key, fallback ? 1 : 0) != 0;
}

bool Settings::WriteBool(std::string_view section, std::string_view key, bool value) const {
  return WriteString(section, key, value ? "1" : "0");
}

std::optional<double> Settings::ReadNumber(std::string_view section, std::string_view key) const {
  return ParseNumber(ReadString(section, key));
}

bool Settings::HasSection(std::string_view section) const {
  if (!IsSectionName(section)) return false;
  CSimpleIniA ini;
  Load(ini, path_);
  const std::string s(section);
  return ini.GetSectionSize(s.c_str()) >= 0;
}

int64_t ParseProfileInt(std::string_view text) {
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  uint64_t value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value, base);
  const auto v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

std::optional<double> ParseNumber(std::string_view text) {
  std::string_view s = Trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  // Locale-independent, decimal only: "1e3" is a number, "0x10", "inf" and "1,5" are not.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string FormatNumber(double value) {
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace machine
