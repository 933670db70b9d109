#include "core/config/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int OpenWithoutSignals(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The reason a file of this type is not read; empty for a regular file.
std::string TypeProblem(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return std::string();
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    return kNotRegularFile;
}

}  // namespace

std::FILE* OpenInputFile(const char* path, std::string& reason) {
    if (path == nullptr) {
        reason = std::strerror(EINVAL);
        return nullptr;
    }
    struct stat checked {};
    int fd = -1;
#ifdef O_PATH
    // An O_PATH descriptor opens nothing: no driver's open runs, no FIFO waits.
    // Once its type is checked the file is opened through the descriptor's own
    // link in /proc, which names that very file whatever happens to `path`.
    const int probe = OpenWithoutSignals(path, O_PATH | O_CLOEXEC);
    if (probe < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    if (::fstat(probe, &checked) != 0) {
        reason = std::strerror(errno);
        ::close(probe);
        return nullptr;
    }
    reason = TypeProblem(checked);
    if (!reason.empty()) {
        ::close(probe);
        return nullptr;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(probe);
    fd = OpenWithoutSignals(link.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    ::close(probe);
    if (fd < 0 && error != ENOENT) {
        reason = std::strerror(error);
        return nullptr;
    }
    // ENOENT: no /proc; the portable form below.
#endif
    if (fd < 0) {
        // Checked by name, then opened without waiting, and the file opened
        // compared with the one checked.
        if (::stat(path, &checked) != 0) {
            reason = std::strerror(errno);
            return nullptr;
        }
        reason = TypeProblem(checked);
        if (!reason.empty()) return nullptr;
        fd = OpenWithoutSignals(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            reason = std::strerror(errno);
            return nullptr;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino ||
        !S_ISREG(opened.st_mode)) {
        reason = kNotRegularFile;
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        reason = std::strerror(errno);
        ::close(fd);
    }
    return file;
}
