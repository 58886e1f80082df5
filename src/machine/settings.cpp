#include "machine/settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "os/files.h"

namespace machine {
namespace {

constexpr char kHeaderOpen = '[', kHeaderClose = ']', kAssign = '=';
constexpr char kLineFeed = '\n', kCarriageReturn = '\r';
constexpr std::string_view kLf = "\n", kCrLf = "\r\n";
constexpr char kQuote = '"', kApostrophe = '\'';
// Lines whose first non-blank character is one of these are comments.
constexpr std::string_view kCommentStarts = ";#";

constexpr size_t kBytesPerMiB = size_t{1} << 20;

// A file modified this recently before it was read may be modified again within the same
// tick of the file system's clock, keeping its stamp; it is compared byte by byte until it
// is older. Two seconds cover the coarsest clock of the usual file systems (FAT's).
constexpr int64_t kStampSettleNs = 2'000'000'000;

// Serialises every read-modify-write of settings files in the process.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// ASCII white space, which surrounds names and values without being part of them.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

std::string_view Trim(std::string_view s, bool (*isBlank)(char) = IsBlank) {
  while (!s.empty() && isBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

// In the file, NUL bytes around names and values count as blanks too, so that a stray one (a
// crash in the middle of an edit, a broken editor) hides no section, key or value.
bool IsBlankInFile(char c) {
  return IsBlank(c) || c == '\0';
}

std::string_view TrimInFile(std::string_view s) {
  return Trim(s, IsBlankInFile);
}

char FoldCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names compare without regard to ASCII case; other bytes compare as they are.
struct NameHash {
  size_t operator()(std::string_view name) const {
    // FNV-1a over the folded bytes.
    uint64_t h = 0xCBF29CE484222325;
    for (const char c : name) {
      h ^= static_cast<unsigned char>(FoldCase(c));
      h *= 0x100000001B3;
    }
    return static_cast<size_t>(h);
  }
};
struct NameEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
  }
};

// Whether a trimmed name can stand in a header "[name]": an empty one would reach the keys
// before the first header, and one with brackets or control bytes (a board whose BIOS text
// holds them) names no section that could be written.
bool IsSectionName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (IsControl(c) || c == kHeaderOpen || c == kHeaderClose) return false;
  return true;
}

// Whether a trimmed name can stand as a key: a line starting with a bracket or a comment
// character would be something else, and the key ends at the first '='.
bool IsKeyName(std::string_view name) {
  if (name.empty() || name.front() == kHeaderOpen ||
      kCommentStarts.find(name.front()) != std::string_view::npos)
    return false;
  for (const char c : name)
    if (IsControl(c) || c == kAssign) return false;
  return true;
}

// Whether a value can stand in its line: a CR or LF would end the line and begin another,
// and a NUL would end the value for readers that stop at one.
bool IsWritableValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsQuote(char c) {
  return c == kQuote || c == kApostrophe;
}

std::string_view Unquoted(std::string_view raw) {
  std::string_view value = TrimInFile(raw);
  if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// The text to write for `value`, so that reading it back (Unquoted) gives `value`.
std::string Encoded(std::string_view value) {
  const bool quote =
      !value.empty() &&
      (IsBlank(value.front()) || IsBlank(value.back()) ||
       (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()));
  if (!quote) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back(kQuote);
  out.append(value);
  out.push_back(kQuote);
  return out;
}

// One line of a text: its bytes without the line end, and where the next line begins.
struct Line {
  size_t begin, end, next;
  bool hasLineEnd;  // only the last line of a text may lack one
};

// The line that begins at `pos` (< text.size()). A line ends at LF; a CR before the LF
// belongs to the line end.
Line LineAt(std::string_view text, size_t pos) {
  const size_t lf = text.find(kLineFeed, pos);
  if (lf == std::string_view::npos) return Line{pos, text.size(), text.size(), false};
  const size_t end = lf > pos && text[lf - 1] == kCarriageReturn ? lf - 1 : lf;
  return Line{pos, end, lf + 1, true};
}

// A parsed settings file: the text and where its sections and keys lie in it. Only the first
// section of a name is indexed, and in it the first key of a name; the rest stays in the text.
// A section's keys are indexed when it is first searched, so a file is parsed in one pass over
// its lines and a lookup costs one pass over its section once. The index holds views of the
// text, so a profile stays where it was built; the caller serialises access to it.
class Profile {
 public:
  explicit Profile(std::string text) : text_(std::move(text)) { Parse(); }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  const std::string& Text() const { return text_; }
  bool HasSection(std::string_view section) const { return sections_.count(section) != 0; }

  std::optional<std::string_view> RawValue(std::string_view section, std::string_view key) {
    const auto s = sections_.find(section);
    if (s == sections_.end()) return std::nullopt;
    const Range* value = FindKey(s->second, key);
    if (value == nullptr) return std::nullopt;
    return std::string_view(text_).substr(value->begin, value->end - value->begin);
  }

  // The text after writing `value` (already encoded) to the key: the key's value replaced in
  // its line, or a line added after the last non-blank line of the section, or the section
  // added at the end of the text.
  std::string Edited(std::string_view section, std::string_view key, std::string_view value) {
    std::string out;
    const auto s = sections_.find(section);
    if (s != sections_.end()) {
      if (const Range* old = FindKey(s->second, key)) {
        // Blanks between '=' and the value are the line's layout and stay.
        size_t begin = old->begin;
        while (begin < old->end && (text_[begin] == ' ' || text_[begin] == '\t'))
          ++begin;
        out.reserve(text_.size() + value.size());
        out.append(text_, 0, begin).append(value).append(text_, old->end);
        return out;
      }
    }
    std::string line(key);
    line.append(1, kAssign).append(value).append(lineEnd_);
    if (s != sections_.end()) {
      const Section& at = s->second;
      out.reserve(text_.size() + lineEnd_.size() + line.size());
      out.append(text_, 0, at.insertAt);
      if (!at.endsWithLineEnd) out.append(lineEnd_);
      out.append(line).append(text_, at.insertAt);
      return out;
    }
    out.reserve(text_.size() + 3 * lineEnd_.size() + section.size() + 2 + line.size());
    out = text_;
    if (!text_.empty()) {
      if (text_.back() != kLineFeed) out.append(lineEnd_);
      if (!lastLineBlank_) out.append(lineEnd_);  // a blank line between sections
    }
    out.append(1, kHeaderOpen).append(section).append(1, kHeaderClose).append(lineEnd_);
    out.append(line);
    return out;
  }

 private:
  struct Range {
    size_t begin, end;
  };
  using KeyIndex = std::unordered_map<std::string_view, Range, NameHash, NameEqual>;
  struct Section {
    size_t bodyBegin, bodyEnd;  // from the line after the header to the next header
    size_t insertAt;            // just past the section's last non-blank line
    bool endsWithLineEnd;       // whether that line has its line end (the last may lack it)
    std::optional<KeyIndex> keys;
  };

  // The value of the first key of the name in the section, past its '='.
  const Range* FindKey(Section& section, std::string_view key) {
    if (!section.keys) {
      KeyIndex& keys = section.keys.emplace();
      const std::string_view text(text_);
      for (size_t pos = section.bodyBegin; pos < section.bodyEnd;) {
        const Line l = LineAt(text, pos);
        pos = l.next;
        const std::string_view line = text.substr(l.begin, l.end - l.begin);
        const std::string_view trimmed = TrimInFile(line);
        const size_t assign = line.find(kAssign);
        if (trimmed.empty() || assign == std::string_view::npos || trimmed.front() == kHeaderOpen ||
            kCommentStarts.find(trimmed.front()) != std::string_view::npos)
          continue;
        const std::string_view name = TrimInFile(line.substr(0, assign));
        if (!name.empty()) keys.try_emplace(name, Range{l.begin + assign + 1, l.end});
      }
    }
    const auto it = section.keys->find(key);
    return it == section.keys->end() ? nullptr : &it->second;
  }

  // One pass over the lines: linear in the size of the text.
  void Parse() {
    const std::string_view text(text_);
    if (const Line first = LineAt(text, 0); first.hasLineEnd && first.next - first.end == 2)
      lineEnd_ = kCrLf;
    Section* current = nullptr;  // the first section of its name, or null when none is
    for (size_t pos = 0; pos < text.size();) {
      const Line l = LineAt(text, pos);
      pos = l.next;
      const std::string_view trimmed = TrimInFile(text.substr(l.begin, l.end - l.begin));
      lastLineBlank_ = trimmed.empty();
      if (trimmed.empty()) continue;
      const size_t close = trimmed.find(kHeaderClose);
      if (trimmed.front() != kHeaderOpen || close == std::string_view::npos) {
        if (current == nullptr) continue;
        current->insertAt = l.next;
        current->endsWithLineEnd = l.hasLineEnd;
        continue;
      }
      // A header; text after its closing bracket is ignored. A later section of a name is
      // not indexed, so its keys are never found.
      if (current != nullptr) current->bodyEnd = l.begin;
      const std::string_view name = TrimInFile(trimmed.substr(1, close - 1));
      const auto [it, first] =
          sections_.try_emplace(name, Section{l.next, text.size(), l.next, l.hasLineEnd, {}});
      current = first ? &it->second : nullptr;
    }
  }

  const std::string text_;
  std::string_view lineEnd_{kLf};  // that of the file's first line; LF for a file without one
  bool lastLineBlank_ = true;
  std::unordered_map<std::string_view, Section, NameHash, NameEqual> sections_;
};

// The file as read at one moment.
struct Snapshot {
  explicit Snapshot(os::FileRead read)
      : status(read.status),
        reason(std::move(read.reason)),
        stamp(read.stamp),
        profile(status == os::ReadStatus::kRead ? std::move(read.content) : std::string()) {}

  const os::ReadStatus status;
  const std::string reason;  // why it could not be read (kUnreadable)
  const os::FileStamp stamp;
  Profile profile;  // empty unless read; used under the cache's lock only
};

std::shared_ptr<Snapshot> SnapshotOf(os::FileRead read) {
  return std::make_shared<Snapshot>(std::move(read));
}

std::string TooLargeText() {
  return "larger than " + std::to_string(os::kMaxReadBytes / kBytesPerMiB) + " MiB";
}

}  // namespace

struct Settings::Cache {
  std::mutex mutex;
  std::shared_ptr<Snapshot> snapshot;  // null before the first access
  // The file's modification time was far enough before the snapshot was taken or confirmed
  // that any later change shows in its stamp.
  bool settled = false;

  // Installs a snapshot taken at `takenNs` (a time no later than the read of its bytes).
  void Install(std::shared_ptr<Snapshot> s, int64_t takenNs) {
    settled = s->status == os::ReadStatus::kRead && takenNs - s->stamp.modifiedNs >= kStampSettleNs;
    snapshot = std::move(s);
  }

  // The file as it is now: the kept snapshot while the file is unchanged, a new one otherwise.
  // Called with the lock held.
  std::shared_ptr<Snapshot> Current(const std::string& path) {
    if (snapshot && snapshot->status == os::ReadStatus::kRead) {
      const std::optional<os::FileStamp> stamp = os::StampOf(path);
      if (stamp && *stamp == snapshot->stamp) {
        if (settled) return snapshot;
        const int64_t now = os::FileClockNs();
        os::FileRead read = os::ReadRegularFile(path);
        if (read.status == os::ReadStatus::kRead && read.stamp == snapshot->stamp &&
            read.content == snapshot->profile.Text()) {
          settled = now - snapshot->stamp.modifiedNs >= kStampSettleNs;
          return snapshot;
        }
        Install(SnapshotOf(std::move(read)), now);
        return snapshot;
      }
    }
    const int64_t now = os::FileClockNs();
    Install(SnapshotOf(os::ReadRegularFile(path)), now);
    return snapshot;
  }
};

Settings::Settings(std::string path) : path_(std::move(path)), cache_(std::make_shared<Cache>()) {}

std::optional<std::string> Settings::Problem() const {
  std::shared_ptr<Snapshot> s;
  {
    std::lock_guard lock(cache_->mutex);
    s = cache_->Current(path_);
  }
  const std::string file = "the settings file " + path_;
  switch (s->status) {
    case os::ReadStatus::kRead:
      if (s->profile.Text().empty()) return file + " is empty";
      return std::nullopt;
    case os::ReadStatus::kMissing:
      return file + " does not exist";
    case os::ReadStatus::kNotRegular:
      return file + " is not a regular file";
    case os::ReadStatus::kTooLarge:
      return file + " is " + TooLargeText();
    case os::ReadStatus::kUnreadable:
      return "cannot read " + file + ": " + s->reason;
  }
  return std::nullopt;
}

std::optional<std::string> Settings::Lookup(std::string_view section, std::string_view key) const {
  section = Trim(section);
  key = Trim(key);
  if (!IsSectionName(section) || !IsKeyName(key)) return std::nullopt;
  std::lock_guard lock(cache_->mutex);
  const std::shared_ptr<Snapshot> s = cache_->Current(path_);
  const auto raw = s->profile.RawValue(section, key);
  if (!raw) return std::nullopt;
  return std::string(Unquoted(*raw));
}

std::string Settings::ReadString(std::string_view section, std::string_view key,
                                 std::string_view fallback) const {
  std::optional<std::string> v = Lookup(section, key);
  return v ? std::move(*v) : std::string(fallback);
}

Settings::WriteResult Settings::WriteString(std::string_view section, std::string_view key,
                                            std::string_view value) const {
  const auto Refused = [this](std::string_view reason) {
    return WriteResult{"cannot write the settings file " + path_ + ": " + std::string(reason)};
  };
  section = Trim(section);
  key = Trim(key);
  if (!IsSectionName(section))
    return Refused("the section name is empty or holds '[', ']' or a control character");
  if (!IsKeyName(key))
    return Refused(
        "the key name is empty, begins with '[', ';' or '#', or holds '=' or a control "
        "character");
  if (!IsWritableValue(value)) return Refused("the value holds a line break or a NUL byte");

  std::lock_guard writeLock(WriteMutex());
  os::FileRead after;
  {
    std::lock_guard lock(cache_->mutex);
    const std::shared_ptr<Snapshot> before = cache_->Current(path_);
    switch (before->status) {
      case os::ReadStatus::kRead:
      case os::ReadStatus::kMissing:
        break;
      case os::ReadStatus::kNotRegular:
        return Refused("it is not a regular file");
      case os::ReadStatus::kTooLarge:
        return Refused("it is " + TooLargeText());
      case os::ReadStatus::kUnreadable:
        return Refused("it exists but cannot be read (" + before->reason + ")");
    }
    after.content = before->profile.Edited(section, key, Encoded(value));
  }
  // Readers go on with the old file while the new one is written and flushed.
  const os::FileWrite written = os::ReplaceFile(path_, after.content, /*durable=*/true);
  if (!written) return Refused(written.error);
  const int64_t now = os::FileClockNs();
  after.status = os::ReadStatus::kRead;
  after.stamp = written.stamp;
  std::shared_ptr<Snapshot> snapshot = SnapshotOf(std::move(after));
  std::lock_guard lock(cache_->mutex);
  cache_->Install(std::move(snapshot), now);
  return {};
}

int64_t Settings::ReadInt(std::string_view section, std::string_view key, int64_t fallback) const {
  const std::optional<std::string> v = Lookup(section, key);
  return v ? ParseProfileInt(*v) : fallback;
}

Settings::WriteResult Settings::WriteInt(std::string_view section, std::string_view key,
                                         int64_t value) const {
  return WriteString(section, key, std::to_string(value));
}

bool Settings::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  const std::optional<std::string> v = Lookup(section, key);
  return v ? ParseProfileInt(*v) != 0 : fallback;
}

Settings::WriteResult Settings::WriteBool(std::string_view section, std::string_view key,
                                          bool value) const {
  return WriteString(section, key, value ? "1" : "0");
}

std::optional<double> Settings::ReadNumber(std::string_view section, std::string_view key) const {
  return ParseNumber(ReadString(section, key));
}

bool Settings::HasSection(std::string_view section) const {
  section = Trim(section);
  if (!IsSectionName(section)) return false;
  std::lock_guard lock(cache_->mutex);
  return cache_->Current(path_)->profile.HasSection(section);
}

int64_t ParseProfileInt(std::string_view text) {
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  // The magnitude, held at the largest value once it no longer fits.
  constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
  uint64_t magnitude = 0;
  for (const char c : s) {
    unsigned digit = base;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    const char lower = static_cast<char>(c | 0x20);
    if (lower >= 'a' && lower <= 'z') digit = static_cast<unsigned>(lower - 'a') + 10;
    if (digit >= base) break;
    magnitude = magnitude > (kSaturated - digit) / base ? kSaturated : magnitude * base + digit;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative)
    return magnitude > kMax ? std::numeric_limits<int64_t>::min()
                            : -static_cast<int64_t>(magnitude);
  return magnitude > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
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
