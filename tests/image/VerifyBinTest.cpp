#include "core/image/VerifyBin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/ConfigReader.h"
#include "tests/config/LinesLog.h"

namespace {

using Lines = std::vector<std::string>;

// A 0x100-byte layout with its fields at the end, like the shipped one.
UpdaterSettings SmallLayout()
{
    UpdaterSettings s;
    s.m_iVID = 0x1209;
    s.m_iPID = 0x0001;
    s.m_BinSize = 0x100;
    s.m_BinVIDFieldAddr = 0xf0;
    s.m_BinPIDFieldAddr = 0xf2;
    s.m_BinVersionFieldAddr = 0xf4;
    s.m_BinChechsumFieldAddr = 0xfe;
    return s;
}

void Put16(std::vector<unsigned char>& image, uint32_t at, unsigned value)
{
    image[at] = static_cast<unsigned char>(value >> 8);
    image[at + 1] = static_cast<unsigned char>(value & 0xff);
}

// Big-endian sum of the bytes before the checksum field, stored in it.
void Seal(std::vector<unsigned char>& image, const UpdaterSettings& s)
{
    unsigned sum = 0;
    for (uint32_t i = 0; i < s.m_BinChechsumFieldAddr; ++i)
        sum += image[i];
    Put16(image, s.m_BinChechsumFieldAddr, sum & 0xffff);
}

// A passing image of the layout: ids, version byte 0x12, bytes that fill the rest.
std::vector<unsigned char> GoodImage(const UpdaterSettings& s, unsigned char fill = 0xa5)
{
    std::vector<unsigned char> image(s.m_BinSize, fill);
    Put16(image, s.m_BinVIDFieldAddr, s.m_iVID);
    Put16(image, s.m_BinPIDFieldAddr, s.m_iPID);
    image[s.m_BinVersionFieldAddr] = 0x12;
    Seal(image, s);
    return image;
}

struct Outcome {
    bool ok;
    Lines lines;
};

Outcome Verify(std::vector<unsigned char> bytes, const UpdaterSettings& s)
{
    CBinBuffer image(bytes.data(), static_cast<int>(bytes.size()));
    const CBinBuffer before(image);
    LinesLog log;
    const bool ok = VerifyBin(image, s, log);
    EXPECT_TRUE(image == before) << "the image changed";
    return {ok, log.lines};
}

TEST(VerifyBin, ChecksInOrderWithOneLinePerOutcome)
{
    struct Case {
        const char* name;
        void (*change)(std::vector<unsigned char>&, UpdaterSettings&);
        bool ok;
        Lines lines;
    };
    const Case cases[] = {
        {"passes", [](std::vector<unsigned char>&, UpdaterSettings&) {}, true,
         {"Verify bin file", "Bin file version : FW 1.2", "Bin verify passed"}},
        {"one byte short", [](std::vector<unsigned char>& b, UpdaterSettings&) { b.pop_back(); }, false,
         {"Verify bin file", "Error : Bin size error, requeset 0x000100, bin file is 0x0000ff"}},
        {"vid little-endian",
         [](std::vector<unsigned char>& b, UpdaterSettings& s) {
             b[0xf0] = 0x09;
             b[0xf1] = 0x12;
             Seal(b, s);
         },
         false, {"Verify bin file", "Error : Device vid error, requeset 0x1209, bin file is 0x0912"}},
        {"vid never read",
         [](std::vector<unsigned char>&, UpdaterSettings& s) { s.m_iVID = 0xffffffff; }, false,
         {"Verify bin file", "Error : Device vid error, requeset 0xffffffff, bin file is 0x1209"}},
        {"vid wider than 16 bits with matching low half",
         [](std::vector<unsigned char>&, UpdaterSettings& s) { s.m_iVID = 0x11209; }, false,
         {"Verify bin file", "Error : Device vid error, requeset 0x11209, bin file is 0x1209"}},
        {"pid wrong, bad checksum not reached",
         [](std::vector<unsigned char>& b, UpdaterSettings&) { b[0xf3] = 0x02; }, false,
         {"Verify bin file", "Error : Device pid error, requeset 0x0001, bin file is 0x0002"}},
        // The good image sums to 249 * 0xa5 + 0x12 + 0x09 + 0x00 + 0x01 + 0x12 = 0xa0ab.
        {"byte before the checksum changed",
         [](std::vector<unsigned char>& b, UpdaterSettings&) { b[0x10] ^= 0x01; }, false,
         {"Verify bin file", "Bin file version : FW 1.2",
          "Error : Checksum error, requeset 0xa0ab, bin file is 0xa0aa"}},
        {"version byte counts in the sum",
         [](std::vector<unsigned char>& b, UpdaterSettings&) { b[0xf4] = 0xf0; }, false,
         {"Verify bin file", "Bin file version : FW 15.0",
          "Error : Checksum error, requeset 0xa0ab, bin file is 0xa189"}},
        {"bytes after the checksum field are not summed",
         [](std::vector<unsigned char>& b, UpdaterSettings& s) {
             s.m_BinChechsumFieldAddr = 0x80;
             Seal(b, s);
             b[0x90] ^= 0xff;
             b[0xff] ^= 0xff;
         },
         true, {"Verify bin file", "Bin file version : FW 1.2", "Bin verify passed"}},
        {"checksum field at 0 sums nothing",
         [](std::vector<unsigned char>& b, UpdaterSettings& s) {
             s.m_BinChechsumFieldAddr = 0;
             s.m_BinVIDFieldAddr = 0x10;
             Put16(b, 0x10, s.m_iVID);
             b[0] = 0;
             b[1] = 0;
         },
         true, {"Verify bin file", "Bin file version : FW 1.2", "Bin verify passed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterSettings settings = SmallLayout();
        std::vector<unsigned char> bytes = GoodImage(settings);
        c.change(bytes, settings);

        const Outcome out = Verify(bytes, settings);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.lines, c.lines);
    }
}

TEST(VerifyBin, ChecksumLineShowsStoredThenComputedSum)
{
    UpdaterSettings settings = SmallLayout();
    std::vector<unsigned char> bytes(0x100, 0);
    Put16(bytes, 0xf0, 0x1209);
    Put16(bytes, 0xf2, 0x0001);
    bytes[0xf4] = 0x21;
    Put16(bytes, 0xfe, 0xbeef);
    // 0x12 + 0x09 + 0x00 + 0x01 + 0x21 = 0x3d
    const Outcome out = Verify(bytes, settings);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.lines, (Lines{"Verify bin file", "Bin file version : FW 2.1",
                                "Error : Checksum error, requeset 0xbeef, bin file is 0x003d"}));
}

TEST(VerifyBin, ShippedLayoutTakesSixteenBitSumOfAFullImage)
{
    std::vector<char> doc;
    ASSERT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, doc));
    UpdaterSettings settings;
    LinesLog configLog;
    ASSERT_TRUE(ReadUpdaterInfo(doc.data(), doc.size(), settings, configLog));

    // 0x1fffe bytes of 0xff sum to far more than 0xffff.
    std::vector<unsigned char> bytes = GoodImage(settings, 0xff);
    EXPECT_EQ(Verify(bytes, settings).lines,
              (Lines{"Verify bin file", "Bin file version : FW 1.2", "Bin verify passed"}));

    bytes.pop_back();
    const Outcome shortImage = Verify(bytes, settings);
    EXPECT_FALSE(shortImage.ok);
    EXPECT_EQ(shortImage.lines,
              (Lines{"Verify bin file", "Error : Bin size error, requeset 0x020000, bin file is 0x01ffff"}));
}

TEST(VerifyBin, EmptyBufferFailsTheSizeCheck)
{
    const CBinBuffer empty;
    LinesLog log;
    EXPECT_FALSE(VerifyBin(empty, SmallLayout(), log));
    EXPECT_EQ(log.lines, (Lines{"Verify bin file", "Error : Bin size error, requeset 0x000100, bin file is 0x000000"}));
}

}  // namespace
