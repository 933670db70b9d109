#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "hid/win/HIDDevice.h"
#include "sim/pipe/PipeTavrin.h"
#include "tests/support/FakeHidWalk.h"

namespace {

using Clock = std::chrono::steady_clock;
using Buffer = std::array<unsigned char, CHIDDevice::kTransferSize>;

constexpr USHORT kVid = 0x1209;
constexpr USHORT kPid = 0x0001;
// Wine's waits may end a fraction of a millisecond before the steady clock agrees.
constexpr auto kSlack = std::chrono::milliseconds(5);
// How late a loaded machine may end a wait: a wait that overruns its time-out by
// more than this did not end by it.
constexpr int kLoadMarginMs = 1000;

const std::wstring kNowhere = L"\\\\.\\pipe\\daxo-no-such-device";

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Buffer StartCode()
{
    Buffer b{};
    b[1] = 0x55;
    b[2] = 0x4F;
    b[3] = 0x01;
    b[4] = 0xC4;
    return b;
}

FakeInterface Good(const std::wstring& path, USHORT inputLength)
{
    FakeInterface i;
    i.path = path;
    i.vendorId = kVid;
    i.productId = kPid;
    i.inputLength = inputLength;
    return i;
}

TEST(CHIDDevice, StartsWithoutDeviceAndFiveSecondTimeout)
{
    CHIDDevice device;
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.inputReportByteLength(), 0);
    EXPECT_EQ(device.outputReportByteLength(), 0);
    EXPECT_EQ(device.timeoutMs(), 5000);
}

// Which interface the walk takes: each matching one reports its own input
// length (40 + its index), so the recorded length names it.
struct WalkCase {
    const char* name;
    std::vector<FakeInterface> (*interfaces)(const std::wstring& pipe);
    int opened;  // index of the interface taken, -1 for none
    uint32_t vid = kVid;
    bool classDevsFails = false;
};

std::vector<FakeInterface> Spoiled(const std::wstring& pipe, void (*spoil)(FakeInterface&))
{
    FakeInterface first = Good(pipe, 40);
    spoil(first);
    return {first, Good(pipe, 41)};
}

const WalkCase kWalkCases[] = {
    {"no interface at all", [](const std::wstring&) { return std::vector<FakeInterface>{}; }, -1},
    {"ids differ",
     [](const std::wstring& p) {
         std::vector<FakeInterface> v{Good(p, 40), Good(p, 41)};
         v[0].productId = 2;
         v[1].vendorId = 0x1208;
         return v;
     },
     -1},
    {"two matching: the first", [](const std::wstring& p) { return std::vector<FakeInterface>{Good(p, 40), Good(p, 41)}; },
     0},
    {"a vendor id wider than 16 bits matches nothing",
     [](const std::wstring& p) { return std::vector<FakeInterface>{Good(p, 40)}; }, -1, 0x11209},
    {"cannot be opened",
     [](const std::wstring& p) { return Spoiled(p, [](FakeInterface& i) { i.path = kNowhere; }); }, 1},
    {"attributes unreadable",
     [](const std::wstring& p) { return Spoiled(p, [](FakeInterface& i) { i.attributesFail = true; }); }, 1},
    {"no preparsed data",
     [](const std::wstring& p) { return Spoiled(p, [](FakeInterface& i) { i.preparsedFails = true; }); }, 1},
    {"no capabilities",
     [](const std::wstring& p) { return Spoiled(p, [](FakeInterface& i) { i.capsFail = true; }); }, 1},
    {"enumeration error skips only that index",
     [](const std::wstring& p) { return Spoiled(p, [](FakeInterface& i) { i.enumFails = true; }); }, 1},
    {"size query reports no size",
     [](const std::wstring& p) {
         return Spoiled(p, [](FakeInterface& i) {
             i.sizeGiven = true;
             i.size = 0;
         });
     },
     1},
    {"size query reports less than the fixed part",
     [](const std::wstring& p) {
         return Spoiled(p, [](FakeInterface& i) {
             i.sizeGiven = true;
             i.size = 4;
         });
     },
     1},
    {"size query reports too little for the path",
     [](const std::wstring& p) {
         return Spoiled(p, [](FakeInterface& i) {
             i.sizeGiven = true;
             i.size = 8;
         });
     },
     1},
    {"second detail query fails: the next interface is tried",
     [](const std::wstring& p) { return Spoiled(p, [](FakeInterface& i) { i.detailFails = true; }); }, 1},
    {"second detail query fails on every interface",
     [](const std::wstring& p) {
         std::vector<FakeInterface> v = Spoiled(p, [](FakeInterface& i) { i.detailFails = true; });
         v[1].detailFails = true;
         return v;
     },
     -1},
    {"no device information set", [](const std::wstring& p) { return std::vector<FakeInterface>{Good(p, 40)}; }, -1,
     kVid, true},
};

TEST(CHIDDeviceOpen, TakesTheFirstInterfaceThatPassesEveryCheck)
{
    PipeTavrin pipe;
    for (const WalkCase& c : kWalkCases) {
        SCOPED_TRACE(c.name);
        CHIDDevice device;
        {
            FakeHidWalk walk(c.interfaces(pipe.path()), c.classDevsFails);
            EXPECT_EQ(device.open(c.vid, kPid, 250), c.opened >= 0 ? 1 : 0);
            EXPECT_EQ(walk.setsCreated, c.classDevsFails ? 0 : 1);
            EXPECT_EQ(walk.setsDestroyed, walk.setsCreated);
            EXPECT_EQ(walk.preparsedTaken, walk.preparsedFreed);
            EXPECT_EQ(walk.badDetailRecords, 0);
        }
        EXPECT_EQ(device.isOpen(), c.opened >= 0);
        EXPECT_EQ(device.inputReportByteLength(), c.opened >= 0 ? 40 + c.opened : 0);
        EXPECT_EQ(device.timeoutMs(), 250);
        // Every handle the walk opened and did not keep is closed again.
        EXPECT_TRUE(pipe.waitForLiveConnections(c.opened >= 0 ? 1 : 0, 2000)) << pipe.liveConnections();
    }
}

TEST(CHIDDeviceOpen, FailedOpenDropsTheDeviceOpenedBefore)
{
    PipeTavrin pipe;
    CHIDDevice device;
    {
        FakeHidWalk walk({Good(pipe.path(), 40)});
        ASSERT_TRUE(device.open(kVid, kPid, 300));
    }
    ASSERT_TRUE(pipe.waitForLiveConnections(1, 2000));
    constexpr int kTimeoutMs = 250;
    {
        FakeHidWalk walk({});
        EXPECT_FALSE(device.open(kVid, kPid, kTimeoutMs));
    }
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.timeoutMs(), kTimeoutMs);
    EXPECT_TRUE(pipe.waitForLiveConnections(0, 2000));

    // With no device a transfer never starts: only the full time-out ends it, not
    // before it and not long after it, and it fails.
    Buffer out = StartCode();
    auto start = Clock::now();
    EXPECT_EQ(device.send(out.data()), -1);
    long long waited = MsSince(start);
    EXPECT_GE(waited + kSlack.count(), kTimeoutMs);
    EXPECT_LT(waited, kTimeoutMs + kLoadMarginMs);

    Buffer in;
    in.fill(0xEE);
    start = Clock::now();
    EXPECT_EQ(device.receive(in.data()), -1);
    waited = MsSince(start);
    EXPECT_GE(waited + kSlack.count(), kTimeoutMs);
    EXPECT_LT(waited, kTimeoutMs + kLoadMarginMs);
    EXPECT_EQ(in, Buffer{});
}

class CHIDDeviceTransfer : public ::testing::Test {
protected:
    void openDevice(int timeoutMs)
    {
        FakeHidWalk walk({Good(pipe.path(), 33)});
        ASSERT_TRUE(device.open(kVid, kPid, timeoutMs));
    }
    std::vector<sim::Packet> received()
    {
        std::vector<sim::Packet> out;
        pipe.withDevice([&](sim::VirtualTavrin& d) { out = d.received(); });
        return out;
    }

    PipeTavrin pipe;
    CHIDDevice device;
};

TEST_F(CHIDDeviceTransfer, ReportIdByteFrontsThePayloadBothWays)
{
    openDevice(1000);
    Buffer out = StartCode();
    out[32] = 0x7A;  // the last payload byte travels too
    ASSERT_EQ(device.send(out.data()), CHIDDevice::kTransferSize);
    Buffer in;
    in.fill(0xEE);
    ASSERT_EQ(device.receive(in.data()), CHIDDevice::kTransferSize);
    EXPECT_EQ(in[0], 0);
    EXPECT_EQ((std::vector<unsigned char>(in.begin() + 1, in.begin() + 6)),
              (std::vector<unsigned char>{0x55, 0x49, 0x01, 0xF4, 0x10}));

    const std::vector<sim::Packet> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), out.begin() + 1));
    // On the wire: report id 0 and 33 bytes, as the driver takes them.
    EXPECT_EQ(pipe.rawMessages(), (std::vector<std::vector<unsigned char>>{{out.begin(), out.end()}}));
}

// The device takes a transfer only as the HID driver would: 33 bytes with
// report id 0. Any other is refused and never answered.
TEST_F(CHIDDeviceTransfer, TransferOfAnotherReportIdOrLengthIsRefused)
{
    struct Case {
        const char* name;
        unsigned char reportId;
        DWORD length;
        bool answered;
    };
    const Case cases[] = {
        {"report 0, 33 bytes", 0, 33, true},
        {"report 1", 1, 33, false},
        {"32 bytes", 0, 32, false},
        {"34 bytes", 0, 34, false},
        {"300 bytes", 0, 300, false},
    };
    HANDLE client = CreateFileW(pipe.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    std::vector<std::vector<unsigned char>> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> message(c.length);
        const Buffer start = StartCode();
        std::copy(start.begin(), start.end(), message.begin());
        message[0] = c.reportId;
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(client, message.data(), c.length, &written, nullptr));
        sent.push_back(message);

        // An answer comes within milliseconds; wait well beyond that for one that does not.
        DWORD available = 0;
        const auto asked = Clock::now();
        while (available == 0 && MsSince(asked) < 400) {
            PeekNamedPipe(client, nullptr, 0, nullptr, &available, nullptr);
            Sleep(5);
        }
        EXPECT_EQ(available > 0, c.answered);
        if (available > 0) {
            Buffer reply{};
            DWORD read = 0;
            ASSERT_TRUE(ReadFile(client, reply.data(), static_cast<DWORD>(reply.size()), &read, nullptr));
            EXPECT_EQ(read, 33u);
            EXPECT_EQ(reply[4], 0xF4);
        }
    }
    CloseHandle(client);
    EXPECT_EQ(pipe.rawMessages(), sent);
    EXPECT_EQ(received().size(), 1u);
}

// A device that stops reading: the pipe takes writes until it is full, then a
// write stays pending past its time-out. That write times out, and it is cancelled
// before the call returns: the buffer is the caller's again, and nothing of it
// reaches the device once it reads again.
TEST_F(CHIDDeviceTransfer, WritePendingAtItsTimeOutIsCancelledAndNeverArrives)
{
    pipe.withDevice([](sim::VirtualTavrin& d) {
        sim::Fault silent;
        silent.kind = sim::FaultKind::Drop;
        silent.target = sim::FaultTarget::Start;
        silent.count = 1 << 20;  // no replies to fill the other direction
        d.addFault(silent);
    });
    openDevice(150);
    pipe.setReading(false);
    Buffer out = StartCode();
    int completed = 0;
    int sent = CHIDDevice::kTransferSize;
    long long waited = 0;
    while (sent > 0 && completed < 100000) {
        const auto start = Clock::now();
        sent = device.send(out.data());
        waited = MsSince(start);
        if (sent > 0)
            ++completed;
    }
    ASSERT_EQ(sent, 0);
    EXPECT_GE(waited + kSlack.count(), 150);
    out.fill(0xAB);

    pipe.setReading(true);
    const auto start = Clock::now();
    while (pipe.rawMessages().size() < static_cast<size_t>(completed) && MsSince(start) < 5000)
        Sleep(5);
    Sleep(200);  // time for a write that was not cancelled to arrive too
    const Buffer code = StartCode();
    const std::vector<unsigned char> written(code.begin(), code.end());
    const auto raw = pipe.rawMessages();
    EXPECT_EQ(raw.size(), static_cast<size_t>(completed));
    EXPECT_EQ(std::count(raw.begin(), raw.end(), written), static_cast<long>(raw.size()));
}

// The device drops off the bus: a transfer then under way, and any started
// after, fails at once rather than after its time-out; a write cut off is a
// failed write, not one done, and a read cut off delivers nothing.
TEST(CHIDDeviceGone, TransfersFailAtOnce)
{
    constexpr int kTimeoutMs = 2500;
    constexpr DWORD kGoneAfterMs = 300;
    struct Case {
        const char* name;
        bool write;
        bool goneDuring;  // unplugged while the transfer waits, else before it starts
    };
    const Case cases[] = {
        {"write pending on a pipe the device no longer reads", true, true},
        {"read waiting for a reply", false, true},
        {"write to a device already gone", true, false},
        {"read from a device already gone", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeTavrin pipe;
        CHIDDevice device;
        {
            FakeHidWalk walk({Good(pipe.path(), 33)});
            ASSERT_TRUE(device.open(kVid, kPid, kTimeoutMs));
        }
        ASSERT_TRUE(pipe.waitForLiveConnections(1, 2000));
        Buffer out = StartCode();
        if (c.write && c.goneDuring) {
            // Fill the pipe: the next write stays pending.
            pipe.setReading(false);
            while (device.send(out.data()) > 0) {
            }
        }
        std::thread unplugger;
        if (c.goneDuring) {
            unplugger = std::thread([&] {
                Sleep(kGoneAfterMs);
                pipe.unplug();
            });
        } else {
            pipe.unplug();
            ASSERT_TRUE(pipe.waitForLiveConnections(0, 2000));
        }
        Buffer in;
        in.fill(0xEE);
        const auto start = Clock::now();
        const int count = c.write ? device.send(out.data()) : device.receive(in.data());
        const long long waited = MsSince(start);
        if (unplugger.joinable())
            unplugger.join();
        EXPECT_EQ(count, -1);
        EXPECT_LT(waited, (c.goneDuring ? kGoneAfterMs : 0) + kLoadMarginMs);
        if (!c.write) {
            EXPECT_EQ(in, Buffer{});
        }
    }
}

TEST_F(CHIDDeviceTransfer, ReadWithoutAnswerTimesOutZeroedAndTheLateReplyComesNext)
{
    constexpr int kTimeoutMs = 300;
    pipe.withDevice([](sim::VirtualTavrin& d) {
        sim::Fault late;
        late.kind = sim::FaultKind::Delay;
        late.target = sim::FaultTarget::Start;
        late.delayMs = kTimeoutMs + 2 * kLoadMarginMs;  // far past the time-out, also under load
        d.addFault(late);
    });
    openDevice(kTimeoutMs);
    Buffer out = StartCode();
    ASSERT_EQ(device.send(out.data()), CHIDDevice::kTransferSize);

    Buffer in;
    in.fill(0xEE);
    const auto start = Clock::now();
    EXPECT_EQ(device.receive(in.data()), 0);
    const long long waited = MsSince(start);
    EXPECT_GE(waited + kSlack.count(), kTimeoutMs);
    EXPECT_LT(waited, kTimeoutMs + kLoadMarginMs);
    EXPECT_EQ(in, Buffer{});

    // The cancelled read took nothing: the reply that arrives later is the first
    // a later read returns, however many time out before it comes.
    int got = 0;
    while (got == 0 && MsSince(start) < 20000) {
        in.fill(0xEE);
        got = device.receive(in.data());
        if (got == 0) {
            EXPECT_EQ(in, Buffer{});
        }
    }
    ASSERT_EQ(got, CHIDDevice::kTransferSize);
    EXPECT_EQ(in[4], 0xF4);
    EXPECT_EQ(in[5], 0x10);
    // And nothing more is waiting.
    EXPECT_EQ(device.receive(in.data()), 0);
}

// Replies the device sent while nobody read wait on the handle; a flush drops
// them all, and the next reply read is the one to the report sent after it.
TEST_F(CHIDDeviceTransfer, FlushDropsTheRepliesWaitingOnTheHandle)
{
    // The flush goes through the walk's table too: the pipe's own stands in for the driver's.
    FakeHidWalk walk({Good(pipe.path(), 33)});
    EXPECT_FALSE(device.flush()) << "no device yet";
    ASSERT_TRUE(device.open(kVid, kPid, 2000));
    Buffer out = StartCode();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(device.send(out.data()), CHIDDevice::kTransferSize);
    pipe.withDevice([](sim::VirtualTavrin& d) { d.addFault({sim::FaultKind::Refuse, sim::FaultTarget::Start, 3, 1, 0}); });
    const auto start = Clock::now();
    while (received().size() < 3 && MsSince(start) < 5000)
        Sleep(10);
    ASSERT_EQ(received().size(), 3u);
    Sleep(500);  // the server writes each reply right after its report; give the last time to land

    EXPECT_TRUE(device.flush());
    ASSERT_EQ(device.send(out.data()), CHIDDevice::kTransferSize);
    Buffer in;
    ASSERT_EQ(device.receive(in.data()), CHIDDevice::kTransferSize);
    EXPECT_EQ(in[4], 0xE4) << "a reply from before the flush was read";
}

}  // namespace
