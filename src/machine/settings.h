// The settings file: a profile (INI) file, which is also the user's board database. Lines are
// section headers ("[Name]"), keys ("Key=Value"), comments (";" or "#" first) and anything
// else, which is kept but means nothing. Section and key names compare without regard to ASCII
// case and to surrounding blanks (in the file, NUL bytes count as blanks), and the first
// section and the first key of a name win; values lose surrounding blanks and one pair of
// matching quotes. A missing file, section or key reads as the caller's default, and so does a
// file that is not a regular file or cannot be read.
//
// A write changes only the bytes of its own key's line, or adds the key after the last
// non-blank line of its section, or adds the section at the end of the file; every other byte
// (comments, duplicates, unknown lines, CRLF line ends, NUL bytes) stays as it was. The file
// is replaced atomically and durably through a temporary file beside it, through a symbolic
// link to its target, keeping its permission bits; writes from several threads are
// serialised. A write is refused, leaving the file as it was, when the existing file cannot
// be read, is read-only or is not a regular file, and when a name cannot stand in the file or
// a value holds a line break or NUL byte.
//
// The parsed file is kept between accesses and read again only when it changed on the disk
// (device, inode, size, modification and change times; a file changed within a moment of
// being read is compared byte by byte), so a change made by another program is seen at the
// next access.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace machine {

class Settings {
 public:
  // The outcome of a write. Callers may ignore it.
  struct WriteResult {
    // Empty when the value was written; otherwise one sentence naming the file and the
    // reason, e.g. "cannot write the settings file ./QXPanel.ini: Permission denied".
    std::string error;
    explicit operator bool() const { return error.empty(); }
  };

  explicit Settings(std::string path = "./QXPanel.ini");
  const std::string& Path() const { return path_; }

  // Why the file gives nothing but defaults, in one sentence naming it: it is missing, empty,
  // not a regular file, too large or unreadable. Nothing for a readable file with content.
  std::optional<std::string> Problem() const;

  // The value with surrounding blanks (and one pair of matching quotes) removed.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback = "") const;
  // A value with surrounding blanks, or one that begins and ends with the same quote, is
  // written in double quotes, so that it reads back as written.
  WriteResult WriteString(std::string_view section, std::string_view key,
                          std::string_view value) const;

  // An integer as profile files read it: leading blanks, a sign, an optional 0x/0o/0b prefix
  // and the digits up to the first other character; a present key without digits reads 0.
  int64_t ReadInt(std::string_view section, std::string_view key, int64_t fallback) const;
  WriteResult WriteInt(std::string_view section, std::string_view key, int64_t value) const;

  // Written "1" or "0"; any non-zero integer reads true.
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;
  WriteResult WriteBool(std::string_view section, std::string_view key, bool value) const;

  // A real number written as text; nothing when the key is empty, missing or not a number.
  std::optional<double> ReadNumber(std::string_view section, std::string_view key) const;

  // Whether the file has the section at all.
  bool HasSection(std::string_view section) const;

 private:
  struct Cache;
  std::optional<std::string> Lookup(std::string_view section, std::string_view key) const;

  std::string path_;
  // The file as last read, shared by copies of this object and guarded by its own lock.
  std::shared_ptr<Cache> cache_;
};

// Integer parsing of profile files (see ReadInt). Values beyond the 64-bit range saturate to
// its nearest end.
int64_t ParseProfileInt(std::string_view text);
// The whole text as a real number, surrounding blanks allowed; nothing otherwise.
std::optional<double> ParseNumber(std::string_view text);
// The program's default float-to-text form: up to 15 significant digits, "." as decimal
// separator, no trailing zeros ("200", "266.66").
std::string FormatNumber(double value);

}  // namespace machine
