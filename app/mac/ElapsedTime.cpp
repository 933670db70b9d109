#include "app/mac/ElapsedTime.h"

#include <cstdio>

std::string ElapsedTimeText(double seconds) {
    // Beyond a few years the count would overflow an int; no run lasts that long.
    const int s = seconds > 0.0 && seconds < 1e8 ? static_cast<int>(seconds) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", s / 60, s % 60);
    return text;
}
