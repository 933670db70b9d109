// Which device a run takes: the one chosen and no other, in process over the
// virtual bus; and the station with a bus that names no connection (hidapi
// where there is no sysfs), where each device is known by its path alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/cli/Console.h"
#include "app/cli/Session.h"
#include "app/cli/Station.h"
#include "app/cli/TerminalHost.h"
#include "app/cli/UpdateRun.h"
#include "app/cli/VirtualBus.h"
#include "core/config/ConfigReader.h"
#include "sim/image/TestImage.h"

namespace {

const char kConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<UpdaterInfo version="2.0.0.1">
	<deviceName>Bench</deviceName>
	<vid>0x1209</vid>
	<pid>0x0002</pid>
	<bin size="0x100" vidAddr="0xF0" pidAddr="0xF2" verAddr="0xF4" checksumAddr="0xFE">
		<section binStartAddr="0x00" size="0x80" mcuStartAddr="0x1000"/>
		<section binStartAddr="0x80" size="0x80" mcuStartAddr="0x2000"/>
	</bin>
	<debug>
		<timeout>1000</timeout>
		<retryCount>2</retryCount>
	</debug>
	<startupMessage><![CDATA[Bench rig]]></startupMessage>
</UpdaterInfo>
)";

class NoWait : public EngineClock {
public:
    void sleepMs(int) override {}
};

// `update --simulate --sim-version 1.0 ARGS fw.bin` in process, over the
// configuration above, with no system bus; the console into files.
struct Rig {
    explicit Rig(const std::vector<const char*>& args) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
        std::vector<const char*> argv{"daxo-updater", "update", "--simulate", "--sim-version", "1.0"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("fw.bin");
        std::string error;
        EXPECT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), inv, error)) << error;
        CollectingLog reader;
        EXPECT_TRUE(ReadUpdaterInfo(kConfig, sizeof kConfig - 1, settings, reader)) << reader.lines.back();
        image = testimage::FirmwareImage(settings, 0x12);
        std::vector<TavrinPlan> plans;
        EXPECT_EQ(PlanTavrins(settings, inv.tavrins, plans), TavrinStart::Planned);
        VirtualBusOptions options;
        options.plugs = inv.simPlugs;
        bus = std::make_unique<VirtualBus>(settings, std::move(plans), options);
        session = std::make_unique<Session>(inv);
    }
    ~Rig() {
        std::fclose(out);
        std::fclose(err);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    static std::string Text(std::FILE* file) {
        std::fflush(file);
        std::string text;
        std::rewind(file);
        for (int ch; (ch = std::fgetc(file)) != EOF;) text += static_cast<char>(ch);
        return text;
    }

    Invocation inv;
    UpdaterSettings settings;
    CBinBuffer image;
    std::unique_ptr<VirtualBus> bus;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Console console{out, err};
    std::unique_ptr<Session> session;
    NoWait settle;
};

// A device plugged in again between its choice and its run is another
// connection: the run opens nothing, says what is there, and the device
// receives nothing; chosen again, it is run.
TEST(ChosenDeviceTest, PluggedInAgainSinceItWasChosenIsNotRun) {
    Rig rig({"--sim-leave", "100", "--sim-arrive", "200"});
    const std::vector<DeviceInfo> listed = rig.bus->list();
    ASSERT_EQ(listed.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const RunContext context{*rig.bus, rig.settings, rig.image, rig.console, *rig.session, rig.settle, false};
    TerminalHost host(rig.console);
    DeviceRecord record;
    RunOnDevice(context, &listed[0], host, 0, true, false, record);
    const std::string why = "virtual:1 is not the Bench chosen (serial VT0001) any more: a Bench with its serial, "
                            "plugged in since it was chosen is there now; nothing was written to it";
    EXPECT_EQ(record.result, "not-found");
    EXPECT_EQ(record.message, why);
    EXPECT_NE(Rig::Text(rig.err).find("daxo-updater: " + why + "\n"), std::string::npos) << Rig::Text(rig.err);
    EXPECT_TRUE(rig.bus->device(1).received().empty());

    const std::vector<DeviceInfo> again = rig.bus->list();
    ASSERT_EQ(again.size(), 1u);
    DeviceRecord second;
    RunOnDevice(context, &again[0], host, 0, true, false, second);
    EXPECT_EQ(second.result, "complete") << second.message;
}

// The virtual bus, its devices known by their paths alone.
class PathOnlyBus : public DeviceBus {
public:
    explicit PathOnlyBus(VirtualBus& bus) : bus_(bus) {}
    std::vector<DeviceInfo> list() override {
        std::vector<DeviceInfo> devices = bus_.list();
        for (DeviceInfo& d : devices) d.connection.clear();
        return devices;
    }
    std::unique_ptr<DeviceLink> linkTo(const DeviceInfo* device) override { return bus_.linkTo(device); }

private:
    VirtualBus& bus_;
};

struct Replug {
    const char* name;
    std::vector<const char*> plugs;  // --sim-leave / --sim-arrive
    int runs;                        // of device 1
    int exitCode;
};

class StationByPathTest : public ::testing::TestWithParam<Replug> {};

void PrintTo(const Replug& r, std::ostream* out) { *out << r.name; }

// A device pulled out and plugged in again is a new connection at the next
// look, and is updated again; one that stays is updated once. A station still
// short of its count after 4 s is stopped as Ctrl-C stops it.
TEST_P(StationByPathTest, ADevicePluggedInAgainIsUpdatedAgain) {
    const Replug& c = GetParam();
    std::vector<const char*> args{"--station", "--count", "2"};
    args.insert(args.end(), c.plugs.begin(), c.plugs.end());
    Rig rig(args);
    PathOnlyBus bus(*rig.bus);
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::thread stopper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(4), [&] { return ended; })) (void)rig.session->stop();
    });
    const int code = RunStation({bus, rig.settings, rig.image, rig.console, *rig.session, rig.settle, false}, rig.inv);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    done.notify_one();
    stopper.join();

    const std::string text = Rig::Text(rig.out);
    int runs = 0;
    for (std::size_t at = 0; (at = text.find("virtual:1  VT0001  complete", at)) != std::string::npos; ++at) ++runs;
    EXPECT_EQ(runs, c.runs) << text;
    EXPECT_EQ(code, c.exitCode) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Station, StationByPathTest,
    ::testing::Values(Replug{"PluggedInAgain", {"--sim-leave", "1000", "--sim-arrive", "1500"}, 2, 0},
                      Replug{"StayedAllAlong", {}, 1, 1}),
    [](const ::testing::TestParamInfo<Replug>& param) { return std::string(param.param.name); });

}  // namespace
