// The settings file: a profile (INI) file with case-insensitive section and key names, read
// afresh on every access and never cached. A missing file, section or key reads as the
// caller's default. Every write replaces the file atomically and durably, and writes from
// several threads are serialised, so that the file is never lost or half written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace machine {

class Settings {
 public:
  explicit Settings(std::string path = "./QXPanel.ini") : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The value with surrounding blanks (and one pair of matching quotes) removed.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback = "") const;
  bool WriteString(std::string_view section, std::string_view key, std::string_view value) const;

  // An integer as profile files read it: leading blanks, a sign, an optional 0x/0o/0b prefix
  // and the digits up to the first other character; a present key without digits reads 0.
  int64_t ReadInt(std::string_view section, std::string_view key, int64_t fallback) const;
  bool WriteInt(std::string_view section, std::string_view key, int64_t value) const;

  // Written "1" or "0"; any non-zero integer reads true.
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;
  bool WriteBool(std::string_view section, std::string_view key, bool value) const;

  // A real number written as text; nothing when the key is empty, missing or not a number.
  std::optional<double> ReadNumber(std::string_view section, std::string_view key) const;

  // Whether the file has the section at all.
  bool HasSection(std::string_view section) const;

 private:
  std::string path_;
};

// Integer parsing of profile files (see ReadInt).
int64_t ParseProfileInt(std::string_view text);
// The whole text as a real number, surrounding blanks allowed; nothing otherwise.
std::optional<double> ParseNumber(std::string_view text);
// The program's default float-to-text form: up to 15 significant digits, "." as decimal
// separator, no trailing zeros ("200", "266.66").
std::string FormatNumber(double value);

}  // namespace machine
