// File access that survives a crash at any moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// The largest file the reads below accept. A settings or state file is a few kilobytes; a
// bound keeps a file that some other program grows without end from exhausting memory.
inline constexpr size_t kMaxReadBytes = size_t{64} << 20;

// What tells one version of a file from another: a file replaced by a rename has a new inode;
// one rewritten in place a new size, modification time or change time (which no program can
// set back).
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
  int64_t changedNs = 0;   // status-change time, nanoseconds since the epoch
  bool operator==(const FileStamp&) const = default;
};

enum class ReadStatus {
  kRead,        // the whole file is in `content`
  kMissing,     // nothing exists at the path (or a symbolic link points nowhere)
  kNotRegular,  // a directory, FIFO, socket or device
  kTooLarge,    // more than the bound given to the read
  kUnreadable,  // it exists, but the system refused to read it; `reason` says why
};

struct FileRead {
  ReadStatus status = ReadStatus::kMissing;
  std::string content;
  FileStamp stamp;     // of the file that was read (kRead)
  std::string reason;  // the system's error text (kUnreadable)
};

// Reads the regular file at `path` (symbolic links followed) whole. Anything that is not a
// regular file is refused from its status alone, before it is opened, and the file is opened
// non-blocking and checked again once open, so a FIFO or a device never blocks the read or
// feeds it without end.
FileRead ReadRegularFile(const std::string& path, size_t maxBytes = kMaxReadBytes);

// The stamp of the regular file at `path` (symbolic links followed), or nothing when there
// is none.
std::optional<FileStamp> StampOf(const std::string& path);

// The clock of file times (the real-time clock), in nanoseconds since the epoch.
int64_t FileClockNs();

struct FileWrite {
  std::string error;  // empty when the file was replaced; otherwise why not, in a few words
  FileStamp stamp;    // of the new file
  explicit operator bool() const { return error.empty(); }
};

// Replaces the file at `path` with `content`: written to a temporary file in the same
// directory, flushed to the disk, renamed over the old file, and the directory flushed, so
// that a kill or power loss at any moment leaves either the old or the new file. With
// `durable` false the flushes are skipped (the rename alone still keeps the file whole across
// a crashed process).
//
// A symbolic link is followed to its target, which is replaced while the link stays a link;
// only a link that, with the folder holding it, belongs to this user or to root, and only to a
// file that exists (another user's link could aim a privileged write at any file).
// The new file keeps the old one's permission bits (and its owner and group where the
// process may set them). An existing path that is not a regular file, or a file that the
// process may not write or whose permission bits allow no writing at all, is refused and left
// as it is. Temporary files that a killed writer left behind beside the target are removed;
// one that a live writer holds is never touched.
FileWrite ReplaceFile(const std::string& path, std::string_view content, bool durable = true);

// Makes the directory at `path` (mode 0777 less the umask) unless a directory is there already;
// empty, or why not in a few words.
std::string MakeDirectory(const std::string& path);

// The whole regular file, or nothing when it cannot be read (see ReadRegularFile).
std::optional<std::string> ReadFile(const std::string& path);

// ReplaceFile, telling only whether it succeeded.
bool WriteFileAtomic(const std::string& path, const std::string& content, bool durable = true);

}  // namespace os
