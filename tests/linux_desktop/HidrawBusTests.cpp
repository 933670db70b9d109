// The IOKit stand-in over the kernel's hidraw devices, against a Tavrin that the
// kernel itself makes through uhid: found at open and when it arrives later, its
// properties as the kernel tells them, its input on the run loop it is scheduled
// on, its removal in the middle of a receive, a node the user may not open, and
// the handshake through the macOS backend.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/mac/HidBusChoice.h"
#include "compat/mac/HidrawBus.h"
#include "core/engine/Reports.h"
#include "hid/mac/HIDDevice.h"
#include "hid/mac/MacReportLink.h"
#include "UhidTavrin.h"
#include "tests/support/EngineHarness.h"

namespace linuxdesk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kVid = 0x1209;
constexpr int kPid = 0x0001;

std::string StringProperty(IOHIDDeviceRef device, const char* key) {
    CFTypeRef value = IOHIDDeviceGetProperty(device, CFStandInConstantString(key));
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return "(none)";
    char text[256];
    return CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8) ? text : "?";
}

long NumberProperty(IOHIDDeviceRef device, const char* key) {
    CFTypeRef value = IOHIDDeviceGetProperty(device, CFStandInConstantString(key));
    int number = -1;
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &number))
        return -1;
    return number;
}

// A manager for the Tavrin's ids on this thread's run loop, collecting what it matches.
class Manager {
public:
    explicit Manager(int pid = kPid) {
        manager_ = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
        CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                                                    &kCFTypeDictionaryKeyCallBacks,
                                                                    &kCFTypeDictionaryValueCallBacks);
        for (auto [key, value] : {std::pair{kIOHIDVendorIDKey, kVid}, std::pair{kIOHIDProductIDKey, pid}}) {
            CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
            CFDictionarySetValue(matching, CFStandInConstantString(key), number);
            CFRelease(number);
        }
        IOHIDManagerSetDeviceMatching(manager_, matching);
        CFRelease(matching);
        IOHIDManagerScheduleWithRunLoop(manager_, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        IOHIDManagerRegisterDeviceMatchingCallback(manager_, &Matched, this);
        IOHIDManagerRegisterDeviceRemovalCallback(manager_, &Removed, this);
        opened = IOHIDManagerOpen(manager_, kIOHIDOptionsTypeNone);
    }
    ~Manager() {
        IOHIDManagerClose(manager_, kIOHIDOptionsTypeNone);
        IOHIDManagerUnscheduleFromRunLoop(manager_, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        CFRelease(manager_);
    }
    // Runs this thread's loop until `done` or `limit`.
    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds limit = 5s) {
        const auto deadline = Clock::now() + limit;
        while (!done() && Clock::now() < deadline) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, 1);
        return done();
    }

    IOReturn opened;
    std::vector<IOHIDDeviceRef> matched, removed;

private:
    static void Matched(void* self, IOReturn, void*, IOHIDDeviceRef device) {
        static_cast<Manager*>(self)->matched.push_back(device);
    }
    static void Removed(void* self, IOReturn, void*, IOHIDDeviceRef device) {
        static_cast<Manager*>(self)->removed.push_back(device);
    }
    IOHIDManagerRef manager_;
};

class HidrawBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        hidrawbus::Use();
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override {
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stdout);
    }
    std::string TakeStdout() {
        std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return out;
    }
};

TEST_F(HidrawBusTest, FoundAtOpenWithWhatTheKernelSaysOfIt) {
    UhidTavrin tavrin;
    ASSERT_TRUE(tavrin.ready()) << tavrin.output();

    Manager other(0x0002);  // another product id matches nothing
    EXPECT_EQ(other.opened, kIOReturnSuccess);
    Manager manager;
    ASSERT_EQ(manager.opened, kIOReturnSuccess);
    EXPECT_TRUE(manager.matched.empty());  // only while the loop runs
    ASSERT_TRUE(manager.runUntil([&] { return !manager.matched.empty(); }));
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, 0);
    ASSERT_EQ(manager.matched.size(), 1u);
    EXPECT_TRUE(other.matched.empty());

    IOHIDDeviceRef device = manager.matched[0];
    EXPECT_EQ(NumberProperty(device, kIOHIDVendorIDKey), kVid);
    EXPECT_EQ(NumberProperty(device, kIOHIDProductIDKey), kPid);
    // As virtual-tavrin names its first device; a uhid device has no USB strings
    // above it, so its product is the HID device's name and it has no manufacturer.
    EXPECT_EQ(StringProperty(device, kIOHIDSerialNumberKey), "VT0001");
    EXPECT_EQ(StringProperty(device, kIOHIDProductKey), "Daxo Tavrin (virtual)");
    EXPECT_EQ(StringProperty(device, kIOHIDManufacturerKey), "(none)");
    EXPECT_EQ(StringProperty(device, "NoSuchKey"), "(none)");
}

// The input callback runs on the thread whose loop the device is scheduled on, when
// that loop runs, and not on a thread that runs a loop of its own meanwhile.
TEST_F(HidrawBusTest, InputArrivesOnTheLoopTheDeviceIsScheduledOn) {
    UhidTavrin tavrin;
    ASSERT_TRUE(tavrin.ready()) << tavrin.output();
    Manager manager;
    ASSERT_TRUE(manager.runUntil([&] { return !manager.matched.empty(); }));
    IOHIDDeviceRef device = manager.matched[0];
    ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);

    struct Seen {
        std::atomic<int> count{0};
        std::thread::id thread;
        uint8_t buffer[64] = {};
        CFIndex length = 0;
        void* sender = nullptr;
    } seen;
    IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDDeviceRegisterInputReportCallback(
        device, seen.buffer, sizeof seen.buffer,
        [](void* context, IOReturn, void* sender, IOHIDReportType, uint32_t, uint8_t*, CFIndex length) {
            auto* s = static_cast<Seen*>(context);
            s->thread = std::this_thread::get_id();
            s->length = length;
            s->sender = sender;
            ++s->count;
        },
        &seen);

    const Report start = MakeCommandReport(Command::GetVersion);
    ASSERT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, start.data(), kReportSize), kIOReturnSuccess);
    // Another thread's loop, run meanwhile, has nothing of the device.
    std::thread([] {
        CFRunLoopTimerContext context = {0, nullptr, nullptr, nullptr, nullptr};
        CFRunLoopTimerRef keep = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 60, 0, 0, 0,
                                                      [](CFRunLoopTimerRef, void*) {}, &context);
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), keep, kCFRunLoopDefaultMode);
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.3, 0);
        CFRunLoopTimerInvalidate(keep);
        CFRelease(keep);
    }).join();
    EXPECT_EQ(seen.count, 0);

    ASSERT_TRUE(manager.runUntil([&] { return seen.count > 0; }));
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.sender, device);
    ASSERT_EQ(seen.length, kReportSize);
    Report reply;
    std::memcpy(reply.data(), seen.buffer, kReportSize);
    EXPECT_EQ(ClassifyReply(reply, Command::GetVersion), ReplyKind::Accepted);

    IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
}

TEST_F(HidrawBusTest, ArrivalAndRemovalReachTheOpenManager) {
    Manager manager;
    ASSERT_EQ(manager.opened, kIOReturnSuccess);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, 0);
    ASSERT_TRUE(manager.matched.empty());

    auto tavrin = std::make_unique<UhidTavrin>();
    ASSERT_TRUE(tavrin->ready()) << tavrin->output();
    ASSERT_TRUE(manager.runUntil([&] { return !manager.matched.empty(); }));
    IOHIDDeviceRef device = manager.matched[0];
    EXPECT_EQ(NumberProperty(device, kIOHIDProductIDKey), kPid);

    tavrin->stop();
    ASSERT_TRUE(manager.runUntil([&] { return !manager.removed.empty(); }));
    EXPECT_EQ(manager.removed, std::vector<IOHIDDeviceRef>{device});
    EXPECT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnNoDevice);
}

// A Tavrin that comes while a manager opens, between its two looks at the kernel's
// devices, is matched, and once: it is both in udev's news and in sysfs. Udev is
// settled before the manager looks on, so its news of the device are out by then.
// The open is the process's first, which makes udev's monitor.
TEST_F(HidrawBusTest, ArrivalWhileTheManagerOpensIsMatchedOnce) {
    hidrawbus::ForgetMonitorForTests();
    std::unique_ptr<UhidTavrin> tavrin;
    int settled = -1;
    hidrawbus::SetBetweenLooksForTests([&] {
        tavrin = std::make_unique<UhidTavrin>();
        settled = std::system("udevadm settle --timeout=10");
    });
    Manager manager;
    hidrawbus::SetBetweenLooksForTests(nullptr);
    ASSERT_TRUE(tavrin) << "the manager did not look twice";
    ASSERT_TRUE(tavrin->ready()) << tavrin->output();
    EXPECT_EQ(settled, 0);
    ASSERT_EQ(manager.opened, kIOReturnSuccess);
    ASSERT_TRUE(manager.runUntil([&] { return !manager.matched.empty(); }));
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.3, 0);  // udev's news of it, queued since the open
    EXPECT_EQ(manager.matched.size(), 1u);
}

// The removal ends a receive at once, as on the virtual bus, with the backend's lines.
TEST_F(HidrawBusTest, UnplugDuringAReceiveEndsItWithoutWaitingOut) {
    UhidTavrin tavrin;
    ASSERT_TRUE(tavrin.ready()) << tavrin.output();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    std::thread unplug([&] {
        std::this_thread::sleep_for(200ms);
        tavrin.stop();
    });
    unsigned char buffer[32];
    const auto start = Clock::now();
    EXPECT_EQ(hid.receive(0, buffer, sizeof buffer, 5000), -1);
    EXPECT_LT(Clock::now() - start, 3s);
    unplug.join();
    EXPECT_EQ(hid.send(0, buffer, sizeof buffer, 1000), -1);
    EXPECT_EQ(TakeStdout(), "run loop\nattach callback\ndetach callback\nCHIDDevice_recv, device not open\n");
}

// Waits until the kernel has queued a report on `fd`, a reader of the node of its
// own (each reader of a node gets every report), and takes it: the Tavrin has
// answered, whether or not anyone else has read the answer yet.
bool ReplyQueued(int fd) {
    pollfd watch{fd, POLLIN, 0};
    uint8_t bytes[64];
    return poll(&watch, 1, 5000) == 1 && read(fd, bytes, sizeof bytes) > 0;
}

// The replies a Tavrin sent just before it was pulled, still waiting in its node,
// reach the input callback as what they are, in order, and then comes its
// removal. Udev's news of the removal are in before the loop runs, so the bus
// learns of the unplug from them and takes what the node still holds on its way out.
TEST_F(HidrawBusTest, RepliesWaitingInTheNodeComeBeforeTheRemoval) {
    UhidTavrin tavrin;
    ASSERT_TRUE(tavrin.ready()) << tavrin.output();
    Manager manager;
    ASSERT_TRUE(manager.runUntil([&] { return !manager.matched.empty(); }));
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.3, 0);  // udev's earlier news, this Tavrin's arrival among them
    IOHIDDeviceRef device = manager.matched[0];
    ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    struct Seen {
        Manager* manager = nullptr;
        uint8_t buffer[64] = {};
        std::vector<std::string> events;  // each reply as the command it answers
    } seen;
    seen.manager = &manager;
    IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDDeviceRegisterInputReportCallback(
        device, seen.buffer, sizeof seen.buffer,
        [](void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t* report, CFIndex length) {
            auto* s = static_cast<Seen*>(context);
            Report reply{};
            std::memcpy(reply.data(), report, static_cast<size_t>(std::min<CFIndex>(length, kReportSize)));
            std::string what = "unknown reply";
            if (ClassifyReply(reply, Command::GetVersion) == ReplyKind::Accepted) what = "version";
            if (ClassifyReply(reply, Command::Erase) == ReplyKind::Accepted) what = "erased";
            if (!s->manager->removed.empty()) what += " after the removal";
            s->events.push_back(what);
        },
        &seen);

    const int watcher = ::open(tavrin.node().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    for (Command command : {Command::GetVersion, Command::Erase, Command::GetVersion}) {
        const Report request = MakeCommandReport(command);
        ASSERT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, request.data(), kReportSize),
                  kIOReturnSuccess);
        ASSERT_TRUE(ReplyQueued(watcher));
    }
    close(watcher);
    tavrin.stop();
    ASSERT_EQ(std::system("udevadm settle --timeout=10"), 0);

    ASSERT_TRUE(manager.runUntil([&] { return !manager.removed.empty(); }));
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, 0);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"version", "erased", "version"}));
    EXPECT_EQ(manager.removed, std::vector<IOHIDDeviceRef>{device});
    IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
}

// A second open of a device the process has open leaves its node as it is: a
// reply waiting there is still read, as on a Mac, where the open is the
// process's one, not a new handle with an empty queue.
TEST_F(HidrawBusTest, OpeningAnOpenDeviceKeepsWhatItsNodeHolds) {
    UhidTavrin tavrin;
    ASSERT_TRUE(tavrin.ready()) << tavrin.output();
    Manager manager;
    ASSERT_TRUE(manager.runUntil([&] { return !manager.matched.empty(); }));
    IOHIDDeviceRef device = manager.matched[0];
    ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    struct Seen {
        int count = 0;
        uint8_t buffer[64] = {};
    } seen;
    IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDDeviceRegisterInputReportCallback(
        device, seen.buffer, sizeof seen.buffer,
        [](void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t*, CFIndex) {
            ++static_cast<Seen*>(context)->count;
        },
        &seen);

    const int watcher = ::open(tavrin.node().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    const Report start = MakeCommandReport(Command::GetVersion);
    ASSERT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, start.data(), kReportSize), kIOReturnSuccess);
    ASSERT_TRUE(ReplyQueued(watcher));
    close(watcher);
    EXPECT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);

    ASSERT_TRUE(manager.runUntil([&] { return seen.count > 0; }, 2s)) << "the reply in the node was lost";
    Report reply;
    std::memcpy(reply.data(), seen.buffer, kReportSize);
    EXPECT_EQ(ClassifyReply(reply, Command::GetVersion), ReplyKind::Accepted);
    IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
}

// A node this user may not open, the bus chosen as the program chooses it: not
// found, as the handshake says, and one line on standard error that names the udev rule.
TEST_F(HidrawBusTest, ANodeTheUserMayNotOpenNamesTheRule) {
    UhidTavrin tavrin;
    ASSERT_TRUE(tavrin.ready()) << tavrin.output();
    ASSERT_EQ(chmod(tavrin.node().c_str(), 0600), 0);
    ASSERT_EQ(chown(tavrin.node().c_str(), 0, 0), 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        ChooseHidBus(nullptr);
        CHIDDevice hid;
        _exit(hid.open(1, kVid, kPid, 0, 0) == 0 ? 0 : 1);
    }
    close(err[1]);
    std::string said;
    char chunk[512];
    ssize_t n;
    while ((n = read(err[0], chunk, sizeof chunk)) > 0) said.append(chunk, static_cast<size_t>(n));
    close(err[0]);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // open found no device it could open
    EXPECT_EQ(said, std::string(program_invocation_short_name) + ": " + tavrin.node() +
                        ": the device 1209:0001 is there, but this user may not open it: " DAXO_UDEV_ADVICE "\n");
}

// The connect handshake as the macOS program runs it, on a thread of its own,
// through the backend and the kernel; twice, as the device is opened anew each time.
TEST_F(HidrawBusTest, HandshakeThroughTheKernel) {
    UhidTavrin tavrin({"--sim-version", "2.3"});
    ASSERT_TRUE(tavrin.ready()) << tavrin.output();
    const UpdaterSettings settings = ShippedSettings();
    for (int round = 0; round < 2; ++round) {
        RecordingHost host;
        host.verifiedImage = true;
        HandshakeResult connected{};
        std::thread([&] {
            MacReportLink link;
            connected = RunConnectHandshake(link, settings, host, kMacFlavor);
        }).join();
        EXPECT_EQ(connected, HandshakeResult::Connected);
        EXPECT_EQ(host.events, (std::vector<std::string>{"log: Device Version: FW 2.3", "enableUpdate"}));
    }
    EXPECT_EQ(TakeStdout(), "run loop\nattach callback\nrun loop\nattach callback\n");
}

}  // namespace
}  // namespace linuxdesk
