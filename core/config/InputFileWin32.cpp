#include "core/config/InputFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// The stream when it is a regular file (not a console, NUL, a pipe); else null
// with the reason.
std::FILE* KeepRegular(std::FILE* file, int error, bool directory, std::string& reason) {
    if (file == nullptr) {
        // Windows refuses to open a folder as "permission denied": say what it is.
        reason = std::strerror(directory ? EISDIR : error);
        return nullptr;
    }
    struct _stat64 st {};
    if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        reason = kNotRegularFile;
        std::fclose(file);
        return nullptr;
    }
    return file;
}

}  // namespace

std::FILE* OpenInputFile(const char* path, std::string& reason) {
    if (path == nullptr) {
        reason = std::strerror(EINVAL);
        return nullptr;
    }
    std::FILE* file = std::fopen(path, "rb");
    const int error = errno;
    struct _stat64 st {};
    const bool directory = file == nullptr && _stat64(path, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
    return KeepRegular(file, error, directory, reason);
}

std::FILE* OpenInputFile(const wchar_t* path, std::string& reason) {
    if (path == nullptr) {
        reason = std::strerror(EINVAL);
        return nullptr;
    }
    std::FILE* file = _wfopen(path, L"rb");
    const int error = errno;
    struct _stat64 st {};
    const bool directory = file == nullptr && _wstat64(path, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
    return KeepRegular(file, error, directory, reason);
}
