#pragma once

#include <string>
#include <vector>

#include "core/engine/EngineHost.h"

// A shell that keeps every call the engine makes, in order. Progress values are
// kept apart, since a run publishes thousands of them.
class RecordingHost : public EngineHost {
public:
    bool verifiedImage = false;
    std::vector<std::string> events;  // "log: ...", "message: ...", "enableUpdate", ...
    std::vector<double> progress;

    void showLog(const std::string& line) override { events.push_back("log: " + line); }
    bool hasVerifiedImage() const override { return verifiedImage; }
    void showMessage(const std::string& text) override { events.push_back("message: " + text); }
    void enableUpdate() override { events.push_back("enableUpdate"); }
    void runStarted() override { events.push_back("runStarted"); }
    void setProgress(double value) override { progress.push_back(value); }
    void setRunMessage(const std::string& text) override { events.push_back("runMessage: " + text); }
    void setBadge(const std::string& text) override { events.push_back("badge: " + text); }
    void clearUpdating() override { events.push_back("clearUpdating"); }
    void diagnostic(const std::string& line) override { events.push_back("diagnostic: " + line); }

    // The status-log lines alone.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const std::string& e : events)
            if (e.rfind("log: ", 0) == 0) out.push_back(e.substr(5));
        return out;
    }
};
