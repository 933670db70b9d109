// The connect handshake and the update sequence as DaxoUpdater runs them: each
// operation on a thread of its own, through MacReportLink and CHIDDevice,
// against the virtual Tavrin on the virtual HID bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "hid/mac/MacReportLink.h"
#include "sim/hidbus/HidBusTavrin.h"
#include "sim/image/TestImage.h"
#include "HidTestSupport.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/FrameRun.h"

namespace machid {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The settle after the end reply is counted, not slept.
class CountingClock : public EngineClock {
public:
    void sleepMs(int ms) override { slept += ms; }
    int slept = 0;
};

vhid::DeviceDescription TavrinDescription(const UpdaterSettings& settings) {
    vhid::DeviceDescription desc;
    desc.vendorId = settings.m_iVID;
    desc.productId = settings.m_iPID;
    desc.serial = "TAV-0001";
    return desc;
}

// Runs `operation` on a new thread, as the application's worker, and waits for it.
template <class Operation>
auto OnWorker(Operation operation) {
    decltype(operation()) result{};
    std::thread worker([&] { result = operation(); });
    worker.join();
    return result;
}

// The update sequence as the application's worker runs it, through a link of its own.
bool UpdateOnWorker(const UpdaterSettings& settings, const CBinBuffer& image, RecordingHost& host, EngineClock& clock) {
    return OnWorker([&] {
        MacReportLink link;
        return RunFirmwareUpdate(link, settings, image, host, kMacFlavor, clock);
    });
}

// A thread whose run loop goes on running between the jobs handed to it, as the
// application's interface thread does: whatever is scheduled there is served at
// any time, not only while a job waits in receive.
class InterfaceThread {
public:
    InterfaceThread() : thread_([this] { serve(); }) {}
    ~InterfaceThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        thread_.join();
    }
    InterfaceThread(const InterfaceThread&) = delete;
    InterfaceThread& operator=(const InterfaceThread&) = delete;

    // Runs `job` on the thread, between two runs of its loop, and waits for it.
    template <class Job>
    auto run(Job job) {
        decltype(job()) result{};
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = [&] {
                result = job();
                std::lock_guard<std::mutex> relock(mutex_);
                done = true;
            };
        }
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return done; });
        return result;
    }

private:
    void serve() {
        // A repeating timer keeps the loop's mode from being empty, as the window's timers do.
        CFRunLoopTimerContext context = {0, nullptr, nullptr, nullptr, nullptr};
        CFRunLoopTimerRef tick = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0.005, 0, 0,
                                                      [](CFRunLoopTimerRef, void*) {}, &context);
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), tick, kCFRunLoopDefaultMode);
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (quit_) break;
                job.swap(job_);
            }
            if (job) {
                job();
                finished_.notify_all();
            }
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, 0);
        }
        CFRunLoopTimerInvalidate(tick);
        CFRelease(tick);
    }

    std::mutex mutex_;
    std::condition_variable finished_;
    std::function<void()> job_;
    bool quit_ = false;
    std::thread thread_;
};

std::vector<NumberedLine> Split(const std::vector<std::string>& lines) {
    std::vector<NumberedLine> out;
    for (const std::string& line : lines) out.push_back(SplitNumber(line));
    return out;
}

// A numbered line's number points at the engine statement that writes its text.
void ExpectNumberedAt(const NumberedLine& line) {
    ASSERT_GT(line.number, 0) << line.text;
    const std::string text = line.text.substr(0, line.text.size() - 4);  // without "(%d)"
    EXPECT_NE(EngineSourceLine(line.number).find(text), std::string::npos) << line.text << " at " << line.number;
}

class MacUpdateTest : public BusTest {};

// The platform's counts as the link's results: Done for a report sent and a
// reply read, TimedOut when no reply comes, DeviceGone before an open and for a
// receive once the device is pulled out; a send to it then is refused (IoError).
TEST_F(MacUpdateTest, LinkTellsEachTransfersResult) {
    const UpdaterSettings settings = SmallSettings({{0, 64, 0}});
    sim::HidBusTavrin tavrin(TavrinDescription(settings));
    tavrin.addFault({sim::FaultKind::Drop, sim::FaultTarget::Erase, 0, 1, 0});
    Report version{};
    const std::vector<LinkResult> results = OnWorker([&] {
        MacReportLink link;
        std::vector<LinkResult> r;
        Report reply{};
        r.push_back(link.send(MakeCommandReport(Command::GetVersion)));
        r.push_back(link.receive(reply));
        if (!link.open(settings.m_iVID, settings.m_iPID, 200)) return r;
        r.push_back(link.send(MakeCommandReport(Command::GetVersion)));
        r.push_back(link.receive(version));
        r.push_back(link.send(MakeCommandReport(Command::Erase)));
        r.push_back(link.receive(reply));
        tavrin.unplug();
        r.push_back(link.receive(reply));
        r.push_back(link.send(MakeCommandReport(Command::Erase)));
        return r;
    });
    EXPECT_EQ(results, (std::vector<LinkResult>{LinkResult::DeviceGone, LinkResult::DeviceGone, LinkResult::Done,
                                                LinkResult::Done, LinkResult::Done, LinkResult::TimedOut,
                                                LinkResult::DeviceGone, LinkResult::IoError}));
    EXPECT_EQ(version[3], 0xF4);
}

TEST_F(MacUpdateTest, HandshakeThenShippedUpdateWritesTheWholeImage) {
    const UpdaterSettings settings = ShippedSettings();
    ASSERT_EQ(settings.m_BinSize, 0x20000u);
    CBinBuffer image = testimage::RawImage(static_cast<int>(settings.m_BinSize));
    image.m_pBuffer[settings.m_BinVersionFieldAddr] = 0x21;
    sim::HidBusTavrin tavrin(TavrinDescription(settings));

    RecordingHost connectHost;
    connectHost.verifiedImage = true;
    const HandshakeResult connected = OnWorker([&] {
        MacReportLink link;
        return RunConnectHandshake(link, settings, connectHost, kMacFlavor);
    });
    EXPECT_EQ(connected, HandshakeResult::Connected);
    EXPECT_EQ(connectHost.events, (std::vector<std::string>{"log: Device Version: FW 1.0", "enableUpdate"}));
    EXPECT_FALSE(vhid::IsOpen(tavrin.device()));  // closed at the handshake's end

    RecordingHost host;
    CountingClock clock;
    const auto start = Clock::now();
    const bool updated = UpdateOnWorker(settings, image, host, clock);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(updated);
    EXPECT_EQ(host.lines(), std::vector<std::string>{"Update complete, new version is FW 2.1"});
    ASSERT_FALSE(host.events.empty());
    EXPECT_EQ(host.events.back(), "clearUpdating");
    ASSERT_EQ(host.progress.size(), 8193u);  // the reset to 0, then one per data report
    EXPECT_EQ(host.progress.back(), 1000.0);
    EXPECT_EQ(clock.slept, 2000);
    EXPECT_FALSE(vhid::IsOpen(tavrin.device()));
    EXPECT_LT(took, 60s);

    tavrin.inspect([&](const sim::VirtualTavrin& device) {
        const auto& received = device.received();
        ASSERT_EQ(received.size(), 1u + 1 + 8192 + 2);  // start code, erase, data, get version, end
        EXPECT_EQ(received[0][3], 0xC4);
        EXPECT_EQ(received[1][3], 0xC1);
        EXPECT_EQ(received[8194][3], 0xC4);
        EXPECT_EQ(received[8195][3], 0xC3);
        EXPECT_TRUE(device.endMode());
        ASSERT_EQ(device.flash().size(), size_t{settings.m_BinSize});
        EXPECT_TRUE(std::equal(device.flash().begin(), device.flash().end(), image.m_pBuffer));
    });
    EXPECT_EQ(TakeStdout(), "run loop\nattach callback\nrun loop\nattach callback\n");
}

// The 1 ms run that takes the same time through every adapter, here through the
// backend and the virtual bus, the device answering from its own thread.
TEST_F(MacUpdateTest, OneMillisecondFrameRunTakesItsFrames) {
    const UpdaterSettings settings = framerun::Settings(UpdaterSettings());
    const CBinBuffer image = framerun::Image();
    const auto run = [&](int latencyMs, framerun::BusyHost& host) {
        sim::TavrinConfig config;
        config.latencyMs = latencyMs;
        sim::HidBusTavrin tavrin(TavrinDescription(settings), config);
        framerun::NoSettle settle;
        EXPECT_TRUE(UpdateOnWorker(settings, image, host, settle));
        tavrin.inspect([&](const sim::VirtualTavrin& device) {
            EXPECT_TRUE(std::equal(image.m_pBuffer, image.m_pBuffer + framerun::kImageSize, device.flash().begin()));
        });
    };
    framerun::ExpectFrameClock(run);
}

// The handshake on the interface thread, whose run loop keeps running, leaves a
// second matching device open, plugged in again while it waited; the update then
// empties the list on a worker. Every device of the handshake is closed on the
// interface thread as the handshake ends, so no device goes on delivering there
// into a record the worker frees, while the other device keeps reporting.
TEST_F(MacUpdateTest, DevicesTheHandshakeLeftOpenAreClosedOnItsThreadBeforeTheWorkerUpdates) {
    UpdaterSettings settings = SmallSettings({{0, 0x400, 0}}, 3);
    settings.m_TimeoutTime = 3000;
    const CBinBuffer image = testimage::RawImage(0x400);
    sim::HidBusTavrin tavrin(TavrinDescription(settings));
    // The start code's reply waits long enough for the replug to come first, also under load.
    tavrin.addFault({sim::FaultKind::Delay, sim::FaultTarget::Start, 0, 1, 800});
    vhid::DeviceDescription otherDescription = TavrinDescription(settings);
    otherDescription.serial = "TAV-0002";
    IOHIDDeviceRef other = vhid::Attach(otherDescription);

    // Unplugs the other device and plugs it in again while the handshake waits for its reply.
    std::atomic<IOHIDDeviceRef> replugged{nullptr};
    std::thread replug([&] {
        const auto limit = Clock::now() + 5s;
        bool sent = false;
        while (!sent && Clock::now() < limit) {
            tavrin.inspect([&](const sim::VirtualTavrin& device) { sent = !device.received().empty(); });
            std::this_thread::sleep_for(1ms);
        }
        vhid::Detach(other);
        replugged = vhid::Attach(otherDescription);
    });
    InterfaceThread ui;
    RecordingHost connectHost;
    const HandshakeResult connected = ui.run([&] {
        MacReportLink link;
        return RunConnectHandshake(link, settings, connectHost, kMacFlavor);
    });
    replug.join();
    EXPECT_EQ(connected, HandshakeResult::Connected);
    EXPECT_EQ(connectHost.events, std::vector<std::string>{"log: Device Version: FW 1.0"});
    ASSERT_NE(replugged.load(), nullptr);
    for (IOHIDDeviceRef device : {tavrin.device(), replugged.load()}) {
        EXPECT_FALSE(vhid::IsOpen(device));
        EXPECT_FALSE(vhid::IsScheduled(device));
    }

    std::atomic<bool> updating{true};
    std::thread chatter([&] {
        while (updating) {
            vhid::DeliverInput(replugged, Bytes(32, 1));
            std::this_thread::sleep_for(200us);
        }
    });
    RecordingHost host;
    CountingClock clock;
    const bool updated = UpdateOnWorker(settings, image, host, clock);
    updating = false;
    chatter.join();
    EXPECT_TRUE(updated);
    ASSERT_EQ(host.lines().size(), 1u);
    EXPECT_EQ(host.lines()[0].rfind("Update complete, new version is FW ", 0), 0u) << host.lines()[0];
    tavrin.inspect([&](const sim::VirtualTavrin& device) {
        EXPECT_TRUE(std::equal(image.m_pBuffer, image.m_pBuffer + 0x400, device.flash().begin()));
    });
    EXPECT_EQ(TakeStdout(),
              "run loop\nattach callback\nattach callback\ndetach callback\nattach callback\n"
              "run loop\nattach callback\nattach callback\n");
}

// The erase's first reply never comes: the attempt is an unknown reply code,
// and before the data reports go out the run waits once more for that reply and,
// as it does not come, settles the link with a get version, so that a late one
// could not be read as a data report's.
TEST_F(MacUpdateTest, ReplyThatDoesNotComeInTimeIsAnUnknownReplyCodeAndIsAwaitedOnce) {
    UpdaterSettings settings = SmallSettings({{0, 64, 0}}, 3);
    settings.m_TimeoutTime = 600;  // every reply but the dropped one comes well within it, also under load
    const CBinBuffer image = testimage::RawImage(64);
    sim::HidBusTavrin tavrin(TavrinDescription(settings));
    tavrin.addFault({sim::FaultKind::Drop, sim::FaultTarget::Erase, 0, 1, 0});

    RecordingHost host;
    CountingClock clock;
    const auto start = Clock::now();
    const bool updated = UpdateOnWorker(settings, image, host, clock);
    // The silent reply costs the attempt's time-out and the one wait for it: not
    // less, and well short of a third.
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(tookMs, 2 * settings.m_TimeoutTime);
    EXPECT_LT(tookMs, 3 * settings.m_TimeoutTime);
    EXPECT_TRUE(updated);
    const auto lines = Split(host.lines());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Unknow reply code(%d)");
    ExpectNumberedAt(lines[0]);
    EXPECT_EQ(lines[1].text, "Update complete, new version is FW 15.15");  // the version byte lies in erased flash
    tavrin.inspect([](const sim::VirtualTavrin& device) {
        ASSERT_GE(device.received().size(), 4u);
        EXPECT_EQ(device.received()[0][3], 0xC1);
        EXPECT_EQ(device.received()[1][3], 0xC1);  // the erase was sent again
        // The wait for the dropped reply ended without it, so it may still come:
        // a get version settles the link before the first data report.
        EXPECT_EQ(device.received()[2][3], 0xC4);
        EXPECT_EQ(device.received()[3][3], 0xC2);
    });
    EXPECT_EQ(TakeStdout(), "run loop\nattach callback\ntimeout_callback\ntimeout_callback\n");
}

// The first erase reply comes after its attempt gave up; the second attempt's
// reply, a refusal, is due sooner but comes after it, as the device sent them.
// So the second attempt reads the late acceptance and the refusal is dropped.
TEST_F(MacUpdateTest, RepliesComeInTheOrderTheDeviceSentThemHoweverLate) {
    UpdaterSettings settings = SmallSettings({{0, 64, 0}}, 3);
    settings.m_TimeoutTime = 600;
    const CBinBuffer image = testimage::RawImage(64);
    sim::HidBusTavrin tavrin(TavrinDescription(settings));
    tavrin.addFault({sim::FaultKind::Delay, sim::FaultTarget::Erase, 0, 1, 900});
    tavrin.addFault({sim::FaultKind::Refuse, sim::FaultTarget::Erase, 1, 1, 0});

    RecordingHost host;
    CountingClock clock;
    EXPECT_TRUE(UpdateOnWorker(settings, image, host, clock));
    const auto lines = Split(host.lines());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Unknow reply code(%d)");
    EXPECT_EQ(lines[1].text, "Update complete, new version is FW 15.15");
    tavrin.inspect([&](const sim::VirtualTavrin& device) {
        EXPECT_TRUE(std::equal(image.m_pBuffer, image.m_pBuffer + 64, device.flash().begin()));
    });
    TakeStdout();
}

TEST_F(MacUpdateTest, UnplugDuringTheDataPhaseEndsTheRunWithoutWaitingOut) {
    UpdaterSettings settings = SmallSettings({{0, 0x400, 0}}, 3);
    settings.m_TimeoutTime = 3000;
    const CBinBuffer image = testimage::RawImage(0x400);
    sim::HidBusTavrin tavrin(TavrinDescription(settings));
    tavrin.addFault({sim::FaultKind::Unplug, sim::FaultTarget::Data, 10, 1, 0});

    RecordingHost host;
    CountingClock clock;
    const auto start = Clock::now();
    const bool updated = UpdateOnWorker(settings, image, host, clock);
    EXPECT_FALSE(updated);
    EXPECT_LT(Clock::now() - start, 2s);  // the removal ends the wait, not the time-out

    const auto lines = Split(host.lines());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "Read data reply fail(%d)");
    EXPECT_EQ(lines[1].text, "Write data fail(%d)");
    EXPECT_EQ(lines[2].text, "Write data fail(%d)");
    EXPECT_EQ(lines[1].number, lines[2].number);
    EXPECT_EQ(lines[3].text, "Device Download Data Error(%d)");
    for (const NumberedLine& line : lines) ExpectNumberedAt(line);
    EXPECT_EQ(host.events.back(), "clearUpdating");
    EXPECT_NE(std::find(host.events.begin(), host.events.end(), "runMessage: " + host.lines().back()),
              host.events.end());
    EXPECT_EQ(clock.slept, 0);

    EXPECT_FALSE(vhid::IsAttached(tavrin.device()));
    tavrin.inspect([](const sim::VirtualTavrin& device) {
        ASSERT_EQ(device.received().size(), 1u + 11);  // erase, data 0 to 10; nothing after the unplug
        EXPECT_EQ(device.received().back()[3], 0xC2);
    });
    EXPECT_EQ(TakeStdout(), "run loop\nattach callback\ndetach callback\nCHIDDevice_recv, device not open\n");
}

TEST_F(MacUpdateTest, NoDeviceAtTheStartTellsOnlyTheRunMessage) {
    const UpdaterSettings settings = ShippedSettings();
    vhid::DeviceDescription otherProduct = TavrinDescription(settings);
    otherProduct.productId = settings.m_iPID + 1;
    vhid::Attach(otherProduct);
    const CBinBuffer image = testimage::RawImage(static_cast<int>(settings.m_BinSize));

    RecordingHost host;
    CountingClock clock;
    const bool updated = UpdateOnWorker(settings, image, host, clock);
    EXPECT_FALSE(updated);
    NumberedLine diagnostic, message;
    ExpectNoDeviceRun(host, diagnostic, message);
    ExpectNumberedAt(diagnostic);
    ExpectNumberedAt(message);
    EXPECT_EQ(TakeStdout(), "run loop\n");
}

// A "vid" or "pid" written with "0X" leaves the id at 0xFFFFFFFF: no USB device
// has it, so Connect finds nothing instead of every device with the other id.
TEST_F(MacUpdateTest, AnIdNoUsbDeviceCanHaveFindsNothing) {
    const UpdaterSettings shipped = ShippedSettings();
    const IOHIDDeviceRef tavrin = vhid::Attach(TavrinDescription(shipped));
    struct Case {
        uint32_t vid, pid;
    };
    const Case cases[] = {{0xFFFFFFFF, shipped.m_iPID}, {shipped.m_iVID, 0xFFFFFFFF}, {0x80000000, 0x80000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.vid << "/" << c.pid);
        UpdaterSettings settings = shipped;
        settings.m_iVID = c.vid;
        settings.m_iPID = c.pid;
        RecordingHost host;
        const HandshakeResult result = OnWorker([&] {
            MacReportLink link;
            return RunConnectHandshake(link, settings, host, kMacFlavor);
        });
        EXPECT_EQ(result, HandshakeResult::NotFound);
        EXPECT_EQ(host.lines(), std::vector<std::string>{"Can't find device"});
        EXPECT_FALSE(vhid::IsOpen(tavrin));
        EXPECT_EQ(TakeStdout(), "run loop\n");
    }
}

}  // namespace
}  // namespace machid
