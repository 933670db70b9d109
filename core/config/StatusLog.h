#pragma once

#include <string>
#include <vector>

// The status log of a program: the ordered lines shown in its window.
// Every subsystem appends through this one operation; each shell implements it
// over its own window (table view, list box, terminal) and tests collect the lines.
class StatusLog {
public:
    virtual ~StatusLog() = default;

    // Appends one line (UTF-8) at the end of the log. Lines are never removed.
    // Called on the thread that runs the operation; a shell whose window lives on
    // another thread carries the line over itself.
    virtual void showLog(const std::string& line) = 0;
};

// A log whose lines nobody reads: a read done only for its result.
class NullLog : public StatusLog {
public:
    void showLog(const std::string&) override {}
};

// A log that keeps every line, in order: for a caller that shows them only on
// failure, or a test that checks them.
class CollectingLog : public StatusLog {
public:
    void showLog(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};
