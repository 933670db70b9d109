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
// Replies carry no sequence number: the host can only count them. Each attempt
// sent owes one reply, so before handing over the exchange waits for those still
// owed and drops them. `inFlight`: how many may still come after (see SettleLink).
bool Exchange(ReportLink& link, const Report& command, EngineStep step, const UpdaterSettings& settings,
              const ShellFlavor& flavor, EngineObserver& observer, Report& reply, int& inFlight) {
    const Command code = StepOf(step).command;
    int owed = 0;
    bool unsure = false;  // a reply came that may answer an earlier report, or an owed one did not come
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
                for (; owed > 0; --owed) unsure |= link.discardReply() != LinkResult::Done;
                inFlight = unsure ? settings.m_ErrorReTryCount - attemptsLeft + 1 : 0;
                return true;
            case ReplyKind::Refused:
                observer.attemptFailed(step, AttemptFailure::Refused);
                break;
            case ReplyKind::Unknown:
                unsure |= received == LinkResult::Done;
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

namespace {

// Settles the link after an exchange that may still have `inFlight` replies on
// their way. Data replies name no address, so a late acceptance of one data
// report would read as the acceptance of the next. A barrier report makes the
// line certain again: get version, whose reply codes (0xF4, 0xE4) no reply to
// erase, data or end carries. The device answers its reports in order, one reply
// each at most, so when the barrier's reply comes, every reply to a report sent
// before it has come, or never will. Those read before it are dropped; whatever
// is read after it answers a report sent after it. This holds however many
// replies were late, and whatever held them, so none survives to be taken for
// the next data report's answer. The barrier goes out once: sent again, an
// earlier copy's late reply would end a later wait too soon. Its reply may be
// waited for m_ErrorReTryCount times (each wait that ends without it is a failed
// attempt of the get-version step), and at most `inFlight` other replies are
// dropped on the way (one per report that may still owe one; a surplus reply is
// a failed attempt too). False when the barrier's reply never came: the run
// cannot tell its replies apart and stops.
bool SettleLink(ReportLink& link, int inFlight, const UpdaterSettings& settings, const ShellFlavor& flavor,
                EngineObserver& observer) {
    const Report barrier = MakeCommandReport(Command::GetVersion);
    bool sent = false;
    for (int attemptsLeft = settings.m_ErrorReTryCount; attemptsLeft > 0; --attemptsLeft) {
        if (!sent && link.send(barrier) != LinkResult::Done) {
            observer.attemptFailed(EngineStep::Version, AttemptFailure::Send);
            continue;
        }
        sent = true;
        Report reply{};
        LinkResult received = link.receive(reply);
        for (; received == LinkResult::Done; received = link.receive(reply)) {
            if (ClassifyReply(reply, Command::GetVersion) != ReplyKind::Unknown) return true;
            if (inFlight == 0) break;  // more replies than reports that owe one
            --inFlight;
            reply.fill(0);
        }
        const bool noReply = received != LinkResult::Done && (received != LinkResult::TimedOut ||
                                                              flavor.receiveTimeoutFails);
        observer.attemptFailed(EngineStep::Version, noReply ? AttemptFailure::NoReply : AttemptFailure::Unknown);
    }
    return false;
}

}  // namespace

HandshakeResult RunConnectHandshake(ReportLink& link, const UpdaterSettings& settings,
                                    EngineObserver& observer, const ShellFlavor& flavor) {
    HandshakeResult result = HandshakeResult::NotFound;
    if (link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime)) {
        Report reply{};
        int inFlight = 0;  // the run starts by dropping what has come, then erases
        if (Exchange(link, MakeCommandReport(Command::GetVersion), EngineStep::Start, settings, flavor, observer,
                     reply, inFlight)) {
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
    // Every exchange after the erase starts on a settled link: none may take a
    // late reply to an earlier report for its own.
    int inFlight = 0;
    const auto exchange = [&](const Report& report, EngineStep step) {
        if (inFlight > 0 && !SettleLink(link, inFlight, settings, flavor, observer)) return false;
        return Exchange(link, report, step, settings, flavor, observer, reply, inFlight);
    };
    if (!exchange(MakeCommandReport(Command::Erase), EngineStep::Erase))
        return EndRun(link, observer, flavor, RunOutcome::Failed, EngineStep::Erase);

    // Data phase: every section is worth the same share of 1000, whatever its size;
    // an empty section is skipped and its share never added.
    const unsigned char* bytes = image.m_pBuffer;
    const uint64_t imageSize = image.m_iBufferSize > 0 ? static_cast<uint64_t>(image.m_iBufferSize) : 0;
    const size_t sectionCount = settings.m_BinSection.size();
    const double share = sectionCount > 0 ? 1000.0 / static_cast<double>(sectionCount) : 0.0;
    for (const BinSection& section : settings.m_BinSection) {
        if (section.size == 0) continue;
        // A section under 16 bytes is one report, worth its share and no more.
        const double units = section.size * 0.0625;
        const double increment = share / (units < 1.0 ? 1.0 : units);
        int counter = 0;
        for (uint64_t offset = 0; offset < section.size; offset += 16) {
            // The last report of a section may reach past the section's end: the
            // device gets erased-flash bytes there, which programming leaves as
            // they were, never image bytes from outside the section.
            unsigned char data[16];
            for (uint64_t i = 0; i < 16; ++i) {
                const uint64_t pos = section.binStartAddr + offset + i;
                data[i] = offset + i < section.size && pos < imageSize ? bytes[pos] : 0xFF;
            }
            const Report report =
                MakeDataReport(section.mcuStartAddr + static_cast<uint32_t>(offset), counter, data);
            if (!exchange(report, EngineStep::Data))
                return EndRun(link, observer, flavor, RunOutcome::Failed, EngineStep::Data);
            // The last report of a section carries what is left of it.
            progress.written += section.size - offset < 16 ? section.size - offset : 16;
            progress.permille += increment;
            observer.progressed(progress);
            counter = (counter + 1) & 3;  // advances only on acceptance
        }
    }

    if (!exchange(MakeCommandReport(Command::GetVersion), EngineStep::Version))
        return EndRun(link, observer, flavor, RunOutcome::Failed, EngineStep::Version);
    observer.versionRead(VersionPoint::AfterUpdate, VersionByte(reply));

    if (!exchange(MakeCommandReport(Command::End), EngineStep::End))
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
