// What the stand-in reads of the kernel's hidraw devices: ids, names, serial and
// usage from sysfs text, and whole devices from folders laid out as sysfs lays
// out a USB device and a uhid one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "compat/mac/hidraw/Sysfs.h"
#include "tests/support/TempPath.h"

namespace {

// Checks the text and descriptor parsers on literal input first, then the folder scan that yields
// whole devices. The parser tests walk tables of accepted and refused input, with start values
// that show whether an output was written. The scan tests build a temporary tree through FakeSys,
// whose folders have to exist before files and links go into them. ListNodes then reads the tree
// from its root, and ReadNode reads one device again from the syspath that ListNodes reported.
TEST(HidrawSysfs, HidIdFields) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t bus, vendor, product;
    };
    // The width limit matters because of wraparound: 0x100001209 cut to 32 bits would be 0x1209, a
    // believable vendor id, so such text has to be refused. 0xFFFFFFFF still fits and is accepted.
    const Case cases[] = {
        {"0003:00001209:00000001", true, 0x3, 0x1209, 0x1},
        {"0005:0000054C:000009CC", true, 0x5, 0x54C, 0x9CC},  // upper-case digits, Bluetooth
        {"0003:FFFFFFFF:0000abcd", true, 0x3, 0xFFFFFFFF, 0xABCD},
        {"0003:00001209", false, 0, 0, 0},
        {"0003:00001209:", false, 0, 0, 0},
        {"0003::00000001", false, 0, 0, 0},
        {"0003:0000120g:00000001", false, 0, 0, 0},
        {"0003:100001209:00000001", false, 0, 0, 0},  // wider than 32 bits
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // 7 is no expected value in the table, so an output that was never written cannot pass for
        // a parsed one.
        uint32_t bus = 7, vendor = 7, product = 7;
        EXPECT_EQ(hidraw::ParseHidId(c.text, bus, vendor, product), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(vendor, 7u) << c.text;  // untouched
            continue;
        }
        EXPECT_EQ(bus, c.bus) << c.text;
        EXPECT_EQ(vendor, c.vendor) << c.text;
        EXPECT_EQ(product, c.product) << c.text;
    }
}

TEST(HidrawSysfs, UeventLines) {
    // Three of the five lines become entries: "broken" has no '=' and "=x" has no key, so both are
    // dropped.
    auto values = hidraw::ParseUevent("DRIVER=hid-generic\nHID_NAME=Daxo Tavrin=2\nHID_UNIQ=\nbroken\n=x\n");
    EXPECT_EQ(values["DRIVER"], "hid-generic");
    EXPECT_EQ(values["HID_NAME"], "Daxo Tavrin=2");  // only the first '=' splits
    // Counted before the lookup below, because operator[] would insert a missing key with an empty
    // value and hide its absence.
    EXPECT_EQ(values.count("HID_UNIQ"), 1u);
    EXPECT_EQ(values["HID_UNIQ"], "");
    EXPECT_EQ(values.size(), 3u);
}

TEST(HidrawSysfs, PrimaryUsageOfTheFirstApplicationCollection) {
    struct Case {
        const char* what;
        std::vector<uint8_t> descriptor;
        bool ok;
        uint32_t page, usage;
    };
    // Multi-byte values are low byte first: 0x00, 0xFF gives page 0xFF00. In the four-byte usage
    // 05 00 0C 00 the upper half, 0x0C, replaces the page 0x01 set before it, and the lower half
    // leaves usage 0x05.
    const Case cases[] = {
        {"vendor page in two bytes", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0xC0}, true, 0xFF00, 0x01},
        {"keyboard", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0xC0}, true, 0x01, 0x06},
        {"the usage before a physical collection is not the one",
         {0x05, 0x01, 0x09, 0x01, 0xA1, 0x00, 0xC0, 0x09, 0x02, 0xA1, 0x01, 0xC0}, true, 0x01, 0x02},
        {"a usage in four bytes carries its page", {0x05, 0x01, 0x0B, 0x05, 0x00, 0x0C, 0x00, 0xA1, 0x01}, true, 0x0C,
         0x05},
        {"the first of several usages", {0x05, 0x0C, 0x09, 0x01, 0x09, 0x02, 0xA1, 0x01}, true, 0x0C, 0x01},
        {"a long item is stepped over", {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01}, true, 0x01,
         0x02},
        {"an input item ends the usages before it",
         {0x05, 0x01, 0x09, 0x30, 0x81, 0x02, 0xA1, 0x01, 0x09, 0x05, 0xA1, 0x01}, true, 0x01, 0x05},
        {"no application collection", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x00, 0xC0}, false, 0, 0},
        {"ends inside an item", {0x06, 0x00, 0xFF, 0x09}, false, 0, 0},
        {"a long item cut short", {0xFE, 0x05}, false, 0, 0},
        {"empty", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        // No case expects 0xDEAD, so a success that leaves an output unset fails below. After a
        // refusal the outputs are not checked.
        uint32_t page = 0xDEAD, usage = 0xDEAD;
        EXPECT_EQ(hidraw::PrimaryUsage(c.descriptor, page, usage), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(page, c.page) << c.what;
        EXPECT_EQ(usage, c.usage) << c.what;
    }
}

// A folder laid out as /sys is, removed at the end.
class FakeSys {
public:
    // Creating class/hidraw also creates the root, and Hid needs that folder for its last link.
    FakeSys() : root_(UniqueTempPath("_sys")) { Dir("class/hidraw"); }
    ~FakeSys() { (void)!system(("rm -rf '" + root_ + "'").c_str()); }
    const std::string& root() const { return root_; }

    void Dir(const std::string& path) { (void)!system(("mkdir -p '" + root_ + "/" + path + "'").c_str()); }
    // Creates no folders: the parent must exist already, as a stream that fails to open drops the
    // text silently. Binary mode keeps descriptor bytes unchanged.
    void File(const std::string& path, const std::string& text) {
        std::ofstream(root_ + "/" + path, std::ios::binary) << text;
    }
    // The target is stored as given and resolved from the folder holding the link, not from the
    // root. ASSERT_EQ leaves only this function on failure, so the caller goes on.
    void Link(const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + path).c_str()), 0) << path;
    }

    // A HID device under `parent` with its hidraw node `name`, linked from class/hidraw.
    void Hid(const std::string& parent, const std::string& hidName, const std::string& uevent,
             const std::vector<uint8_t>& descriptor, const std::string& name) {
        const std::string hid = parent + "/" + hidName;
        // The deepest folder comes first, since this one call also creates the HID folder that the
        // files below are written into.
        Dir(hid + "/hidraw/" + name);
        File(hid + "/uevent", uevent);
        // Built from the iterator range so that zero bytes inside the descriptor do not end the
        // text early.
        File(hid + "/report_descriptor", std::string(descriptor.begin(), descriptor.end()));
        File(hid + "/hidraw/" + name + "/uevent", "MAJOR=243\nMINOR=0\nDEVNAME=" + name + "\n");
        // From hid/hidraw/name, three steps up lead to the parent, and hidName then leads back
        // down to the HID device.
        Link("../../../" + hidName, hid + "/hidraw/" + name + "/device");
        Link("../../" + hid + "/hidraw/" + name, "class/hidraw/" + name);
    }

private:
    std::string root_;
};

// Yields usage page 0xFF00 and usage 0x01, which the hidraw10 checks rely on.
const std::vector<uint8_t> kVendorDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0};

TEST(HidrawSysfs, DevicesAsTheKernelShowsThem) {
    FakeSys sys;
    // A USB Tavrin: its strings on the USB device, two levels above the HID device.
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    // Also creates the USB device's own folder, so it must precede the string files written there.
    sys.Dir(usb + "/1-2:1.0");
    sys.File(usb + "/idVendor", "1209\n");
    sys.File(usb + "/manufacturer", "Daxo\n");
    sys.File(usb + "/product", "Tavrin\n");
    sys.File(usb + "/serial", "TAV-0042\n");
    // HID_NAME is "Daxo Tavrin" while the USB product file says "Tavrin", so the product check
    // below tells which source was used.
    sys.Hid(usb + "/1-2:1.0", "0003:1209:0001.0003",
            "DRIVER=hid-generic\nHID_ID=0003:00001209:00000001\nHID_NAME=Daxo Tavrin\nHID_UNIQ=TAV-0042\n",
            kVendorDescriptor, "hidraw10");
    // A uhid device: no USB device above it; its name and serial are the HID device's own.
    sys.Dir("devices/virtual/misc/uhid");
    // The empty HID_UNIQ is expected to come out as no serial at all, not as an empty string.
    sys.Hid("devices/virtual/misc/uhid", "0003:1209:0001.0004",
            "HID_ID=0003:00001209:00000001\nHID_NAME=Daxo Tavrin (uhid)\nHID_UNIQ=\n",
            {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0}, "hidraw2");
    // A HID device whose ids cannot be read is left out.
    sys.Hid("devices/virtual/misc/uhid", "0003:1209:0001.0005", "HID_ID=broken\n", kVendorDescriptor, "hidraw3");

    const std::vector<hidraw::NodeInfo> nodes = hidraw::ListNodes(sys.root());
    // Stops the test here on a wrong count, because the nodes are indexed below.
    ASSERT_EQ(nodes.size(), 2u);

    // Nodes are ordered by number: as text, "hidraw10" would sort before "hidraw2".
    const hidraw::NodeInfo& uhid = nodes[0];  // hidraw2 before hidraw10
    EXPECT_EQ(uhid.node, "/dev/hidraw2");
    EXPECT_EQ(uhid.vendorId, 0x1209u);
    EXPECT_EQ(uhid.productId, 0x0001u);
    EXPECT_EQ(uhid.usagePage, 0x01u);
    EXPECT_EQ(uhid.usage, 0x06u);
    EXPECT_EQ(uhid.product, std::optional<std::string>("Daxo Tavrin (uhid)"));
    EXPECT_EQ(uhid.manufacturer, std::nullopt);
    EXPECT_EQ(uhid.serial, std::nullopt);
    // The syspath must run through the HID device's real folder, not the class/hidraw link. Only
    // its tail is compared, as the root is a temporary path.
    EXPECT_NE(uhid.syspath.find("/0003:1209:0001.0004/hidraw/hidraw2"), std::string::npos) << uhid.syspath;

    const hidraw::NodeInfo& tavrin = nodes[1];
    EXPECT_EQ(tavrin.node, "/dev/hidraw10");
    EXPECT_EQ(tavrin.bus, 0x3u);
    EXPECT_EQ(tavrin.usagePage, 0xFF00u);
    EXPECT_EQ(tavrin.usage, 0x01u);
    EXPECT_EQ(tavrin.product, std::optional<std::string>("Tavrin"));
    EXPECT_EQ(tavrin.manufacturer, std::optional<std::string>("Daxo"));
    EXPECT_EQ(tavrin.serial, std::optional<std::string>("TAV-0042"));

    // A udev event names the device by its syspath: the same device, read from there.
    auto again = hidraw::ReadNode(tavrin.syspath);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->node, "/dev/hidraw10");
    EXPECT_EQ(again->syspath, tavrin.syspath);
    EXPECT_EQ(again->manufacturer, std::optional<std::string>("Daxo"));
}

TEST(HidrawSysfs, NoHidrawFolderListsNothing) {
    // Nothing is laid out under this path, so a missing class/hidraw has to give an empty list.
    EXPECT_TRUE(hidraw::ListNodes(UniqueTempPath("_absent")).empty());
}

}  // namespace
