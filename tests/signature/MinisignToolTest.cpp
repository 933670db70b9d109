// Our reading of minisign's files next to the tool's own: every variant a
// signature file or a key line meets on its way (an editor's blank line, CR LF,
// no final line end, text after the base64) is taken by both or by neither.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/signature/Minisign.h"

namespace {

// Gives each test a key pair and a signature made by the real minisign program, in a folder of its
// own. They are kept as separate lines so that a test can put them together again with one thing
// changed. Signature variants go to ToolTakes and WeTake, which check them over the same data with
// the same key.
class MinisignTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/daxo-minisign-XXXXXX";
        // mkdtemp writes the folder's name over the XXXXXX in place, so it needs the string's own
        // buffer.
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        dir_ = folder + "/";
        Write("data", kData);
        // -W makes a key without a password; Tool gives the program no input from which it could
        // read one.
        ASSERT_EQ(Tool("-G -W -p " + dir_ + "key.pub -s " + dir_ + "key.sec"), 0);
        ASSERT_EQ(Tool("-S -s " + dir_ + "key.sec -m " + dir_ + "data -t 'tiny release'"), 0);
        const std::string made = Read("data.minisig");
        std::size_t start = 0;
        // Fills the four members in the file's own order and without line ends, since the variants
        // choose those themselves. A file with fewer lines stops SetUp here.
        for (std::string* line : {&untrusted_, &signature_, &trusted_, &global_}) {
            const std::size_t end = made.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            *line = made.substr(start, end - start);
            start = end + 1;
        }
        const std::string pub = Read("key.pub");
        // The key file's second line. pop_back takes one line end off, so the file must end in
        // exactly one.
        keyLine_ = pub.substr(pub.find('\n') + 1);
        keyLine_.pop_back();
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    // minisign with `arguments`, quietly; its exit status.
    static int Tool(const std::string& arguments)
    {
        const int status = std::system((std::string(DAXO_MINISIGN_PROGRAM) + " -q " + arguments +
                                         " </dev/null >/dev/null 2>&1")
                                            .c_str());
        // -1 where the shell did not exit normally, so that such a run is not taken for the 0 of
        // an accepted signature.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Write(const std::string& name, const std::string& bytes) const
    {
        // The temporary stream is closed at the end of this statement, so the bytes are written
        // before the tool opens the file.
        std::ofstream(dir_ + name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(dir_ + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Whether `minisign -V` takes `file` as the signature of the data, and whether we do.
    bool ToolTakes(const std::string& file)
    {
        // Overwrites the last variant. -x names it, as the tool would otherwise read data.minisig
        // beside the data.
        Write("variant.minisig", file);
        return Tool("-V -p " + dir_ + "key.pub -m " + dir_ + "data -x " + dir_ + "variant.minisig") == 0;
    }
    bool WeTake(const std::string& file) const
    {
        MinisignPublicKey key;
        MinisignSignature signature;
        // && stops at the first refusal, so nothing is verified with a key or signature that did
        // not parse. `sizeof kData - 1` leaves out the NUL and matches the 16 bytes SetUp wrote
        // for the tool.
        return ParseMinisignPublicKey(keyLine_, key) && ParseMinisignSignature(file.data(), file.size(), signature) &&
               CheckMinisignSignature(reinterpret_cast<const unsigned char*>(kData), sizeof kData - 1, signature,
                                      {key}) == SignatureVerdict::Good;
    }

    static constexpr char kData[] = "Tavrin firmware\n";
    std::string dir_;
    std::string untrusted_, signature_, trusted_, global_, keyLine_;
};

TEST_F(MinisignTool, SignatureFileVariantsAreTakenAsTheToolTakesThem)
{
    const std::string& u = untrusted_;
    const std::string& s = signature_;
    const std::string& t = trusted_;
    const std::string& g = global_;
    const std::string made = u + "\n" + s + "\n" + t + "\n" + g + "\n";
    // The first line may hold 1022 characters: its prefix has 19, so 19 + 1003 is taken and one
    // more refused. Text after a CR is passed over in the trusted comment and global signature
    // lines but refused in the signature line. A space added to the trusted comment counts, as the
    // global signature covers it. NULs are added with std::string(1, '\0'), because a "\0" literal
    // would append nothing.
    const struct {
        const char* name;
        std::string file;
        bool taken;
    } cases[] = {
        {"as made", made, true},
        {"a blank line after it", made + "\n", true},
        {"two blank lines after it", made + "\n\n", true},
        {"a line of spaces after it", made + "   \n", true},
        {"a line of text after it", made + "more\n", true},
        {"CR LF", u + "\r\n" + s + "\r\n" + t + "\r\n" + g + "\r\n", true},
        {"CR LF and a blank line", u + "\r\n" + s + "\r\n" + t + "\r\n" + g + "\r\n\r\n", true},
        {"no final line end", u + "\n" + s + "\n" + t + "\n" + g, true},
        {"a final CR alone", u + "\n" + s + "\n" + t + "\n" + g + "\r", true},
        {"a NUL after it", made + std::string(1, '\0'), true},
        {"text after the global signature's CR", u + "\n" + s + "\n" + t + "\n" + g + "\rjunk\n", true},
        {"text after the trusted comment's CR", u + "\n" + s + "\n" + t + "\rjunk\n" + g + "\n", true},
        {"an empty untrusted comment", "untrusted comment: \n" + s + "\n" + t + "\n" + g + "\n", true},
        {"the longest untrusted comment", "untrusted comment: " + std::string(1003, 'c') + "\n" + s + "\n" + t +
                                              "\n" + g + "\n",
         true},
        {"an untrusted comment a byte longer", "untrusted comment: " + std::string(1004, 'c') + "\n" + s + "\n" + t +
                                                   "\n" + g + "\n",
         false},
        {"a NUL in the untrusted comment", u + std::string(1, '\0') + "x\n" + s + "\n" + t + "\n" + g + "\n", false},
        {"a space after the signature's base64", u + "\n" + s + " \n" + t + "\n" + g + "\n", false},
        {"a tab after the signature's base64", u + "\n" + s + "\t\n" + t + "\n" + g + "\n", false},
        {"text after the signature's base64", u + "\n" + s + " junk\n" + t + "\n" + g + "\n", false},
        {"text glued to the signature's base64", u + "\n" + s + "junk\n" + t + "\n" + g + "\n", false},
        {"text after the signature's CR", u + "\n" + s + "\rX\n" + t + "\n" + g + "\n", false},
        {"a space before the signature's base64", u + "\n " + s + "\n" + t + "\n" + g + "\n", false},
        {"a space after the global signature's base64", u + "\n" + s + "\n" + t + "\n" + g + " \n", false},
        {"text after the global signature's base64", u + "\n" + s + "\n" + t + "\n" + g + " junk\n", false},
        {"text glued to the global signature's base64", u + "\n" + s + "\n" + t + "\n" + g + "junk\n", false},
        {"a trailing space in the trusted comment", u + "\n" + s + "\n" + t + " \n" + g + "\n", false},
        {"a NUL in the trusted comment", u + "\n" + s + "\n" + t + std::string(1, '\0') + "\n" + g + "\n", false},
        {"a blank line before it", "\n" + made, false},
        {"a blank line inside it", u + "\n" + s + "\n\n" + t + "\n" + g + "\n", false},
        {"three lines", u + "\n" + s + "\n" + t + "\n", false},
        {"CR line ends", u + "\r" + s + "\r" + t + "\r" + g + "\r", false},
        {"the signature without its padding", u + "\n" + s.substr(0, s.size() - 1) + "\n" + t + "\n" + g + "\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each side is held to the expected column and not just to the other, so a wrong answer
        // they share fails too.
        EXPECT_EQ(ToolTakes(c.file), c.taken) << "minisign -V";
        EXPECT_EQ(WeTake(c.file), c.taken) << "ours";
    }
}

// A key line as `minisign -P` takes it; text after the base64 is refused by both.
TEST_F(MinisignTool, KeyLinesWithTextAfterTheirBase64AreRefusedByBoth)
{
    const std::string& k = keyLine_;
    // A key line encodes 42 bytes, a multiple of 3, so its 56 digits need no padding and a single
    // `=` is already too much.
    const struct {
        const char* name;
        std::string line;
        bool taken;
    } cases[] = {
        {"the line", k, true},
        {"text after it", k + " junk", false},
        {"text glued to it", k + "junk", false},
        {"a padding character more", k + "=", false},
        {"a tab and text after it", k + "\tjunk", false},
        {"a character short", k.substr(0, k.size() - 1), false},
    };
    // The data and signature are the good ones from SetUp, so the key line alone decides the
    // outcome.
    const std::string sign = "-V -m " + dir_ + "data -x " + dir_ + "data.minisig -P ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Single quotes keep a space or tab inside the one argument; without them ` junk` would
        // reach the tool as a separate word and not as part of the key.
        EXPECT_EQ(Tool(sign + "'" + c.line + "'") == 0, c.taken) << "minisign -V -P";
        MinisignPublicKey key;
        EXPECT_EQ(ParseMinisignPublicKey(c.line, key), c.taken) << "ours";
        // And as the second line of a key file.
        EXPECT_EQ(ParseMinisignPublicKey("untrusted comment: minisign public key\n" + c.line + "\n", key), c.taken);
    }
}

}  // namespace
