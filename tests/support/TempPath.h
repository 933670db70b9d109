#pragma once

#include <string>

// A file path in the temporary folder that no other test, and no other run of
// this one, uses: ctest runs each test as its own process in parallel, and
// several build trees may run the same suite at once. Call it from a test.
std::string UniqueTempPath(const std::string& suffix);
