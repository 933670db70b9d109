#pragma once

#include <cstdio>
#include <string>

// Files a user names to be read (a configuration, an image, its signature),
// which a program may read as root and a window reads from Browse: only a
// regular file is opened. A device node is never opened at all (its open alone
// may act: a watchdog arms on it), a FIFO never waited for, a directory refused.

// Opens `path` for reading in binary mode when it is a regular file. Returns
// the stream, or null with the reason in `reason`: kNotRegularFile, or the
// system's text ("No such file or directory", "Is a directory", ...).
[[nodiscard]] std::FILE* OpenInputFile(const char* path, std::string& reason);
#ifdef _WIN32
[[nodiscard]] std::FILE* OpenInputFile(const wchar_t* path, std::string& reason);
#endif

// The reasons of our own, as a line shows them after the file's name and ": ".
constexpr const char kNotRegularFile[] = "it is not a regular file";
constexpr const char kEmptyFile[] = "it is empty";
