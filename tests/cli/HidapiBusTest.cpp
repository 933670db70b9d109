// The real bus's listing apart from hidapi: the hidraw nodes read from sysfs,
// and which enumerated devices they name by their connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hid/hidapi/HidapiLink.h"

namespace {

namespace fs = std::filesystem;

// Links of hidraw nodes as sysfs has them: B's, C's, and C's after it was plugged in again.
const char kB[] = "../../devices/virtual/misc/uhid/0003:1209:0001.0002/hidraw/hidraw1";
const char kC[] = "../../devices/virtual/misc/uhid/0003:1209:0001.0003/hidraw/hidraw2";
const char kCAgain[] = "../../devices/virtual/misc/uhid/0003:1209:0001.0005/hidraw/hidraw2";

// One line a device: its path, serial and connection.
std::vector<std::string> Lines(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> lines;
    for (const DeviceInfo& d : devices) lines.push_back(d.path + " " + d.serial + " " + d.connection);
    return lines;
}

struct Settling {
    const char* name;
    std::optional<HidrawNodes> before;  // the nodes read before the enumeration
    std::optional<HidrawNodes> after;   // and after it
    std::vector<std::string> listed;
};

void PrintTo(const Settling& s, std::ostream* out) { *out << s.name; }

class SettledDevicesTest : public ::testing::TestWithParam<Settling> {};

// B and C enumerated: each is listed with its connection only when its node
// was the same before and after the enumeration.
TEST_P(SettledDevicesTest, ListsOnlyDevicesWhoseNodeStayedThroughTheEnumeration) {
    const Settling& s = GetParam();
    DeviceInfo b;
    b.path = "/dev/hidraw1";
    b.serial = "SB01";
    DeviceInfo c;
    c.path = "/dev/hidraw2";
    c.serial = "SC01";
    EXPECT_EQ(Lines(SettledDevices({b, c}, s.before, s.after)), s.listed);
}

const std::string kBLine = std::string("/dev/hidraw1 SB01 ") + kB;

INSTANTIATE_TEST_SUITE_P(
    HidapiBus, SettledDevicesTest,
    ::testing::Values(
        Settling{"NodesUnchanged",
                 HidrawNodes{{"/dev/hidraw1", kB}, {"/dev/hidraw2", kC}},
                 HidrawNodes{{"/dev/hidraw1", kB}, {"/dev/hidraw2", kC}},
                 {kBLine, std::string("/dev/hidraw2 SC01 ") + kC}},
        // Listed now without its connection, C would be another device at the next look.
        Settling{"NodeCameMeanwhile", HidrawNodes{{"/dev/hidraw1", kB}},
                 HidrawNodes{{"/dev/hidraw1", kB}, {"/dev/hidraw2", kC}}, {kBLine}},
        Settling{"NodeWentMeanwhile", HidrawNodes{{"/dev/hidraw1", kB}, {"/dev/hidraw2", kC}},
                 HidrawNodes{{"/dev/hidraw1", kB}}, {kBLine}},
        Settling{"NodeTakenByAnotherConnectionMeanwhile", HidrawNodes{{"/dev/hidraw1", kB}, {"/dev/hidraw2", kC}},
                 HidrawNodes{{"/dev/hidraw1", kB}, {"/dev/hidraw2", kCAgain}}, {kBLine}},
        Settling{"NoSysfs", std::nullopt, std::nullopt, {"/dev/hidraw1 SB01 ", "/dev/hidraw2 SC01 "}},
        Settling{"SysfsReadOnce", HidrawNodes{{"/dev/hidraw1", kB}, {"/dev/hidraw2", kC}}, std::nullopt, {}}),
    [](const ::testing::TestParamInfo<Settling>& param) { return std::string(param.param.name); });

// A device opened at the path of the one chosen is taken only when it has the
// ids, the serial and (where it was listed with one) the connection listed;
// otherwise the first that differs says what it is.
TEST(MatchChosenTest, TakesTheDeviceChosenAlone) {
    DeviceInfo listed;
    listed.path = "/dev/hidraw2";
    listed.serial = "SC01";
    listed.connection = kC;
    DeviceInfo withoutSysfs = listed;
    withoutSysfs.connection.clear();
    const struct {
        const char* name;
        const DeviceInfo& chosen;
        OpenedDevice opened;
        DeviceMatch match;
    } cases[] = {
        {"itself", listed, {0x1209, 0x0001, "SC01", kC}, DeviceMatch::Same},
        {"another vendor", listed, {0x120A, 0x0001, "SC01", kC}, DeviceMatch::OtherIds},
        {"another product, another serial too", listed, {0x1209, 0x0002, "SB01", kB}, DeviceMatch::OtherIds},
        {"another of the kind", listed, {0x1209, 0x0001, "SB01", kCAgain}, DeviceMatch::OtherSerial},
        {"a serial the chosen one's begins with", listed, {0x1209, 0x0001, "SC0", kC}, DeviceMatch::OtherSerial},
        {"no serial", listed, {0x1209, 0x0001, "", kC}, DeviceMatch::OtherSerial},
        {"plugged in again", listed, {0x1209, 0x0001, "SC01", kCAgain}, DeviceMatch::OtherConnection},
        {"its connection unread", listed, {0x1209, 0x0001, "SC01", ""}, DeviceMatch::OtherConnection},
        {"no sysfs: itself", withoutSysfs, {0x1209, 0x0001, "SC01", ""}, DeviceMatch::Same},
        {"no sysfs: another of the kind", withoutSysfs, {0x1209, 0x0001, "SB01", ""}, DeviceMatch::OtherSerial},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchChosen(c.chosen, 0x1209, 0x0001, c.opened), c.match) << c.name;
}

// Each entry's link by its node's name; a folder that is not there is told from an empty one.
TEST(ReadHidrawNodesTest, GivesEachNodeItsLinkAndNoneWithoutTheFolder) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/daxo-hidraw-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    EXPECT_EQ(ReadHidrawNodes(folder), HidrawNodes{});

    fs::create_symlink(kB, folder + "/hidraw1");
    fs::create_symlink(kC, folder + "/hidraw2");
    std::ofstream(folder + "/hidraw3") << "no link";
    EXPECT_EQ(ReadHidrawNodes(folder),
              (HidrawNodes{{"/dev/hidraw1", kB}, {"/dev/hidraw2", kC}, {"/dev/hidraw3", ""}}));

    fs::remove_all(folder);
    EXPECT_EQ(ReadHidrawNodes(folder), std::nullopt);
}

}  // namespace
