/*
 * Opens a listening Unix socket and hands out its clients. The path's length is checked before the
 * disk is touched; then the folder is made or checked, a leftover socket is removed, and bind
 * creates the new one. Descriptors are close-on-exec and pass to the caller, who closes them.
 */
#include "app/mac/ChannelSocket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::string FolderOf(const std::string& path) {
    // "x" gives ".", "/x" gives "/" and "/a/b" gives "/a".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool PrivateFolder(const std::string& folder, std::string& error) {
    // Only the last folder of the path is made; its parent must exist. EEXIST passes here because
    // the checks below decide whether what is there will do.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "can't make the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    // lstat does not follow a symbolic link, so a link is refused even when it leads to a folder.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = folder + " is not a folder";
        return false;
    }
    if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        error = "the folder " + folder + " is open to other users (it must be this user's, mode 0700)";
        return false;
    }
    return true;
}

}  // namespace

int OpenChannelSocket(const std::string& path, std::string& error) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // One byte of sun_path is kept for the terminating zero, which the memset supplied.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "a socket path must have 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (!PrivateFolder(FolderOf(path), error)) return -1;
    struct stat old;
    if (lstat(path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            error = path + " exists and is not a socket";
            return -1;
        }
        // bind fails on a name that exists, even when nobody listens there any more.
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
        // The reason is read before close(), which may change errno.
        error = std::string("can't listen on ") + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int AcceptChannelClient(int listener) {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        switch (errno) {
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // The waiting connection stays queued, so accepting again at once would fail the
                // same way.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            default:
                return -1;
        }
    }
}
