// Runs the whole update sequence against a virtual Tavrin whose faults, sections
// and settings the fuzzer chooses, with either program's flavor, and checks what
// must hold whatever the device does:
//  - the run ends after at most m_ErrorReTryCount attempts per exchange;
//  - every failed attempt leaves exactly one line, and one final line follows;
//  - no command follows a failed step;
//  - the updating flag is cleared exactly once, as the flavor orders it;
//  - a run reported complete left the device's flash equal to the image and
//    told the device's version.
// The device answers in order, and within one time-out of each command unless a
// fault spoils the reply: refused, dropped, wrong, garbage, unplugged, and at
// most one reply of the run late (held back to the next command, or delayed
// by up to three time-outs). Replies carry no sequence number, so past that (a
// device slower than the time-out, a second late reply) no host can tell a
// lost reply from a late one.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "core/engine/Engine.h"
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
        section.mcuStartAddr = in.ConsumeIntegralInRange<uint32_t>(0, kFlashSize - 0x100) & ~0xFu;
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
    bool lateReply = false;
    for (int i = 0; i < faultCount; ++i) {
        sim::Fault fault;
        fault.kind = static_cast<sim::FaultKind>(in.ConsumeIntegralInRange<int>(0, 6));
        fault.target = static_cast<sim::FaultTarget>(in.ConsumeIntegralInRange<int>(1, 4));
        fault.index = in.ConsumeIntegralInRange<int>(0, 20);
        fault.count = in.ConsumeIntegralInRange<int>(1, 5);
        fault.delayMs = in.ConsumeIntegralInRange<int>(0, 3 * settings.m_TimeoutTime);
        if (fault.kind == sim::FaultKind::Late || fault.kind == sim::FaultKind::Delay) {
            if (lateReply) continue;
            lateReply = true;
            fault.count = 1;
        }
        device.addFault(fault);
    }

    sim::SimLinkOptions options;
    options.gone = windows ? sim::GoneDevice::TimesOut : sim::GoneDevice::FailsAtOnce;
    sim::SimLink link(device, options);
    if (windows && !link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime)) Fail("connect");
    Host host;
    const bool complete = RunFirmwareUpdate(link, settings, image, host, flavor, link.clock());

    // Bounded: one send per attempt, at most m_ErrorReTryCount attempts per exchange.
    const size_t exchanges = 1 + reports + 2;
    Check(static_cast<size_t>(link.sendCalls()) <= exchanges * static_cast<size_t>(settings.m_ErrorReTryCount),
          "more attempts than allowed");

    Check(!host.lines.empty(), "no final line");
    const std::string& final = host.lines.back();
    const size_t accepted = host.progress.size() - (flavor.resetsProgressAtStart ? 1 : 0);
    size_t succeeded = 0;  // exchanges that got their accepted reply
    int lastAllowed = 0xC3;
    if (complete) {
        Check(StartsWith(final, "Update complete, new version is FW "), "completion line");
        Check(accepted == reports, "every report accepted once");
        succeeded = exchanges;
    } else if (StartsWith(final, "Device Erase Flash Error(")) {
        succeeded = 0;
        lastAllowed = 0xC1;
    } else if (StartsWith(final, "Device Download Data Error(")) {
        succeeded = 1 + accepted;
        lastAllowed = 0xC2;
    } else if (StartsWith(final, "Write get version code fail(")) {
        Check(accepted == reports, "version step before every report");
        succeeded = 1 + reports;
        lastAllowed = 0xC4;
    } else if (StartsWith(final, "Write end code fail(")) {
        Check(accepted == reports, "end step before every report");
        succeeded = 1 + reports + 1;
    } else {
        Fail("unknown final line");
    }
    // Every failed attempt one line, the run one final line.
    Check(host.lines.size() - 1 == static_cast<size_t>(link.sendCalls()) - succeeded, "one line per failed attempt");
    if (!complete && settings.m_ErrorReTryCount > 0) {
        Check(static_cast<size_t>(link.sendCalls()) >= succeeded + static_cast<size_t>(settings.m_ErrorReTryCount),
              "the failed step used all its attempts");
    }

    // No command after a failed step.
    const int order[] = {0xC1, 0xC2, 0xC4, 0xC3};
    const int allowed = static_cast<int>(std::find(order, order + 4, lastAllowed) - order);
    for (const sim::Packet& p : device.received()) {
        const int step = static_cast<int>(std::find(order, order + 4, p[3]) - order);
        Check(step <= allowed, "a command after the failed step");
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
        std::vector<unsigned char> expected(kFlashSize, 0xFF);
        for (const BinSection& s : settings.m_BinSection) {
            for (uint32_t offset = 0; offset < s.size; offset += 16) {
                for (uint32_t j = 0; j < 16; ++j) {
                    const uint32_t from = s.binStartAddr + offset + j;
                    expected[s.mcuStartAddr + offset + j] &= from < kImageSize ? image.m_pBuffer[from] : 0xFF;
                }
            }
        }
        Check(device.flash() == expected, "complete run left flash unequal to the image");
        const unsigned char v = device.currentVersion();
        Check(final == "Update complete, new version is FW " + std::to_string(v >> 4) + "." + std::to_string(v & 15),
              "completion line tells the device's version");
    }
    return 0;
}
