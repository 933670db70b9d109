/*
 * Checks the parsing of minisign keys and signature files and the verdict on signed data, first
 * against files the tool made, then against ones TestSigner makes on the spot. The larger tables
 * take a good text, change one part of it and feed it to the parser, or through Check to the
 * parser and then the verifier. Parsing has to come first, since the verifier takes the parsed
 * signature and not the file's text. Each row starts from a fresh key or signature, so rows do not
 * depend on their order.
 */
#include "core/signature/Minisign.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/TestSigner.h"

void PrintTo(SignatureVerdict verdict, std::ostream* os)
{
    // Indexed by the verdict's numeric value, so the names have to stand in the enum's order, and
    // a verdict added there needs its name here too.
    const char* const names[] = {"Good", "UnknownKey", "BadSignature", "BadTrustedComment"};
    *os << names[static_cast<int>(verdict)];
}

namespace {

// Made by minisign 0.11 (`-G -W`, then `-S -t "tiny release"`, with and
// without `-l`) over the 16 bytes of kTinyData.
const char kTinyData[] = "Tavrin firmware\n";
const char kToolPublicKeyFile[] =
    "untrusted comment: minisign public key D0E2C71CD3794E8A\n"
    "RWSKTnnTHMfi0CPny0Be35DWiR+PnZ6NbOCwvNXZnraExGQTbG6CexmH\n";
const char kToolPrehashed[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUSKTnnTHMfi0NJEXjtj7ze8LiTrpJ1HxTn9acOKAemfte2WA5acHwm+bW+kZDGGgfPu90f8eakbwU/ieITNYqYj8Tnedzr8DgI=\n"
    "trusted comment: tiny release\n"
    "UTN9bgCyQwyWdI3K7j+EwM0VKH+bIFcaymYmJIB+i6N357q0jebgD0fPyAR0RRQrHQufpR6xdGT42N2kioMgDg==\n";
const char kToolLegacy[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWSKTnnTHMfi0AUkvRxMUyq3fuIciCdIV/zXqDcypICZ4f97h2DXh4wZWQexmamaBD2Y6PmtrCdnD9Tinu3LfpzXLCVZWnxakAc=\n"
    "trusted comment: tiny release\n"
    "NH815aP80v+9vURGlN7aKdK/6z5v8P4hGKDXxYcRJSZioUmUnmvrTkLU6+EmmHFK7mPzNel4CqFJYw9l97zUAw==\n";

// `sizeof` counts the terminating NUL, which the tool did not sign: 17 - 1 = 16 bytes. With it,
// neither of the tool's files would verify.
std::vector<unsigned char> Tiny()
{
    return std::vector<unsigned char>(kTinyData, kTinyData + sizeof kTinyData - 1);
}

bool ParseText(const std::string& text, MinisignSignature& signature)
{
    return ParseMinisignSignature(text.data(), text.size(), signature);
}

// The text must be one that parses: a refusal is noted as a failure but the check still goes on
// with an unfilled signature, so tables of malformed files call ParseText instead.
SignatureVerdict Check(const std::vector<unsigned char>& data, const std::string& file,
                       const std::vector<MinisignPublicKey>& keys)
{
    MinisignSignature signature;
    EXPECT_TRUE(ParseText(file, signature)) << file;
    return CheckMinisignSignature(data.data(), data.size(), signature, keys);
}

// `text` with the character at `at` swapped for another base64 digit.
std::string Flipped(std::string text, std::size_t at)
{
    // 'A' becomes 'B' and any other digit 'A', so the result differs from the input yet is still
    // base64, and the change gets past the parser to the verifier.
    text.at(at) = text.at(at) == 'A' ? 'B' : 'A';
    return text;
}

// Index of a line's first character, lines counted from 0: LineStart(file, 1) is the signature
// line. The text needs at least `line` line ends, because a failed find gives npos, and npos + 1
// wraps round to 0.
std::size_t LineStart(const std::string& text, int line)
{
    std::size_t at = 0;
    for (int i = 0; i < line; ++i)
        at = text.find('\n', at) + 1;
    return at;
}

TEST(Minisign, TheToolsOwnFilesVerifyPrehashedAndLegacy)
{
    MinisignPublicKey key;
    ASSERT_TRUE(ParseMinisignPublicKey(kToolPublicKeyFile, key));
    EXPECT_EQ(MinisignKeyIdText(key.keyId), "D0E2C71CD3794E8A");

    for (const char* file : {kToolPrehashed, kToolLegacy}) {
        SCOPED_TRACE(file);
        MinisignSignature signature;
        ASSERT_TRUE(ParseText(file, signature));
        // Compares pointers, not text: the loop's list holds the two arrays' own addresses, so
        // this is true just for the prehashed one.
        EXPECT_EQ(signature.prehashed, file == kToolPrehashed);
        EXPECT_EQ(signature.keyId, key.keyId);
        EXPECT_EQ(signature.trustedComment, "tiny release");
        EXPECT_EQ(Check(Tiny(), file, {key}), SignatureVerdict::Good);

        std::vector<unsigned char> changed = Tiny();
        changed[3] ^= 0x01;
        EXPECT_EQ(Check(changed, file, {key}), SignatureVerdict::BadSignature);
        changed = Tiny();
        changed.pop_back();
        EXPECT_EQ(Check(changed, file, {key}), SignatureVerdict::BadSignature);
    }
}

TEST(Minisign, PublicKeyIsTheToolsLineOrItsFile)
{
    const std::string line = "RWSKTnnTHMfi0CPny0Be35DWiR+PnZ6NbOCwvNXZnraExGQTbG6CexmH";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The line has 56 digits. The short and long rows hold 55 and 57, while the `!` row keeps 56,
    // so that the alphabet and not the length is what refuses it.
    const Case cases[] = {
        {"the line", line, true},
        {"the file", kToolPublicKeyFile, true},
        {"the file with CR LF", "untrusted comment: minisign public key\r\n" + line + "\r\n", true},
        {"indented in a document", "\n\t\t" + line + "\n\t", true},
        {"empty", "", false},
        {"white space", " \n\t", false},
        {"a character short", line.substr(1), false},
        {"a character more", line + "A", false},
        {"not base64", line.substr(0, 55) + "!", false},
        {"a signature's algorithm", "RUSKTnnTHMfi0CPny0Be35DWiR+PnZ6NbOCwvNXZnraExGQTbG6CexmH", false},
        {"a comment without its prefix", "minisign public key\n" + line, false},
        {"two keys", line + "\n" + line, false},
        {"a signature file", kToolPrehashed, false},
    };
    // A value no accepted row would leave behind. It is copied into `key` for each row, or a key
    // accepted earlier would look like a change made by a later refusal.
    const MinisignPublicKey before{{1, 2, 3, 4, 5, 6, 7, 8}, {9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinisignPublicKey key = before;
        EXPECT_EQ(ParseMinisignPublicKey(c.text, key), c.ok);
        if (c.ok) {
            EXPECT_EQ(MinisignKeyIdText(key.keyId), "D0E2C71CD3794E8A");
        } else {
            EXPECT_TRUE(key.keyId == before.keyId && key.key == before.key) << "changed by a refused key";
        }
    }
}

TEST(Minisign, SignatureFileHasFourLinesInTheToolsForm)
{
    const std::string good = kToolPrehashed;
    const std::size_t line2 = LineStart(good, 1);
    const std::size_t line3 = LineStart(good, 2);
    const std::size_t line4 = LineStart(good, 3);
    std::string crlf;
    for (char c : good)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string algorithm = good;
    // The length stays the same and so does the `S`, whose digit also carries the first two bits
    // of the key id: just the algorithm changes.
    algorithm.replace(line2, 3, "RXS");  // "ED" becomes "Et"

    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The fourth line without its last `Dg==` is 84 digits, 84 / 4 * 3 = 63 bytes: sound base64, a
    // byte too short for a signature. `line3 - 2` cuts off the `=` and the line end, which is then
    // put back. In the row past the largest file the comment alone has kMaxSignatureFileSize
    // characters, so the total is over the limit.
    const Case cases[] = {
        {"as written", good, true},
        {"CR LF line ends", crlf, true},
        {"no line end at the end", good.substr(0, good.size() - 1), true},
        {"an empty trusted comment", TestSigner(7, {1}).sign(Tiny(), ""), true},
        {"empty", "", false},
        {"three lines", good.substr(0, line4), false},
        {"an empty fifth line, as an editor leaves it", good + "\n", true},
        {"a fifth line, not read", good + "more\n", true},
        {"the first line without its prefix", good.substr(std::string("untrusted ").size()), false},
        {"the third line without its prefix", good.substr(0, line3) + "comment: tiny release\n" + good.substr(line4),
         false},
        {"the lines swapped", good.substr(0, line2) + good.substr(line3, line4 - line3) +
                                  good.substr(line2, line3 - line2) + good.substr(line4),
         false},
        {"a signature line a digit short", good.substr(0, line2) + good.substr(line2 + 1), false},
        {"a signature line without its padding", good.substr(0, line3 - 2) + "\n" + good.substr(line3), false},
        {"an algorithm of neither form", algorithm, false},
        {"a global signature of 63 bytes",
         good.substr(0, line4) + "UTN9bgCyQwyWdI3K7j+EwM0VKH+bIFcaymYmJIB+i6N357q0jebgD0fPyAR0RRQrHQufpR6xdGT42N2kioMg\n",
         false},
        {"white space in the base64", good.substr(0, line2 + 10) + " " + good.substr(line2 + 10), false},
        {"past the largest file",
         good.substr(0, line3) + "trusted comment: " + std::string(kMaxSignatureFileSize, 'x') + "\n" +
             good.substr(line4),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinisignSignature signature;
        signature.trustedComment = "before";
        EXPECT_EQ(ParseText(c.text, signature), c.ok);
        if (!c.ok) {
            EXPECT_EQ(signature.trustedComment, "before") << "changed by a refused file";
        }
    }
    MinisignSignature none;
    EXPECT_FALSE(ParseMinisignSignature(nullptr, 0, none));
}

// Each part of a signature file tampered with gives its own verdict, checked
// with the key the signature names and no other.
TEST(Minisign, EveryTamperedPartIsRefused)
{
    // `sameId` has maker's key id but is another key. An id only picks which keys to try, and the
    // last rows below rely on that.
    const TestSigner maker(0x11, {0x58, 0x8B, 0x9A, 0x85, 0x5F, 0xAB, 0x67, 0xEF});
    const TestSigner other(0x22, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    const TestSigner sameId(0x33, maker.keyId());
    ASSERT_TRUE(maker.ready() && other.ready() && sameId.ready());
    EXPECT_EQ(MinisignKeyIdText(maker.keyId()), "EF67AB5F859A8B58");

    const std::vector<unsigned char> data(300, 0x5A);
    std::vector<unsigned char> changed = data;
    changed[150] ^= 0x80;
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
        const std::string file = maker.sign(data, "release 1.2", prehashed);
        const std::size_t line2 = LineStart(file, 1);
        const std::size_t line3 = LineStart(file, 2);
        const std::size_t line4 = LineStart(file, 3);
        struct Case {
            const char* name;
            std::vector<unsigned char> data;
            std::string file;
            // `sameId` before `maker` still gives Good, so a key that fails does not end the
            // search. `sameId` alone gives BadSignature; UnknownKey is for a signature whose id no
            // key in the list has.
            std::vector<MinisignPublicKey> keys;
            SignatureVerdict verdict;
        };
        // Digit 40 of the signature line falls in byte 40 * 6 / 8 = 30, past the 2 algorithm and 8
        // key id bytes, so the key is still found and its signature fails. That change breaks the
        // global signature too, yet the verdict is BadSignature: the data's signature decides
        // first. A changed trusted comment leaves that one good and gets BadTrustedComment.
        const Case cases[] = {
            {"as signed", data, file, {maker.publicKey()}, SignatureVerdict::Good},
            {"a byte of the data", changed, file, {maker.publicKey()}, SignatureVerdict::BadSignature},
            {"a byte of the signature", data, Flipped(file, line2 + 40), {maker.publicKey()},
             SignatureVerdict::BadSignature},
            {"the trusted comment", data,
             file.substr(0, line3) + "trusted comment: release 1.3\n" + file.substr(line4), {maker.publicKey()},
             SignatureVerdict::BadTrustedComment},
            {"a byte of the global signature", data, Flipped(file, line4 + 20), {maker.publicKey()},
             SignatureVerdict::BadTrustedComment},
            {"the algorithm, legacy for prehashed and back", data,
             file.substr(0, line2) + (prehashed ? "RW" : "RU") + file.substr(line2 + 2), {maker.publicKey()},
             SignatureVerdict::BadSignature},
            {"another key's id", data, other.sign(data, "release 1.2", prehashed), {maker.publicKey()},
             SignatureVerdict::UnknownKey},
            {"no key", data, file, {}, SignatureVerdict::UnknownKey},
            {"either of two keys", data, other.sign(data, "release 1.2", prehashed),
             {maker.publicKey(), other.publicKey()}, SignatureVerdict::Good},
            {"the key id of another key as well", data, file, {sameId.publicKey(), maker.publicKey()},
             SignatureVerdict::Good},
            {"only another key with its id", data, file, {sameId.publicKey()}, SignatureVerdict::BadSignature},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Check(c.data, c.file, c.keys), c.verdict);
        }
    }
}

// As the tool prints it: minisign writes no leading zeros (a key id in 16 has one).
TEST(Minisign, KeyIdIsShownAsTheToolShowsIt)
{
    // The id is read as a little-endian number: 01 02 ... 08 becomes 0807060504030201, shown in 15
    // digits without its leading zero. Zeros go from the front only, and an id of zero still shows
    // one digit.
    const struct {
        MinisignKeyId id;
        const char* text;
    } cases[] = {
        {{0x58, 0x8B, 0x9A, 0x85, 0x5F, 0xAB, 0x67, 0xEF}, "EF67AB5F859A8B58"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, "807060504030201"},
        {{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "FF"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MinisignKeyIdText(c.id), c.text);
}

TEST(Minisign, EmptyDataHasASignatureToo)
{
    const TestSigner maker(0x44, {9, 9, 9, 9, 9, 9, 9, 9});
    for (bool prehashed : {true, false}) {
        MinisignSignature signature;
        const std::string file = maker.sign({}, "empty", prehashed);
        ASSERT_TRUE(ParseText(file, signature));
        // A null pointer with length 0 is valid data here, and has to verify in both forms, while
        // a single zero byte must not pass for it.
        EXPECT_EQ(CheckMinisignSignature(nullptr, 0, signature, {maker.publicKey()}), SignatureVerdict::Good);
        const unsigned char one = 0;
        EXPECT_EQ(CheckMinisignSignature(&one, 1, signature, {maker.publicKey()}), SignatureVerdict::BadSignature);
    }
}

}  // namespace
