// File access that survives a crash at any moment.
#pragma once

#include <optional>
#include <string>

namespace os {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// Replaces `path` with `content`: written to a temporary file in the same directory, flushed
// to the disk, renamed over the old file, and the directory flushed, so that a kill or power
// loss at any moment leaves either the old or the new file. With `durable` false the flushes
// are skipped (the rename alone still keeps the file whole across a crashed process).
bool WriteFileAtomic(const std::string& path, const std::string& content, bool durable = true);

}  // namespace os
