/*
 * Compares the device and inode numbers from stat, so a symbolic link matches its target.
 */
#include "app/cli/Stamp.h"

#include <sys/stat.h>

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
