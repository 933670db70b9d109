#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/config/StatusLog.h"
#include "core/config/UpdaterSettings.h"

// Reads the UpdaterInfo document held in `bytes` (not necessarily NUL-terminated)
// into `settings`, appending the reader's lines (errors, limit notices, the
// startup message) to `log`. Returns true when every required item was read.
// A read that stops with false leaves the fields of the steps before it with
// their new values and every later field as it was.
// Releases every XML library object and the library's global state on every path.
[[nodiscard]] bool ReadUpdaterInfo(const char* bytes, std::size_t length,
                                   UpdaterSettings& settings, StatusLog& log);

// The macOS byte source: the whole file at `path`, as the reader wants it.
// Returns false, and writes no line, when the file cannot be opened or read.
[[nodiscard]] bool ReadConfigFile(const std::string& path, std::vector<char>& bytes);
