#pragma once

#include <string>

// True when both paths name the same file (same device and inode), however they
// are spelled. False when either does not exist.
bool SameFile(const std::string& a, const std::string& b);
