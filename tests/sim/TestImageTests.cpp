// The tests' firmware images (sim/image/TestImage.h), checked against the
// updater's own image checks and against the demo's transcript.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/image/VerifyBin.h"
#include "sim/image/TestImage.h"
#include "tests/support/EngineHarness.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(TestImage, RawBytesFollowTheirSeed) {
    EXPECT_EQ(testimage::RawBytes(8), (Bytes{0xec, 0x40, 0xbf, 0xf6, 0xe3, 0x13, 0x3b, 0xe4}));
    EXPECT_EQ(testimage::RawBytes(4, 7), (Bytes{0x6c, 0x4e, 0x74, 0x92}));
    EXPECT_EQ(testimage::RawBytes(0), Bytes{});
    const CBinBuffer image = testimage::RawImage(8);
    EXPECT_EQ(Bytes(image.m_pBuffer, image.m_pBuffer + image.m_iBufferSize), testimage::RawBytes(8));
    EXPECT_EQ(testimage::RawImage(0).m_iBufferSize, 0);
}

// scripts/run stamps the raw image with daxo-updater; its transcript in the
// README shows the checksum 0xd341, which the tests' own stamping must give too.
TEST(TestImage, TheShippedImagePassesTheUpdatersChecks) {
    const UpdaterSettings settings = ShippedSettings();
    const Bytes bytes = testimage::FirmwareBytes(settings, 0x12);
    ASSERT_EQ(bytes.size(), 0x20000u);
    Bytes expected = testimage::RawBytes(0x20000);
    for (const auto& [at, value] : std::vector<std::pair<uint32_t, unsigned char>>{
             {0x1FFF0, 0x12}, {0x1FFF1, 0x09}, {0x1FFF2, 0x00}, {0x1FFF3, 0x01}, {0x1FFF4, 0x12},
             {0x1FFFE, 0xd3}, {0x1FFFF, 0x41}})
        expected[at] = value;
    EXPECT_EQ(bytes, expected);

    const CBinBuffer image = testimage::FirmwareImage(settings, 0x21);
    CollectingLog log;
    EXPECT_TRUE(VerifyBin(image, settings, log));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Verify bin file", "Bin file version : FW 2.1", "Bin verify passed"}));
}

// A field outside the bytes, or an id wider than its field, stamps nothing.
TEST(TestImage, StampsNothingWhereAFieldDoesNotFit) {
    const struct {
        const char* name;
        void (*change)(UpdaterSettings&);
        bool stamps;
        bool seals;
    } cases[] = {
        {"every field inside", [](UpdaterSettings&) {}, true, true},
        {"vid wider than 16 bits", [](UpdaterSettings& s) { s.m_iVID = 0x10000; }, false, true},
        {"pid wider than 16 bits", [](UpdaterSettings& s) { s.m_iPID = 0x10000; }, false, true},
        {"vid field past the end", [](UpdaterSettings& s) { s.m_BinVIDFieldAddr = s.m_BinSize - 1; }, false, true},
        {"pid field past the end", [](UpdaterSettings& s) { s.m_BinPIDFieldAddr = s.m_BinSize; }, false, true},
        {"version past the end", [](UpdaterSettings& s) { s.m_BinVersionFieldAddr = s.m_BinSize; }, false, true},
        {"checksum past the end", [](UpdaterSettings& s) { s.m_BinChechsumFieldAddr = s.m_BinSize - 1; }, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterSettings s = ShippedSettings();
        c.change(s);
        const Bytes raw(s.m_BinSize, 0x01);
        Bytes stamped = raw;
        EXPECT_EQ(testimage::Stamp(stamped, s, 0x12), c.stamps);
        if (!c.stamps) {
            EXPECT_EQ(stamped, raw);
        }
        Bytes sealed = raw;
        EXPECT_EQ(testimage::Seal(sealed, s), c.seals);
        // 0x1FFFE bytes of 1 before the field, their sum cut to 16 bits.
        if (c.seals) {
            EXPECT_EQ(Bytes(sealed.begin() + 0x1FFFE, sealed.end()), (Bytes{0xFF, 0xFE}));
        } else {
            EXPECT_EQ(sealed, raw);
        }
    }
}

}  // namespace
