#include "app/cli/Station.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/Commands.h"
#include "app/cli/ProgressBar.h"

namespace {

using Clock = std::chrono::steady_clock;

// Between two looks at the bus: a device is taken within this of its arrival.
// Polled rather than told by udev's monitor: the runs open what hidapi
// enumerates, a look needs no udevd, and it reads no more than the list of
// hidraw nodes unless that has changed (HidapiBus::list).
constexpr auto kLook = std::chrono::milliseconds(200);
// The kernel makes the node before udev has given the user a right to it: a
// device that may not be opened is told of once it has stayed so this long.
constexpr auto kPermissionSettle = std::chrono::seconds(1);
// A connection that has gone is forgotten after this long, so that a look that
// missed it once never makes it new.
constexpr auto kForget = std::chrono::seconds(60);

std::string Plural(int count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One device's line as its run ends.
std::string EndLine(const DeviceRecord& r) {
    std::string line = r.device.path + "  " + (r.device.serial.empty() ? "-" : PrintableText(r.device.serial)) +
                       "  " + r.result + "  " + VersionName(r.versionBefore) + " -> " +
                       VersionName(r.versionAfter) + "  " +
                       ProgressBar::FormatDuration(static_cast<double>(r.durationMs) / 1000.0);
    if (r.result != "complete") line += "  " + r.message;
    return line;
}

class Station {
public:
    Station(const RunContext& context, const Invocation& inv)
        : context_(context), inv_(inv), totalBytes_(BytesToWrite(context.settings)) {}

    int run();

private:
    struct Run {
        DeviceInfo device;
        std::size_t slot = 0;  // its line on the console
        DeviceRecord record;
        std::thread thread;
        bool done = false;  // under mutex_
    };

    // A connection of a device met on the bus.
    struct Seen {
        Clock::time_point first;
        Clock::time_point last;
        bool byPath = false;  // the bus named no connection: known by its path alone
        bool taken = false;   // run, or told it may not be opened
    };

    bool full() const { return inv_.count > 0 && taken_ >= inv_.count; }
    void look();
    void start(const DeviceInfo& device);
    void refuse(const DeviceInfo& device);
    void collect();
    void report(const DeviceRecord& record);
    void showTally();

    const RunContext& context_;
    const Invocation& inv_;
    const uint64_t totalBytes_;
    std::mutex mutex_;
    std::condition_variable ended_;
    int endedRuns_ = 0;  // under mutex_: runs done and not yet collected
    std::list<std::unique_ptr<Run>> runs_;
    std::map<std::string, Seen> seen_;
    int taken_ = 0;
    int complete_ = 0;
    int failed_ = 0;
    bool stopping_ = false;  // Ctrl-C: no device is taken now
    std::vector<std::string> failedLines_;
};

void Station::look() {
    const Clock::time_point now = Clock::now();
    for (const DeviceInfo& device : context_.bus.list()) {
        const bool byPath = device.connection.empty();
        auto [at, added] = seen_.try_emplace(byPath ? device.path : device.connection);
        Seen& seen = at->second;
        if (added) {
            seen.first = now;
            seen.byPath = byPath;
        }
        seen.last = now;
        if (seen.taken || full()) continue;
        // An earlier connection's run on the same node ends first.
        bool busy = false;
        for (const auto& run : runs_) busy = busy || run->device.path == device.path;
        if (busy) continue;
        if (!device.permitted) {
            if (now - seen.first < kPermissionSettle) continue;
            refuse(device);
        } else {
            start(device);
        }
        seen.taken = true;
    }
    // Known by its path alone, a device is new again as soon as it has gone.
    for (auto it = seen_.begin(); it != seen_.end();) {
        const Seen& seen = it->second;
        if (seen.last != now && (seen.byPath || now - seen.last > kForget))
            it = seen_.erase(it);
        else
            ++it;
    }
}

void Station::start(const DeviceInfo& device) {
    ++taken_;
    context_.session.note("found: " + DeviceLine(device));
    auto run = std::make_unique<Run>();
    run->device = device;
    run->slot = context_.console.addRun(device.path, totalBytes_);
    Run* r = run.get();
    runs_.push_back(std::move(run));
    r->thread = std::thread([this, r] {
        TerminalHost host(context_.console, r->device.path);
        host.setVerifiedImage(true);
        host.setQuiet(true);
        RunOnDevice(context_, &r->device, host, r->slot, false, true, r->record);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            r->done = true;
            ++endedRuns_;
        }
        ended_.notify_one();
    });
}

void Station::refuse(const DeviceInfo& device) {
    ++taken_;
    context_.session.note("found: " + DeviceLine(device));
    DeviceRecord record;
    record.device = device;
    record.result = "no-permission";
    record.message = PermissionLine(device, context_.settings);
    record.startMs = context_.session.elapsedMs();
    context_.console.errLine("daxo-updater: " + record.message);
    report(record);
}

void Station::collect() {
    std::vector<std::unique_ptr<Run>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = runs_.begin(); it != runs_.end();) {
            if ((*it)->done) {
                ended.push_back(std::move(*it));
                it = runs_.erase(it);
                --endedRuns_;
            } else {
                ++it;
            }
        }
    }
    for (auto& run : ended) {
        run->thread.join();
        context_.console.endRun(run->slot);
        report(run->record);
    }
}

void Station::report(const DeviceRecord& record) {
    const std::string line = EndLine(record);
    if (record.result == "complete") {
        ++complete_;
    } else {
        ++failed_;
        failedLines_.push_back(line);
    }
    context_.console.outLine(line);
    context_.session.deviceEnded(record);
}

void Station::showTally() {
    std::string text = std::to_string(complete_) + " complete, " + std::to_string(failed_) + " failed, " +
                       std::to_string(runs_.size()) + " running";
    if (stopping_)
        text += "; stopping";
    else if (inv_.count > 0)
        text += ", " + std::to_string(inv_.count - taken_) + " to come";
    context_.console.setStatus(text);
}

int Station::run() {
    context_.console.errLine("Station: each " + context_.settings.m_DeviceName +
                             " in upgrade mode is updated as it is connected" +
                             (inv_.count > 0 ? ", " + std::to_string(inv_.count) + " in all" : std::string()) +
                             " (Ctrl-C ends)");
    for (;;) {
        collect();
        // A signal (the caller's StopSignals) has said so already.
        if (!stopping_ && context_.session.stopping()) stopping_ = true;
        showTally();
        if ((stopping_ || full()) && runs_.empty()) break;
        if (!stopping_ && !full()) look();
        showTally();
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, kLook, [this] { return endedRuns_ > 0; });
    }
    context_.console.setStatus(std::string());

    const int devices = complete_ + failed_;
    std::string result = "complete";
    std::string message = std::to_string(complete_) + " of " + Plural(devices, "device", "devices") + " complete";
    if (devices == 0) {
        result = "none";
        message = "no device was connected";
    } else if (failed_ > 0) {
        result = "failed";
    } else if (inv_.count > 0 && taken_ < inv_.count) {
        result = "interrupted";
        message += "; stopped before --count " + std::to_string(inv_.count);
    }
    context_.console.outLine(message);
    if (!failedLines_.empty()) {
        context_.console.outLine("Not complete:");
        for (const std::string& line : failedLines_) context_.console.outLine("  " + line);
    }
    return context_.session.finish(result, result == "complete" ? kExitOk : kExitFailed, message, {});
}

}  // namespace

int RunStation(const RunContext& context, const Invocation& invocation) {
    Station station(context, invocation);
    return station.run();
}
