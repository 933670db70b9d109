#pragma once

#include <cstdint>

// What the connect handshake and the update sequence tell while they run. The
// engine hands these to one observer; the text a user reads is made from them
// at the edge: by each program's ShellVoice, and by the command line's record of a run.

// The exchanges of the conversation, in the order they are made.
enum class EngineStep {
    Start,    // the connect handshake's start code
    Erase,
    Data,
    Version,  // get version, after the data
    End,
};

// Why one attempt at a step failed.
enum class AttemptFailure {
    Send,     // the report did not go out
    NoReply,  // no reply could be read
    Refused,  // the device answered with the step's refused code
    Unknown,  // any other reply, or none where a silent device leaves the reply empty (macOS)
};

enum class VersionPoint {
    Start,        // the handshake's reply, before anything is erased
    AfterUpdate,  // read back after the data
};

enum class HandshakeResult { NotFound, NotInUpgradeMode, Connected };

// The data phase so far: sent after the device was opened (0 written) and after
// each accepted data report.
struct EngineProgress {
    uint64_t written;  // image bytes the accepted data reports carried
    uint64_t total;    // bytes of every section
    // The programs' progress, 0..1000: each section the same share whatever its
    // size, each of its reports 16 bytes' worth of that share (so a section whose
    // last report is short ends a little past its share), an empty section's
    // share never added. A sum of doubles: where it should reach a tenth it may
    // fall a hair short.
    double permille;
};

enum class RunOutcome {
    Complete,  // every report accepted, the end reply too
    NotFound,  // the run opens its own device and found none
    Failed,    // a step's attempts ran out
};

struct RunEnd {
    RunOutcome outcome;
    EngineStep failedStep;  // Failed: the step whose attempts ran out
};

// Receives the events of one handshake or run, on the thread that runs it, in
// the order they happen.
class EngineObserver {
public:
    virtual ~EngineObserver() = default;

    // --- both
    // One attempt at `step` failed; the engine tries again while attempts are left.
    virtual void attemptFailed(EngineStep step, AttemptFailure failure) = 0;
    // The device reported its version.
    virtual void versionRead(VersionPoint point, unsigned char version) = 0;

    // --- connect handshake: its end, after the start version when connected
    virtual void handshakeEnded(HandshakeResult result) = 0;

    // --- update sequence
    // The run has begun; its device is not open yet.
    virtual void runStarted() = 0;
    virtual void progressed(const EngineProgress& progress) = 0;
    // The run's last event.
    virtual void runEnded(const RunEnd& end) = 0;
};
