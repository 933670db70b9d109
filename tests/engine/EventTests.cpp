// What the engine tells its observer, in order: each failed attempt with its
// step and kind, the versions, the progress in bytes, the end; and the results
// a link's platform counts stand for.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/image/TestImage.h"
#include "tests/support/EngineHarness.h"

namespace {

using sim::Fault;
using sim::FaultKind;
using sim::FaultTarget;
using Events = std::vector<std::string>;

// The switch has no default, so a compiler can warn when a new step lacks a name; "?" covers a
// value outside the enumerators.
const char* Name(EngineStep step) {
    switch (step) {
        case EngineStep::Start: return "start";
        case EngineStep::Erase: return "erase";
        case EngineStep::Data: return "data";
        case EngineStep::Version: return "version";
        case EngineStep::End: return "end";
    }
    return "?";
}

const char* Name(AttemptFailure failure) {
    switch (failure) {
        case AttemptFailure::Send: return "send";
        case AttemptFailure::NoReply: return "no reply";
        case AttemptFailure::Refused: return "refused";
        case AttemptFailure::Unknown: return "unknown";
    }
    return "?";
}

// Every event as one line.
class EventLog : public EngineObserver {
public:
    Events events;

    void attemptFailed(EngineStep step, AttemptFailure failure) override {
        events.push_back(std::string("attempt ") + Name(step) + ": " + Name(failure));
    }
    void versionRead(VersionPoint point, unsigned char version) override {
        char text[32];
        // Two hex digits with a leading zero if needed, so 0x10 is logged as "10" and 0xE3 as
        // "E3".
        std::snprintf(text, sizeof text, "version %s: %02X", point == VersionPoint::Start ? "start" : "after",
                      version);
        events.push_back(text);
    }
    void handshakeEnded(HandshakeResult result) override {
        // The result's number is the index here, so the names must stay in the order of the
        // HandshakeResult values.
        const char* names[] = {"not found", "not in upgrade mode", "connected"};
        events.push_back(std::string("handshake: ") + names[static_cast<int>(result)]);
    }
    void runStarted() override { events.push_back("run started"); }
    void progressed(const EngineProgress& p) override {
        char text[64];
        // The casts make the arguments match %llu whatever integer type the counts have. Two
        // decimals make the per mille a fixed text that can be compared exactly.
        std::snprintf(text, sizeof text, "progress %llu/%llu %.2f", static_cast<unsigned long long>(p.written),
                      static_cast<unsigned long long>(p.total), p.permille);
        events.push_back(text);
    }
    void runEnded(const RunEnd& end) override {
        // Only a failed run names a step; failedStep is not read for the other two outcomes.
        switch (end.outcome) {
            case RunOutcome::Complete: events.push_back("end: complete"); break;
            case RunOutcome::NotFound: events.push_back("end: not found"); break;
            case RunOutcome::Failed: events.push_back(std::string("end: failed at ") + Name(end.failedStep)); break;
        }
    }
};

// Two sections: 32 bytes (two reports) and 24 (a whole report, then 8 bytes).
// The version after the update is image byte 4 of the test image, 0xE3, written at 0x1004.
UpdaterSettings TwoSections() { return SmallSettings({{0, 32, 0x1000}, {32, 24, 0x2000}}); }

sim::TavrinConfig VersionInImage() {
    sim::TavrinConfig config;
    config.versionAddr = 0x1004;
    return config;
}

// The version comes before the result. Every row whose handshake connects begins with these two
// lines.
const Events kConnected = {"version start: 10", "handshake: connected"};
// The byte counts grow by 16, 16, 16 and 8. The per mille gives each section 500 and counts each
// report as 16 bytes: 16/32 of 500 is 250, then 500 + 16/24 of 500 is 833.33, and 500 + 32/24 of
// 500 is 1166.67. It is therefore not written divided by total.
const Events kData = {"progress 16/56 250.00", "progress 32/56 500.00", "progress 48/56 833.33",
                      "progress 56/56 1166.67"};

// Lets a row put its own lines before, between or after the shared lists; the parts are appended
// in the order given.
Events Join(std::initializer_list<Events> parts) {
    Events all;
    for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(EngineEvents, HandshakeAndRunTellEachStepInOrder) {
    // In a fault, the third value is the arrival it starts at, counted from 0, and the fourth is
    // how many arrivals it lasts. Data with 2 and 1 spoils only the third data report, so the next
    // attempt gets through and the run completes. A fault lasting 3 uses up all the attempts, and
    // the run ends at that step.
    const struct Case {
        const char* name;
        const ShellFlavor* flavor;
        std::vector<Fault> faults;
        bool present;
        bool update;  // the run follows the handshake
        // An attempt that fails and is repeated adds its own line but no progress line, so the
        // byte counts go on where they stopped. After an unplug the first attempt gets no reply
        // and the later ones cannot even send.
        Events expected;
    } cases[] = {
        {"complete", &kMacFlavor, {}, true, true,
         Join({kConnected, {"run started", "progress 0/56 0.00"}, kData, {"version after: E3", "end: complete"}})},
        // A silent device: macOS reads the empty reply as an unknown code, Windows' read fails.
        {"macOS: a refused report and a silent get version", &kMacFlavor,
         {{FaultKind::Refuse, FaultTarget::Data, 2, 1, 0}, {FaultKind::Drop, FaultTarget::Version, 0, 1, 0}}, true, true,
         Join({kConnected, {"run started", "progress 0/56 0.00", kData[0], kData[1], "attempt data: refused"},
               {kData[2], kData[3], "attempt version: unknown", "version after: E3", "end: complete"}})},
        {"Windows: a refused report and a silent get version", &kWindowsFlavor,
         {{FaultKind::Refuse, FaultTarget::Data, 2, 1, 0}, {FaultKind::Drop, FaultTarget::Version, 0, 1, 0}}, true, true,
         Join({kConnected, {"run started", "progress 0/56 0.00", kData[0], kData[1], "attempt data: refused"},
               {kData[2], kData[3], "attempt version: no reply", "version after: E3", "end: complete"}})},
        {"unplugged at the third data report", &kMacFlavor, {{FaultKind::Unplug, FaultTarget::Data, 2, 1, 0}}, true, true,
         Join({kConnected, {"run started", "progress 0/56 0.00", kData[0], kData[1]},
               {"attempt data: no reply", "attempt data: send", "attempt data: send", "end: failed at data"}})},
        {"the erase answered with another command's code", &kWindowsFlavor,
         {{FaultKind::Wrong, FaultTarget::Erase, 0, 3, 0}}, true, true,
         Join({kConnected, {"run started", "progress 0/56 0.00", "attempt erase: unknown", "attempt erase: unknown",
                            "attempt erase: unknown", "end: failed at erase"}})},
        {"the end refused after the version was read", &kMacFlavor, {{FaultKind::Refuse, FaultTarget::End, 0, 3, 0}},
         true, true,
         Join({kConnected, {"run started", "progress 0/56 0.00"}, kData,
               {"version after: E3", "attempt end: refused", "attempt end: refused", "attempt end: refused",
                "end: failed at end"}})},
        {"get version refused after the data", &kMacFlavor, {{FaultKind::Refuse, FaultTarget::Version, 0, 3, 0}},
         true, true,
         Join({kConnected, {"run started", "progress 0/56 0.00"}, kData,
               {"attempt version: refused", "attempt version: refused", "attempt version: refused",
                "end: failed at version"}})},
        {"not in upgrade mode", &kMacFlavor, {{FaultKind::Refuse, FaultTarget::Start, 0, 3, 0}}, true, false,
         {"attempt start: refused", "attempt start: refused", "attempt start: refused",
          "handshake: not in upgrade mode"}},
        {"no device", &kMacFlavor, {}, false, true, {"handshake: not found", "run started", "end: not found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device and link for each row, so no fault, open link or written flash carries over
        // from the row before.
        EngineRun run(*c.flavor, VersionInImage());
        // The faults are set before the handshake, yet those on get version strike only after the
        // data: the rows that have them still expect the whole of kConnected.
        for (const Fault& fault : c.faults) run.device.addFault(fault);
        run.link.setDevicePresent(c.present);
        const UpdaterSettings settings = TwoSections();
        EventLog log;
        // The same log goes to the handshake and the run, so the order is checked across both.
        const HandshakeResult handshake = RunConnectHandshake(run.link, settings, log, *c.flavor);
        // The run also follows a handshake that found no device: it must still tell its start,
        // then end as not found.
        if (c.update) {
            const bool complete =
                RunFirmwareUpdate(run.link, settings, testimage::RawImage(0x40), log, *c.flavor, run.link.clock());
            // The returned value and the last event must agree, since a caller may rely on either
            // one.
            EXPECT_EQ(complete, log.events.back() == "end: complete");
        }
        EXPECT_EQ(log.events, c.expected);
        // A flavor without keepsDeviceOpen must leave the link closed in every row, also when only
        // the handshake ran.
        EXPECT_EQ(run.link.isOpen(), c.flavor->keepsDeviceOpen && handshake != HandshakeResult::NotFound)
            << "a run lets its device go after telling its end, unless Connect's device serves the next";
    }
}

// The platform layers' counts: the bytes moved, 0 for a time-out, -1 for a failure.
TEST(LinkResults, PlatformCountsStandForTheLinksResults) {
    // The sign of the count decides. Any positive count is Done, 1 as well as 33, so the size of a
    // report plays no part. The failure value is used only for a negative count; 0 is a time-out
    // whichever failure is passed.
    const struct {
        int count;
        LinkResult failure;
        LinkResult expected;
    } cases[] = {
        {33, LinkResult::IoError, LinkResult::Done},       {1, LinkResult::DeviceGone, LinkResult::Done},
        {0, LinkResult::IoError, LinkResult::TimedOut},    {0, LinkResult::DeviceGone, LinkResult::TimedOut},
        {-1, LinkResult::IoError, LinkResult::IoError},    {-1, LinkResult::DeviceGone, LinkResult::DeviceGone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResultOfCount(c.count, c.failure), c.expected) << c.count << " " << static_cast<int>(c.failure);
}

}  // namespace
