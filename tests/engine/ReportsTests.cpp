/*
 * Pins the bytes of the 32-byte reports exchanged with the device, using fixed expected values and
 * no link or simulated device. Outgoing reports are compared whole, so stray bytes in the unused
 * tail fail too. Replies are built by hand and passed to the classifier and the version helpers.
 * The checksum is tested both inside a data report and by itself.
 */
#include <gtest/gtest.h>

#include "core/engine/Reports.h"

namespace {

// Builds a report from its leading bytes. The rest stay zero through the value initialisation, and
// head must not exceed the report's 32 bytes.
Report Bytes(std::initializer_list<int> head) {
    Report r{};
    int i = 0;
    for (int b : head) r[i++] = static_cast<unsigned char>(b);
    return r;
}

// The last two bytes are zero as well: a plain command carries no checksum.
TEST(Reports, PlainCommandsAreHeaderAndZeros) {
    EXPECT_EQ(MakeCommandReport(Command::End), Bytes({0x55, 0x4F, 0x01, 0xC3}));
    EXPECT_EQ(MakeCommandReport(Command::GetVersion), Bytes({0x55, 0x4F, 0x01, 0xC4}));
    EXPECT_EQ(MakeCommandReport(Command::Erase), Bytes({0x55, 0x4F, 0x01, 0xC1}));
}

// Bytes 4 to 6 hold the given address high byte first, here 0x012345 + 0x10 = 0x012355. Byte 8 is
// the counter, 9 to 24 the data, and 30 and 31 the checksum of the data alone: 0 + 1 + ... + 15 =
// 120 = 0x78.
TEST(Reports, DataReportMatchesTheWireLayout) {
    unsigned char data[16];
    for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(i);
    const Report expected = {0x55, 0x4F, 0x01, 0xC2, 0x01, 0x23, 0x55, 0x00, 0x02, 0x00, 0x01,
                             0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                             0x0D, 0x0E, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78};
    EXPECT_EQ(MakeDataReport(0x012345 + 0x10, 2, data), expected);

    unsigned char ff[16];
    std::fill(ff, ff + 16, 0xFF);
    // The address becomes 0x01000008, of which only the low 24 bits fit. The data sums to 16 *
    // 0xFF = 0x0FF0, which fills both checksum bytes.
    const Report full = MakeDataReport(0x00FFFFF8u + 0x10, 3, ff);
    EXPECT_EQ(full[30], 0x0F);
    EXPECT_EQ(full[31], 0xF0);
    EXPECT_EQ(full[4], 0x00) << "the carry into bit 24 is lost";
    EXPECT_EQ(full[5], 0x00);
    EXPECT_EQ(full[6], 0x08);
    EXPECT_EQ(full[7], 0x00);
    EXPECT_EQ(full[8], 0x03);
    for (int i = 25; i < 30; ++i) EXPECT_EQ(full[i], 0) << i;
}

// Command 0xC0 + n is accepted with 0xF0 + n and refused with 0xE0 + n. A valid code that belongs
// to another command counts as unknown, not as a refusal.
TEST(Reports, ClassifiesByTheFourHeaderBytesOfThatCommandsCodes) {
    Report junkTail = Bytes({0x55, 0x49, 0x01, 0xF4, 0x21});
    // The values start at 0xE9 and the cast wraps them past 0xFF, ending at 0x03.
    for (int i = 5; i < 32; ++i) junkTail[i] = static_cast<unsigned char>(0xE4 + i);
    struct Case {
        const char* name;
        Report reply;
        Command command;
        ReplyKind kind;
    } cases[] = {
        {"accepted get-version", Bytes({0x55, 0x49, 0x01, 0xF4, 0x21}), Command::GetVersion, ReplyKind::Accepted},
        {"bytes 5 to 31 play no part", junkTail, Command::GetVersion, ReplyKind::Accepted},
        {"refused get-version", Bytes({0x55, 0x49, 0x01, 0xE4}), Command::GetVersion, ReplyKind::Refused},
        {"accepted erase", Bytes({0x55, 0x49, 0x01, 0xF1}), Command::Erase, ReplyKind::Accepted},
        {"refused data", Bytes({0x55, 0x49, 0x01, 0xE2}), Command::Data, ReplyKind::Refused},
        {"accepted end", Bytes({0x55, 0x49, 0x01, 0xF3}), Command::End, ReplyKind::Accepted},
        {"erase's code for data", Bytes({0x55, 0x49, 0x01, 0xF1}), Command::Data, ReplyKind::Unknown},
        {"end's refusal for get-version", Bytes({0x55, 0x49, 0x01, 0xE3}), Command::GetVersion, ReplyKind::Unknown},
        {"all zero", Report{}, Command::GetVersion, ReplyKind::Unknown},
        {"byte 2 not 0x01", Bytes({0x55, 0x49, 0x02, 0xF4}), Command::GetVersion, ReplyKind::Unknown},
        {"command header echoed", Bytes({0x55, 0x4F, 0x01, 0xF4}), Command::GetVersion, ReplyKind::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyReply(c.reply, c.command), c.kind) << c.name;
}

TEST(Reports, VersionByteSplitsIntoNibbles) {
    struct Case {
        unsigned char byte;
        int major, minor;
    } cases[] = {{0x21, 2, 1}, {0xFF, 15, 15}, {0x0A, 0, 10}, {0x13, 1, 3}};
    for (const Case& c : cases) {
        const Report reply = Bytes({0x55, 0x49, 0x01, 0xF4, c.byte});
        // The cast makes a failure print the byte as a number instead of a character.
        EXPECT_EQ(VersionMajor(VersionByte(reply)), c.major) << int(c.byte);
        EXPECT_EQ(VersionMinor(VersionByte(reply)), c.minor) << int(c.byte);
    }
}

// 0xFF + 0x80 + 0x01 = 0x180 shows that bytes are added as unsigned and that the sum is wider than
// one byte. A zero or negative length gives 0 without touching the pointer.
TEST(Reports, ChecksumSumsUnsignedBytesAndNothingForNoLength) {
    unsigned char bytes[] = {0xFF, 0x80, 0x01};
    EXPECT_EQ(MakeChecksum(bytes, 3), 0x180);
    EXPECT_EQ(MakeChecksum(bytes, 1), 0xFF);
    EXPECT_EQ(MakeChecksum(nullptr, 0), 0) << "reads nothing";
    EXPECT_EQ(MakeChecksum(nullptr, -5), 0);
}

}  // namespace
