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
// The XML library prints nothing of its own meanwhile, on any thread.
[[nodiscard]] bool ReadUpdaterInfo(const char* bytes, std::size_t length,
                                   UpdaterSettings& settings, StatusLog& log);

// Where the bytes stopped being XML: 1-based line and column, and the XML
// library's words for it (a line of its own, no line end). Line 0: they are XML.
struct ConfigParseError {
    int line = 0;
    int column = 0;
    std::string message;
};

// The same, telling where the bytes are not XML when that is why it failed
// (the status log then says "Can't parser config" as always).
[[nodiscard]] bool ReadUpdaterInfo(const char* bytes, std::size_t length, UpdaterSettings& settings,
                                   StatusLog& log, ConfigParseError& parseError);

// The macOS byte source: the whole file at `path`, as the reader wants it.
// Returns false, and writes no line, when the file cannot be opened or read.
[[nodiscard]] bool ReadConfigFile(const std::string& path, std::vector<char>& bytes);
