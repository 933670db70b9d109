#include "app/cli/Commands.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/Console.h"
#include "app/cli/Session.h"
#include "app/cli/Stamp.h"
#include "app/cli/Station.h"
#include "app/cli/StopSignals.h"
#include "app/cli/TerminalHost.h"
#include "app/cli/UpdateRun.h"
#include "app/cli/VirtualBus.h"
#include "core/config/ConfigReader.h"
#include "core/config/InputFile.h"
#include "core/config/NamedFiles.h"
#include "core/config/ShippedConfig.h"
#include "core/engine/Engine.h"
#include "core/image/BinBuffer.h"
#include "core/image/StampImage.h"
#include "core/image/VerifyBin.h"
#include "hid/hidapi/HidapiLink.h"
#include "sim/TavrinStarter.h"

namespace fs = std::filesystem;

namespace {

void Complain(const std::string& text) { std::fprintf(stderr, "daxo-updater: %s\n", text.c_str()); }

// The shipped document unless --config names another. A file that cannot be
// used gets a line on stderr; the reader's own lines go to `log`. False with
// the line that says why in `problem`.
bool LoadSettings(const Invocation& inv, UpdaterSettings& settings, StatusLog& log, std::string& problem) {
    if (!inv.hasConfig)
        return ReadUpdaterInfo(reinterpret_cast<const char*>(kShippedUpdaterInfo), kShippedUpdaterInfoSize,
                               settings, log);
    const NamedConfig read = ReadNamedUpdaterInfo(inv.configPath, settings, log, problem);
    if (read == NamedConfig::Unusable) Complain(problem);
    return read == NamedConfig::Read;
}

bool LoadSettings(const Invocation& inv, UpdaterSettings& settings, StatusLog& log) {
    std::string problem;
    return LoadSettings(inv, settings, log, problem);
}

// An image of the right size whose ids are not the configured ones: which
// device it is for, after the lines the programs show.
void ForAnotherDevice(const std::string& path, const CBinBuffer& image, const UpdaterSettings& settings) {
    if (image.m_iBufferSize != static_cast<int>(settings.m_BinSize)) return;
    const auto word = [&image](uint32_t at) {
        return static_cast<unsigned>(image.Get(static_cast<int>(at)) << 8 | image.Get(static_cast<int>(at + 1)));
    };
    const unsigned vid = word(settings.m_BinVIDFieldAddr);
    const unsigned pid = word(settings.m_BinPIDFieldAddr);
    if (vid == settings.m_iVID && pid == settings.m_iPID) return;
    char text[256];
    std::snprintf(text, sizeof text, "is an image for another device (vid 0x%04x, pid 0x%04x): the configuration is "
                  "for the %s (vid 0x%04x, pid 0x%04x)", vid, pid, settings.m_DeviceName.c_str(), settings.m_iVID,
                  settings.m_iPID);
    Complain(path + " " + text);
}

// The devices there when the one asked for is not: what --serial or --path may name.
void NameTheOthers(const Invocation& inv, const UpdaterSettings& settings, const std::vector<DeviceInfo>& attached,
                   Console& console) {
    if (attached.empty() || (!inv.hasSerial && !inv.hasPath)) return;
    std::string asked;
    if (inv.hasSerial) asked = "serial " + PrintableText(inv.serial);
    if (inv.hasPath) asked += (asked.empty() ? "path " : " and path ") + inv.devicePath;
    console.errLine("daxo-updater: no " + settings.m_DeviceName + " with " + asked + " is connected; " +
                    (attached.size() == 1 ? "this one is:" : "these are:"));
    for (const DeviceInfo& d : attached) console.errLine("  " + DeviceLine(d));
}

// Browse's load-and-verify step, with the macOS alerts shown as lines; a file
// that cannot be read also gets its reason on stderr. False with the line that
// says why in `problem`.
bool LoadAndVerify(const std::string& path, const UpdaterSettings& settings, CBinBuffer& image,
                   TerminalHost& host, std::string& problem) {
    host.showLog("Open " + path);
    std::string reason;
    if (!image.Load(path.c_str(), reason)) {
        host.showAlert("Can't open bin file: Cna't load " + path);
        problem = "can't read the image " + path + ": " + reason;
        Complain(problem);
        return false;
    }
    SignatureFile signature;
    if (!settings.m_TrustedKeys.empty()) signature = ReadSignatureFile(path.c_str());
    if (!(settings.m_TrustedKeys.empty() ? VerifyBin(image, settings, host)
                                         : VerifyBin(image, signature, settings, host))) {
        host.showAlert("Bin file error: Bin is damage!");
        problem = host.lastAlert();
        ForAnotherDevice(path, image, settings);
        if (!settings.m_TrustedKeys.empty() && !signature.read) {
            problem = "can't read the signature " + path + ".minisig: " + signature.reason;
            Complain(problem);
        }
        return false;
    }
    return true;
}

// The real devices, or the virtual ones the starter planned; `image`: what a
// virtual device's flash should hold after a run.
std::unique_ptr<DeviceBus> MakeBus(const Invocation& inv, const UpdaterSettings& settings,
                                   std::vector<TavrinPlan> plans, const CBinBuffer* image = nullptr) {
    if (!inv.simulate) return std::make_unique<HidapiBus>(settings.m_iVID, settings.m_iPID);
    VirtualBusOptions options;
    options.absent = inv.tavrins.sim.absent;
    options.arriveAfterMs = inv.simArriveAfterMs;
    options.noPermission = inv.simNoPermission;
    options.plugs = inv.simPlugs;
    auto bus = std::make_unique<VirtualBus>(settings, std::move(plans), options);
    bus->setImage(image);
    return bus;
}

// The devices the user means: every one, or the ones with the serial and path asked for.
std::vector<DeviceInfo> Chosen(const std::vector<DeviceInfo>& devices, const Invocation& inv) {
    std::vector<DeviceInfo> chosen;
    for (const DeviceInfo& d : devices) {
        if (inv.hasSerial && d.serial != inv.serial) continue;
        if (inv.hasPath && d.path != inv.devicePath) continue;
        chosen.push_back(d);
    }
    return chosen;
}

// Looks for the devices meant, a few times a second while none is there, up to
// the time --wait gives or until a signal stops the session. Says once that it
// waits. `attached`: every matching device found the last time.
std::vector<DeviceInfo> FindDevices(DeviceBus& bus, const Invocation& inv, const UpdaterSettings& settings,
                                    Console& console, Session& session, std::vector<DeviceInfo>& attached) {
    attached = bus.list();
    std::vector<DeviceInfo> found = Chosen(attached, inv);
    if (!found.empty() || !inv.wait) return found;
    console.errLine("Waiting " + (inv.waitSeconds > 0 ? "up to " + std::to_string(inv.waitSeconds) + " s " : std::string()) +
                    "for a " + settings.m_DeviceName + " in upgrade mode to be connected (Ctrl-C stops)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(inv.waitSeconds);
    constexpr auto kPoll = std::chrono::milliseconds(200);
    while (found.empty() && !session.stopping()) {
        auto next = std::chrono::steady_clock::now() + kPoll;
        if (inv.waitSeconds > 0) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            next = std::min(next, deadline);
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - std::chrono::steady_clock::now());
        if (left.count() > 0) {
            timespec pause{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
            nanosleep(&pause, nullptr);
        }
        if (!session.stopping()) {
            attached = bus.list();
            found = Chosen(attached, inv);
        }
    }
    return found;
}

// Says that `device` may not be opened, and records it so.
DeviceRecord RefusedForPermission(const DeviceInfo& device, const UpdaterSettings& settings) {
    DeviceRecord record;
    record.device = device;
    record.result = "no-permission";
    record.message = PermissionLine(device, settings);
    Complain(record.message);
    return record;
}

// The line a first signal gets at once: what ends first, and how to end at once.
std::string StoppingLine(bool station, std::size_t underWay) {
    std::string text = station ? "Stopping: no device is taken now" : "Stopping:";
    if (underWay == 0) return station ? text : text + " no update is started now";
    if (station) text += ";";
    return text + (underWay == 1 ? std::string(" the update under way ends")
                                 : " the " + std::to_string(underWay) + " updates under way end") +
           " first (Ctrl-C again ends at once)";
}

// A second signal: the runs under way are cut short. Each device is named as
// half written (a virtual one's flash shown as it is), and the log and the JSON
// are closed with the result "interrupted"; StopSignals then ends the program.
void Interrupt(const Invocation& inv, const UpdaterSettings& settings, DeviceBus& bus, Console& console,
               Session& session) {
    console.dropProgress();
    bus.halt();
    std::vector<DeviceRecord> runs = session.runsUnderWay();
    std::sort(runs.begin(), runs.end(),
              [](const DeviceRecord& a, const DeviceRecord& b) { return a.device.path < b.device.path; });
    std::string message = "Interrupted before any update: nothing was written";
    for (DeviceRecord& r : runs) {
        r.result = "interrupted";
        r.message = "Interrupted: the " + settings.m_DeviceName + " at " + r.device.path +
                    (r.device.serial.empty() ? std::string() : " (serial " + PrintableText(r.device.serial) + ")") +
                    " is half written; update it again";
        r.durationMs = session.elapsedMs() - r.startMs;
        if (bus.describe(r.device, r.simulated))
            console.errLine(runs.size() > 1 || inv.all || inv.station ? r.device.path + ": " + r.simulated
                                                                      : r.simulated);
        console.outLine(r.message);
        if (inv.station) session.deviceEnded(r);
    }
    if (runs.size() == 1)
        message = runs[0].message;
    else if (!runs.empty())
        message = "Interrupted: " + std::to_string(runs.size()) + " devices are half written";
    if (runs.empty()) console.outLine(message);
    session.finish("interrupted", kExitInterrupted, message, inv.station ? std::vector<DeviceRecord>() : runs);
}

}  // namespace

int RunVerify(const Invocation& inv) {
    Console console(stdout, stderr);
    TerminalHost host(console);
    UpdaterSettings settings;
    if (!LoadSettings(inv, settings, host)) return kExitUsage;
    CBinBuffer image;
    std::string problem;
    return LoadAndVerify(inv.operands[0], settings, image, host, problem) ? kExitOk : kExitFailed;
}

int RunStamp(const Invocation& inv) {
    const std::string& rawPath = inv.operands[0];
    const std::string& outPath = inv.operands[1];
    UpdaterSettings settings;
    CollectingLog readerLines;
    if (!LoadSettings(inv, settings, readerLines)) {
        for (const std::string& line : readerLines.lines) std::printf("%s\n", line.c_str());
        return kExitUsage;
    }
    if (SameFile(rawPath, outPath)) {
        Complain("won't stamp " + rawPath + " onto itself: OUT must be another file than RAW");
        return kExitFailed;
    }
    CBinBuffer image;
    // The buffer refuses an empty file; for stamp that is a raw image of the wrong size.
    std::string reason;
    if (!image.Load(rawPath.c_str(), reason) && reason != kEmptyFile) {
        Complain("can't open the raw image " + rawPath + ": " + reason);
        return kExitFailed;
    }
    std::string error;
    if (!StampImage(image, settings, inv.stampVersion, error)) {
        Complain("can't stamp " + rawPath + ": " + error);
        return kExitFailed;
    }
    errno = 0;
    if (!image.Save(outPath.c_str())) {
        Complain("can't write " + outPath + ": " + std::strerror(errno != 0 ? errno : EIO));
        return kExitFailed;
    }
    std::printf("Stamped %s: vid 0x%04x, pid 0x%04x, version FW %d.%d, checksum 0x%02x%02x\n", outPath.c_str(),
                settings.m_iVID, settings.m_iPID, inv.stampVersion >> 4, inv.stampVersion & 0x0F,
                image.Get(static_cast<int>(settings.m_BinChechsumFieldAddr)),
                image.Get(static_cast<int>(settings.m_BinChechsumFieldAddr + 1)));
    return kExitOk;
}

int RunList(const Invocation& inv) {
    Session session(inv);
    UpdaterSettings settings;
    CollectingLog readerLines;
    std::string problem;
    if (!LoadSettings(inv, settings, readerLines, problem)) {
        for (const std::string& line : readerLines.lines) {
            if (!inv.json) std::printf("%s\n", line.c_str());
            session.line(line);
        }
        return session.finish("configuration-unreadable", kExitUsage, problem, {});
    }
    session.setConfiguration(settings);
    // Listed even past the report addresses: nothing is written to them.
    std::vector<TavrinPlan> plans;
    if (inv.simulate) (void)PlanTavrins(settings, inv.tavrins, plans);
    const std::unique_ptr<DeviceBus> bus = MakeBus(inv, settings, std::move(plans));
    const std::vector<DeviceInfo> devices = bus->list();
    session.setDevices(devices);
    for (const DeviceInfo& d : devices) {
        if (!inv.json) std::printf("%s\n", DeviceLine(d).c_str());
        if (!d.permitted) Complain(PermissionLine(d, settings));
    }
    std::fflush(stdout);
    if (devices.empty()) {
        char ids[96];
        std::snprintf(ids, sizeof ids, "no %s found (vid 0x%04x, pid 0x%04x)", settings.m_DeviceName.c_str(),
                      settings.m_iVID, settings.m_iPID);
        Complain(ids);
        return session.finish("none", kExitFailed, ids, {});
    }
    return session.finish("found", kExitOk, "", {});
}

int RunUpdate(const Invocation& inv) {
    Session session(inv);
    std::string error;
    // Before anything else: a run that cannot be logged does not touch the device.
    if (inv.hasLog && !session.openLog(error)) {
        Complain(error);
        return session.finish("log-unwritable", kExitFailed, error, {});
    }
    Console console(inv.json ? nullptr : stdout, stderr);
    TerminalHost host(console);
    host.keepIn(&session);
    UpdaterSettings settings;
    std::string problem;
    if (!LoadSettings(inv, settings, host, problem))
        return session.finish("configuration-unreadable", kExitUsage, problem, {});
    session.setConfiguration(settings);
    CBinBuffer image;
    if (!LoadAndVerify(inv.operands[0], settings, image, host, problem))
        return session.finish("image-rejected", kExitFailed, problem, {});
    host.setVerifiedImage(true);
    const uint32_t sum = settings.m_BinChechsumFieldAddr;
    session.setImage(inv.operands[0], image.m_iBufferSize,
                     static_cast<unsigned>(image.Get(static_cast<int>(sum)) << 8 | image.Get(static_cast<int>(sum + 1))),
                     image.Get(static_cast<int>(settings.m_BinVersionFieldAddr)));

    std::vector<TavrinPlan> plans;
    if (inv.simulate && PlanTavrins(settings, inv.tavrins, plans) != TavrinStart::Planned) {
        Complain("can't simulate this configuration: its sections reach past the 24-bit flash addresses");
        return session.finish("failed", kExitFailed, "", {});
    }
    const std::unique_ptr<DeviceBus> bus = MakeBus(inv, settings, std::move(plans), &image);
    // From here on a signal lets the runs under way end (a second one cuts them short).
    const StopSignals signals([&](int) { console.errLine(StoppingLine(inv.station, session.stop())); },
                              [&](int) { Interrupt(inv, settings, *bus, console, session); });
    if (inv.station) return RunStation({*bus, settings, image, console, session, SystemClock(), false}, inv);
    std::vector<DeviceInfo> attached;
    const std::vector<DeviceInfo> devices = FindDevices(*bus, inv, settings, console, session, attached);
    for (const DeviceInfo& d : devices) session.note("found: " + DeviceLine(d));

    // Never write into a device the user did not mean.
    if (devices.size() > 1 && !inv.all) {
        session.setDevices(devices);
        std::string text = std::to_string(devices.size()) + " devices match; choose one with --serial or --path, "
                           "or take them all with --all:";
        Complain(text);
        for (const DeviceInfo& d : devices) {
            console.errLine("  " + DeviceLine(d));
            text += "\n  " + DeviceLine(d);
        }
        return session.finish("several-devices", kExitUsage, text, {});
    }
    for (const DeviceInfo& d : devices) {
        if (d.permitted || inv.all) continue;
        const DeviceRecord record = RefusedForPermission(d, settings);
        // Standard output ends with the run's final line, as a table's line would.
        console.outLine(record.message);
        return session.finish("no-permission", kExitFailed, record.message, {record});
    }

    // A device chosen but not there: none other is taken instead.
    const bool anyDevice = !inv.hasSerial && !inv.hasPath;
    const RunContext context{*bus, settings, image, console, session, SystemClock(), anyDevice};
    if (inv.all && !devices.empty()) {
        // A device this user may not open is not run, but it is reported in its
        // place like every other: in the table, the JSON and the log.
        std::vector<DeviceRecord> records(devices.size());
        std::vector<DeviceInfo> permitted;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].permitted)
                permitted.push_back(devices[i]);
            else
                records[i] = RefusedForPermission(devices[i], settings);
        }
        std::vector<DeviceRecord> runs = RunOnEveryDevice(context, permitted);
        auto run = runs.begin();
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].permitted) records[i] = std::move(*run++);
        for (const std::string& line : SummaryTable(records)) console.outLine(line);
        int complete = 0;
        for (const DeviceRecord& r : records) complete += r.result == "complete";
        const bool all = complete == static_cast<int>(records.size());
        return session.finish(all ? "complete" : "failed", all ? kExitOk : kExitFailed,
                              std::to_string(complete) + " of " + std::to_string(records.size()) + " complete",
                              records);
    }

    DeviceRecord record;
    const DeviceInfo* device = devices.empty() ? nullptr : &devices[0];
    RunOnDevice(context, device, host, 0, true, false, record);
    // None matched the choice (a device that did and was swapped since has its own line).
    if (devices.empty() && record.result == "not-found") NameTheOthers(inv, settings, attached, console);
    if (record.result != "not-found" && record.result != "not-in-upgrade-mode" && inv.simulate) {
        // Every virtual device's state: the one written, and the others left alone.
        for (const DeviceInfo& d : attached) {
            std::string line;
            if (!bus->describe(d, line)) continue;
            console.errLine(attached.size() > 1 ? d.path + ": " + line : line);
            if (device != nullptr && d.path == device->path) record.simulated = line;
        }
    }
    return session.finish(record.result, record.result == "complete" ? kExitOk : kExitFailed, record.message,
                          {record});
}

int RunVersion(const Invocation& inv) {
    UpdaterSettings settings;
    CollectingLog readerLines;
    if (!LoadSettings(inv, settings, readerLines)) {
        for (const std::string& line : readerLines.lines) Complain(line);
        return kExitUsage;
    }
    std::printf("daxo-updater %s\nconfiguration: the shipped document, device %s, document version %s\n",
                DAXO_PROGRAM_VERSION, settings.m_DeviceName.c_str(), settings.m_ScriptVersion.c_str());
    return kExitOk;
}
