#include "app/cli/UpdateRun.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/cli/ProgressBar.h"
#include "app/cli/WatchedLink.h"
#include "power/RunHold.h"

namespace {

std::vector<uint32_t> SectionSizes(const UpdaterSettings& settings) {
    std::vector<uint32_t> sizes;
    for (const BinSection& s : settings.m_BinSection) sizes.push_back(s.size);
    return sizes;
}

// A link to a device that is not there.
class NoDevice : public ReportLink {
public:
    bool open(uint32_t, uint32_t, int) override { return false; }
    bool send(const Report&) override { return false; }
    bool receive(Report&) override { return false; }
    bool discardReply() override { return false; }
    void discardQueued() override {}
    void close() override {}
};

// Hands a run's lines to the session, each failed attempt marked as one.
class RunTap : public StatusLog {
public:
    RunTap(Session& session, DeviceRecord& record, WatchedLink& watch)
        : session_(session), record_(record), watch_(watch) {}
    void showLog(const std::string& line) override { session_.line(line, &record_, watch_.takeFailedAttempt()); }

private:
    Session& session_;
    DeviceRecord& record_;
    WatchedLink& watch_;
};

}  // namespace

void RunOnDevice(const RunContext& context, const DeviceInfo* device, TerminalHost& host, std::size_t run,
                 bool ownProgress, bool describe, DeviceRecord& record) {
    if (device != nullptr) record.device = *device;
    record.startMs = context.session.elapsedMs();
    const std::unique_ptr<ReportLink> link = device != nullptr || context.anyDevice
                                                 ? context.bus.linkTo(device)
                                                 : std::make_unique<NoDevice>();
    const std::vector<uint32_t> sections = SectionSizes(context.settings);
    WatchedLink watched(*link, sections);
    RunTap tap(context.session, record, watched);
    host.setTap(&tap);
    const HandshakeResult handshake = RunConnectHandshake(watched, context.settings, host, kMacFlavor);
    bool complete = false;
    if (handshake == HandshakeResult::Connected) {
        if (ownProgress) context.console.startProgress({std::string()}, sections);
        host.showProgress(true);
        {
            const RunHold hold("daxo-updater", context.settings.m_DeviceName,
                               [&context](const std::string& line) { context.console.errLine(line); });
            complete = RunFirmwareUpdate(watched, context.settings, context.image, host, kMacFlavor, context.settle);
        }
        host.showProgress(false);
        if (ownProgress)
            context.console.finishProgress();
        else
            context.console.finishRun(run);
    }
    record.durationMs = context.session.elapsedMs() - record.startMs;
    record.versionBefore = watched.versionBefore();
    record.versionAfter = complete ? watched.versionAfter() : -1;
    record.bytesWritten = watched.bytesWritten();
    record.bytesTotal = watched.bytesTotal();
    switch (handshake) {
        case HandshakeResult::NotFound: record.result = "not-found"; break;
        case HandshakeResult::NotInUpgradeMode: record.result = "not-in-upgrade-mode"; break;
        case HandshakeResult::Connected: record.result = complete ? "complete" : "failed"; break;
    }
    if (handshake == HandshakeResult::Connected) {
        if (describe && device != nullptr && context.bus.describe(*device, record.simulated))
            host.diagnostic(record.simulated);
        host.showAlert(host.runMessage());
    }
    record.message = host.lastAlert();
    host.setTap(nullptr);
}

std::vector<DeviceRecord> RunOnEveryDevice(const RunContext& context, const std::vector<DeviceInfo>& devices) {
    std::vector<DeviceRecord> records(devices.size());
    std::vector<std::string> labels;
    for (const DeviceInfo& d : devices) labels.push_back(d.path);
    context.console.startProgress(labels, SectionSizes(context.settings));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        threads.emplace_back([&context, &devices, &records, i] {
            TerminalHost host(context.console, devices[i].path, i);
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

std::string PermissionLine(const DeviceInfo& device, const UpdaterSettings& settings) {
    return device.path + ": the " + settings.m_DeviceName +
           " is there, but this user may not open it: " DAXO_UDEV_ADVICE;
}
