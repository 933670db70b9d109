#include "core/engine/Engine.h"

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <string>
#include <thread>

const ShellFlavor kMacFlavor = {
    "Device Version: FW %d.%d",  // versionLine
    false,                       // messageBeforeNotFoundLine
    false,                       // keepsDeviceOpen
    true,                        // resetsProgressAtStart
    true,                        // dockBadge
    false,                       // messageBoxAtEnd
    false,                       // truncatedProgress
    2000,                        // settleAfterEndMs
    false,                       // runStartsTimer
};

const ShellFlavor kWindowsFlavor = {
    "Current Device Version: FW %d.%d",  // versionLine
    true,                                // messageBeforeNotFoundLine
    true,                                // keepsDeviceOpen
    false,                               // resetsProgressAtStart
    false,                               // dockBadge
    true,                                // messageBoxAtEnd
    true,                                // truncatedProgress
    3000,                                // settleAfterEndMs
    true,                                // runStartsTimer
};

namespace {

class RealClock : public EngineClock {
public:
    void sleepMs(int ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

// A status-log text and the source line that produces it: its "(%d)" shows that
// line's number, so every entry below is written on a line of its own.
struct LineText {
    const char* text;
    int line;
};

// Replaces each "%d" of `pattern`, in order, by the next of `values`.
std::string Substitute(const char* pattern, std::initializer_list<int> values) {
    std::string out;
    auto next = values.begin();
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'd' && next != values.end()) {
            out += std::to_string(*next++);
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

std::string Text(const LineText& line) { return Substitute(line.text, {line.line}); }

std::string VersionText(const char* pattern, unsigned char version) {
    return Substitute(pattern, {VersionMajor(version), VersionMinor(version)});
}

// One exchange's lines: one per kind of failed attempt, and the final line when
// the attempts run out.
struct Step {
    Command command;
    LineText sendFailed;
    LineText receiveFailed;
    LineText refused;
    LineText unknown;
    LineText final;
};

const Step kStartStep = {
    Command::GetVersion,
    {"Write start code fail(%d)", __LINE__},
    {"Read start code reply fail(%d)", __LINE__},
    {"Can't enter into upgrade mode(%d)", __LINE__},
    {"Unknow reply code(%d)", __LINE__},
    {"Device is not in upgrade mode(%d)", __LINE__},
};

const Step kEraseStep = {
    Command::Erase,
    {"Write erase code fail(%d)", __LINE__},
    {"Read erase code reply fail(%d)", __LINE__},
    {"Can't erase mcu(%d)", __LINE__},
    {"Unknow reply code(%d)", __LINE__},
    {"Device Erase Flash Error(%d)", __LINE__},
};

const Step kDataStep = {
    Command::Data,
    {"Write data fail(%d)", __LINE__},
    {"Read data reply fail(%d)", __LINE__},
    {"Can't write data(%d)", __LINE__},
    {"Unknow reply code(%d)", __LINE__},
    {"Device Download Data Error(%d)", __LINE__},
};

const Step kVersionStep = {
    Command::GetVersion,
    {"Write get version code fail(%d)", __LINE__},
    {"Read get version code reply fail(%d)", __LINE__},
    {"Can't get version(%d)", __LINE__},
    {"Unknow reply code(%d)", __LINE__},
    {"Write get version code fail(%d)", __LINE__},
};

const Step kEndStep = {
    Command::End,
    {"Write end code fail(%d)", __LINE__},
    {"Read end code reply fail(%d)", __LINE__},
    {"Can't enter into end mode(%d)", __LINE__},
    {"Unknow reply code(%d)", __LINE__},
    {"Write end code fail(%d)", __LINE__},
};

// A receive that returned true with the reply as the caller cleared it got nothing.
bool Arrived(const Report& reply) {
    for (unsigned char b : reply)
        if (b != 0) return true;
    return false;
}

// One command report and its reply. Every attempt sends the same bytes and
// leaves one line when it fails; the attempts follow each other with no pause.
// True on the accepted reply, which is left in `reply`.
//
// Replies carry no sequence number: the host can only count them. Every attempt
// that went out owes one reply, and one that timed out may still send it. So a
// reply read here answers one of this report's attempts (they are all the same
// bytes), and before the exchange hands over to a different report it waits for
// the replies still owed and drops them. Each such wait ends as soon as its reply
// comes, so the cost is at most one more time-out for each reply that never comes.
bool Exchange(ReportLink& link, const Report& command, const Step& step, const UpdaterSettings& settings,
              StatusLog& log, Report& reply) {
    int owed = 0;
    for (int attemptsLeft = settings.m_ErrorReTryCount; attemptsLeft > 0; --attemptsLeft) {
        if (!link.send(command)) {
            log.showLog(Text(step.sendFailed));
            continue;
        }
        ++owed;
        reply.fill(0);
        if (!link.receive(reply)) {
            log.showLog(Text(step.receiveFailed));
            continue;
        }
        if (Arrived(reply)) --owed;
        switch (ClassifyReply(reply, step.command)) {
            case ReplyKind::Accepted:
                for (; owed > 0; --owed) link.discardReply();
                return true;
            case ReplyKind::Refused:
                log.showLog(Text(step.refused));
                break;
            case ReplyKind::Unknown:
                log.showLog(Text(step.unknown));
                break;
        }
    }
    return false;
}

// The end of a run. The macOS shell's timer takes the cleared flag as the sign
// that the run message and the badge are complete, so clearing it is the last
// write there; the Windows worker clears it first and then shows its own box.
bool FinishRun(ReportLink& link, EngineHost& host, const ShellFlavor& flavor, const std::string& text,
               bool complete) {
    if (flavor.messageBoxAtEnd) {
        host.clearUpdating();
        host.showLog(text);
        host.showMessage(text);
        if (complete) host.enableUpdate();
    } else {
        if (complete) {
            host.setRunMessage(text);
            host.showLog(text);
            host.enableUpdate();
            if (flavor.dockBadge) host.setBadge("Complete!");
        } else {
            host.showLog(text);
            host.setRunMessage(text);
        }
        host.clearUpdating();
    }
    if (!flavor.keepsDeviceOpen) link.close();
    return complete;
}

}  // namespace

EngineClock& SystemClock() {
    static RealClock clock;
    return clock;
}

HandshakeResult RunConnectHandshake(ReportLink& link, const UpdaterSettings& settings, EngineHost& host,
                                    const ShellFlavor& flavor) {
    HandshakeResult result = HandshakeResult::NotFound;
    if (!link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime)) {
        const std::string line = "Can't find device";
        const std::string message = "Can't find device, Please connect device!";
        if (flavor.messageBeforeNotFoundLine) {
            host.showMessage(message);
            host.showLog(line);
        } else {
            host.showLog(line);
            host.showMessage(message);
        }
    } else {
        Report reply{};
        if (Exchange(link, MakeCommandReport(Command::GetVersion), kStartStep, settings, host, reply)) {
            host.showLog(VersionText(flavor.versionLine, VersionByte(reply)));
            if (host.hasVerifiedImage()) host.enableUpdate();
            result = HandshakeResult::Connected;
        } else {
            const std::string line = Text(kStartStep.final);
            host.showLog(line);
            host.showMessage(line);
            result = HandshakeResult::NotInUpgradeMode;
        }
    }
    if (!flavor.keepsDeviceOpen) link.close();
    return result;
}

bool RunFirmwareUpdate(ReportLink& link, const UpdaterSettings& settings, const CBinBuffer& image,
                       EngineHost& host, const ShellFlavor& flavor, EngineClock& clock) {
    if (flavor.dockBadge) host.setBadge("Error");
    if (flavor.runStartsTimer) host.runStarted();
    if (!flavor.keepsDeviceOpen) {
        if (!link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime)) {
            // Only the alert tells the user; the status log gets no line.
            host.diagnostic(Text({"Can't connect to device(%d)", __LINE__}));
            host.setRunMessage(Text({"Can't connect to device(%d)", __LINE__}));
            host.clearUpdating();
            link.close();
            return false;
        }
    }
    if (flavor.resetsProgressAtStart) host.setProgress(0.0);

    // A reply that came after its handshake or an earlier run gave up on it
    // (the Windows program keeps Connect's device open) answers nothing here.
    link.discardQueued();

    Report reply{};
    if (!Exchange(link, MakeCommandReport(Command::Erase), kEraseStep, settings, host, reply))
        return FinishRun(link, host, flavor, Text(kEraseStep.final), false);

    // Data phase: every section is worth the same share of 1000, whatever its size;
    // an empty section is skipped and its share never added.
    const unsigned char* bytes = image.m_pBuffer;
    const uint64_t imageSize = image.m_iBufferSize > 0 ? static_cast<uint64_t>(image.m_iBufferSize) : 0;
    const size_t sectionCount = settings.m_BinSection.size();
    const double share = sectionCount > 0 ? 1000.0 / static_cast<double>(sectionCount) : 0.0;
    double progress = 0.0;
    for (const BinSection& section : settings.m_BinSection) {
        if (section.size == 0) continue;
        const double increment = share / (section.size * 0.0625);
        int counter = 0;
        for (uint64_t offset = 0; offset < section.size; offset += 16) {
            // The last report of a section may reach past the image's end: the
            // device gets erased-flash bytes there rather than anything unread.
            unsigned char data[16];
            for (uint64_t i = 0; i < 16; ++i) {
                const uint64_t pos = section.binStartAddr + offset + i;
                data[i] = pos < imageSize ? bytes[pos] : 0xFF;
            }
            const Report report =
                MakeDataReport(section.mcuStartAddr + static_cast<uint32_t>(offset), counter, data);
            if (!Exchange(link, report, kDataStep, settings, host, reply))
                return FinishRun(link, host, flavor, Text(kDataStep.final), false);
            progress += increment;
            host.setProgress(flavor.truncatedProgress ? std::trunc(progress) : progress);
            counter = (counter + 1) & 3;  // advances only on acceptance
        }
    }

    if (!Exchange(link, MakeCommandReport(Command::GetVersion), kVersionStep, settings, host, reply))
        return FinishRun(link, host, flavor, Text(kVersionStep.final), false);
    const unsigned char version = VersionByte(reply);

    if (!Exchange(link, MakeCommandReport(Command::End), kEndStep, settings, host, reply))
        return FinishRun(link, host, flavor, Text(kEndStep.final), false);

    // The device is given its time after the end reply before the outcome is told.
    clock.sleepMs(flavor.settleAfterEndMs);
    return FinishRun(link, host, flavor, VersionText("Update complete, new version is FW %d.%d", version), true);
}
