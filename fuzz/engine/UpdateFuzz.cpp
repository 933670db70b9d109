// Runs the whole update sequence against a virtual Tavrin whose faults, sections
// and settings the fuzzer chooses, with either program's flavor, and checks what
// must hold whatever the device does:
//  - the run ends after at most m_ErrorReTryCount attempts per exchange, and
//    per barrier that settles the link before one;
//  - every failed attempt leaves exactly one line, and one final line follows;
//  - no command follows a failed step (a get version may: the barrier);
//  - the updating flag is cleared exactly once, as the flavor orders it;
//  - a run reported complete left the device's flash holding each section's
//    image bytes and erased flash elsewhere, and told the device's version.
// The device answers in order, one reply per command at most, and any fault may
// spoil a reply any number of times: refused, dropped, wrong, garbage, held back
// to the next command, delayed by up to three time-outs, or the device
// unplugged. The sections' flash ranges never overlap (the reader refuses that).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "core/engine/Engine.h"
#include "core/engine/EngineEvents.h"
#include "sim/SimLink.h"
#include "sim/VirtualTavrin.h"
#include "sim/image/TestImage.h"

namespace {

constexpr uint32_t kFlashSize = 0x400;
constexpr int kImageSize = 0x100;

class Host : public EngineHost {
public:
    std::vector<std::string> lines;
    std::vector<std::string> order;  // log, message, runMessage, clearUpdating, in turn
    std::vector<double> progress;
    int clears = 0;

    void showLog(const std::string& line) override {
        lines.push_back(line);
        order.push_back("log");
    }
    bool hasVerifiedImage() const override { return true; }
    void showMessage(const std::string&) override { order.push_back("message"); }
    void enableUpdate() override {}
    void runStarted() override {}
    void setProgress(double value) override { progress.push_back(value); }
    void setRunMessage(const std::string&) override { order.push_back("runMessage"); }
    void setBadge(const std::string&) override {}
    void clearUpdating() override {
        ++clears;
        order.push_back("clearUpdating");
    }
    void diagnostic(const std::string&) override {}
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Counts the failed attempts the engine tells, and passes every event on.
class Counter : public EngineObserver {
public:
    explicit Counter(EngineObserver& next) : next_(next) {}
    int failedAttempts = 0;

    void attemptFailed(EngineStep step, AttemptFailure failure) override {
        ++failedAttempts;
        next_.attemptFailed(step, failure);
    }
    void versionRead(VersionPoint point, unsigned char version) override { next_.versionRead(point, version); }
    void handshakeEnded(HandshakeResult result) override { next_.handshakeEnded(result); }
    void runStarted() override { next_.runStarted(); }
    void progressed(const EngineProgress& progress) override { next_.progressed(progress); }
    void runEnded(const RunEnd& end) override { next_.runEnded(end); }

private:
    EngineObserver& next_;
};

bool Overlap(const BinSection& a, const BinSection& b) {
    return a.size != 0 && b.size != 0 && uint64_t{a.mcuStartAddr} < uint64_t{b.mcuStartAddr} + b.size &&
           uint64_t{b.mcuStartAddr} < uint64_t{a.mcuStartAddr} + a.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool windows = in.ConsumeBool();
    const ShellFlavor& flavor = windows ? kWindowsFlavor : kMacFlavor;

    UpdaterSettings settings;
    settings.m_iVID = 0x1209;
    settings.m_iPID = 0x0001;
    settings.m_TimeoutTime = 1000;
    settings.m_ErrorReTryCount = in.ConsumeIntegralInRange<int>(0, 4);
    const int sectionCount = in.ConsumeIntegralInRange<int>(0, 3);
    size_t reports = 0;
    for (int i = 0; i < sectionCount; ++i) {
        BinSection section;
        section.binStartAddr = in.ConsumeIntegralInRange<uint32_t>(0, kImageSize - 1);
        section.size = in.ConsumeIntegralInRange<uint32_t>(0, kImageSize - section.binStartAddr);
        section.mcuStartAddr = in.ConsumeIntegralInRange<uint32_t>(0, kFlashSize - 0x110);
        for (const BinSection& other : settings.m_BinSection) {
            if (Overlap(section, other)) return 0;
        }
        reports += (section.size + 15) / 16;
        settings.m_BinSection.push_back(section);
    }
    static const CBinBuffer image = testimage::RawImage(kImageSize);

    sim::TavrinConfig config;
    config.flashSize = kFlashSize;
    config.versionAddr = in.ConsumeIntegralInRange<uint32_t>(0, kFlashSize - 1);
    config.latencyMs = in.ConsumeIntegralInRange<int>(0, settings.m_TimeoutTime);
    sim::VirtualTavrin device(config);
    const int faultCount = in.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < faultCount; ++i) {
        sim::Fault fault;
        fault.kind = static_cast<sim::FaultKind>(in.ConsumeIntegralInRange<int>(0, 6));
        fault.target = static_cast<sim::FaultTarget>(in.ConsumeIntegralInRange<int>(1, 4));
        fault.index = in.ConsumeIntegralInRange<int>(0, 20);
        fault.count = in.ConsumeIntegralInRange<int>(1, 5);
        fault.delayMs = in.ConsumeIntegralInRange<int>(0, 3 * settings.m_TimeoutTime);
        device.addFault(fault);
    }

    sim::SimLinkOptions options;
    options.gone = windows ? sim::GoneDevice::TimesOut : sim::GoneDevice::FailsAtOnce;
    sim::SimLink link(device, options);
    if (windows && !link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime)) Fail("connect");
    Host host;
    ShellVoice voice(host, flavor);
    Counter counter(voice);
    const bool complete = RunFirmwareUpdate(link, settings, image, counter, flavor, link.clock());

    // Bounded: one send per attempt, at most m_ErrorReTryCount attempts per
    // exchange, and per barrier, which goes before any exchange but the erase.
    const size_t exchanges = 1 + reports + 2;
    const size_t retries = static_cast<size_t>(settings.m_ErrorReTryCount);
    Check(static_cast<size_t>(link.sendCalls()) <= (2 * exchanges - 1) * retries, "more attempts than allowed");

    Check(!host.lines.empty(), "no final line");
    const std::string& final = host.lines.back();
    const size_t accepted = host.progress.size() - (flavor.resetsProgressAtStart ? 1 : 0);
    unsigned char failedCommand = 0;  // the command of the step that failed
    if (complete) {
        Check(StartsWith(final, "Update complete, new version is FW "), "completion line");
        Check(accepted == reports, "every report accepted once");
    } else if (StartsWith(final, "Device Erase Flash Error(")) {
        failedCommand = 0xC1;
    } else if (StartsWith(final, "Device Download Data Error(")) {
        failedCommand = 0xC2;
    } else if (StartsWith(final, "Write get version code fail(")) {
        Check(accepted == reports, "version step before every report");
        failedCommand = 0xC4;
    } else if (StartsWith(final, "Write end code fail(")) {
        Check(accepted == reports, "end step before every report");
        failedCommand = 0xC3;
    } else {
        Fail("unknown final line");
    }
    // Every failed attempt one line, the run one final line.
    Check(host.lines.size() - 1 == static_cast<size_t>(counter.failedAttempts), "one line per failed attempt");
    if (!complete)
        Check(static_cast<size_t>(counter.failedAttempts) >= retries, "the failed step used all its attempts");

    // No command after a failed step: nothing after a failed erase, no end after
    // a failed data or version step (a get version between data reports is a barrier).
    for (const sim::Packet& p : device.received()) {
        if (failedCommand == 0xC1) Check(p[3] == 0xC1, "a command after the failed erase");
        if (failedCommand == 0xC2 || failedCommand == 0xC4) Check(p[3] != 0xC3, "an end after the failed step");
    }

    Check(host.clears == 1, "updating flag cleared once");
    const std::vector<std::string>& o = host.order;
    if (flavor.messageBoxAtEnd) {
        Check(o.size() >= 3 && o[o.size() - 3] == "clearUpdating" && o[o.size() - 2] == "log" &&
                  o.back() == "message",
              "Windows end order");
    } else {
        Check(o.size() >= 3 && o.back() == "clearUpdating", "macOS clears the flag last");
        Check(!link.isOpen(), "macOS closes its device");
    }

    if (complete) {
        // What the sections put in flash, not how the engine writes them.
        std::vector<unsigned char> expected(kFlashSize, 0xFF);
        for (const BinSection& s : settings.m_BinSection)
            std::copy(image.m_pBuffer + s.binStartAddr, image.m_pBuffer + s.binStartAddr + s.size,
                      expected.begin() + s.mcuStartAddr);
        Check(device.flash() == expected, "complete run left flash unequal to the image");
        const unsigned char v = device.currentVersion();
        Check(final == "Update complete, new version is FW " + std::to_string(v >> 4) + "." + std::to_string(v & 15),
              "completion line tells the device's version");
    }
    return 0;
}
