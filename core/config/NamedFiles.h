#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Files a user names on the command line, which the programs may open as root:
// what is written goes to a regular file and nowhere else, and what is read is
// held only up to a bound.

// Opens `path` for writing: a regular file only (not a FIFO, a device or a
// directory), never through a symbolic link as its last part, created with mode
// 0600 when it is not there. `append`: what it holds is kept and written after;
// otherwise it is left as it is until the caller empties it (ftruncate).
// Returns the descriptor, or -1 with a short reason in `reason` ("it is a
// symbolic link", "it is not a regular file", or the system's).
[[nodiscard]] int OpenOutputFile(const std::string& path, bool append, std::string& reason);

enum class BoundedRead {
    Ok,
    Unreadable,  // cannot be opened or read
    TooLarge,    // holds more than the bound
};

// Reads the whole file at `path` into `bytes` when it holds at most `limit`
// bytes; never reads or holds more than that. Anything else leaves `bytes` empty.
[[nodiscard]] BoundedRead ReadBoundedFile(const std::string& path, std::size_t limit, std::vector<char>& bytes);

// The most an UpdaterInfo document may hold: far beyond any real one (a few
// kilobytes), and a bound on what `--config /dev/zero` can take.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
// The bound as the user reads it.
constexpr const char kMaxConfigText[] = "1 MiB";

// Reads the UpdaterInfo document a user named, up to kMaxConfigBytes. False with
// the line that says why in `problem` ("can't read the configuration PATH", and
// ": it is larger than 1 MiB" when that is the reason).
[[nodiscard]] bool ReadNamedConfig(const std::string& path, std::vector<char>& bytes, std::string& problem);
