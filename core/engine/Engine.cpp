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
    false,                       // receiveTimeoutFails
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
    true,                                // receiveTimeoutFails
};

namespace {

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

// One exchange's command and its lines: one per kind of failed attempt, and the
// final line when the attempts run out.
struct Step {
    Command command;
    LineText sendFailed;
    LineText receiveFailed;
    LineText refused;
    LineText unknown;
    LineText final;
};

// Every step's lines. The number a line shows, as in "Device Download Data
// Error(105)", is its entry's line in this file: users quote it, the programs'
// tests and documents show it, and the tests check that each entry stands at
// its number. So an edit above or among these tables keeps every entry on its
// line, and the two lines of a run that finds no device keep theirs (243, 244).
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

const Step& StepOf(EngineStep step) {
    switch (step) {
        case EngineStep::Start: return kStartStep;
        case EngineStep::Erase: return kEraseStep;
        case EngineStep::Data: return kDataStep;
        case EngineStep::Version: return kVersionStep;
        case EngineStep::End: return kEndStep;
    }
    return kStartStep;
}

const LineText& AttemptLine(const Step& step, AttemptFailure failure) {
    switch (failure) {
        case AttemptFailure::Send: return step.sendFailed;
        case AttemptFailure::NoReply: return step.receiveFailed;
        case AttemptFailure::Refused: return step.refused;
        case AttemptFailure::Unknown: return step.unknown;
    }
    return step.unknown;
}

class RealClock : public EngineClock {
public:
    void sleepMs(int ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

}  // namespace

EngineClock& SystemClock() {
    static RealClock clock;
    return clock;
}

uint64_t BytesToWrite(const UpdaterSettings& settings) {
    uint64_t total = 0;
    for (const BinSection& section : settings.m_BinSection) total += section.size;
    return total;
}

namespace {

// One command report and its reply. Every attempt sends the same bytes and
// leaves one failed attempt when it fails; the attempts follow each other with
// no pause. True on the accepted reply, which is left in `reply`.
//
// Replies carry no sequence number: the host can only count them. Every attempt
// that went out owes one reply, and one that timed out may still send it. So a
// reply read here answers one of this report's attempts (they are all the same
// bytes), and before the exchange hands over to a different report it waits for
// the replies still owed and drops them. Each such wait ends as soon as its reply
// comes, so the cost is at most one more time-out for each reply that never comes.
bool Exchange(ReportLink& link, const Report& command, EngineStep step, const UpdaterSettings& settings,
              const ShellFlavor& flavor, EngineObserver& observer, Report& reply) {
    const Command code = StepOf(step).command;
    int owed = 0;
    for (int attemptsLeft = settings.m_ErrorReTryCount; attemptsLeft > 0; --attemptsLeft) {
        if (link.send(command) != LinkResult::Done) {
            observer.attemptFailed(step, AttemptFailure::Send);
            continue;
        }
        ++owed;
        reply.fill(0);
        const LinkResult received = link.receive(reply);
        if (received == LinkResult::Done) {
            --owed;
        } else if (received != LinkResult::TimedOut || flavor.receiveTimeoutFails) {
            observer.attemptFailed(step, AttemptFailure::NoReply);
            continue;
        }
        // A time-out that does not fail the attempt leaves the reply empty: an unknown code.
        switch (ClassifyReply(reply, code)) {
            case ReplyKind::Accepted:
                for (; owed > 0; --owed) link.discardReply();
                return true;
            case ReplyKind::Refused:
                observer.attemptFailed(step, AttemptFailure::Refused);
                break;
            case ReplyKind::Unknown:
                observer.attemptFailed(step, AttemptFailure::Unknown);
                break;
        }
    }
    return false;
}

// Tells the run's end, then lets the device go unless Connect's device serves the next run.
bool EndRun(ReportLink& link, EngineObserver& observer, const ShellFlavor& flavor, RunOutcome outcome,
            EngineStep step) {
    observer.runEnded({outcome, step});
    if (!flavor.keepsDeviceOpen) link.close();
    return outcome == RunOutcome::Complete;
}

}  // namespace

void ShellVoice::runStarted() {
    if (flavor_.dockBadge) host_.setBadge("Error");
    if (flavor_.runStartsTimer) host_.runStarted();
}

void ShellVoice::progressed(const EngineProgress& progress) {
    // Nothing written yet: the device is open and the run about to erase.
    if (progress.written == 0) {
        if (flavor_.resetsProgressAtStart) host_.setProgress(0.0);
        return;
    }
    host_.setProgress(flavor_.truncatedProgress ? std::trunc(progress.permille) : progress.permille);
}

// The end of a run. The macOS shell's timer takes the cleared flag as the sign
// that the run message and the badge are complete, so clearing it is the last
// write there; the Windows worker clears it first and then shows its own box.
void ShellVoice::runEnded(const RunEnd& end) {
    if (end.outcome == RunOutcome::NotFound) {
        // Only the alert tells the user; the status log gets no line.
        host_.diagnostic(Text({"Can't connect to device(%d)", __LINE__}));
        host_.setRunMessage(Text({"Can't connect to device(%d)", __LINE__}));
        host_.clearUpdating();
        return;
    }
    const bool complete = end.outcome == RunOutcome::Complete;
    const std::string text = complete ? VersionText("Update complete, new version is FW %d.%d", newVersion_)
                                      : Text(StepOf(end.failedStep).final);
    if (flavor_.messageBoxAtEnd) {
        host_.clearUpdating();
        host_.showLog(text);
        host_.showMessage(text);
        if (complete) host_.enableUpdate();
    } else {
        if (complete) {
            host_.setRunMessage(text);
            host_.showLog(text);
            host_.enableUpdate();
            if (flavor_.dockBadge) host_.setBadge("Complete!");
        } else {
            host_.showLog(text);
            host_.setRunMessage(text);
        }
        host_.clearUpdating();
    }
}

void ShellVoice::attemptFailed(EngineStep step, AttemptFailure failure) {
    host_.showFailedAttempt(Text(AttemptLine(StepOf(step), failure)));
}

void ShellVoice::versionRead(VersionPoint point, unsigned char version) {
    if (point == VersionPoint::Start)
        host_.showLog(VersionText(flavor_.versionLine, version));
    else
        newVersion_ = version;
}

void ShellVoice::handshakeEnded(HandshakeResult result) {
    switch (result) {
        case HandshakeResult::NotFound: {
            const std::string line = "Can't find device";
            const std::string message = "Can't find device, Please connect device!";
            if (flavor_.messageBeforeNotFoundLine) {
                host_.showMessage(message);
                host_.showLog(line);
            } else {
                host_.showLog(line);
                host_.showMessage(message);
            }
            break;
        }
        case HandshakeResult::NotInUpgradeMode: {
            const std::string line = Text(kStartStep.final);
            host_.showLog(line);
            host_.showMessage(line);
            break;
        }
        case HandshakeResult::Connected:
            if (host_.hasVerifiedImage()) host_.enableUpdate();
            break;
    }
}

HandshakeResult RunConnectHandshake(ReportLink& link, const UpdaterSettings& settings,
                                    EngineObserver& observer, const ShellFlavor& flavor) {
    HandshakeResult result = HandshakeResult::NotFound;
    if (link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime)) {
        Report reply{};
        if (Exchange(link, MakeCommandReport(Command::GetVersion), EngineStep::Start, settings, flavor, observer,
                     reply)) {
            observer.versionRead(VersionPoint::Start, VersionByte(reply));
            result = HandshakeResult::Connected;
        } else {
            result = HandshakeResult::NotInUpgradeMode;
        }
    }
    observer.handshakeEnded(result);
    if (!flavor.keepsDeviceOpen) link.close();
    return result;
}

HandshakeResult RunConnectHandshake(ReportLink& link, const UpdaterSettings& settings, EngineHost& host,
                                    const ShellFlavor& flavor) {
    ShellVoice voice(host, flavor);
    return RunConnectHandshake(link, settings, voice, flavor);
}

bool RunFirmwareUpdate(ReportLink& link, const UpdaterSettings& settings, const CBinBuffer& image,
                       EngineObserver& observer, const ShellFlavor& flavor, EngineClock& clock) {
    observer.runStarted();
    if (!flavor.keepsDeviceOpen && !link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime)) {
        observer.runEnded({RunOutcome::NotFound, EngineStep::Start});
        link.close();
        return false;
    }
    EngineProgress progress{0, BytesToWrite(settings), 0.0};
    observer.progressed(progress);

    // A reply that came after its handshake or an earlier run gave up on it
    // (the Windows program keeps Connect's device open) answers nothing here.
    link.discardQueued();

    Report reply{};
    if (!Exchange(link, MakeCommandReport(Command::Erase), EngineStep::Erase, settings, flavor, observer, reply))
        return EndRun(link, observer, flavor, RunOutcome::Failed, EngineStep::Erase);

    // Data phase: every section is worth the same share of 1000, whatever its size;
    // an empty section is skipped and its share never added.
    const unsigned char* bytes = image.m_pBuffer;
    const uint64_t imageSize = image.m_iBufferSize > 0 ? static_cast<uint64_t>(image.m_iBufferSize) : 0;
    const size_t sectionCount = settings.m_BinSection.size();
    const double share = sectionCount > 0 ? 1000.0 / static_cast<double>(sectionCount) : 0.0;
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
            if (!Exchange(link, report, EngineStep::Data, settings, flavor, observer, reply))
                return EndRun(link, observer, flavor, RunOutcome::Failed, EngineStep::Data);
            // The last report of a section carries what is left of it.
            progress.written += section.size - offset < 16 ? section.size - offset : 16;
            progress.permille += increment;
            observer.progressed(progress);
            counter = (counter + 1) & 3;  // advances only on acceptance
        }
    }

    if (!Exchange(link, MakeCommandReport(Command::GetVersion), EngineStep::Version, settings, flavor, observer,
                  reply))
        return EndRun(link, observer, flavor, RunOutcome::Failed, EngineStep::Version);
    observer.versionRead(VersionPoint::AfterUpdate, VersionByte(reply));

    if (!Exchange(link, MakeCommandReport(Command::End), EngineStep::End, settings, flavor, observer, reply))
        return EndRun(link, observer, flavor, RunOutcome::Failed, EngineStep::End);

    // The device is given its time after the end reply before the outcome is told.
    clock.sleepMs(flavor.settleAfterEndMs);
    return EndRun(link, observer, flavor, RunOutcome::Complete, EngineStep::End);
}

bool RunFirmwareUpdate(ReportLink& link, const UpdaterSettings& settings, const CBinBuffer& image,
                       EngineHost& host, const ShellFlavor& flavor, EngineClock& clock) {
    ShellVoice voice(host, flavor);
    return RunFirmwareUpdate(link, settings, image, voice, flavor, clock);
}
