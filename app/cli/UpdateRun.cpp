#include "app/cli/UpdateRun.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "app/cli/ProgressBar.h"
#include "power/RunHold.h"

namespace {

// A link to a device that is not there.
class NoDevice : public DeviceLink {
public:
    bool open(uint32_t, uint32_t, int) override { return false; }
    LinkResult send(const Report&) override { return LinkResult::DeviceGone; }
    LinkResult receive(Report&) override { return LinkResult::DeviceGone; }
    LinkResult discardReply() override { return LinkResult::DeviceGone; }
    void discardQueued() override {}
    void close() override {}
};

// One device's handshake and run as the command line keeps them: the macOS
// program's voice tells each event through the host (its lines, failed attempts
// marked, go to the console and the session); the record takes the versions,
// bytes and outcome, and the console the progress.
class RunEvents final : public EngineObserver {
public:
    RunEvents(TerminalHost& host, Console& console, Session& session, std::size_t run, bool ownProgress,
              DeviceRecord& record)
        : voice_(host, kMacFlavor),
          console_(console),
          session_(session),
          run_(run),
          ownProgress_(ownProgress),
          record_(record) {}

    // The progress is taken off before the final message, so that nothing is drawn after it.
    void endProgress() {
        if (progressEnded_) return;
        progressEnded_ = true;
        if (ownProgress_)
            console_.finishProgress();
        else
            console_.finishRun(run_);
    }

    void attemptFailed(EngineStep step, AttemptFailure failure) override { voice_.attemptFailed(step, failure); }
    void versionRead(VersionPoint point, unsigned char version) override {
        (point == VersionPoint::Start ? record_.versionBefore : versionAfter_) = version;
        voice_.versionRead(point, version);
    }
    void handshakeEnded(HandshakeResult result) override {
        switch (result) {
            case HandshakeResult::NotFound: record_.result = "not-found"; break;
            case HandshakeResult::NotInUpgradeMode: record_.result = "not-in-upgrade-mode"; break;
            case HandshakeResult::Connected: break;
        }
        voice_.handshakeEnded(result);
    }
    void runStarted() override { voice_.runStarted(); }
    void progressed(const EngineProgress& progress) override {
        record_.bytesWritten = progress.written;
        record_.bytesTotal = progress.total;
        session_.runProgressed(record_, progress.written);
        console_.progress(run_, progress);
        voice_.progressed(progress);
    }
    void runEnded(const RunEnd& end) override {
        const bool complete = end.outcome == RunOutcome::Complete;
        record_.result = complete ? "complete" : "failed";
        // A run that fails after the version was read back has no new version.
        if (complete) record_.versionAfter = versionAfter_;
        endProgress();
        voice_.runEnded(end);
    }

private:
    ShellVoice voice_;
    Console& console_;
    Session& session_;
    std::size_t run_;
    bool ownProgress_;
    bool progressEnded_ = false;
    DeviceRecord& record_;
    int versionAfter_ = -1;
};

// The macOS program's voice, but the device the handshake opened and checked
// stays open for the run: opened again by its path, it could be another by then.
const ShellFlavor& CommandLineFlavor() {
    static const ShellFlavor flavor = [] {
        ShellFlavor kept = kMacFlavor;
        kept.keepsDeviceOpen = true;
        return kept;
    }();
    return flavor;
}

// Why the device chosen was not run: another device is at its path now.
std::string StrangerLine(const DeviceInfo& chosen, const std::string& deviceName, DeviceMatch match,
                         const OpenedDevice& found) {
    std::string there;
    switch (match) {
        case DeviceMatch::OtherIds: {
            char ids[64];
            std::snprintf(ids, sizeof ids, "vid 0x%04x, pid 0x%04x", found.vendorId, found.productId);
            there = std::string("a device with other ids (") + ids + ")";
            break;
        }
        case DeviceMatch::OtherSerial:
            there = "a " + deviceName +
                    (found.serial.empty() ? std::string(" without a serial") : " with serial " + PrintableText(found.serial));
            break;
        case DeviceMatch::OtherConnection:
            there = "a " + deviceName + " with its serial, plugged in since it was chosen";
            break;
        case DeviceMatch::Same: break;
    }
    return chosen.path + " is not the " + deviceName + " chosen (" +
           (chosen.serial.empty() ? std::string("without a serial") : "serial " + PrintableText(chosen.serial)) +
           ") any more: " + there + " is there now; nothing was written to it";
}

}  // namespace

void RunOnDevice(const RunContext& context, const DeviceInfo* device, TerminalHost& host, std::size_t run,
                 bool ownProgress, bool describe, DeviceRecord& record) {
    if (device != nullptr) record.device = *device;
    record.startMs = context.session.elapsedMs();
    record.bytesTotal = BytesToWrite(context.settings);
    const std::unique_ptr<DeviceLink> link = device != nullptr || context.anyDevice
                                                 ? context.bus.linkTo(device)
                                                 : std::make_unique<NoDevice>();
    host.keepIn(&context.session, &record);
    RunEvents events(host, context.console, context.session, run, ownProgress, record);
    const RunHold::Notice notice = [&context](const std::string& line) { context.console.errLine(line); };
    // A device chosen is held for from before its handshake, so that no wait
    // for the system falls between its check and its run. Without one, the
    // first found is held for once it has answered.
    std::optional<RunHold> hold;
    if (device != nullptr) hold.emplace("daxo-updater", context.settings.m_DeviceName, notice);
    const HandshakeResult handshake = RunConnectHandshake(*link, context.settings, events, CommandLineFlavor());
    // A signal before the first data report: nothing is begun after it.
    const bool runs = handshake == HandshakeResult::Connected && context.session.beginRun(record);
    if (runs) {
        if (!hold) hold.emplace("daxo-updater", context.settings.m_DeviceName, notice);
        if (ownProgress) context.console.startProgress({std::string()}, record.bytesTotal);
        (void)RunFirmwareUpdate(*link, context.settings, context.image, events, CommandLineFlavor(), context.settle);
        context.session.endRun(record);
        events.endProgress();
    } else if (handshake == HandshakeResult::Connected) {
        record.result = "interrupted";
        host.setRunMessage("Interrupted before the update: nothing was written");
    }
    link->close();
    hold.reset();
    record.durationMs = context.session.elapsedMs() - record.startMs;
    if (handshake == HandshakeResult::Connected) {
        if (describe && device != nullptr && context.bus.describe(*device, record.simulated))
            host.diagnostic(record.simulated);
        host.showAlert(host.runMessage());
    }
    OpenedDevice found;
    const DeviceMatch match = link->stranger(found);
    if (device != nullptr && match != DeviceMatch::Same) {
        record.message = StrangerLine(*device, context.settings.m_DeviceName, match, found);
        context.console.errLine("daxo-updater: " + record.message);
        context.session.note(record.message);
    } else {
        record.message = host.lastAlert();
    }
    host.keepIn(nullptr);
}

std::vector<DeviceRecord> RunOnEveryDevice(const RunContext& context, const std::vector<DeviceInfo>& devices) {
    std::vector<DeviceRecord> records(devices.size());
    std::vector<std::string> labels;
    for (const DeviceInfo& d : devices) labels.push_back(d.path);
    context.console.startProgress(labels, BytesToWrite(context.settings));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        threads.emplace_back([&context, &devices, &records, i] {
            TerminalHost host(context.console, devices[i].path);
            host.setVerifiedImage(true);
            RunOnDevice(context, &devices[i], host, i, false, true, records[i]);
        });
    }
    for (std::thread& t : threads) t.join();
    context.console.finishProgress();
    return records;
}

std::vector<std::string> SummaryTable(const std::vector<DeviceRecord>& records) {
    std::vector<std::vector<std::string>> rows{{"DEVICE", "SERIAL", "RESULT", "OLD", "NEW", "TIME", "MESSAGE"}};
    int complete = 0;
    for (const DeviceRecord& r : records) {
        complete += r.result == "complete";
        rows.push_back({r.device.path, r.device.serial.empty() ? "-" : PrintableText(r.device.serial), r.result,
                        VersionName(r.versionBefore), VersionName(r.versionAfter),
                        ProgressBar::FormatDuration(static_cast<double>(r.durationMs) / 1000.0), r.message});
    }
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - DisplayWidth(row[c]) + 2, ' ');
        }
        lines.push_back(line);
    }
    lines.push_back(std::to_string(complete) + " of " + std::to_string(records.size()) + " device" +
                    (records.size() == 1 ? "" : "s") + " complete");
    return lines;
}

// What mends a refused device, after where the udev rule is found among
// `rulesDirs` (colon-separated): plug it in again (and the rule's group), or
// how to install the rule.
static std::string UdevAdvice(const std::string& rulesDirs) {
    // Where the rule is decides the mend: in place, udev gives the node to the
    // user at the next plug, and to the rule's group where no seat is local.
    std::size_t start = 0;
    while (start <= rulesDirs.size()) {
        std::size_t end = rulesDirs.find(':', start);
        if (end == std::string::npos) end = rulesDirs.size();
        const std::string dir = rulesDirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        std::ifstream rule(dir + "/" DAXO_UDEV_RULE);
        if (!rule) continue;
        std::string advice = "the udev rule " DAXO_UDEV_RULE " is installed in " + dir +
                             ": plug the device in again";
        // The group the rule gives the node to, its comments left aside.
        const std::regex groupKey(R"re(\bGROUP:?="([^"]+)")re");
        std::string line;
        std::smatch group;
        while (std::getline(rule, line))
            if (line.rfind('#', line.find_first_not_of(" \t")) == std::string::npos &&
                std::regex_search(line, group, groupKey))
                return advice + "; where the session is not a local one, join the group " + group[1].str() + " first";
        return advice;
    }
    return "the udev rule " DAXO_UDEV_RULE " is not installed: install the package daxo-updater "
           "(or copy the rule cmake --install puts in " DAXO_UDEV_RULES_PATH " to /etc/udev/rules.d), "
           "then plug the device in again";
}

std::string PermissionLine(const DeviceInfo& device, const UpdaterSettings& settings) {
    // udev's own folders; DAXO_UDEV_RULES_DIRS (colon-separated) stands in for
    // them where the system's may not be written, as in a test.
    const char* dirs = std::getenv("DAXO_UDEV_RULES_DIRS");
    return device.path + ": the " + settings.m_DeviceName + " is there, but this user may not open it: " +
           UdevAdvice(dirs != nullptr ? dirs : "/etc/udev/rules.d:/usr/lib/udev/rules.d");
}
