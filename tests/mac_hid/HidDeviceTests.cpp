// CHIDDevice against the virtual HID bus, on one thread: events that happen in
// the middle of a receive come from timers on the same run loop.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "hid/mac/HIDDevice.h"
#include "HidTestSupport.h"

namespace machid {
namespace {

using Clock = std::chrono::steady_clock;
using Buffer = std::array<uint8_t, 100>;

Buffer Untouched() {
    Buffer b;
    b.fill(0xEE);
    return b;
}

bool IsUntouched(const Buffer& b, size_t from = 0) {
    for (size_t i = from; i < b.size(); ++i)
        if (b[i] != 0xEE) return false;
    return true;
}

std::string Lines(int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
}

class HidDeviceTest : public BusTest {
protected:
    // Collects the output reports a device gets.
    static void Record(IOHIDDeviceRef device, std::vector<std::vector<uint8_t>>* into) {
        vhid::SetOutputHandler(device, [into](IOHIDDeviceRef, IOHIDReportType type, CFIndex id,
                                              const std::vector<uint8_t>& report) {
            EXPECT_EQ(type, kIOHIDReportTypeOutput);
            EXPECT_EQ(id, 0);
            into->push_back(report);
        });
    }
};

struct MatchCase {
    int vid, pid, usagePage, usage;
    int opened;    // open's result, each device with one attach callback
    bool refused;  // a matching device would not open: the manager failed, nothing written
};

TEST_F(HidDeviceTest, OpensEveryDeviceThatMeetsThePositiveArgumentsUnlessOneRefuses) {
    auto attach = [](uint32_t pid, uint32_t page, uint32_t usage, bool openable) {
        vhid::DeviceDescription s;
        s.vendorId = kVid;
        s.productId = pid;
        s.usagePage = page;
        s.usage = usage;
        s.openable = openable;
        return vhid::Attach(s);
    };
    attach(1, 0xFF00, 1, true);
    attach(2, 0xFF00, 1, true);
    attach(1, 0x0001, 6, true);
    attach(5, 0xFF00, 1, false);

    const MatchCase cases[] = {
        {0, 0, 0, 0, 0, true},  // no restriction: the refusing device fails the manager
        {-1, 0, 0, 0, 0, true},  // a negative value restricts nothing either
        {int(kVid), 5, 0, 0, 0, true},
        {int(kVid), 1, 0, 0, 2, false},
        {int(kVid), 1, 0xFF00, 0, 1, false},
        {0, 0, 0, 6, 1, false},
        {int(kVid), 3, 0, 0, 0, false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.vid << "/" << c.pid << "/" << c.usagePage << "/" << c.usage);
        CHIDDevice hid;
        EXPECT_EQ(hid.open(1, c.vid, c.pid, c.usagePage, c.usage), c.opened);
        EXPECT_EQ(TakeStdout(), c.refused ? "" : "run loop\n" + Lines(c.opened, "attach callback"));
    }

    // One that refuses and comes later is announced and left out without a message.
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, 2, 0, 0), 1);
    TakeStdout();
    LoopAction plug(5, [&] { attach(2, 0xFF00, 1, false); });
    Buffer buffer = Untouched();
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 50), 0);
    EXPECT_EQ(TakeStdout(), "attach callback\ntimeout_callback\n");
    EXPECT_EQ(hid.receive(1, buffer.data(), 32, 0), -1);
}

TEST_F(HidDeviceTest, IndexSelectsInAttachOrderAndPastTheEndSelectsNone) {
    IOHIDDeviceRef first = Plug();
    Plug(kVid, 0x0002);
    IOHIDDeviceRef second = Plug();
    std::vector<std::vector<uint8_t>> toFirst, toSecond;
    Record(first, &toFirst);
    Record(second, &toSecond);

    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 2);
    std::array<uint8_t, 32> report{};
    report[0] = 0xA0;
    EXPECT_EQ(hid.send(0, report.data(), 32, 0), 32);
    report[0] = 0xA1;
    EXPECT_EQ(hid.send(-5, report.data(), 32, 0), 32);  // 0 or less: the first
    report[0] = 0xB0;
    EXPECT_EQ(hid.send(1, report.data(), 32, 0), 32);
    ASSERT_EQ(toFirst.size(), 2u);
    EXPECT_EQ(toFirst[0][0], 0xA0);
    EXPECT_EQ(toFirst[1][0], 0xA1);
    ASSERT_EQ(toSecond.size(), 1u);
    EXPECT_EQ(toSecond[0], std::vector<uint8_t>(report.begin(), report.end()));

    Buffer buffer = Untouched();
    std::array<uint8_t, 24> serial{};
    EXPECT_EQ(hid.send(2, report.data(), 32, 0), -1);
    EXPECT_EQ(hid.receive(2, buffer.data(), 32, 10), -1);
    EXPECT_EQ(hid.getserial(2, serial.data()), -1);
    hid.close(2);
    EXPECT_TRUE(IsUntouched(buffer));
    // Open once each, the manager's open and the record's being one.
    EXPECT_TRUE(vhid::IsOpen(first));
    EXPECT_TRUE(vhid::IsOpen(second));
    EXPECT_EQ(toFirst.size() + toSecond.size(), 3u);
}

TEST_F(HidDeviceTest, CountZeroClosesWhatWasOpenAndSearchesNothing) {
    IOHIDDeviceRef device = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    TakeStdout();
    EXPECT_EQ(hid.open(0, kVid, kPid, 0, 0), 0);
    EXPECT_EQ(hid.open(-3, kVid, kPid, 0, 0), 0);
    EXPECT_EQ(TakeStdout(), "");
    EXPECT_FALSE(vhid::IsOpen(device));  // its one open went with the record, and the manager too
    EXPECT_FALSE(vhid::IsScheduled(device));
    std::array<uint8_t, 32> report{};
    EXPECT_EQ(hid.send(0, report.data(), 32, 0), -1);
}

TEST_F(HidDeviceTest, SecondOpenDiscardsTheFirstListWithItsQueuedReports) {
    IOHIDDeviceRef a = Plug(kVid, 1);
    IOHIDDeviceRef b = Plug(kVid, 2);
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, 0, 0, 0), 2);
    ASSERT_TRUE(vhid::DeliverInput(a, Bytes(32, 1)));
    Buffer buffer = Untouched();
    ASSERT_EQ(hid.receive(1, buffer.data(), 32, 0), 0);  // runs the loop: a's report is queued now
    TakeStdout();

    // A new manager with the new matching; b is closed with the old one and gone from the list.
    ASSERT_EQ(hid.open(1, kVid, 1, 0, 0), 1);
    EXPECT_EQ(TakeStdout(), "run loop\nattach callback\n");
    EXPECT_TRUE(vhid::IsOpen(a));
    EXPECT_FALSE(vhid::IsOpen(b));
    EXPECT_EQ(hid.receive(1, buffer.data(), 32, 0), -1);
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 0), 0);  // a's old report went with the old list
    EXPECT_TRUE(IsUntouched(buffer));
}

// A device attached while no run loop ran was announced under the earlier
// matching; the next open counts each device once, under its own matching.
TEST_F(HidDeviceTest, SecondOpenCountsEachDeviceOnceUnderItsOwnMatching) {
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, 0, 0, 0), 0);
    IOHIDDeviceRef same = Plug(kVid, kPid);
    Plug(kVid, 7);  // met the first matching only
    EXPECT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    EXPECT_EQ(TakeStdout(), "run loop\nrun loop\nattach callback\n");
    EXPECT_TRUE(vhid::IsOpen(same));
}

TEST_F(HidDeviceTest, ReportsComeOutOldestFirstCutTo64ThenToTheLength) {
    IOHIDDeviceRef device = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    const auto shortReport = Bytes(10, 1), longReport = Bytes(70, 2), third = Bytes(40, 3);
    for (const auto& r : {shortReport, longReport, third}) ASSERT_TRUE(vhid::DeliverInput(device, r));
    TakeStdout();

    Buffer buffer = Untouched();
    ASSERT_EQ(hid.receive(0, buffer.data(), 100, 1000), 10);
    EXPECT_TRUE(std::equal(shortReport.begin(), shortReport.end(), buffer.begin()));
    EXPECT_TRUE(IsUntouched(buffer, 10));

    // The other two are queued now: taken without running the loop, so without a timer.
    buffer = Untouched();
    ASSERT_EQ(hid.receive(0, buffer.data(), 100, 0), 64);
    EXPECT_TRUE(std::equal(longReport.begin(), longReport.begin() + 64, buffer.begin()));
    EXPECT_TRUE(IsUntouched(buffer, 64));
    buffer = Untouched();
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 0), 32);
    EXPECT_TRUE(std::equal(third.begin(), third.begin() + 32, buffer.begin()));
    EXPECT_TRUE(IsUntouched(buffer, 32));
    EXPECT_EQ(TakeStdout(), "");

    buffer = Untouched();
    EXPECT_EQ(hid.receive(0, buffer.data(), 0, 1000), 0);  // length 0: at once, nothing touched
    EXPECT_EQ(hid.receive(0, buffer.data(), -1, 1000), 0);
    EXPECT_TRUE(IsUntouched(buffer));
    EXPECT_EQ(TakeStdout(), "");
}

TEST_F(HidDeviceTest, ReportsWithAnErrorResultFromAnotherSenderOrEmptyAreNotQueued) {
    IOHIDDeviceRef device = Plug();
    IOHIDDeviceRef other = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 2);
    ASSERT_TRUE(vhid::DeliverInput(device, Bytes(32, 1), kIOReturnError));
    ASSERT_TRUE(vhid::DeliverInput(device, Bytes(32, 2), kIOReturnSuccess, other));
    ASSERT_TRUE(vhid::DeliverInput(device, {}, kIOReturnSuccess));
    const auto good = Bytes(32, 4);
    ASSERT_TRUE(vhid::DeliverInput(device, good));

    Buffer buffer = Untouched();
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 1000), 32);
    EXPECT_TRUE(std::equal(good.begin(), good.end(), buffer.begin()));
    buffer = Untouched();
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 20), 0);
    EXPECT_EQ(hid.receive(1, buffer.data(), 32, 20), 0);  // nor under the other device
    EXPECT_TRUE(IsUntouched(buffer));
}

TEST_F(HidDeviceTest, TimeOutOfZeroOrLessFiresOnTheFirstPass) {
    IOHIDDeviceRef device = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    TakeStdout();

    for (int timeout : {0, -50}) {
        Buffer buffer = Untouched();
        const auto start = Clock::now();
        EXPECT_EQ(hid.receive(0, buffer.data(), 32, timeout), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_TRUE(IsUntouched(buffer));
        EXPECT_EQ(TakeStdout(), "timeout_callback\n");
    }

    // A report delivered in that same pass wins over the time-out.
    const auto report = Bytes(32, 7);
    ASSERT_TRUE(vhid::DeliverInput(device, report));
    Buffer buffer = Untouched();
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 0), 32);
    EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
}

// The time-out ends the wait on time: not before it, and before a wait that the
// other device's wake had started again would end, also on a loaded machine.
TEST_F(HidDeviceTest, TimeOutEndsTheWaitOnTime) {
    Plug();
    IOHIDDeviceRef other = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 2);
    TakeStdout();

    constexpr int kTimeoutMs = 800;
    constexpr int kWakeMs = 640;  // a wait started again here would end at 1440 ms
    const auto report = Bytes(32, 9);
    for (const bool otherReports : {false, true}) {
        SCOPED_TRACE(otherReports ? "another device reports meanwhile" : "nothing comes");
        std::optional<LoopAction> wake;
        if (otherReports) wake.emplace(kWakeMs, [other, report] { vhid::DeliverInput(other, report); });
        Buffer buffer = Untouched();
        const auto start = Clock::now();
        EXPECT_EQ(hid.receive(0, buffer.data(), 32, kTimeoutMs), 0);
        const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(waitedMs, kTimeoutMs);
        EXPECT_LT(waitedMs, kTimeoutMs + 400);
        EXPECT_TRUE(IsUntouched(buffer));
        EXPECT_EQ(TakeStdout(), "timeout_callback\n");
    }
    Buffer buffer = Untouched();
    ASSERT_EQ(hid.receive(1, buffer.data(), 32, 0), 32);  // the other device's report was kept for it
    EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
}

TEST_F(HidDeviceTest, LateReportIsReturnedByTheNextReceiveAheadOfNewerOnes) {
    IOHIDDeviceRef device = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    TakeStdout();

    Buffer buffer = Untouched();
    const auto start = Clock::now();
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 30), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_TRUE(IsUntouched(buffer));
    EXPECT_EQ(TakeStdout(), "timeout_callback\n");

    const auto late = Bytes(32, 1), newer = Bytes(32, 2);
    ASSERT_TRUE(vhid::DeliverInput(device, late));
    ASSERT_TRUE(vhid::DeliverInput(device, newer));
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 1000), 32);
    EXPECT_TRUE(std::equal(late.begin(), late.end(), buffer.begin()));
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 1000), 32);
    EXPECT_TRUE(std::equal(newer.begin(), newer.end(), buffer.begin()));
    EXPECT_EQ(TakeStdout(), "");
}

// What has come for the device, queued or still with the run loop, is dropped
// by a flush without waiting; what comes after it is received.
TEST_F(HidDeviceTest, FlushDropsWhatHasComeAndKeepsWhatComesAfter) {
    IOHIDDeviceRef device = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    TakeStdout();

    const auto queued = Bytes(32, 1), pending = Bytes(32, 2), after = Bytes(32, 3);
    ASSERT_TRUE(vhid::DeliverInput(device, queued));
    Buffer buffer = Untouched();
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 1000), 32);  // takes one in and leaves none queued
    ASSERT_TRUE(vhid::DeliverInput(device, queued));
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 1000), 32);
    ASSERT_TRUE(vhid::DeliverInput(device, queued));
    ASSERT_TRUE(vhid::DeliverInput(device, pending));
    hid.flush(0);
    ASSERT_TRUE(vhid::DeliverInput(device, after));
    buffer = Untouched();
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 1000), 32);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), buffer.begin()));
    EXPECT_EQ(TakeStdout(), "");
}

TEST_F(HidDeviceTest, RemovalOfAnotherDeviceDoesNotEndTheWait) {
    IOHIDDeviceRef device = Plug();
    IOHIDDeviceRef other = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 2);
    TakeStdout();

    LoopAction unplugOther(10, [other] { vhid::Detach(other); });
    const auto report = Bytes(32, 5);
    LoopAction reply(60, [device, report] { vhid::DeliverInput(device, report); });
    Buffer buffer = Untouched();
    const auto start = Clock::now();
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 2000), 32);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
    EXPECT_EQ(TakeStdout(), "detach callback\n");

    // ... nor when no report comes: the time-out does.
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 50), 0);
    EXPECT_EQ(TakeStdout(), "timeout_callback\n");
    EXPECT_EQ(hid.receive(1, buffer.data(), 32, 50), -1);
}

TEST_F(HidDeviceTest, RemovalOfTheDeviceEndsTheWaitAndEveryLaterCall) {
    IOHIDDeviceRef device = Plug();
    IOHIDDeviceRef other = Plug();
    std::vector<std::vector<uint8_t>> sent;
    Record(device, &sent);
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 2);
    TakeStdout();

    LoopAction unplug(20, [device] { vhid::Detach(device); });
    Buffer buffer = Untouched();
    const auto start = Clock::now();
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 5000), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(TakeStdout(), "detach callback\nCHIDDevice_recv, device not open\n");

    std::array<uint8_t, 32> report{};
    std::array<uint8_t, 24> serial{};
    EXPECT_EQ(hid.send(0, report.data(), 32, 0), -1);
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 0), -1);
    EXPECT_EQ(hid.getserial(0, serial.data()), -1);
    EXPECT_FALSE(vhid::DeliverInput(device, Bytes(32, 1)));  // an unplugged device sends nothing
    EXPECT_TRUE(IsUntouched(buffer));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(TakeStdout(), "");
    EXPECT_TRUE(vhid::IsOpen(other));
    EXPECT_EQ(hid.send(1, report.data(), 32, 0), 32);  // the other device is unaffected
}

TEST_F(HidDeviceTest, UnpluggedDeviceFailsEvenWithReportsQueued) {
    IOHIDDeviceRef device = Plug();
    Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 2);
    // A report, then the removal, both taken in while index 1 waits.
    ASSERT_TRUE(vhid::DeliverInput(device, Bytes(32, 1)));
    vhid::Detach(device);
    Buffer buffer = Untouched();
    EXPECT_EQ(hid.receive(1, buffer.data(), 32, 20), 0);
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 20), -1);
    EXPECT_TRUE(IsUntouched(buffer));
}

// The device answers and is unplugged at once: the waiting receive gets the
// answer, and the next call learns that the device went.
TEST_F(HidDeviceTest, ReplySentJustBeforeTheUnplugIsReceivedFirst) {
    IOHIDDeviceRef device = Plug();
    std::optional<CHIDDevice> owner(std::in_place);
    CHIDDevice& hid = *owner;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    TakeStdout();
    const auto last = Bytes(32, 5);
    LoopAction answerAndGo(10, [device, &last] {
        EXPECT_TRUE(vhid::DeliverInput(device, last));
        vhid::Detach(device);
    });
    Buffer buffer = Untouched();
    ASSERT_EQ(hid.receive(0, buffer.data(), 32, 5000), 32);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), buffer.begin()));
    EXPECT_EQ(TakeStdout(), "detach callback\n");  // in the same pass, after the reply
    buffer = Untouched();
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 5000), -1);
    EXPECT_EQ(TakeStdout(), "");
    EXPECT_TRUE(IsUntouched(buffer));
    owner.reset();
    EXPECT_FALSE(vhid::IsOpen(device));  // the unplugged device is open nowhere
}

// An owner ends, with or without closing its device first, while the device's
// report to it is still on its way. The device is then open nowhere, and the
// next owner starts as the first did: that report never reaches it, and its
// own exchange works.
TEST_F(HidDeviceTest, NextOwnerStartsAfreshWhateverTheLastOneLeftUnread) {
    for (const bool closedFirst : {true, false}) {
        SCOPED_TRACE(closedFirst ? "closed, then ended" : "ended with the device open");
        vhid::Reset();
        IOHIDDeviceRef device = Plug();
        std::vector<std::vector<uint8_t>> sent;
        Record(device, &sent);
        std::array<uint8_t, 32> report{};
        {
            CHIDDevice first;
            ASSERT_EQ(first.open(1, kVid, kPid, 0, 0), 1);
            EXPECT_EQ(first.send(0, report.data(), 32, 0), 32);
            ASSERT_TRUE(vhid::DeliverInput(device, Bytes(32, 1)));  // unread: the loop does not run again
            if (closedFirst) {
                first.close(0);
                EXPECT_FALSE(vhid::IsOpen(device));  // its one open: the manager's close finds it closed
            }
        }
        EXPECT_FALSE(vhid::IsOpen(device));
        EXPECT_FALSE(vhid::IsScheduled(device));
        TakeStdout();

        CHIDDevice second;
        ASSERT_EQ(second.open(1, kVid, kPid, 0, 0), 1);
        EXPECT_EQ(TakeStdout(), "run loop\nattach callback\n");
        EXPECT_TRUE(vhid::IsOpen(device));
        Buffer buffer = Untouched();
        EXPECT_EQ(second.receive(0, buffer.data(), 32, 20), 0);
        EXPECT_TRUE(IsUntouched(buffer));
        EXPECT_EQ(second.send(0, report.data(), 32, 0), 32);
        const auto answer = Bytes(32, 2);
        ASSERT_TRUE(vhid::DeliverInput(device, answer));
        ASSERT_EQ(second.receive(0, buffer.data(), 32, 1000), 32);
        EXPECT_TRUE(std::equal(answer.begin(), answer.end(), buffer.begin()));
        EXPECT_EQ(sent.size(), 2u);
        EXPECT_EQ(TakeStdout(), "timeout_callback\n");
    }
}

TEST_F(HidDeviceTest, ReplugGetsANewRecordAndIndexZeroKeepsNamingTheOldOne) {
    IOHIDDeviceRef before = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    TakeStdout();

    IOHIDDeviceRef after = nullptr;
    LoopAction replug(10, [before, &after] {
        vhid::Detach(before);
        after = Plug();
    });
    Buffer buffer = Untouched();
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 2000), -1);
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(vhid::DeliverInput(after, Bytes(32, 9)));

    std::array<uint8_t, 32> report{};
    EXPECT_EQ(hid.send(0, report.data(), 32, 0), -1);
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 20), -1);
    // The new device came in through the run loop and sits at index 1.
    EXPECT_EQ(hid.send(1, report.data(), 32, 0), 32);
    EXPECT_EQ(hid.receive(1, buffer.data(), 32, 1000), 32);
    EXPECT_EQ(TakeStdout(), "detach callback\nattach callback\nCHIDDevice_recv, device not open\n");

    // Until the next open, which finds only the new one.
    EXPECT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    EXPECT_EQ(hid.send(0, report.data(), 32, 0), 32);
}

TEST_F(HidDeviceTest, SendFailsWhenThePlatformRefusesOrTheDeviceIsClosed) {
    IOHIDDeviceRef device = Plug();
    std::vector<std::vector<uint8_t>> sent;
    Record(device, &sent);
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);

    std::array<uint8_t, 32> report{};
    report[3] = 0xC4;
    EXPECT_EQ(hid.send(0, report.data(), 32, 5000), 32);
    vhid::SetSetReportResult(device, kIOReturnNotPermitted);
    EXPECT_EQ(hid.send(0, report.data(), 32, 5000), -1);
    vhid::SetSetReportResult(device, kIOReturnSuccess);
    EXPECT_EQ(hid.send(0, report.data(), 20, 5000), 20);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::vector<uint8_t>(report.begin(), report.end()));
    EXPECT_EQ(sent[1].size(), 20u);

    hid.close(0);
    hid.close(0);  // already closed: nothing
    EXPECT_FALSE(vhid::IsOpen(device));  // the one open of the process, the manager's too
    EXPECT_FALSE(vhid::IsScheduled(device));
    Buffer buffer = Untouched();
    EXPECT_EQ(hid.send(0, report.data(), 32, 0), -1);
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 0), -1);
    EXPECT_FALSE(vhid::DeliverInput(device, Bytes(32, 1)));  // nobody listens any more
    EXPECT_EQ(sent.size(), 2u);
}

struct SerialCase {
    std::optional<std::string> serial;
    int result;
    std::string expected;  // the bytes before the NUL padding
};

TEST_F(HidDeviceTest, SerialIsUtf8CutAtACharacterToAtMost23BytesAndNulPadded) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const SerialCase cases[] = {
        {std::string("TAV-0042"), 0, "TAV-0042"},
        {std::string(23, 'x'), 0, std::string(23, 'x')},
        {std::string(30, 'y'), 0, std::string(23, 'y')},
        {std::string(21, 'z') + euro, 0, std::string(21, 'z')},  // the euro sign would end at byte 24
        {std::string(20, 'z') + euro + "q", 0, std::string(20, 'z') + euro},
        {std::string(), 0, ""},
        {std::nullopt, -1, ""},  // no serial-number property
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.serial.value_or("(none)"));
        vhid::Reset();
        vhid::DeviceDescription desc;
        desc.vendorId = kVid;
        desc.productId = kPid;
        desc.serial = c.serial;
        vhid::Attach(desc);
        CHIDDevice hid;
        ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
        std::array<uint8_t, 30> buffer;
        buffer.fill(0xEE);
        ASSERT_EQ(hid.getserial(0, buffer.data()), c.result);
        if (c.result != 0) {
            EXPECT_EQ(buffer[0], 0xEE);
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), c.expected.size()), c.expected);
        for (size_t i = c.expected.size(); i < 24; ++i) EXPECT_EQ(buffer[i], 0) << i;
        for (size_t i = 24; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
    }
}

// The manager opens every matching device; one that refuses makes
// IOHIDManagerOpen fail, and open gives up on the whole manager.
TEST_F(HidDeviceTest, ManagerThatFailsToOpenIsReleasedAndTheNextOpenStartsAfresh) {
    IOHIDDeviceRef good = Plug();
    IOHIDDeviceRef refusing = Plug(kVid, kPid, false);
    const size_t baseline = vhid::LiveObjectCount();
    {
        CHIDDevice hid;
        EXPECT_EQ(hid.open(1, kVid, kPid, 0, 0), 0);
        EXPECT_EQ(TakeStdout(), "");
        EXPECT_EQ(vhid::LiveObjectCount(), baseline);
        EXPECT_FALSE(vhid::IsOpen(good));  // the released manager closed what it opened
        EXPECT_FALSE(vhid::IsScheduled(good));

        vhid::Detach(refusing);
        EXPECT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
        EXPECT_EQ(TakeStdout(), "run loop\nattach callback\n");
    }
    EXPECT_EQ(vhid::LiveObjectCount(), baseline - 1);  // the unplugged device is gone
    EXPECT_FALSE(vhid::IsOpen(good));
}

TEST_F(HidDeviceTest, EveryCreatedObjectIsReleasedByTheEndOfTheInstance) {
    IOHIDDeviceRef device = Plug();
    IOHIDDeviceRef gone = Plug();
    const size_t baseline = vhid::LiveObjectCount();
    {
        CHIDDevice hid;
        ASSERT_EQ(hid.open(1, kVid, kPid, 0x0FF00, 1), 2);  // the dictionary with all four numbers
        Buffer buffer = Untouched();
        EXPECT_EQ(hid.receive(0, buffer.data(), 32, 5), 0);  // a timer that fired
        LoopAction reply(5, [device] { vhid::DeliverInput(device, Bytes(32, 1)); });
        EXPECT_EQ(hid.receive(0, buffer.data(), 32, 1000), 32);  // a timer that did not
        ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 2);  // a second manager, the first released
        vhid::Detach(gone);
        EXPECT_EQ(hid.receive(1, buffer.data(), 32, 1000), -1);  // the removed record keeps its reference
        hid.close(0);
    }
    EXPECT_EQ(vhid::LiveObjectCount(), baseline - 1);  // the unplug took the bus's reference to `gone`

    {
        // A later instance's records do not see the earlier manager's events.
        CHIDDevice next;
        ASSERT_EQ(next.open(1, kVid, kPid, 0, 0), 1);
        EXPECT_TRUE(vhid::IsOpen(device));
    }
    // Once unplugged nothing holds the device: every retain of the backend was released.
    vhid::Detach(device);
    EXPECT_EQ(vhid::LiveObjectCount(), baseline - 2);
}

}  // namespace
}  // namespace machid
