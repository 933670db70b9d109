#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/config/StatusLog.h"
#include "core/config/UpdaterSettings.h"

// Files a user names on the command line, which the programs may open as root:
// what is written goes to a regular file and nowhere else, and what is read is
// held only up to a bound.

// Who ran the program, when it runs with more rights than that user: a
// set-user-id program (its real user), or root by sudo (SUDO_UID and SUDO_GID,
// when they name another user than root).
struct InvokingUser {
    bool elevated = false;
    uid_t uid = 0;
    gid_t gid = 0;
};
InvokingUser TheInvokingUser();

// Opens `path` for writing: a regular file only (not a FIFO, a device or a
// directory, none of them opened to find out), never through a symbolic link
// as its last part, created with mode 0600 when it is not there. `append`:
// what it holds is kept and written after; otherwise it is left as it is until
// the caller empties it (ftruncate). When the program has more rights than its
// user (TheInvokingUser), the file is reached, made and opened with that
// user's rights (ids and groups) and through no symbolic link at all, folders
// included. Returns the descriptor, or -1 with a short reason in `reason` ("it
// is a symbolic link", "its folder NAME is a symbolic link", kNotRegularFile,
// or the system's). `readable`: open for reading too.
[[nodiscard]] int OpenOutputFile(const std::string& path, bool append, std::string& reason, bool readable = false);
// The same for `user` (not elevated: as the program is).
[[nodiscard]] int OpenOutputFileAs(const std::string& path, bool append, const InvokingUser& user,
                                   std::string& reason, bool readable = false);

enum class BoundedRead {
    Ok,
    Unreadable,  // cannot be opened or read
    TooLarge,    // holds more than the bound
};

// Reads the whole file at `path` into `bytes` when it is a regular file (see
// OpenInputFile) holding at most `limit` bytes; never reads or holds more than
// that. Anything else leaves `bytes` empty; Unreadable says why in `reason`.
[[nodiscard]] BoundedRead ReadBoundedFile(const std::string& path, std::size_t limit, std::vector<char>& bytes,
                                          std::string& reason);

// The most an UpdaterInfo document may hold: far beyond any real one (a few
// kilobytes), and a bound on what `--config /dev/zero` can take.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
// The bound as the user reads it.
constexpr const char kMaxConfigText[] = "1 MiB";

// Reads the UpdaterInfo document a user named, up to kMaxConfigBytes. False with
// the line that says why in `problem` ("can't read the configuration PATH: "
// and the reason, "it is larger than 1 MiB" when that is it).
[[nodiscard]] bool ReadNamedConfig(const std::string& path, std::vector<char>& bytes, std::string& problem);

enum class NamedConfig {
    Read,
    Unusable,          // the file cannot be read, or is not XML: `problem` is a line of the caller's own
    NotConfiguration,  // XML, but not a configuration: `problem` is the reader's last line, shown in `log`
};

// The document a user named, read into `settings` (the reader's lines to
// `log`). Anything but Read comes with the line that says why in `problem`:
// the file's (ReadNamedConfig), where it is not XML ("can't read the
// configuration PATH: line L, column C: WORDS", on one line, the words shown
// escaped), or the reader's last line.
[[nodiscard]] NamedConfig ReadNamedUpdaterInfo(const std::string& path, UpdaterSettings& settings, StatusLog& log,
                                               std::string& problem);
