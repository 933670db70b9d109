#include "core/config/NamedFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/config/ConfigReader.h"
#include "core/config/InputFile.h"
#include "core/config/StrHelpers.h"

namespace {

constexpr char kSymbolicLink[] = "it is a symbolic link";
#ifdef O_PATH
constexpr int kFolderOnly = O_PATH;
#else
constexpr int kFolderOnly = O_RDONLY;  // a folder's open does nothing more
#endif

int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(folder, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A user id from the environment: digits only, and not root.
bool UserIdFrom(const char* name, unsigned long& id) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    errno = 0;
    id = std::strtoul(text, nullptr, 10);
    return errno == 0 && id != 0 && id <= 0xFFFFFFFEul;
}

// The rights of the user who ran the program, held for the life of the holder
// when the program has more (see InvokingUser); nothing changes otherwise.
class UserRights {
public:
    explicit UserRights(const InvokingUser& user) {
        if (!user.elevated) return;
        savedGroups_ = ::getgroups(0, nullptr);
        if (savedGroups_ > 0) {
            groups_.resize(static_cast<std::size_t>(savedGroups_));
            savedGroups_ = ::getgroups(savedGroups_, groups_.data());
        }
        savedGid_ = ::getegid();
        savedUid_ = ::geteuid();
        // The user's own groups, as a login gives them; only root may set them.
        std::vector<gid_t> theirs{user.gid};
        if (savedUid_ == 0) {
            const passwd* entry = ::getpwuid(user.uid);
            int count = 64;
            std::vector<gid_t> listed(static_cast<std::size_t>(count));
            if (entry != nullptr && ::getgrouplist(entry->pw_name, user.gid, listed.data(), &count) >= 0)
                theirs.assign(listed.begin(), listed.begin() + count);
            if (::setgroups(theirs.size(), theirs.data()) != 0) {
                error_ = errno;
                return;
            }
        }
        if (::setegid(user.gid) != 0 || ::seteuid(user.uid) != 0) {
            error_ = errno;
            restore();
            return;
        }
        held_ = true;
    }
    ~UserRights() { restore(); }
    UserRights(const UserRights&) = delete;
    UserRights& operator=(const UserRights&) = delete;
    // False when the user's rights were asked for and could not be taken.
    bool ok(const InvokingUser& user) const { return held_ || !user.elevated; }
    int error() const { return error_; }

private:
    void restore() {
        if (savedUid_ == static_cast<uid_t>(-1)) return;
        // Back to the saved ids first: setting the groups again needs them. Taking
        // back our own saved ids does not fail; should it, going on with another
        // user's rights would be worse than stopping here.
        if (::seteuid(savedUid_) != 0 || ::setegid(savedGid_) != 0) std::abort();
        if (savedGroups_ >= 0 && savedUid_ == 0 && ::setgroups(groups_.size(), groups_.data()) != 0) std::abort();
        savedUid_ = static_cast<uid_t>(-1);
        held_ = false;
    }

    std::vector<gid_t> groups_;
    int savedGroups_ = -1;
    gid_t savedGid_ = 0;
    uid_t savedUid_ = static_cast<uid_t>(-1);
    bool held_ = false;
    int error_ = 0;
};

// The folder that holds `path`'s last part, reached one folder at a time
// without following a symbolic link; -1 with the reason otherwise. `name`
// gets the last part.
int FolderWithoutLinks(const std::string& path, std::string& name, std::string& reason) {
    int folder = OpenAt(AT_FDCWD, path.compare(0, 1, "/") == 0 ? "/" : ".", kFolderOnly | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty() || path.back() == '/') {
        ::close(folder);
        reason = std::strerror(EISDIR);
        return -1;
    }
    name = parts.back();
    parts.pop_back();
    for (const std::string& part : parts) {
        const int next = OpenAt(folder, part.c_str(), kFolderOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        if (next < 0) {
            struct stat st {};
            reason = error == ENOTDIR && ::fstatat(folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(st.st_mode)
                         ? "its folder " + part + " is a symbolic link"
                         : std::strerror(error);
            ::close(folder);
            return -1;
        }
        ::close(folder);
        folder = next;
    }
    return folder;
}

// Why a file that is there but not a regular file is not written.
std::string NotWritten(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return kSymbolicLink;
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    return kNotRegularFile;
}

// Opens `name` in `folder` for writing: an existing regular file reached by
// its own name, or one made now. Its type is checked before it is opened, so a
// device node is never opened and a FIFO never waited on.
int OpenRegularOutput(int folder, const std::string& name, bool append, bool readable, std::string& reason) {
    const int access = (readable ? O_RDWR : O_WRONLY) | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
    // Made, or found, a few times over: another process may make or remove it in between.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int made = OpenAt(folder, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (made >= 0) return made;
        if (errno != EEXIST) {
            reason = std::strerror(errno);
            return -1;
        }
#ifdef O_PATH
        const int probe = OpenAt(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (probe < 0) {
            if (errno == ENOENT) continue;
            reason = std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(probe, &st) != 0) {
            reason = std::strerror(errno);
            ::close(probe);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            reason = NotWritten(st);
            ::close(probe);
            return -1;
        }
        // The file checked, through the descriptor's own link.
        const std::string link = "/proc/self/fd/" + std::to_string(probe);
        const int reopened = OpenAt(AT_FDCWD, link.c_str(), access);
        const int error = errno;
        ::close(probe);
        if (reopened >= 0) return reopened;
        if (error != ENOENT) {
            reason = std::strerror(error);
            return -1;
        }
#endif
        // No O_PATH or no /proc: checked by name, opened without waiting, and compared.
        struct stat named {};
        if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            reason = std::strerror(errno);
            return -1;
        }
        if (!S_ISREG(named.st_mode)) {
            reason = NotWritten(named);
            return -1;
        }
        const int fd = OpenAt(folder, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            reason = std::strerror(errno);
            return -1;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    reason = "it keeps changing";
    return -1;
}

}  // namespace

InvokingUser TheInvokingUser() {
    InvokingUser user;
    if (::getuid() != ::geteuid()) {
        user = {true, ::getuid(), ::getgid()};
        return user;
    }
    unsigned long uid = 0;
    unsigned long gid = 0;
    if (::geteuid() == 0 && UserIdFrom("SUDO_UID", uid)) {
        if (!UserIdFrom("SUDO_GID", gid)) {
            const passwd* entry = ::getpwuid(static_cast<uid_t>(uid));
            gid = entry != nullptr ? entry->pw_gid : uid;
        }
        user = {true, static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
    }
    return user;
}

int OpenOutputFile(const std::string& path, bool append, std::string& reason, bool readable) {
    return OpenOutputFileAs(path, append, TheInvokingUser(), reason, readable);
}

int OpenOutputFileAs(const std::string& path, bool append, const InvokingUser& user, std::string& reason,
                     bool readable) {
    if (path.empty()) {
        reason = std::strerror(ENOENT);
        return -1;
    }
    if (!user.elevated) return OpenRegularOutput(AT_FDCWD, path, append, readable, reason);
    const UserRights rights(user);
    if (!rights.ok(user)) {
        reason = "can't take the rights of user " + std::to_string(user.uid) + ": " + std::strerror(rights.error());
        return -1;
    }
    std::string name;
    const int folder = FolderWithoutLinks(path, name, reason);
    if (folder < 0) return -1;
    const int fd = OpenRegularOutput(folder, name, append, readable, reason);
    ::close(folder);
    return fd;
}

BoundedRead ReadBoundedFile(const std::string& path, std::size_t limit, std::vector<char>& bytes,
                            std::string& reason) {
    bytes.clear();
    std::FILE* file = OpenInputFile(path.c_str(), reason);
    if (file == nullptr) return BoundedRead::Unreadable;
    const int fd = ::fileno(file);
    std::vector<char> data;
    char chunk[16384];
    BoundedRead result = BoundedRead::Ok;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::strerror(errno);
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
    std::fclose(file);
    if (result == BoundedRead::Ok) bytes.swap(data);
    return result;
}

bool ReadNamedConfig(const std::string& path, std::vector<char>& bytes, std::string& problem) {
    std::string reason;
    switch (ReadBoundedFile(path, kMaxConfigBytes, bytes, reason)) {
        case BoundedRead::Ok: return true;
        case BoundedRead::Unreadable: problem = "can't read the configuration " + path + ": " + reason; return false;
        case BoundedRead::TooLarge:
            problem = "can't read the configuration " + path + ": it is larger than " + kMaxConfigText;
            return false;
    }
    return false;
}

namespace {

// Passes the reader's lines on, keeping the last.
class LastLine : public StatusLog {
public:
    explicit LastLine(StatusLog& log) : log_(log) {}
    void showLog(const std::string& line) override {
        last = line;
        log_.showLog(line);
    }
    std::string last;

private:
    StatusLog& log_;
};

}  // namespace

NamedConfig ReadNamedUpdaterInfo(const std::string& path, UpdaterSettings& settings, StatusLog& log,
                                 std::string& problem) {
    std::vector<char> bytes;
    if (!ReadNamedConfig(path, bytes, problem)) return NamedConfig::Unusable;
    LastLine lines(log);
    ConfigParseError parse;
    if (ReadUpdaterInfo(bytes.data(), bytes.size(), settings, lines, parse)) return NamedConfig::Read;
    if (parse.line == 0) {
        problem = lines.last;
        return NamedConfig::NotConfiguration;
    }
    // The library's words may quote the document: one line, at most a few dozen characters of it.
    constexpr std::size_t kMostWords = 160;
    std::string words = parse.message.size() > kMostWords ? parse.message.substr(0, kMostWords) + "..." : parse.message;
    problem = "can't read the configuration " + path + ": line " + std::to_string(parse.line) + ", column " +
              std::to_string(parse.column) + ": " + StrShown::Escaped(words);
    return NamedConfig::Unusable;
}
