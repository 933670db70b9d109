// The starter every program makes its virtual Tavrins with: the plans it makes
// for a configuration, the options that shape the set of devices, and the
// devices made from the plans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/TavrinStarter.h"
#include "CommandPacket.h"
#include "tests/support/EngineHarness.h"

namespace {

// Command and reply share the low digit: erase 0xC1 is answered with 0xF1 when accepted and 0xE1
// when refused.
constexpr unsigned char kErase = 0xC1;
constexpr unsigned char kEraseAccepted = 0xF1;
constexpr unsigned char kEraseRefused = 0xE1;

// A section is given as its offset in the image, its size and its address in the device. The
// version field's 0xF4 is an offset in the image too, so its device address depends on the section
// that covers it.
UpdaterSettings Layout(std::vector<BinSection> sections) {
    UpdaterSettings s = SmallSettings(std::move(sections));
    s.m_DeviceName = "Tavrin";
    s.m_BinVersionFieldAddr = 0xF4;
    return s;
}

// The reply code a device made from `config` gives to its first erase.
int FirstEraseReply(const sim::TavrinConfig& config) {
    // A new device for each call, so a fault counted from the first erase has not been used up by
    // an earlier one.
    sim::VirtualTavrin device(config);
    const sim::Packet erase = CommandPacket(kErase);
    const std::vector<sim::Reply> replies = device.handle(erase.data(), 32);
    // Byte 3 holds the reply code, as it holds the command's code. Anything but a single reply
    // gives -1, which no byte can equal, so a dropped reply cannot pass for a code.
    return replies.size() == 1 ? replies[0].bytes[3] : -1;
}

TEST(TavrinStarter, PlansEachDeviceWithItsStringsAndFaults) {
    TavrinRequest request;
    request.devices = 3;
    // Strings go to the devices by position. With fewer strings than devices the rest get
    // defaults: the third serial becomes VT0003, made from the device's number, and the second and
    // third manufacturers become Daxo.
    request.serials = {"S1", "S2"};
    request.manufacturers = {"M1"};
    request.products = {"P1", "P2", "P3"};
    std::string error;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"--sim-latency", "5"}, {"--sim-version", "2.3"}, {"--sim-not-upgrade", ""},
             {"--sim-fault", "drop@end"}, {"--sim-fault", "refuse@erase@2"}, {"--sim-fault", "late@version@3"}})
        ASSERT_TRUE(ApplySimOption(name, value, request.sim, error)) << error;

    std::vector<TavrinPlan> plans;
    // The sections cover 0x1000 to 0x107F and 0x2000 to 0x207F in the device, with a gap between
    // them that the flash must span as well.
    ASSERT_EQ(PlanTavrins(Layout({{0, 0x80, 0x1000}, {0x80, 0x80, 0x2000}}), request, plans), TavrinStart::Planned);
    ASSERT_EQ(plans.size(), 3u);
    const struct {
        const char* serial;
        const char* manufacturer;
        const char* product;
        std::vector<sim::FaultTarget> faults;
    } expected[] = {
        {"S1", "M1", "P1", {sim::FaultTarget::End}},
        {"S2", "Daxo", "P2", {sim::FaultTarget::End, sim::FaultTarget::Erase}},
        {"VT0003", "Daxo", "P3", {sim::FaultTarget::End, sim::FaultTarget::Version}},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        const TavrinPlan& plan = plans[i];
        // Plans are numbered from 1, as the @DEVICE part of a fault is, while the vector counts
        // from 0.
        EXPECT_EQ(plan.number, i + 1);
        EXPECT_EQ(plan.vendorId, 0x1209u);
        EXPECT_EQ(plan.productId, 0x0001u);
        EXPECT_EQ(plan.serial, expected[i].serial);
        EXPECT_EQ(plan.manufacturer, expected[i].manufacturer);
        EXPECT_EQ(plan.product, expected[i].product);
        // The flash spans both sections; the version byte sits where the second puts 0xF4.
        EXPECT_EQ(plan.config.flashStart, 0x1000u);
        // From the lowest start to the highest end: 0x2080 - 0x1000 = 0x1080, gap included.
        EXPECT_EQ(plan.config.flashSize, 0x1080u);
        // Image offset 0xF4 is 0x74 into the second section, which begins at 0x80, so the address
        // is 0x2000 + 0x74 = 0x2074.
        EXPECT_EQ(plan.config.versionAddr, 0x2074u);
        EXPECT_EQ(plan.config.latencyMs, 5);
        EXPECT_EQ(plan.config.version, 0x23);
        EXPECT_FALSE(plan.config.upgradeMode);
        std::vector<sim::FaultTarget> targets;
        for (const sim::Fault& fault : plan.config.faults) targets.push_back(fault.target);
        // The unnamed drop@end reaches all three devices; the other two faults go only to the
        // device they name, which leaves device 1 with one fault.
        EXPECT_EQ(targets, expected[i].faults);
    }
}

// The device made from a plan carries the plan's faults from power-up.
TEST(TavrinStarter, ADeviceMadeFromItsPlanHasItsFaults) {
    TavrinRequest request;
    request.devices = 2;
    std::string error;
    ASSERT_TRUE(ApplySimOption("--sim-fault", "refuse@erase@2", request.sim, error)) << error;
    std::vector<TavrinPlan> plans;
    ASSERT_EQ(PlanTavrins(Layout({{0, 0x100, 0}}), request, plans), TavrinStart::Planned);
    ASSERT_EQ(plans.size(), 2u);
    // Only the second device was named, so the first must still accept its erase; a fault shared
    // by mistake would show here.
    EXPECT_EQ(FirstEraseReply(plans[0].config), kEraseAccepted);
    EXPECT_EQ(FirstEraseReply(plans[1].config), kEraseRefused);
}

// A data report carries 24 address bits; the flash a section needs is counted
// in whole reports of 16 bytes.
TEST(TavrinStarter, RefusesFlashPastTheReportAddressesButStillPlans) {
    // The limit is 0x1000000, one past the last 24-bit address. 0xFFFF00 + 0x100 just meets it;
    // the 8 bytes at 0xFFFFF8 take a whole report, which would end at 0x1000008.
    const struct {
        uint32_t mcuStart;
        uint32_t size;
        TavrinStart start;
    } cases[] = {
        {0xFFFF00, 0x100, TavrinStart::Planned},              // its last report ends at 0xFFFFFF
        {0xFFFFF8, 0x8, TavrinStart::PastReportAddresses},    // a whole report from 0xFFFFF8 reaches past it
        {0x1000000, 0x10, TavrinStart::PastReportAddresses},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mcuStart);
        TavrinRequest request;
        request.devices = 2;
        std::vector<TavrinPlan> plans;
        EXPECT_EQ(PlanTavrins(Layout({{0, c.size, c.mcuStart}}), request, plans), c.start);
        // The result only warns: the caller gets a plan for both devices in the refused cases too,
        // and must look at the returned value to know of the trouble.
        EXPECT_EQ(plans.size(), 2u);
    }
}

TEST(TavrinStarter, ReadsTheOptionsOfTheSetOfDevices) {
    TavrinRequest request;
    std::string error;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"--sim-devices", "64"}, {"--sim-serial", "A"}, {"--sim-serial", ""}, {"--sim-manufacturer", "M"},
             {"--sim-product", "P"}}) {
        EXPECT_TRUE(IsDeviceOption(name)) << name;
        ASSERT_TRUE(ApplyDeviceOption(name, value, request, error)) << error;
    }
    EXPECT_EQ(request.devices, 64);
    // An empty serial is kept as an entry of its own. Skipping it would move the later strings to
    // the wrong devices, since they are matched by position.
    EXPECT_EQ(request.serials, (std::vector<std::string>{"A", ""}));
    EXPECT_EQ(request.manufacturers, std::vector<std::string>{"M"});
    EXPECT_EQ(request.products, std::vector<std::string>{"P"});

    // Options that set up a device's behaviour, such as --sim-latency, go through ApplySimOption
    // instead; ApplyDeviceOption refuses them as unknown, as the last case below shows.
    for (const char* name : {"--sim-latency", "--sim-fault", "--sim-arrive", "--simulate"})
        EXPECT_FALSE(IsDeviceOption(name)) << name;
    const struct {
        const char* name;
        const char* value;
        const char* error;
    } refused[] = {
        {"--sim-devices", "0", "--sim-devices wants a number from 1 to 64, not '0'"},
        {"--sim-devices", "65", "--sim-devices wants a number from 1 to 64, not '65'"},
        {"--sim-devices", "2x", "--sim-devices wants a number from 1 to 64, not '2x'"},
        {"--sim-latency", "5", "unknown option '--sim-latency'"},
    };
    for (const auto& c : refused) {
        // A new request has one device, so finding 1 afterwards shows that the refused value was
        // not stored. "2x" must fail as a whole, not be read as 2.
        TavrinRequest kept;
        EXPECT_FALSE(ApplyDeviceOption(c.name, c.value, kept, error)) << c.value;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(kept.devices, 1);
    }
}

// The strings are checked before the faults, each against the number of devices.
TEST(TavrinStarter, FindsTheFirstOptionThatSpeaksOfMoreDevicesThanThereAre) {
    // The count is how many devices the option calls for: the number of strings given, or the
    // device a fault names. In "a fault", drop@end@2 fits two devices and is passed over, so the
    // count is 3, from refuse@erase@3.
    const struct {
        const char* name;
        int devices;
        std::vector<std::string> serials, manufacturers, products;
        std::vector<std::string> faults;
        bool found;
        std::string option;
        bool namesDevice;
        int count;
    } cases[] = {
        {"every option fits", 2, {"a", "b"}, {"a", "b"}, {"a", "b"}, {"drop@end@2", "drop@end"}, false, "", false, 0},
        {"serials", 1, {"a", "b"}, {}, {}, {}, true, "--sim-serial", false, 2},
        {"manufacturers", 2, {}, {"a", "b", "c"}, {}, {}, true, "--sim-manufacturer", false, 3},
        {"products", 2, {}, {}, {"a", "b", "c", "d"}, {}, true, "--sim-product", false, 4},
        {"a fault", 2, {}, {}, {}, {"drop@end@2", "refuse@erase@3"}, true, "--sim-fault", true, 3},
        {"strings first", 1, {}, {}, {"a", "b"}, {"drop@end@5"}, true, "--sim-product", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TavrinRequest request;
        request.devices = c.devices;
        request.serials = c.serials;
        request.manufacturers = c.manufacturers;
        request.products = c.products;
        std::string error;
        // The option parser knows only the range 1 to 64, not how many devices were asked for, so
        // @5 is taken here even with one device. FindDeviceMismatch makes that check, once the
        // whole request is known.
        for (const std::string& fault : c.faults)
            ASSERT_TRUE(ApplySimOption("--sim-fault", fault, request.sim, error)) << error;
        DeviceMismatch mismatch;
        ASSERT_EQ(FindDeviceMismatch(request, mismatch), c.found);
        // Without a mismatch there is nothing to compare, so the fields are checked only when one
        // is found.
        if (!c.found) continue;
        EXPECT_EQ(mismatch.option, c.option);
        EXPECT_EQ(mismatch.namesDevice, c.namesDevice);
        EXPECT_EQ(mismatch.count, c.count);
    }
}

}  // namespace
