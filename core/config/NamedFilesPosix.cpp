#include "core/config/NamedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int OpenOutputFile(const std::string& path, bool append, std::string& reason) {
    // O_NONBLOCK: a FIFO with no reader is refused at once (ENXIO) instead of
    // holding the program until one comes.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if ((error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &st) == 0) {
            reason = S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a regular file";
        } else {
            reason = std::strerror(error);
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "it is not a regular file";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

BoundedRead ReadBoundedFile(const std::string& path, std::size_t limit, std::vector<char>& bytes) {
    bytes.clear();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return BoundedRead::Unreadable;
    std::vector<char> data;
    char chunk[16384];
    BoundedRead result = BoundedRead::Ok;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = BoundedRead::Unreadable;
            break;
        }
        if (got == 0) break;
        const std::size_t needed = data.size() + static_cast<std::size_t>(got);
        if (needed > limit) {
            result = BoundedRead::TooLarge;
            break;
        }
        // Grown by hand: the vector's own doubling could hold twice the bound.
        if (needed > data.capacity()) data.reserve(std::min(limit, std::max(needed, 2 * data.capacity())));
        data.insert(data.end(), chunk, chunk + got);
    }
    ::close(fd);
    if (result == BoundedRead::Ok) bytes.swap(data);
    return result;
}

bool ReadNamedConfig(const std::string& path, std::vector<char>& bytes, std::string& problem) {
    switch (ReadBoundedFile(path, kMaxConfigBytes, bytes)) {
        case BoundedRead::Ok: return true;
        case BoundedRead::Unreadable: problem = "can't read the configuration " + path; return false;
        case BoundedRead::TooLarge:
            problem = "can't read the configuration " + path + ": it is larger than " + kMaxConfigText;
            return false;
    }
    return false;
}
