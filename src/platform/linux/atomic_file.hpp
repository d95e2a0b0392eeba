#pragma once
// Whole-file reads and writes for configuration and state files. A write either
// leaves the old file or the complete new one, never half of either.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/result.hpp"

namespace velun::platform {

// Writes to a temporary file beside `path`, syncs it, renames it over `path` and
// syncs the directory.
std::error_code writeFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// For files that cannot be replaced by rename, such as a bind-mounted
// /etc/resolv.conf: truncates and rewrites the file itself, then syncs it
// (`sync` false for /proc and /sys files, which cannot be synced).
std::error_code overwriteFile(const std::string& path, std::string_view content, bool sync = true);

// Reads a whole file of at most `maxBytes`; a missing file is std::errc::no_such_file_or_directory.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

std::error_code removeFile(const std::string& path);

// Creates the directory (and its parents) with `mode` if missing.
std::error_code ensureDirectory(const std::string& path, mode_t mode);

}  // namespace velun::platform
