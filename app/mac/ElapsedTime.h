#pragma once

#include <string>

// The elapsed time of a run as the window shows it: whole seconds, truncated,
// as "%02d:%02d" minutes and seconds; the minutes grow past two digits.
// A negative time (the clock was set back during the run) shows 00:00.
std::string ElapsedTimeText(double seconds);
