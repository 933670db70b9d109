// The DAXO_VIRTUAL_TAVRIN setting, read by the same parser as the command line's --sim-* options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/SimOptions.h"

namespace {

TEST(SimOptionText, OnGivesTheDefaultDevice) {
    SimOptions options;
    // The 9 must be gone afterwards: "on" sets the whole struct back to its defaults, so nothing
    // set before the call survives it.
    options.latencyMs = 9;  // replaced, not merged
    std::string error;
    // The blanks around the word belong to the test: a setting typed with stray spaces still
    // counts as "on".
    ASSERT_TRUE(ParseSimOptionText("  on ", options, error)) << error;
    EXPECT_EQ(options.latencyMs, 0);
    EXPECT_FALSE(options.hasVersion);
    EXPECT_FALSE(options.notUpgrade);
    EXPECT_FALSE(options.absent);
    EXPECT_TRUE(options.faults.empty());
}

TEST(SimOptionText, ReadsEveryOptionInBothForms) {
    SimOptions options;
    std::string error;
    // The text mixes spaces with a tab between options, and gives values both after a blank and
    // after an equals sign. 60000 is the largest latency accepted; the next test has 60001
    // refused.
    ASSERT_TRUE(ParseSimOptionText("--sim-version 1.0 --sim-latency=60000\t--sim-fault drop@data:5 "
                                   "--sim-fault=refuse@erasex3 --sim-not-upgrade --sim-absent",
                                   options, error))
        << error;
    EXPECT_EQ(options.latencyMs, 60000);
    EXPECT_TRUE(options.hasVersion);
    // The version packs the major number in the high four bits and the minor in the low four, so
    // 1.0 becomes 0x10. That is why neither part may pass 15.
    EXPECT_EQ(options.version, 0x10);
    EXPECT_TRUE(options.notUpgrade);
    EXPECT_TRUE(options.absent);
    // A repeated --sim-fault adds to the list in the order written; it does not replace the fault
    // before it.
    ASSERT_EQ(options.faults.size(), 2u);
    EXPECT_EQ(options.faults[0].kind, sim::FaultKind::Drop);
    EXPECT_EQ(options.faults[0].target, sim::FaultTarget::Data);
    EXPECT_EQ(options.faults[0].index, 5);
    EXPECT_EQ(options.faults[1].kind, sim::FaultKind::Refuse);
    EXPECT_EQ(options.faults[1].target, sim::FaultTarget::Erase);
    // The x3 after the target is a repeat count, split off before the target's name is matched:
    // "erasex3" is erase, three times.
    EXPECT_EQ(options.faults[1].count, 3);
}

TEST(SimOptionText, RefusesWhatItCannotReadAndKeepsTheOptions) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "empty: write on, or --sim-* options"},
        {"off", "unknown option 'off' (on, or --sim-latency, --sim-version, --sim-not-upgrade, --sim-absent, "
                "--sim-fault)"},
        {"on --sim-absent", "unknown option 'on' (on, or --sim-latency, --sim-version, --sim-not-upgrade, "
                            "--sim-absent, --sim-fault)"},
        {"--simulate", "unknown option '--simulate' (on, or --sim-latency, --sim-version, --sim-not-upgrade, "
                       "--sim-absent, --sim-fault)"},
        {"--sim-latency", "option --sim-latency needs a value"},
        {"--sim-absent=1", "option --sim-absent takes no value"},
        {"--sim-latency 60001", "--sim-latency wants milliseconds from 0 to 60000, not '60001'"},
        {"--sim-version 1.16", "--sim-version wants MAJOR.MINOR, each 0 to 15, not '1.16'"},
        {"--sim-absent --sim-fault drop", "invalid --sim-fault 'drop': expected KIND@TARGET[xN], for instance "
                                          "drop@data:5 or refuse@erasex3"},
    };
    // The 7 marks options the parser must leave alone. The last case puts a valid --sim-absent
    // ahead of a bad fault, so absent still being false shows that a text is taken whole or not at
    // all.
    for (const auto& c : cases) {
        SimOptions options;
        options.latencyMs = 7;
        std::string error;
        EXPECT_FALSE(ParseSimOptionText(c.text, options, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(options.latencyMs, 7) << c.text;
        EXPECT_FALSE(options.absent) << c.text;
    }
}

// On the command line a fault may name the one virtual device it is for; one
// without a name is for all. The programs' setting has one device: no name there.
TEST(SimOptionText, AFaultMayNameItsDeviceOnTheCommandLineOnly) {
    SimOptions options;
    std::string error;
    // The first @ ends the kind and a second one starts the device; an index or a repeat count
    // stays with the target between them. So "unplug@data:100@2" is report index 100 on device 2,
    // and "drop@versionx2@64" is two drops on device 64, the highest number allowed.
    for (const char* fault : {"refuse@erase", "unplug@data:100@2", "drop@versionx2@64", "late@end"})
        ASSERT_TRUE(ApplySimOption("--sim-fault", fault, options, error)) << error;
    ASSERT_EQ(options.faults.size(), 4u);
    EXPECT_EQ(options.faults[1].kind, sim::FaultKind::Unplug);
    EXPECT_EQ(options.faults[1].index, 100);
    EXPECT_EQ(options.faults[2].count, 2);

    // Collects the kinds in the order FaultsForDevice returns them, so the comparisons below check
    // the order as well as the choice.
    const auto kinds = [&](int device) {
        std::vector<sim::FaultKind> found;
        for (const sim::Fault& f : FaultsForDevice(options, device)) found.push_back(f.kind);
        return found;
    };
    using K = sim::FaultKind;
    EXPECT_EQ(kinds(1), (std::vector<K>{K::Refuse, K::Late}));
    // Device 2's own fault stands between the two unnamed ones, where it was given, not after
    // them.
    EXPECT_EQ(kinds(2), (std::vector<K>{K::Refuse, K::Unplug, K::Late}));
    EXPECT_EQ(kinds(64), (std::vector<K>{K::Refuse, K::Drop, K::Late}));

    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {"drop", "expected KIND@TARGET[xN][@DEVICE], for instance drop@data:5, refuse@erasex3 or unplug@data:9@2"},
        {"drop@erase@", "device '' is not a number from 1 to 64"},
        {"drop@erase@0", "device '0' is not a number from 1 to 64"},
        {"drop@erase@65", "device '65' is not a number from 1 to 64"},
        {"drop@data:1@x", "device 'x' is not a number from 1 to 64"},
        {"drop@data@2", "the target data needs the report index, as data:K"},
        {"boom@erase@2", "unknown fault kind 'boom' (refuse, drop, late, wrong, garbage or unplug)"},
    };
    for (const auto& c : refused) {
        sim::Fault fault;
        // Passing a place for the device is what allows a name at all. The 7 must outlast a
        // refusal, also for "drop@data:1@x", where the part before the device is good.
        int device = 7;
        EXPECT_FALSE(ParseFaultText(c.text, fault, error, &device)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(device, 7) << c.text;
    }
    // The latency in this text is valid and comes first, yet the 3 stays because the fault after
    // it is refused. Even @1, the number of the only device, is not accepted here.
    SimOptions setting;
    setting.latencyMs = 3;
    EXPECT_FALSE(ParseSimOptionText("--sim-latency 1 --sim-fault unplug@data:100@1", setting, error));
    EXPECT_EQ(error, "invalid --sim-fault 'unplug@data:100@1': this fault cannot name a device ('@1')");
    EXPECT_EQ(setting.latencyMs, 3);

    // Where no device can be named, a named one is refused.
    sim::Fault fault;
    EXPECT_FALSE(ParseFaultText("drop@erase@2", fault, error));
    EXPECT_EQ(error, "this fault cannot name a device ('@2')");
    EXPECT_TRUE(ParseFaultText("drop@erase", fault, error));
}

}  // namespace
