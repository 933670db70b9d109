/*
 * Checks firmware image verification by its exact log lines as well as its result. Images are
 * built in memory for a small layout, stamped with ids, version and checksum, then altered one way
 * per case and passed to VerifyBin. The expected lines fix the order of the checks: size, vendor
 * id, product id, checksum and, when the settings hold trusted keys, the signature. The first
 * failing check ends the run with its error line. Later tests sign images with a fixed test
 * signer, and the last one goes through real files to cover how the signature beside an image is
 * found and read.
 */
#include "core/image/VerifyBin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/config/ConfigReader.h"
#include "sim/image/TestImage.h"
#include "tests/support/TempPath.h"
#include "tests/support/TestSigner.h"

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
    // The checksum takes the last two bytes of the image, so the sum covers offsets 0 to 0xfd: 254
    // bytes, of which five are the ids and the version.
    s.m_BinChechsumFieldAddr = 0xfe;
    return s;
}

// Stores the high byte first, as the image fields expect: 0x1209 becomes 0x12 then 0x09. There is
// no bounds check, so at + 1 must lie inside the image.
void Put16(std::vector<unsigned char>& image, uint32_t at, unsigned value)
{
    image[at] = static_cast<unsigned char>(value >> 8);
    image[at + 1] = static_cast<unsigned char>(value & 0xff);
}

// A passing image of the layout: ids, version byte 0x12, bytes that fill the rest,
// so that the sums in the lines below can be worked out by hand.
std::vector<unsigned char> GoodImage(const UpdaterSettings& s, unsigned char fill = 0xa5)
{
    std::vector<unsigned char> image(s.m_BinSize, fill);
    // EXPECT is used because ASSERT would need a function that returns void.
    EXPECT_TRUE(testimage::Stamp(image, s, 0x12));
    return image;
}

// The lines are kept in log order, so comparing them also catches a missing, extra or misplaced
// line.
struct Outcome {
    bool ok;
    Lines lines;
};

// Also checks that verification leaves the image unchanged. This needs at least one byte, because
// two separate empty CBinBuffer objects don't compare equal.
Outcome Verify(std::vector<unsigned char> bytes, const UpdaterSettings& s)
{
    CBinBuffer image(bytes.data(), static_cast<int>(bytes.size()));
    const CBinBuffer before(image);
    CollectingLog log;
    const bool ok = VerifyBin(image, s, log);
    EXPECT_TRUE(image == before) << "the image changed";
    return {ok, log.lines};
}

TEST(VerifyBin, ChecksInOrderWithOneLinePerOutcome)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture anything and work
        // only on the image and settings passed in. An ASSERT inside one leaves just that lambda.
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
             // The id bytes are swapped and the image sealed again, so the checksum holds and only
             // the byte order is wrong. Read high byte first, 0x09 0x12 gives 0x0912.
             b[0xf0] = 0x09;
             b[0xf1] = 0x12;
             ASSERT_TRUE(testimage::Seal(b, s));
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
             // Moving the field to 0x80 and sealing again limits the sum to offsets 0 to 0x7f. The
             // ids and version now lie behind the field, where they are still checked or reported
             // but no longer summed, and flipping bytes 0x90 and 0xff changes nothing.
             s.m_BinChechsumFieldAddr = 0x80;
             ASSERT_TRUE(testimage::Seal(b, s));
             b[0x90] ^= 0xff;
             b[0xff] ^= 0xff;
         },
         true, {"Verify bin file", "Bin file version : FW 1.2", "Bin verify passed"}},
        {"checksum field at 0 sums nothing",
         [](std::vector<unsigned char>& b, UpdaterSettings& s) {
             // No byte lies before offset 0, so the sum is 0 and the two stored bytes must be 0 to
             // match. The vendor id field moves too, and has to be written at 0x10, where the
             // image held only fill.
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
        // Each case starts from fresh settings and a fresh image, since a change may alter either
        // one, and verification then uses the altered pair.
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
    // Zero fill leaves only the ids and version to add up, which keeps the computed sum small and
    // easy to tell from the stored 0xbeef. The line shows the stored value as the requested one
    // and the computed value as the file's.
    std::vector<unsigned char> bytes(0x100, 0);
    Put16(bytes, 0xf0, 0x1209);
    Put16(bytes, 0xf2, 0x0001);
    // The version byte is printed by halves: 0x21 reads as 2.1, the high four bits before the dot
    // and the low four after it.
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
    CollectingLog configLog;
    ASSERT_TRUE(ReadUpdaterInfo(doc.data(), doc.size(), settings, configLog));

    // 0x1fffe bytes of 0xff sum to far more than 0xffff.
    std::vector<unsigned char> bytes = GoodImage(settings, 0xff);
    // This passes only if the sum is cut to its low 16 bits in the same way when stamping and when
    // verifying.
    EXPECT_EQ(Verify(bytes, settings).lines,
              (Lines{"Verify bin file", "Bin file version : FW 1.2", "Bin verify passed"}));

    // One byte short stops at the size check, so no version line follows. The shipped size 0x20000
    // is reported against 0x1ffff.
    bytes.pop_back();
    const Outcome shortImage = Verify(bytes, settings);
    EXPECT_FALSE(shortImage.ok);
    EXPECT_EQ(shortImage.lines,
              (Lines{"Verify bin file", "Error : Bin size error, requeset 0x020000, bin file is 0x01ffff"}));
}

TEST(VerifyBin, EmptyBufferFailsTheSizeCheck)
{
    const CBinBuffer empty;
    CollectingLog log;
    // VerifyBin is called directly because the Verify helper compares the buffer with a copy, and
    // that comparison fails for empty buffers. Size 0 is refused at the first check, before any
    // field would be read.
    EXPECT_FALSE(VerifyBin(empty, SmallLayout(), log));
    EXPECT_EQ(log.lines, (Lines{"Verify bin file", "Error : Bin size error, requeset 0x000100, bin file is 0x000000"}));
}

// Built once on first use and shared, so the tests agree on one key. The log prints the eight id
// bytes in reverse order: 0x58, 0x8B up to 0xEF appears as EF67AB5F859A8B58.
const TestSigner& Maker()
{
    static const TestSigner maker(0x11, {0x58, 0x8B, 0x9A, 0x85, 0x5F, 0xAB, 0x67, 0xEF});
    return maker;
}

// The small layout with the maker's key trusted.
UpdaterSettings SignedLayout()
{
    UpdaterSettings s = SmallLayout();
    s.m_TrustedKeys = {Maker().publicKey()};
    return s;
}

// Stands in for a file that was read successfully, so an empty text here means an empty file,
// which gets a different error from a file that couldn't be read. The name is the one the error
// lines quote.
SignatureFile Signature(const std::string& text)
{
    SignatureFile file;
    file.name = "fw.bin.minisig";
    file.read = true;
    file.bytes.assign(text.begin(), text.end());
    return file;
}

// Passes the signature in memory, so these cases need no files on disk.
Outcome VerifySigned(std::vector<unsigned char> bytes, const SignatureFile& signature, const UpdaterSettings& s)
{
    CBinBuffer image(bytes.data(), static_cast<int>(bytes.size()));
    CollectingLog log;
    const bool ok = VerifyBin(image, signature, s, log);
    return {ok, log.lines};
}

// With trusted keys the signature is the last check, after the image's own;
// each way it fails has its line, and a good one adds its line after the pass.
TEST(VerifyBin, SignatureIsTheLastCheckWhenKeysAreTrusted)
{
    ASSERT_TRUE(Maker().ready());
    const UpdaterSettings settings = SignedLayout();
    const std::vector<unsigned char> image = GoodImage(settings);
    // A byte changed and another by as much the other way: the checksum still holds.
    std::vector<unsigned char> tampered = image;
    // With the 0xa5 fill the two bytes become 0xa6 and 0xa4, which add up to the same as before.
    // The case therefore gets past the checksum and must be caught by the signature.
    tampered[0x20] = static_cast<unsigned char>(tampered[0x20] + 1);
    tampered[0x21] = static_cast<unsigned char>(tampered[0x21] - 1);
    std::vector<unsigned char> shortImage = image;
    shortImage.pop_back();
    const std::string good = Maker().sign(image, "timestamp:1700000000\tfile:fw.bin\thashed");
    // Holds an escape byte, 0x7f and the two-byte control character U+009B, each of which is
    // logged as a single space. The accented letters are also two bytes each but must come through
    // unchanged. The three spaces before the bracket are 0x7f, U+009B and the original space.
    const std::string comment = "Release 1.2\x1b[2J\x7f\xc2\x9b (\xc3\xa9t\xc3\xa9)";
    // Its id bytes 1 to 8 print reversed as 807060504030201, without the leading zero.
    const TestSigner stranger(0x22, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    SignatureFile unread;
    unread.name = "fw.bin.minisig";

    const std::string verify = "Verify bin file";
    const std::string version = "Bin file version : FW 1.2";
    const std::string passed = "Bin verify passed";
    struct Case {
        const char* name;
        std::vector<unsigned char> image;
        SignatureFile signature;
        bool ok;
        Lines lines;
    };
    // In the changed-comment case the search starts at 20 because the first line's "untrusted
    // comment: " also contains "trusted comment: ". Only the timestamp is replaced; everything
    // from the file part on is kept, including the last signature line, so the image still matches
    // and just the comment fails. In every signature failure the version line is present but "Bin
    // verify passed" is not, as that line waits for the signature.
    const Case cases[] = {
        {"prehashed, minisign's own comment with its tabs", image, Signature(good), true,
         {verify, version, passed,
          "Bin signature verified, key EF67AB5F859A8B58, trusted comment: timestamp:1700000000 file:fw.bin hashed"}},
        {"legacy, control characters in the comment", image, Signature(Maker().sign(image, comment, false)), true,
         {verify, version, passed,
          "Bin signature verified, key EF67AB5F859A8B58, trusted comment: Release 1.2 [2J   (\xc3\xa9t\xc3\xa9)"}},
        {"no signature file", image, unread, false,
         {verify, version, "Error : Signature error, can't read fw.bin.minisig"}},
        {"not a signature", image, Signature("untrusted comment: hello\n"), false,
         {verify, version, "Error : Signature error, fw.bin.minisig is not a minisign signature"}},
        {"an empty file", image, Signature(""), false,
         {verify, version, "Error : Signature error, fw.bin.minisig is not a minisign signature"}},
        {"a key not trusted", image, Signature(stranger.sign(image, "x")), false,
         {verify, version, "Error : Signature error, signed by key 807060504030201, which is not trusted"}},
        {"the image changed", tampered, Signature(good), false,
         {verify, version, "Error : Signature error, bin file does not match the signature by key EF67AB5F859A8B58"}},
        {"the trusted comment changed", image,
         Signature(good.substr(0, good.find("trusted comment: ", 20)) + "trusted comment: timestamp:1800000000" +
                   good.substr(good.find("\tfile:"))),
         false,
         {verify, version,
          "Error : Signature error, trusted comment does not match the signature by key EF67AB5F859A8B58"}},
        {"the image's own check first", shortImage, Signature(good), false,
         {verify, "Error : Bin size error, requeset 0x000100, bin file is 0x0000ff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = VerifySigned(c.image, c.signature, settings);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.lines, c.lines);
    }
}

// A document without keys asks for no signature: the lines of today, whatever
// lies beside the image.
TEST(VerifyBin, NoTrustedKeyNoSignatureAsked)
{
    const UpdaterSettings settings = SmallLayout();
    SignatureFile unread;
    unread.name = "fw.bin.minisig";
    // Both signatures fail in the test above, where keys are trusted. Here they must make no
    // difference to the result or the lines.
    for (const SignatureFile& signature : {unread, Signature("not a signature")}) {
        const Outcome out = VerifySigned(GoodImage(settings), signature, settings);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.lines, (Lines{"Verify bin file", "Bin file version : FW 1.2", "Bin verify passed"}));
    }
}

// Owns the path of an image and of the signature beside it. TearDown removes both, since a test
// may write either one.
class SignatureOnDisk : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::remove(m_Image.c_str());
        std::remove((m_Image + ".minisig").c_str());
    }
    // Returns the outcome so that callers can stop on it with ASSERT_TRUE. Each call replaces the
    // whole file.
    bool Write(const std::string& path, const std::string& bytes)
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return false;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // The close comes first in the condition, so the file is closed even after a short write,
        // and a failure to flush counts as a failed write.
        return std::fclose(file) == 0 && written;
    }
    std::string m_Image = UniqueTempPath("_fw.bin");
};

// The file beside the image, named after it; a file past the largest signature
// is read no further than a byte past it, and refused as not a signature.
TEST_F(SignatureOnDisk, IsReadBesideTheImageUpToItsBound)
{
#ifdef _WIN32
    const char* const separators = "/\\";
#else
    const char* const separators = "/";
#endif
    // Drops the directory and adds the suffix: /tmp/a_fw.bin gives a_fw.bin.minisig. Without any
    // separator npos + 1 wraps to 0, so the whole path is used.
    const std::string name = m_Image.substr(m_Image.find_last_of(separators) + 1) + ".minisig";
    const UpdaterSettings settings = SignedLayout();
    const std::vector<unsigned char> bytes = GoodImage(settings);
    const std::string text(bytes.begin(), bytes.end());
    ASSERT_TRUE(Write(m_Image, text));
    CBinBuffer image;
    ASSERT_TRUE(image.Load(m_Image.c_str()));

    SignatureFile absent = ReadSignatureFile(m_Image.c_str());
    EXPECT_FALSE(absent.read);
    // The name is filled in even when the file can't be read, because the error line needs it.
    EXPECT_EQ(absent.name, name);
    CollectingLog log;
    EXPECT_FALSE(VerifyBinAt(image, m_Image.c_str(), settings, log));
    EXPECT_EQ(log.lines.back(), "Error : Signature error, can't read " + name);

    const std::string signature = Maker().sign(bytes, "release");
    ASSERT_TRUE(Write(m_Image + ".minisig", signature));
    const SignatureFile read = ReadSignatureFile(m_Image.c_str());
    EXPECT_TRUE(read.read);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), signature);
    // The log is reused for several runs and cleared before each, so its last line belongs to the
    // latest run.
    log.lines.clear();
    EXPECT_TRUE(VerifyBinAt(image, m_Image.c_str(), settings, log));
    EXPECT_EQ(log.lines.back(), "Bin signature verified, key EF67AB5F859A8B58, trusted comment: release");

    // What follows the four lines is not read (minisign reads none of it either).
    ASSERT_TRUE(Write(m_Image + ".minisig", signature + std::string(kMaxSignatureFileSize, '\n')));
    // The file is longer than the bound by the whole signature, yet reading stops one byte past
    // the bound. Verification still succeeds below, as the signature's lines come first.
    EXPECT_EQ(ReadSignatureFile(m_Image.c_str()).bytes.size(), kMaxSignatureFileSize + 1);
    log.lines.clear();
    EXPECT_TRUE(VerifyBinAt(image, m_Image.c_str(), settings, log));
    EXPECT_EQ(log.lines.back(), "Bin signature verified, key EF67AB5F859A8B58, trusted comment: release");
    // With the newlines in front, just the first byte of the signature falls within what is read,
    // so nothing usable is found.
    ASSERT_TRUE(Write(m_Image + ".minisig", std::string(kMaxSignatureFileSize, '\n') + signature));
    log.lines.clear();
    EXPECT_FALSE(VerifyBinAt(image, m_Image.c_str(), settings, log));
    EXPECT_EQ(log.lines.back(), "Error : Signature error, " + name + " is not a minisign signature");

    // Without keys the file is not looked at.
    log.lines.clear();
    // The unusable signature file still lies beside the image, so passing here shows that it has
    // no influence without trusted keys.
    EXPECT_TRUE(VerifyBinAt(image, m_Image.c_str(), SmallLayout(), log));
    EXPECT_EQ(log.lines, (Lines{"Verify bin file", "Bin file version : FW 1.2", "Bin verify passed"}));
}

}  // namespace
