#include "app/cli/Commands.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/HidapiLink.h"
#include "app/cli/ProgressBar.h"
#include "app/cli/ShippedConfig.h"
#include "app/cli/Stamp.h"
#include "app/cli/TerminalHost.h"
#include "core/config/ConfigReader.h"
#include "core/engine/Engine.h"
#include "core/image/BinBuffer.h"
#include "core/image/VerifyBin.h"
#include "sim/SimLink.h"
#include "sim/SimulatedTavrin.h"
#include "sim/VirtualTavrin.h"

namespace fs = std::filesystem;

namespace {

// Collects the reader's lines, for a command that shows them only on failure.
class LineCollector : public StatusLog {
public:
    void showLog(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

void Complain(const std::string& text) { std::fprintf(stderr, "daxo-updater: %s\n", text.c_str()); }

// The shipped document unless --config names another. A file that cannot be read
// gets a line on stderr; the reader's own lines go to `log`.
bool LoadSettings(const Invocation& inv, UpdaterSettings& settings, StatusLog& log) {
    if (!inv.hasConfig)
        return ReadUpdaterInfo(reinterpret_cast<const char*>(kShippedUpdaterInfo), kShippedUpdaterInfoSize,
                               settings, log);
    std::vector<char> bytes;
    if (!ReadConfigFile(inv.configPath, bytes)) {
        Complain("can't read the configuration " + inv.configPath);
        return false;
    }
    return ReadUpdaterInfo(bytes.data(), bytes.size(), settings, log);
}

// Browse's load-and-verify step, with the macOS alerts shown as lines.
bool LoadAndVerify(const std::string& path, const UpdaterSettings& settings, CBinBuffer& image,
                   TerminalHost& host) {
    host.showLog("Open " + path);
    if (!image.Load(path.c_str())) {
        host.showAlert("Can't open bin file: Cna't load " + path);
        return false;
    }
    if (!VerifyBin(image, settings, host)) {
        host.showAlert("Bin file error: Bin is damage!");
        return false;
    }
    return true;
}

std::vector<uint32_t> SectionSizes(const UpdaterSettings& settings) {
    std::vector<uint32_t> sizes;
    for (const BinSection& s : settings.m_BinSection) sizes.push_back(s.size);
    return sizes;
}

// The handshake, then the run, over one link, as the macOS program does them:
// each opens and closes the device itself. The final message comes last.
int ConnectAndUpdate(ReportLink& link, EngineClock& clock, const UpdaterSettings& settings,
                     const CBinBuffer& image, TerminalHost& host, bool& ran) {
    ran = false;
    if (RunConnectHandshake(link, settings, host, kMacFlavor) != HandshakeResult::Connected) return kExitFailed;
    ProgressBar progress(stderr, isatty(STDERR_FILENO) != 0, SectionSizes(settings));
    host.attachProgress(&progress);
    progress.start();
    const bool complete = RunFirmwareUpdate(link, settings, image, host, kMacFlavor, clock);
    progress.finish();
    host.attachProgress(nullptr);
    ran = true;
    return complete ? kExitOk : kExitFailed;
}

}  // namespace

int RunVerify(const Invocation& inv) {
    TerminalHost host(stdout, stderr);
    UpdaterSettings settings;
    if (!LoadSettings(inv, settings, host)) return kExitUsage;
    CBinBuffer image;
    return LoadAndVerify(inv.operands[0], settings, image, host) ? kExitOk : kExitFailed;
}

int RunStamp(const Invocation& inv) {
    const std::string& rawPath = inv.operands[0];
    const std::string& outPath = inv.operands[1];
    UpdaterSettings settings;
    LineCollector readerLines;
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
    std::error_code ec;
    const bool emptyFile = fs::is_regular_file(rawPath, ec) && fs::file_size(rawPath, ec) == 0 && !ec;
    if (!image.Load(rawPath.c_str()) && !emptyFile) {
        Complain("can't open the raw image " + rawPath);
        return kExitFailed;
    }
    std::string error;
    if (!StampImage(image, settings, inv.stampVersion, error)) {
        Complain("can't stamp " + rawPath + ": " + error);
        return kExitFailed;
    }
    if (!image.Save(outPath.c_str())) {
        Complain("can't write " + outPath);
        return kExitFailed;
    }
    std::printf("Stamped %s: vid 0x%04x, pid 0x%04x, version FW %d.%d, checksum 0x%02x%02x\n", outPath.c_str(),
                settings.m_iVID, settings.m_iPID, inv.stampVersion >> 4, inv.stampVersion & 0x0F,
                image.Get(static_cast<int>(settings.m_BinChechsumFieldAddr)),
                image.Get(static_cast<int>(settings.m_BinChechsumFieldAddr + 1)));
    return kExitOk;
}

int RunUpdate(const Invocation& inv) {
    TerminalHost host(stdout, stderr);
    UpdaterSettings settings;
    if (!LoadSettings(inv, settings, host)) return kExitUsage;
    CBinBuffer image;
    if (!LoadAndVerify(inv.operands[0], settings, image, host)) return kExitFailed;
    host.setVerifiedImage(true);

    int exitCode = kExitFailed;
    bool ran = false;
    if (!inv.simulate) {
        HidapiLink link;
        exitCode = ConnectAndUpdate(link, SystemClock(), settings, image, host, ran);
    } else {
        const sim::TavrinConfig config = TavrinConfigFor(settings, inv.sim);
        if (!FitsReportAddressSpace(config)) {
            Complain("can't simulate this configuration: its sections reach past the 24-bit flash addresses");
            return kExitFailed;
        }
        sim::VirtualTavrin device(config);
        for (const sim::Fault& fault : inv.sim.faults) device.addFault(fault);
        sim::SimLinkOptions options;
        options.devicePresent = !inv.sim.absent;
        options.vendorId = settings.m_iVID;
        options.productId = settings.m_iPID;
        options.timeout = sim::TimeoutMeaning::ReceiveEmpty;  // as the macOS program meets a silent device
        options.time = sim::TimeSource::Real;
        sim::SimLink link(device, options);
        exitCode = ConnectAndUpdate(link, link.clock(), settings, image, host, ran);
        if (ran) {
            std::string summary;
            FlashMatchesImage(device.flash(), config.flashStart, image, settings, summary);
            host.diagnostic(summary);
        }
    }
    if (ran) host.showAlert(host.runMessage());
    return exitCode;
}
