#pragma once

#include <string>
#include <vector>

#include "core/config/StatusLog.h"

// A status log that keeps its lines for assertions.
class LinesLog : public StatusLog {
public:
    void showLog(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};
