// The virtual device checked against the protocol bytes themselves, not against
// the engine's report code, so that the two check each other.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/VirtualTavrin.h"
#include "CommandPacket.h"

namespace {

using sim::FaultKind;
using sim::FaultTarget;
using sim::Packet;
using sim::VirtualTavrin;

// A data report by hand: address, counter, 16 bytes, checksum of the 16 bytes.
Packet Data(uint32_t address, int counter, unsigned char first, bool fixChecksum = true) {
    // The caller picks address and data freely, so the report may point outside the flash. Only
    // the low eight bits of the counter are kept, so 256 would look like 0.
    Packet p = CommandPacket(0xC2);
    p[4] = static_cast<unsigned char>(address >> 16);
    p[5] = static_cast<unsigned char>(address >> 8);
    p[6] = static_cast<unsigned char>(address);
    p[8] = static_cast<unsigned char>(counter);
    unsigned sum = 0;
    // The inner assignment runs first, so the sum takes each byte after its cut to 8 bits, just as
    // the device sees it. Starting at 0 the bytes add up to 120, or 0x78.
    for (int i = 0; i < 16; ++i) sum += p[9 + i] = static_cast<unsigned char>(first + i);
    // One too many is the smallest possible error: bytes 1 to 16 add up to 0x88 and the report
    // then claims 0x89.
    if (!fixChecksum) ++sum;
    // The high byte goes first, as in the address. Sixteen bytes add up to at most 4080, so two
    // bytes hold the sum without loss.
    p[30] = static_cast<unsigned char>(sum >> 8);
    p[31] = static_cast<unsigned char>(sum);
    return p;
}

std::vector<sim::Reply> Send(VirtualTavrin& device, const Packet& p) { return device.handle(p.data(), 32); }

// The reply code of the single reply, or -1 when there is not exactly one.
int Code(const std::vector<sim::Reply>& replies) {
    if (replies.size() != 1) return -1;
    const Packet& r = replies[0].bytes;
    // Commands carry 0x4F in the second byte where replies carry 0x49. A spoiled header gives -2,
    // and since real codes are 0 to 255, neither negative result can be taken for one.
    if (r[0] != 0x55 || r[1] != 0x49 || r[2] != 0x01) return -2;
    return r[3];
}

// An accepted command is answered with its code plus 0x30, a refused one with its code plus 0x20:
// 0xC4 gives 0xF4 in upgrade mode and 0xE4 outside it. The tests below rely on this pairing
// throughout.
TEST(VirtualTavrin, StartCodeAnswersWithVersionOnlyInUpgradeMode) {
    sim::TavrinConfig config;
    config.version = 0x13;
    VirtualTavrin upgrade(config);
    auto replies = Send(upgrade, CommandPacket(0xC4));
    ASSERT_EQ(Code(replies), 0xF4);
    EXPECT_EQ(replies[0].bytes[4], 0x13);

    config.upgradeMode = false;
    VirtualTavrin normal(config);
    EXPECT_EQ(Code(Send(normal, CommandPacket(0xC4))), 0xE4);
    EXPECT_EQ(Code(Send(normal, CommandPacket(0xC1))), 0xE1);
}

TEST(VirtualTavrin, WritesTheProtocolsExampleDataReport) {
    // The byte vector for address 0x012345 + 0x10, counter 2, data 00..0F.
    const Packet example = {0x55, 0x4F, 0x01, 0xC2, 0x01, 0x23, 0x55, 0x00, 0x02, 0x00, 0x01,
                            0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                            0x0D, 0x0E, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78};
    VirtualTavrin device;
    ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
    ASSERT_EQ(Code(Send(device, example)), 0xF2);
    // The address is deliberately not a multiple of 16, and its three bytes differ, so a swapped
    // byte order would put the data elsewhere. The two neighbours checked next must stay erased,
    // which shows that exactly 16 bytes were written.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(device.flash()[0x012355 + i], i);
    EXPECT_EQ(device.flash()[0x012354], 0xFF);
    EXPECT_EQ(device.flash()[0x012365], 0xFF);
}

// The flash here covers 0x1000 to 0x10FF. A report at 0x0FF0 ends one byte before it, one at
// 0x10F8 has eight bytes inside and eight outside, and one at 0x10F0 just fits.
TEST(VirtualTavrin, RefusesDataItCannotWriteAndWritesNothing) {
    sim::TavrinConfig config;
    config.flashStart = 0x1000;
    config.flashSize = 0x100;
    struct Case {
        const char* name;
        Packet report;
    } cases[] = {
        {"checksum off by one", Data(0x1000, 0, 1, false)},
        {"below the flash", Data(0x0FF0, 0, 1)},
        {"straddles the end", Data(0x10F8, 0, 1)},
        {"past the end", Data(0x1100, 0, 1)},
    };
    for (const Case& c : cases) {
        VirtualTavrin device(config);
        ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
        EXPECT_EQ(Code(Send(device, c.report)), 0xE2) << c.name;
        // The whole flash is compared, so a straddling report that wrote its first eight bytes
        // before being refused would fail here.
        EXPECT_EQ(device.flash(), std::vector<unsigned char>(0x100, 0xFF)) << c.name;
    }
    // This device gets no erase command first: a fresh one already holds erased flash and accepts
    // data straight away.
    VirtualTavrin device(config);
    EXPECT_EQ(Code(Send(device, Data(0x10F0, 0, 1))), 0xF2) << "the last 16 bytes";
}

// However large a flash the configuration asks for, the device holds only what
// a report's 24 address bits reach.
TEST(VirtualTavrin, HoldsOnlyTheFlashAReportCanAddress) {
    // The limit is address 0x1000000. A start of 0xFFFF00 leaves 0x100 bytes below it, whatever
    // size is asked for. In the last case start plus size wraps to 0 in 32 bits, so a check made
    // on that sum would wrongly let the flash through.
    const struct {
        uint32_t start;
        uint32_t size;
        std::size_t held;
    } cases[] = {
        {0x0, 0x1000000, 0x1000000},
        {0x0, 0x1000100, 0x1000000},
        {0xFFFF00, 0x200, 0x100},
        {0x1000000, 0x100, 0},
        {0xFFFF0000, 0x10000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        sim::TavrinConfig config;
        config.flashStart = c.start;
        config.flashSize = c.size;
        VirtualTavrin device(config);
        EXPECT_EQ(device.flash().size(), c.held);
        // The configuration read back must show the reduced size too, so that code sizing an image
        // from it agrees with the flash really held.
        EXPECT_EQ(device.config().flashSize, c.held);
    }
    sim::TavrinConfig config;
    config.flashStart = 0xFFFF00;
    config.flashSize = 0x200;
    VirtualTavrin device(config);
    ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
    EXPECT_EQ(Code(Send(device, Data(0xFFFFF0, 0, 1))), 0xF2) << "the last 16 addresses";
    // The flash vector is indexed from flashStart, not from address 0: 0xFFFFF0 minus 0xFFFF00 is
    // 0xF0. The data runs from 1 to 16, so the last byte is 0x10.
    EXPECT_EQ(device.flash()[0xF0], 0x01);
    EXPECT_EQ(device.flash()[0xFF], 0x10);
}

// Writing can clear bits but not set them, so a second write without an erase leaves the AND of
// both. Byte 1 gets 0x10 and then 0xF1, and stays 0x10; an erase brings every bit back to 1.
TEST(VirtualTavrin, FlashProgramsLikeFlashAndEraseRestoresIt) {
    VirtualTavrin device;
    ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
    ASSERT_EQ(Code(Send(device, Data(0, 0, 0x0F))), 0xF2);
    ASSERT_EQ(Code(Send(device, Data(0, 1, 0xF0))), 0xF2);
    EXPECT_EQ(device.flash()[0], 0x0F & 0xF0);
    EXPECT_EQ(device.flash()[1], 0x10 & 0xF1);
    ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
    EXPECT_EQ(device.flash()[0], 0xFF);
}

TEST(VirtualTavrin, ReportsTheWrittenFirmwaresVersionAndRefusesAllAfterEnd) {
    sim::TavrinConfig config;
    config.version = 0x10;
    config.versionAddr = 0x20;
    VirtualTavrin device(config);
    // Before the first erase the version comes from the configuration. From the erase on it is the
    // flash byte at versionAddr, so it reads 0xFF until a data report covers that address.
    EXPECT_EQ(device.currentVersion(), 0x10);
    ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
    EXPECT_EQ(device.currentVersion(), 0xFF) << "erased flash";
    ASSERT_EQ(Code(Send(device, Data(0x20, 0, 0x21))), 0xF2);
    auto version = Send(device, CommandPacket(0xC4));
    ASSERT_EQ(Code(version), 0xF4);
    EXPECT_EQ(version[0].bytes[4], 0x21);

    ASSERT_EQ(Code(Send(device, CommandPacket(0xC3))), 0xF3);
    EXPECT_TRUE(device.endMode());
    for (unsigned char code : {0xC1, 0xC2, 0xC3, 0xC4})
        EXPECT_EQ(Code(Send(device, CommandPacket(code))), code + 0x20) << std::hex << int(code);
    // The refused commands include an erase, so the byte written earlier also shows that none of
    // them was carried out.
    EXPECT_EQ(device.flash()[0x20], 0x21);
}

// Silence differs from refusal here: a report with a wrong header or an unknown code gets no reply
// at all, yet still takes a place in the record, in order and filled up to full length.
TEST(VirtualTavrin, IgnoresWhatIsNoCommandButRecordsEverything) {
    VirtualTavrin device;
    Packet reply = CommandPacket(0xC4);
    reply[1] = 0x49;  // a reply header is no command
    EXPECT_TRUE(Send(device, reply).empty());
    EXPECT_TRUE(Send(device, CommandPacket(0xC5)).empty());
    const unsigned char shortReport[3] = {0x55, 0x4F, 0x01};
    EXPECT_TRUE(device.handle(shortReport, 3).empty()) << "padded with zeros: command code 0";
    ASSERT_EQ(device.received().size(), 3u);
    EXPECT_EQ(device.received()[2], CommandPacket(0x00));
}

TEST(VirtualTavrin, EachFaultKindSpoilsTheEraseReplyAsDocumented) {
    struct Case {
        FaultKind kind;
        int replies;      // replies to the faulty erase
        int code;         // their code, when one
        bool erased;      // whether the erase was carried out
        int delayMs;
    } cases[] = {
        {FaultKind::Refuse, 1, 0xE1, false, 0},
        {FaultKind::Drop, 0, 0, true, 0},
        {FaultKind::Late, 0, 0, true, 0},
        {FaultKind::Wrong, 1, 0xF2, true, 0},
        {FaultKind::Garbage, 1, -2, true, 0},
        {FaultKind::Delay, 1, 0xF1, true, 250},
        {FaultKind::Unplug, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        sim::TavrinConfig config;
        config.latencyMs = 5;
        VirtualTavrin device(config);
        ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);  // arrival 0 passes
        // Puts 0x00 at address 0, so that the flash check below can tell whether the second erase
        // was carried out.
        ASSERT_EQ(Code(Send(device, Data(0, 0, 0))), 0xF2);
        // The fault starts at erase arrival 1, counted from 0, and lasts for one arrival. The 245
        // ms matter to Delay alone, which adds them to the latency of 5 to give 250; other replies
        // keep the plain 5.
        device.addFault({c.kind, FaultTarget::Erase, 1, 1, 245});
        auto replies = Send(device, CommandPacket(0xC1));
        SCOPED_TRACE(static_cast<int>(c.kind));
        ASSERT_EQ(static_cast<int>(replies.size()), c.replies);
        if (c.replies == 1) {
            EXPECT_EQ(Code(replies), c.code);
            EXPECT_EQ(replies[0].delayMs, c.delayMs == 0 ? 5 : c.delayMs);
        }
        EXPECT_EQ(device.flash()[0] == 0xFF, c.erased);
        EXPECT_EQ(device.plugged(), c.kind != FaultKind::Unplug);

        // The next command: the held-back reply comes first; an unplugged device stays silent.
        auto next = Send(device, CommandPacket(0xC1));
        if (c.kind == FaultKind::Unplug) {
            EXPECT_TRUE(next.empty());
        } else if (c.kind == FaultKind::Late) {
            ASSERT_EQ(next.size(), 2u);
            // The answers field holds the index of the report being answered, counted over all
            // reports: first erase 0, data 1, faulty erase 2, this erase 3. Both replies carry
            // 0xF1, so the field is what tells them apart.
            EXPECT_EQ(next[0].answers, 2);
            EXPECT_EQ(next[1].answers, 3);
            EXPECT_EQ(next[0].bytes[3], 0xF1);
            EXPECT_EQ(next[1].bytes[3], 0xF1);
        } else {
            EXPECT_EQ(Code(next), 0xF1);
        }
    }
}

// For data, the fault's start is a report's number and its length counts arrivals of that report.
// Starting at 1 for two arrivals, it refuses report 1 twice, lets the third try through and leaves
// report 2 alone.
TEST(VirtualTavrin, DataFaultsCountAResentReportOnce) {
    VirtualTavrin device;
    device.addFault({FaultKind::Refuse, FaultTarget::Data, 1, 2, 0});
    ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
    EXPECT_EQ(Code(Send(device, Data(0x00, 0, 0))), 0xF2);  // report 0
    EXPECT_EQ(Code(Send(device, Data(0x10, 1, 0))), 0xE2);  // report 1, first arrival
    EXPECT_EQ(device.flash()[0x11], 0xFF) << "a refused report writes nothing";
    EXPECT_EQ(Code(Send(device, Data(0x10, 1, 0))), 0xE2);  // resent: still report 1
    EXPECT_EQ(Code(Send(device, Data(0x10, 1, 0))), 0xF2);  // third arrival passes
    EXPECT_EQ(Code(Send(device, Data(0x20, 2, 0))), 0xF2);  // report 2
    EXPECT_EQ(device.flash()[0x10], 0x00);
}

// The same code 0xC4 counts as a start code before the erase and as a version request after it,
// each with its own arrival count. The version request therefore starts at 0 although two start
// codes came before.
TEST(VirtualTavrin, StartAndVersionAreTargetedApart) {
    VirtualTavrin device;
    device.addFault({FaultKind::Refuse, FaultTarget::Version, 0, 1, 0});
    device.addFault({FaultKind::Wrong, FaultTarget::Start, 1, 1, 0});
    EXPECT_EQ(Code(Send(device, CommandPacket(0xC4))), 0xF4);  // start arrival 0
    EXPECT_EQ(Code(Send(device, CommandPacket(0xC4))), 0xF1);  // start arrival 1: wrong code
    ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
    EXPECT_EQ(Code(Send(device, CommandPacket(0xC4))), 0xE4);  // version arrival 0
    EXPECT_EQ(Code(Send(device, CommandPacket(0xC4))), 0xF4);
    // After the end command a get-version is a start code again (start arrival 2).
    device.addFault({FaultKind::Garbage, FaultTarget::Start, 2, 1, 0});
    ASSERT_EQ(Code(Send(device, CommandPacket(0xC3))), 0xF3);
    // The fault was added after two start codes had passed and still hits number 2, so arrivals
    // are counted even when no fault is waiting. It also replaces the refusal that the ended
    // device would otherwise send.
    EXPECT_EQ(Code(Send(device, CommandPacket(0xC4))), -2);
}

TEST(VirtualTavrin, FirstAddedFaultWinsAndCountsArrivals) {
    VirtualTavrin device;
    device.addFault({FaultKind::Drop, FaultTarget::Erase, 0, 2, 0});
    device.addFault({FaultKind::Refuse, FaultTarget::Erase, 0, 3, 0});
    EXPECT_TRUE(Send(device, CommandPacket(0xC1)).empty());
    EXPECT_TRUE(Send(device, CommandPacket(0xC1)).empty());
    EXPECT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xE1);
    // Arrivals taken by the first fault use up the second one's span as well: Refuse covers 0 to
    // 2, Drop wins 0 and 1, and arrival 3 is free. Separate counting would still refuse here.
    EXPECT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
}

// A device serving run after run (a station's, a long-lived uhid one) keeps
// what a run needs, not every report of every run: what it holds stops growing,
// and the whole of the last run is still there, each report where it was.
TEST(VirtualTavrin, KeepsTheLatestRunsReportsAndNoMore) {
    sim::TavrinConfig config;
    config.flashSize = 0x1000;
    VirtualTavrin device(config);
    // 0x1000 / 16 gives 256 data reports, so a run is 260 reports and the counter goes up to 255,
    // the highest value its byte holds.
    const int dataReports = static_cast<int>(config.flashSize / 16);
    const int64_t perRun = dataReports + 4;  // start code, erase, data, version, end
    std::size_t heldAfter[2] = {};
    for (int run = 1; run <= 80; ++run) {
        ASSERT_EQ(Code(Send(device, CommandPacket(0xC4))), 0xF4);
        ASSERT_EQ(Code(Send(device, CommandPacket(0xC1))), 0xF1);
        for (int i = 0; i < dataReports; ++i)
            ASSERT_EQ(Code(Send(device, Data(static_cast<uint32_t>(i * 16), i, static_cast<unsigned char>(run)))),
                      0xF2);
        ASSERT_EQ(Code(Send(device, CommandPacket(0xC4))), 0xF4);
        ASSERT_EQ(Code(Send(device, CommandPacket(0xC3))), 0xF3);
        // Without this the device stays in end mode and would refuse the next run's start code.
        // The record and its running count carry on across it.
        device.reconnect();
        // Capacity is compared, not size, because a vector keeps its memory when elements are
        // removed. Run 40 lands in slot 0 and run 80 in slot 1.
        if (run == 40 || run == 80) heldAfter[run / 40 - 1] = device.received().capacity();
    }
    EXPECT_EQ(device.receivedCount(), 80 * perRun);
    EXPECT_EQ(heldAfter[1], heldAfter[0]) << "grew with the runs";
    EXPECT_LE(device.received().size(), 2 * device.keptReports());
    EXPECT_GE(device.received().size(), device.keptReports());
    EXPECT_GE(device.keptReports(), static_cast<std::size_t>(perRun));
    // The last run whole, in its places; the first long let go.
    const int64_t lastRun = device.receivedCount() - perRun;
    // receivedAt takes the index over the device's whole life, here 20800 - 260 = 20540, not a
    // position in received(), whose front moves on as old reports are dropped.
    ASSERT_NE(device.receivedAt(lastRun), nullptr);
    EXPECT_EQ(*device.receivedAt(lastRun), CommandPacket(0xC4));
    EXPECT_EQ(*device.receivedAt(lastRun + 1), CommandPacket(0xC1));
    // Each run fills its data from its own number, so a first byte of 80 proves that this report
    // belongs to the last run.
    EXPECT_EQ(*device.receivedAt(lastRun + 2), Data(0, 0, 80));
    // The pointer leads into the record itself, so it should not be kept across further commands,
    // which may move or drop reports. Indexes already let go, or not reached yet, give null.
    EXPECT_EQ(device.receivedAt(device.receivedCount() - 1), &device.received().back());
    EXPECT_EQ(device.received().back(), CommandPacket(0xC3));
    EXPECT_EQ(device.receivedAt(0), nullptr);
    EXPECT_EQ(device.receivedAt(device.receivedCount()), nullptr);
}

}  // namespace
