/*
 * Checks how an XML updater configuration becomes settings, log lines and a success flag. A test
 * starts from a small valid document, changes one part, reads it into settings filled with marker
 * values, and compares the flag, the exact log lines and the fields touched. The marker values
 * make the order of reading visible: a stopped read must leave the later fields at their markers.
 * Other tests pass raw bytes straight to the reader, or use the shipped configuration and
 * temporary files to check loading. Expected log lines are compared word for word, so their odd
 * spellings are part of what is tested.
 */
#include "core/config/ConfigReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/TempPath.h"

// Compares field by field, so that EXPECT_EQ works on whole section lists. std::vector's
// comparison finds it by argument-dependent lookup, which is why it stands outside the unnamed
// namespace below.
bool operator==(const BinSection& a, const BinSection& b)
{
    return a.binStartAddr == b.binStartAddr && a.size == b.size && a.mcuStartAddr == b.mcuStartAddr;
}

// gtest calls this to print a section when a comparison fails; without it the failure would show
// raw bytes. The section {0, 0x100, 0x8000} comes out as {0x0, 0x100, 0x8000}, in the same
// notation as the documents.
void PrintTo(const BinSection& s, std::ostream* os)
{
    *os << std::hex << "{0x" << s.binStartAddr << ", 0x" << s.size << ", 0x" << s.mcuStartAddr << "}";
}

namespace {

using Lines = std::vector<std::string>;
using Sections = std::vector<BinSection>;

// A small valid document, one part per item so that a case changes just one.
struct DocSpec {
    // Start tag alone; Build() adds the matching end tag. A case that replaces it must keep the
    // element name, or the document stops being XML.
    std::string root = R"(<UpdaterInfo version="2.1">)";
    std::string deviceName = "<deviceName>Dev</deviceName>";
    std::string vid = "<vid>0x1209</vid>";
    std::string pid = "<pid>0x0001</pid>";
    // Start tag alone, closed by Build() after the sections. With size 0x100, the checksum address
    // 0xFE is the highest one the layout check accepts.
    std::string bin = R"(<bin size="0x100" vidAddr="0xF0" pidAddr="0xF2" verAddr="0xF4" checksumAddr="0xFE">)";
    // Covers the whole image, offsets 0x0 to 0xFF, and takes flash 0x8000 to 0x80FF. The overlap
    // cases place their own sections around this range.
    std::string sections = R"(<section binStartAddr="0x0" size="0x100" mcuStartAddr="0x8000"/>)";
    // Both values lie within the limits, so an unchanged document logs no limit line and just its
    // startup message.
    std::string debug = "<debug><timeout>1500</timeout><retryCount>4</retryCount></debug>";
    std::string startupMessage = "<startupMessage>hello</startupMessage>";

    std::string Build() const
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root + deviceName + vid + pid + bin + sections +
               "</bin>" + debug + startupMessage + "</UpdaterInfo>";
    }
};

// Takes the values as text, so a case can pass ones that are malformed or too large, such as "256"
// or "0xfffffffff". Gives a start tag without its end, to fit DocSpec::bin.
std::string Bin(const char* size, const char* vidAddr, const char* pidAddr, const char* verAddr,
                const char* checksumAddr)
{
    return std::string("<bin size=\"") + size + "\" vidAddr=\"" + vidAddr + "\" pidAddr=\"" + pidAddr +
           "\" verAddr=\"" + verAddr + "\" checksumAddr=\"" + checksumAddr + "\">";
}

// Gives a complete, self-closing element, so results can be joined with + to make a list of
// sections.
std::string Section(const char* start, const char* size, const char* mcu)
{
    return std::string("<section binStartAddr=\"") + start + "\" size=\"" + size + "\" mcuStartAddr=\"" + mcu +
           "\"/>";
}

// Gives the element without any white space. The case that inserts a key list inside debug counts
// characters in this text, so a change to the layout here moves its position.
std::string Debug(const char* timeout, const char* retryCount)
{
    return std::string("<debug><timeout>") + timeout + "</timeout><retryCount>" + retryCount +
           "</retryCount></debug>";
}

// Values no document below writes, to see which fields a read has touched.
UpdaterSettings Sentinels()
{
    // m_TrustedKeys is not set here; the key tests expect it to be empty when no key is accepted.
    UpdaterSettings s;
    s.m_ScriptVersion = "old version";
    s.m_DeviceName = "old name";
    s.m_iVID = s.m_iPID = 0x5a5a;
    s.m_BinSize = s.m_BinVIDFieldAddr = s.m_BinPIDFieldAddr = 0x5a5a;
    s.m_BinVersionFieldAddr = s.m_BinChechsumFieldAddr = 0x5a5a;
    // One entry that no document contains, so an untouched list can be told from one that was
    // emptied: a read that stops in the first section must leave no entry at all.
    s.m_BinSection = {{7, 7, 7}};
    // 77 is below the smallest accepted timeout, so limiting cannot produce it. As a retry count
    // it would be acceptable, and it works as a marker just because no document here uses it.
    s.m_TimeoutTime = s.m_ErrorReTryCount = 77;
    return s;
}

// Result of one read: the returned flag, and the logged lines in the order they came.
struct Outcome {
    bool ok;
    Lines lines;
};

// Uses a new log for each call, so the lines belong to this read alone. The settings come from the
// caller, who can fill them with Sentinels() first and inspect them afterwards, also when the read
// fails.
Outcome Read(const std::string& doc, UpdaterSettings& settings)
{
    CollectingLog log;
    const bool ok = ReadUpdaterInfo(doc.data(), doc.size(), settings, log);
    return {ok, log.lines};
}

// One row of a table test: an edit to the valid document and what reading the result must give.
struct Case {
    // Shown by SCOPED_TRACE with a failure; otherwise the failure would point to the shared loop
    // without telling which row it was.
    const char* name;
    std::function<void(DocSpec&)> change;
    bool ok;
    // The complete log in order, not a selection: an extra line fails the case as much as a
    // missing one.
    Lines lines;
    // Looks at the settings after the read, whether it succeeded or not. May be nullptr when the
    // flag and the lines say enough.
    std::function<void(const UpdaterSettings&)> check;
};

// Each case gets a new document and new marker settings, so no case depends on one before it. The
// checks are EXPECT and not ASSERT, so a failing case does not keep the later ones from running.
void RunCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DocSpec spec;
        c.change(spec);
        UpdaterSettings settings = Sentinels();
        const Outcome out = Read(spec.Build(), settings);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.lines, c.lines);
        if (c.check)
            c.check(settings);
    }
}

// Leading and trailing spaces belong to the expected text, since message lines must be shown as
// written. Editing the message in the shipped configuration means editing it here too.
const Lines kShippedMessage = {
    "FW upgrade process for Tavrin:",
    "1. Hold the button on the Tavrin while you connect it to the computer by USB. ",
    "2. Press Browse and choose the newest firmware file.",
    "3. Press Connect. ",
    "4. Press Update.",
    "    Do not disconnect the device during the process, ",
    "    that could damage the device.",
    "5. At the end, confirm the window that is shown with OK. ",
    "6. Then you may close the updater.",
};

// Reads the real configuration and pins its values. The numbers fit together: the checksum address
// 0x1fffe leaves two bytes before the image end at 0x20000, and the single section covers the
// image from offset 0 to flash address 0.
TEST(ConfigReader, ReadsShippedDocumentAgainAndAgain)
{
    std::vector<char> bytes;
    ASSERT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, bytes));
    // The library's global clean-up after each read must not spoil the next one.
    for (int round = 0; round < 3; ++round) {
        // New settings in each round, so a value from an earlier round cannot hide a field that a
        // later read failed to write.
        UpdaterSettings s;
        CollectingLog log;
        EXPECT_TRUE(ReadUpdaterInfo(bytes.data(), bytes.size(), s, log));
        EXPECT_EQ(log.lines, kShippedMessage);
        EXPECT_EQ(s.m_ScriptVersion, "1.0.0.7");
        EXPECT_EQ(s.m_DeviceName, "Tavrin");
        EXPECT_EQ(s.m_iVID, 0x1209u);
        EXPECT_EQ(s.m_iPID, 0x0001u);
        EXPECT_EQ(s.m_BinSize, 0x20000u);
        EXPECT_EQ(s.m_BinVIDFieldAddr, 0x1fff0u);
        EXPECT_EQ(s.m_BinPIDFieldAddr, 0x1fff2u);
        EXPECT_EQ(s.m_BinVersionFieldAddr, 0x1fff4u);
        EXPECT_EQ(s.m_BinChechsumFieldAddr, 0x1fffeu);
        EXPECT_EQ(s.m_BinSection, (Sections{{0, 0x20000, 0}}));
        EXPECT_EQ(s.m_TimeoutTime, 3000);
        EXPECT_EQ(s.m_ErrorReTryCount, 3);
    }
}

// Looks at the raw bytes without parsing, because an XML parser turns CR LF into LF and so would
// hide a change of line ends.
TEST(ConfigReader, ShippedDocumentKeepsDeclarationTabsAndCrLf)
{
    std::vector<char> bytes;
    ASSERT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, bytes));
    const std::string text(bytes.begin(), bytes.end());
    // rfind with position 0 can match just at the start, so this is a prefix test that does not
    // search the rest of the text.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
    std::size_t lines = 0;
    // Goes from one LF to the next and demands a CR right before each. The test for at > 0 comes
    // first, so that an LF as the very first byte does not index before the text.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        ++lines;
        ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "bare LF at byte " << at;
    }
    EXPECT_EQ(lines, 22u);
    EXPECT_NE(text.find("\r\n\t<deviceName>Tavrin</deviceName>\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\t\t<section "), std::string::npos);
    // The CDATA section must touch both tags of startupMessage. White space between them would
    // make the message show nothing, as the startup message cases below demand.
    EXPECT_NE(text.find("<startupMessage><![CDATA[FW upgrade"), std::string::npos);
    EXPECT_NE(text.find("updater.]]></startupMessage>"), std::string::npos);
}

// A read that stops leaves the fields of the steps before it with their new
// values and every later field as it was.
void ExpectStoppedAt(const UpdaterSettings& s, int step)
{
    // The old values come from a second Sentinels() call, which gives the same values that the
    // caller's settings started with.
    const UpdaterSettings before = Sentinels();
    // Picks the expected value by step: a field of an earlier step must hold the document's value,
    // any other its marker. For step 12, fields 1 to 11 must be new while the timeout and retry
    // count are still 77. For step 1 nothing may have changed.
    const auto field = [step](int fieldStep, auto actual, auto read, auto old) {
        if (fieldStep < step)
            EXPECT_EQ(actual, read) << "field of step " << fieldStep;
        else
            EXPECT_EQ(actual, old) << "field of step " << fieldStep;
    };
    // The new values from here on are the defaults of DocSpec, so the two must be changed
    // together.
    field(1, s.m_ScriptVersion, std::string("2.1"), before.m_ScriptVersion);
    field(2, s.m_DeviceName, std::string("Dev"), before.m_DeviceName);
    field(3, s.m_iVID, 0x1209u, before.m_iVID);
    field(4, s.m_iPID, 0x0001u, before.m_iPID);
    field(5, s.m_BinSize, 0x100u, before.m_BinSize);
    field(6, s.m_BinVIDFieldAddr, 0xf0u, before.m_BinVIDFieldAddr);
    field(7, s.m_BinPIDFieldAddr, 0xf2u, before.m_BinPIDFieldAddr);
    field(8, s.m_BinVersionFieldAddr, 0xf4u, before.m_BinVersionFieldAddr);
    field(9, s.m_BinChechsumFieldAddr, 0xfeu, before.m_BinChechsumFieldAddr);
    // Step 10 is the check that there is a section at all and has no field. A read stopped there
    // must still hold the old section list, which is expected to change from step 11 on.
    field(11, s.m_BinSection, Sections{{0, 0x100, 0x8000}}, before.m_BinSection);
    field(12, s.m_TimeoutTime, 1500, before.m_TimeoutTime);
    field(13, s.m_ErrorReTryCount, 4, before.m_ErrorReTryCount);
}

// Takes out, empties or doubles one item at a time. A doubled element counts as unreadable: two
// vids stop at the vid, and two bins at the bin size, the first value taken from that element.
TEST(ConfigReader, MissingItemStopsTheReadWithItsLine)
{
    struct StopCase {
        const char* name;
        std::function<void(DocSpec&)> change;
        // The one line expected. A stopped read must not show the startup message, so "hello" is
        // absent.
        const char* line;
        // Number of the step that fails, counted as in ExpectStoppedAt. Step 11, a section that
        // lacks an attribute, has no row here because it leaves a partly filled list; the section
        // list test covers it.
        int step;
    };
    const StopCase cases[] = {
        {"no version", [](DocSpec& d) { d.root = "<UpdaterInfo>"; }, "Error : Can't read config version", 1},
        {"nested UpdaterInfo with a version",
         [](DocSpec& d) { d.deviceName += R"(<UpdaterInfo version="x"/>)"; },
         "Error : Can't read config version", 1},
        {"empty device name", [](DocSpec& d) { d.deviceName = "<deviceName></deviceName>"; },
         "Error : Can't read decive name", 2},
        {"two vids", [](DocSpec& d) { d.vid += d.vid; }, "Error : Can't read vid", 3},
        {"no pid", [](DocSpec& d) { d.pid = ""; }, "Error : Can't read pid", 4},
        {"no bin size", [](DocSpec& d) { d.bin = R"(<bin vidAddr="0xF0" pidAddr="0xF2" verAddr="0xF4" checksumAddr="0xFE">)"; },
         "Error : Can't read file size field address", 5},
        {"two bins",
         [](DocSpec& d) { d.sections += "</bin>" + d.bin; },
         "Error : Can't read file size field address", 5},
        {"no vidAddr", [](DocSpec& d) { d.bin = R"(<bin size="0x100" pidAddr="0xF2" verAddr="0xF4" checksumAddr="0xFE">)"; },
         "Error : Can't read bin vid field address", 6},
        {"no pidAddr", [](DocSpec& d) { d.bin = R"(<bin size="0x100" vidAddr="0xF0" verAddr="0xF4" checksumAddr="0xFE">)"; },
         "Error : Can't read bin pid field address", 7},
        {"no verAddr", [](DocSpec& d) { d.bin = R"(<bin size="0x100" vidAddr="0xF0" pidAddr="0xF2" checksumAddr="0xFE">)"; },
         "Error : Can't read bin version field address", 8},
        {"no checksumAddr", [](DocSpec& d) { d.bin = R"(<bin size="0x100" vidAddr="0xF0" pidAddr="0xF2" verAddr="0xF4">)"; },
         "Error : Can't read checksum field address", 9},
        {"no section", [](DocSpec& d) { d.sections = "<other/>"; }, "Error : No hava any bin section", 10},
        {"no timeout", [](DocSpec& d) { d.debug = "<debug><retryCount>4</retryCount></debug>"; },
         "Error : Can't read debug timeout", 12},
        {"empty timeout", [](DocSpec& d) { d.debug = Debug("", "4"); }, "Error : Can't read debug timeout", 12},
        {"no retryCount", [](DocSpec& d) { d.debug = "<debug><timeout>1500</timeout></debug>"; },
         "Error : Can't read debug retryCount", 13},
    };
    // Turns the short rows into full cases: the flag is false for each, and the check is made from
    // the step number, which the lambda copies.
    std::vector<Case> stops;
    for (const StopCase& c : cases)
        stops.push_back({c.name, c.change, false, {c.line},
                         [step = c.step](const UpdaterSettings& s) { ExpectStoppedAt(s, step); }});
    RunCases(stops);
}

// Not XML: the status line, and where the bytes stopped being XML for the
// caller's own line; the library itself prints nothing, not a byte of the
// document (a file of password hashes named by mistake is never echoed).
TEST(ConfigReader, DocumentThatIsNotXmlIsRefusedBeforeAnyRead)
{
    const struct {
        // A std::string and not a C string, because one document holds a NUL byte. It is built
        // with its length of 8: three bytes of start tag, the NUL, and four bytes of end tag.
        std::string doc;
        // Line and column count from 1. The unfinished UpdaterInfo tag is 25 characters long, so
        // its error is at column 26, right behind the last one. A NUL after "<a>" is reported at
        // column 4, where it stands.
        int line;
        int column;
        std::string message;
    } docs[] = {
        {"", 1, 1, "Document is empty"},
        {"not xml", 1, 1, "Start tag expected, '<' not found"},
        {"root:$y$j9T$c2VjcmV0:19000:0:99999:7:::\n", 1, 1, "Start tag expected, '<' not found"},
        {"<UpdaterInfo version=\"1\">", 1, 26, "Premature end of data in tag UpdaterInfo line 1"},
        {"<a/>\n<b/>", 2, 1, "Extra content at the end of the document"},
        {"<UpdaterInfo>\n  <vid>1</pid>\n</UpdaterInfo>", 2, 15, "Opening and ending tag mismatch: vid line 2 and pid"},
        {std::string("<a>\0</a>", 8), 1, 4, "Premature end of data in tag a line 1"},
    };
    for (const auto& c : docs) {
        SCOPED_TRACE(c.doc);
        UpdaterSettings settings = Sentinels();
        CollectingLog log;
        ConfigParseError where;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        // Runs while both output streams are captured, so anything the XML library printed by
        // itself would show up in the two checks that follow.
        EXPECT_FALSE(ReadUpdaterInfo(c.doc.data(), c.doc.size(), settings, log, where));
        // Fetching the text also ends the capture. Both streams must be fetched before the next
        // round, since gtest permits one capture per stream at a time.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(log.lines, Lines{"Can't parser config"});
        EXPECT_EQ(where.line, c.line);
        EXPECT_EQ(where.column, c.column);
        EXPECT_EQ(where.message, c.message);
        // Step 1 means that no field was written: the settings must still be the marker values.
        ExpectStoppedAt(settings, 1);
    }
    // A document read tells of no place.
    UpdaterSettings read;
    CollectingLog lines;
    // Starts with leftovers of an earlier failure, to prove that a successful read clears them
    // rather than leaving the caller with an old place.
    ConfigParseError none{3, 4, "stale"};
    // The pointer and the length come from two separate Build() calls. This works because both
    // give the same text, and the temporaries live until the end of the whole expression.
    EXPECT_TRUE(ReadUpdaterInfo(DocSpec().Build().data(), DocSpec().Build().size(), read, lines, none));
    EXPECT_EQ(none.line, 0);
    EXPECT_EQ(none.message, "");
    UpdaterSettings settings;
    CollectingLog log;
    // A null pointer with length 0 must be refused like an empty document. This call uses the form
    // without a place for the error.
    EXPECT_FALSE(ReadUpdaterInfo(nullptr, 0, settings, log));
    EXPECT_EQ(log.lines, Lines{"Can't parser config"});
}

// The buffer continues with an unclosed tag after the document, but the length passed ends before
// it. A reader that went on to a terminating NUL would meet the tail and refuse the document.
TEST(ConfigReader, ReadsOnlyTheGivenLength)
{
    const std::string doc = DocSpec().Build();
    const std::string withTail = doc + "<unclosed";
    UpdaterSettings settings;
    CollectingLog log;
    EXPECT_TRUE(ReadUpdaterInfo(withTail.data(), doc.size(), settings, log));
    EXPECT_EQ(log.lines, Lines{"hello"});
}

// An attribute that is there but empty is accepted as a version, while an empty device name stops
// the read. Spaces around the name are kept, and &amp; arrives as a plain &. The escape \xa4 ends
// at the v, which is no hexadecimal digit, so the name is the UTF-8 text meant.
TEST(ConfigReader, TextValuesAreTakenAsWritten)
{
    RunCases({
        {"empty version attribute", [](DocSpec& d) { d.root = R"(<UpdaterInfo version="">)"; }, true, {"hello"},
         [](const UpdaterSettings& s) { EXPECT_EQ(s.m_ScriptVersion, ""); }},
        {"UTF-8 name with spaces",
         [](DocSpec& d) { d.deviceName = "<deviceName> T\xc3\xa4vrin &amp; co </deviceName>"; }, true, {"hello"},
         [](const UpdaterSettings& s) { EXPECT_EQ(s.m_DeviceName, " T\xc3\xa4vrin & co "); }},
    });
}

TEST(ConfigReader, HexadecimalTextFollowsTheLeadingZeroXRule)
{
    struct HexCase {
        const char* text;
        // Expected id. 0xffffffff is both the largest value that fits and the result when the text
        // does not match, so this field alone cannot tell the two apart.
        uint32_t vid;
    };
    const HexCase cases[] = {
        {"0x1209", 0x1209},         {"0xabCD", 0xabcd},     {"0x12zz", 0x12},
        {"0x00000000001209", 0x1209}, {"0xffffffff", 0xffffffff}, {"0x0", 0},
        // No match: the id stays at 0xFFFFFFFF and the read goes on.
        {"0X1209", 0xffffffff},     {"1209", 0xffffffff},   {" 0x1209", 0xffffffff},
        {"0x", 0xffffffff},         {"0xg1", 0xffffffff},   {"x1209", 0xffffffff},
        // Digits must follow "0x" at once: no space, sign or second prefix (which a
        // bare sscanf would take, turning "0x-2" into 0xfffffffe by wrap-around).
        {"0x 12", 0xffffffff},      {"0x-2", 0xffffffff},   {"0x0x12", 0},
    };
    // Digits are taken up to the first character that is not hexadecimal: "0x12zz" gives 0x12, and
    // "0x0x12" gives 0 because the second x ends the number. Leading zeros do not count towards
    // the size, so "0x00000000001209" still fits.
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.text);
        DocSpec spec;
        spec.vid = std::string("<vid>") + c.text + "</vid>";
        // The id starts at 0x5a5a, so a result of 0xffffffff shows that the read itself stored it.
        UpdaterSettings settings = Sentinels();
        const Outcome out = Read(spec.Build(), settings);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.lines, Lines{"hello"});
        EXPECT_EQ(settings.m_iVID, c.vid);
    }

    // Text that does not match is treated differently by place: an id becomes 0xffffffff, a bin
    // value keeps what the field held before, and a section attribute becomes 0. The read goes on
    // in each case.
    RunCases({
        {"bin value without 0x keeps the field's value",
         [](DocSpec& d) { d.bin = Bin("256", "0xF0", "0xF2", "0xF4", "0xFE"); }, true, {"hello"},
         [](const UpdaterSettings& s) {
             // The size stays at its marker 0x5a5a, which is larger than the addresses and the
             // section of this document, so the layout check passes and the read can succeed.
             EXPECT_EQ(s.m_BinSize, 0x5a5au);
             EXPECT_EQ(s.m_BinVIDFieldAddr, 0xf0u);
         }},
        {"section attributes without 0x give 0",
         [](DocSpec& d) { d.sections = Section("16", "0x100", "0x"); }, true, {"hello"},
         [](const UpdaterSettings& s) { EXPECT_EQ(s.m_BinSection, (Sections{{0, 0x100, 0}})); }},
    });
}

// 0xffffffff is accepted as an id in the test above, and 0x100000000, one more, is refused here.
// Unlike text that does not match, a value that is too large stops the read, so the fields after
// it keep their markers.
TEST(ConfigReader, HexadecimalValuePast32BitsIsRefused)
{
    RunCases({
        {"vid", [](DocSpec& d) { d.vid = "<vid>0x100000000</vid>"; }, false,
         {"Error : Value of vid does not fit in 32 bits"},
         [](const UpdaterSettings& s) {
             // Although the read is refused, the id no longer holds its marker: it has the same
             // value as for text that does not match. The pid comes after it and is untouched.
             EXPECT_EQ(s.m_iVID, 0xffffffffu);
             EXPECT_EQ(s.m_iPID, 0x5a5au);
         }},
        {"pid", [](DocSpec& d) { d.pid = "<pid>0x0000000123456789</pid>"; }, false,
         {"Error : Value of pid does not fit in 32 bits"}, nullptr},
        {"bin size", [](DocSpec& d) { d.bin = Bin("0xfffffffff", "0xF0", "0xF2", "0xF4", "0xFE"); }, false,
         {"Error : Value of bin size does not fit in 32 bits"},
         [](const UpdaterSettings& s) { EXPECT_EQ(s.m_BinVIDFieldAddr, 0x5a5au); }},
        {"checksumAddr", [](DocSpec& d) { d.bin = Bin("0x100", "0xF0", "0xF2", "0xF4", "0x1FFFFFFFE"); }, false,
         {"Error : Value of bin checksumAddr does not fit in 32 bits"}, nullptr},
        {"second section's mcuStartAddr",
         [](DocSpec& d) { d.sections += Section("0x0", "0x10", "0x123456789abcdef0"); }, false,
         {"Error : Value of section 2 mcuStartAddr does not fit in 32 bits"},
         [](const UpdaterSettings& s) {
             // The first section was complete and stays in the list; the second, with the value
             // that is too large, must not be added in part.
             EXPECT_EQ(s.m_BinSection, (Sections{{0, 0x100, 0x8000}}));
             EXPECT_EQ(s.m_TimeoutTime, 77);
         }},
    });
}

// The timeout is kept within 1000 to 60000 and the retry count within 2 to 100, both ends
// included. A value outside is replaced by the nearer limit and logged, and the read still
// succeeds.
TEST(ConfigReader, TimeoutAndRetryCountAreKeptWithinLimits)
{
    struct LimitCase {
        const char* timeout;
        const char* retryCount;
        int32_t timeoutValue;
        int32_t retryValue;
        // The timeout line comes before the retryCount line, and the startup message last.
        Lines lines;
    };
    const LimitCase cases[] = {
        {"1000", "2", 1000, 2, {"hello"}},
        {"60000", "100", 60000, 100, {"hello"}},
        {"3000ms", "3 times", 3000, 3, {"hello"}},
        {" 2500 ", "99999999999", 2500, 100,
         {"retryCount 2147483647, more then 100, retryCount set to 100", "hello"}},
        {"60001", "101", 60000, 100,
         {"timeout 60001, more then 60000, timeout set to 60000",
          "retryCount 101, more then 100, retryCount set to 100", "hello"}},
        {"86400000", "-99999999999", 60000, 2,
         {"timeout 86400000, more then 60000, timeout set to 60000",
          "retryCount -2147483648, less then 2, retryCount set to 2", "hello"}},
        {"999", "4", 1000, 4, {"timeout 999, less then 1000, timeout set to 1000", "hello"}},
        {"500", "1", 1000, 2,
         {"timeout 500, less then 1000, timeout set to 1000", "retryCount 1, less then 2, retryCount set to 2",
          "hello"}},
        {"-7", "0", 1000, 2,
         {"timeout -7, less then 1000, timeout set to 1000", "retryCount 0, less then 2, retryCount set to 2",
          "hello"}},
        {"soon", "-3", 1000, 2,
         {"timeout 0, less then 1000, timeout set to 1000", "retryCount -3, less then 2, retryCount set to 2",
          "hello"}},
    };
    // Text is read as a leading whole number: "3000ms" gives 3000 and "soon" gives 0. A number
    // beyond 32 bits first becomes the nearest 32-bit value, so "99999999999" is logged as
    // 2147483647 and then set to 100.
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::string(c.timeout) + " / " + c.retryCount);
        DocSpec spec;
        spec.debug = Debug(c.timeout, c.retryCount);
        UpdaterSettings settings = Sentinels();
        const Outcome out = Read(spec.Build(), settings);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.lines, c.lines);
        EXPECT_EQ(settings.m_TimeoutTime, c.timeoutValue);
        EXPECT_EQ(settings.m_ErrorReTryCount, c.retryValue);
    }
}

TEST(ConfigReader, SectionListInDocumentOrderStopsAtMissingAttribute)
{
    // The three sections cover image offsets 0x0 to 0x7F and 0xC0 to 0xFF. The gap from 0x80 to
    // 0xBF is allowed: sections need not cover the whole image.
    const std::string s1 = Section("0x0", "0x40", "0x8000");
    const std::string s2 = Section("0x40", "0x40", "0x9000");
    const std::string s3 = Section("0xc0", "0x40", "0xA000");
    // The lambdas hold the section strings by reference. That works because RunCases calls them
    // before it returns, while the strings still exist.
    RunCases({
        {"three sections", [&](DocSpec& d) { d.sections = s1 + s2 + s3; }, true, {"hello"},
         [](const UpdaterSettings& s) {
             EXPECT_EQ(s.m_BinSection, (Sections{{0, 0x40, 0x8000}, {0x40, 0x40, 0x9000}, {0xc0, 0x40, 0xa000}}));
         }},
        {"second lacks mcuStartAddr",
         [&](DocSpec& d) { d.sections = s1 + R"(<section binStartAddr="0x40" size="0x40"/>)" + s3; }, false,
         {"Error : Can't read section 2 mcuStartAddr"},
         [](const UpdaterSettings& s) {
             // Sections are numbered from 1 in the log. The one before the faulty section is kept,
             // the complete one after it is not read, and the marker entry is gone because the
             // list was emptied first.
             EXPECT_EQ(s.m_BinSection, (Sections{{0, 0x40, 0x8000}}));
             EXPECT_EQ(s.m_TimeoutTime, 77);
         }},
        {"first lacks binStartAddr",
         [&](DocSpec& d) { d.sections = R"(<section size="0x40" mcuStartAddr="0x0"/>)" + s2; }, false,
         {"Error : Can't read section 1 binStartAddr"},
         [](const UpdaterSettings& s) { EXPECT_TRUE(s.m_BinSection.empty()); }},
        {"third lacks size",
         [&](DocSpec& d) { d.sections = s1 + s2 + R"(<section binStartAddr="0xc0" mcuStartAddr="0x0"/>)"; }, false,
         {"Error : Can't read section 3 size"},
         [](const UpdaterSettings& s) { EXPECT_EQ(s.m_BinSection.size(), 2u); }},
    });
}

// A message is split at LF, a CR right before the LF is dropped, and empty lines are left out,
// while lines of spaces stay. A message that is missing, doubled or broken into several pieces
// shows nothing, yet the read still succeeds because the message is optional.
TEST(ConfigReader, StartupMessageLinesAreShownAsWritten)
{
    // The character references matter in the second case: a parser turns a literal CR LF into LF,
    // but leaves &#13;&#10; as a real CR and LF. So "a", CR, LF, "b", CR, "c" must give "a" and
    // then "b", CR, "c" as one line.
    RunCases({
        {"CR LF, blank lines, spaces",
         [](DocSpec& d) {
             // The line break after the opening bracket and the blank line after "first " produce
             // no lines. The line of three spaces is not empty and is shown.
             d.startupMessage =
                 "<startupMessage><![CDATA[\r\nfirst \r\n\r\n  second\r\n   \r\nlast\r\n]]></startupMessage>";
         },
         true, {"first ", "  second", "   ", "last"}, nullptr},
        {"CR LF written as references, a lone CR kept",
         [](DocSpec& d) { d.startupMessage = "<startupMessage>a&#13;&#10;b&#13;c</startupMessage>"; }, true,
         {"a", "b\rc"}, nullptr},
        {"white space around the CDATA section",
         [](DocSpec& d) { d.startupMessage = "<startupMessage>\r\n\t<![CDATA[a\nb]]>\r\n</startupMessage>"; },
         true, {}, nullptr},
        {"text split by a comment",
         [](DocSpec& d) { d.startupMessage = "<startupMessage>a<!-- -->b</startupMessage>"; }, true, {},
         nullptr},
        {"two messages",
         [](DocSpec& d) { d.startupMessage += d.startupMessage; }, true, {}, nullptr},
        {"empty message", [](DocSpec& d) { d.startupMessage = "<startupMessage/>"; }, true, {}, nullptr},
        {"no message", [](DocSpec& d) { d.startupMessage = ""; }, true, {},
         [](const UpdaterSettings& s) { EXPECT_EQ(s.m_ErrorReTryCount, 4); }},
    });
}

// Covers the checks made once the values are read and limited: fields and sections must lie within
// the image, the image must not exceed the flash, and sections must end within the 24-bit
// addresses. A refused document must not show its message.
TEST(ConfigReader, LayoutOutsideTheImageOrTheFlashIsRefusedAfterTheLimits)
{
    // Does nothing when called; it stands for cases where the flag and the log lines are all there
    // is to check.
    const auto ok = [](const UpdaterSettings&) {};
    // Sums must not wrap at 32 bits: 0xFFFFFFF0 plus 0x20 would come out as 0x10 and look inside
    // the image. For flash, a size is rounded up to full 16-byte reports: 0xF1 bytes at 0xFFFF00
    // count as 0x100 and end exactly at 0xFFFFFF, while 8 bytes at 0xFFFFF8 count as 16 and go
    // past it. An empty section sends nothing, so its flash address does not matter.
    RunCases({
        {"fields at the very end",
         [](DocSpec& d) { d.bin = Bin("0x100", "0xFE", "0xFE", "0xFF", "0xFE"); }, true, {"hello"}, ok},
        {"vid field's second byte past the end",
         [](DocSpec& d) { d.bin = Bin("0x100", "0xFF", "0xF2", "0xF4", "0xFE"); }, false,
         {"Error : Bin vid field address 0x0000ff out of bin size 0x000100"}, nullptr},
        {"pid field's second byte past the end",
         [](DocSpec& d) { d.bin = Bin("0x100", "0xF0", "0xFF", "0xF4", "0xFE"); }, false,
         {"Error : Bin pid field address 0x0000ff out of bin size 0x000100"}, nullptr},
        {"pid field past the end", [](DocSpec& d) { d.bin = Bin("0x100", "0xF0", "0x100", "0xF4", "0xFE"); },
         false, {"Error : Bin pid field address 0x000100 out of bin size 0x000100"}, nullptr},
        {"version byte past the end", [](DocSpec& d) { d.bin = Bin("0x100", "0xF0", "0xF2", "0x100", "0xFE"); },
         false, {"Error : Bin version field address 0x000100 out of bin size 0x000100"}, nullptr},
        {"checksum range longer than the image",
         [](DocSpec& d) { d.bin = Bin("0x100", "0xF0", "0xF2", "0xF4", "0xFF"); }, false,
         {"Error : Checksum field address 0x0000ff out of bin size 0x000100"}, nullptr},
        {"checksum field at the 32-bit end",
         [](DocSpec& d) { d.bin = Bin("0x100", "0xF0", "0xF2", "0xF4", "0xFFFFFFFF"); }, false,
         {"Error : Checksum field address 0xffffffff out of bin size 0x000100"}, nullptr},
        {"image of no bytes", [](DocSpec& d) { d.bin = Bin("0x0", "0xF0", "0xF2", "0xF4", "0xFE"); }, false,
         {"Error : Bin vid field address 0x0000f0 out of bin size 0x000000"}, nullptr},
        {"section ending at the end", [](DocSpec& d) { d.sections = Section("0x80", "0x80", "0x0"); }, true,
         {"hello"}, ok},
        {"section past the end", [](DocSpec& d) { d.sections = Section("0x80", "0x81", "0x0"); }, false,
         {"Error : Section 1 binStartAddr 0x000080 size 0x000081 out of bin size 0x000100"}, nullptr},
        {"section wrapping past 32 bits",
         [](DocSpec& d) { d.sections = Section("0xFFFFFFF0", "0x20", "0x0"); }, false,
         {"Error : Section 1 binStartAddr 0xfffffff0 size 0x000020 out of bin size 0x000100"}, nullptr},
        {"second section past the end",
         [](DocSpec& d) { d.sections += Section("0x100", "0x1", "0x0"); }, false,
         {"Error : Section 2 binStartAddr 0x000100 size 0x000001 out of bin size 0x000100"}, nullptr},
        {"image as large as the flash",
         [](DocSpec& d) { d.bin = Bin("0x1000000", "0xF0", "0xF2", "0xF4", "0xFE"); }, true, {"hello"}, ok},
        {"image larger than the flash",
         [](DocSpec& d) { d.bin = Bin("0x1000001", "0xF0", "0xF2", "0xF4", "0xFE"); }, false,
         {"Error : Bin size 0x1000001 out of flash size 0x1000000"}, nullptr},
        // Data reports carry 24 address bits and 16 bytes each.
        {"last report ending at the last address",
         [](DocSpec& d) { d.sections = Section("0x0", "0x100", "0xFFFF00"); }, true, {"hello"}, ok},
        {"short last report ending at the last address",
         [](DocSpec& d) { d.sections = Section("0x0", "0xF1", "0xFFFF00"); }, true, {"hello"}, ok},
        {"section past the last address",
         [](DocSpec& d) { d.sections = Section("0x0", "0x100", "0xFFFF01"); }, false,
         {"Error : Section 1 mcuStartAddr 0xffff01 size 0x000100 out of flash address 0xffffff"}, nullptr},
        {"short last report past the last address",
         [](DocSpec& d) { d.sections = Section("0x0", "0x8", "0xFFFFF8"); }, false,
         {"Error : Section 1 mcuStartAddr 0xfffff8 size 0x000008 out of flash address 0xffffff"}, nullptr},
        {"second section far past the last address",
         [](DocSpec& d) { d.sections += Section("0x0", "0x10", "0xFFFF0000"); }, false,
         {"Error : Section 2 mcuStartAddr 0xffff0000 size 0x000010 out of flash address 0xffffff"}, nullptr},
        {"section wrapping past 32 bits of address",
         [](DocSpec& d) { d.sections = Section("0x0", "0x100", "0xFFFFFF00"); }, false,
         {"Error : Section 1 mcuStartAddr 0xffffff00 size 0x000100 out of flash address 0xffffff"}, nullptr},
        {"empty section at any address",
         [](DocSpec& d) { d.sections += Section("0x0", "0x0", "0xFFFFFFFF"); }, true, {"hello"}, ok},
        {"image offsets are checked before flash addresses",
         [](DocSpec& d) { d.sections = Section("0x80", "0x81", "0xFFFFFF00"); }, false,
         {"Error : Section 1 binStartAddr 0x000080 size 0x000081 out of bin size 0x000100"}, nullptr},
        {"limit lines come first, the message never",
         [](DocSpec& d) {
             // Two faults at once show the order: 500 is first raised to 1000 and logged, and then
             // the vid field, whose second byte would be at 0x100, is refused.
             d.debug = Debug("500", "3");
             d.bin = Bin("0x100", "0xFF", "0xF2", "0xF4", "0xFE");
         },
         false,
         {"timeout 500, less then 1000, timeout set to 1000",
          "Error : Bin vid field address 0x0000ff out of bin size 0x000100"},
         [](const UpdaterSettings& s) {
             // The layout check comes after the fields are written, so the refused settings hold
             // the document's values and not the markers. Callers must go by the returned flag.
             EXPECT_EQ(s.m_TimeoutTime, 1000);
             EXPECT_EQ(s.m_ErrorReTryCount, 3);
             EXPECT_EQ(s.m_BinSection, (Sections{{0, 0x100, 0x8000}}));
         }},
    });
}

// Flash ranges of sections never share a byte: touching ranges and empty
// sections are fine, whatever their order in the document. The first section
// is 0x100 bytes at flash 0x8000.
TEST(ConfigReader, OverlappingFlashRangesAreRefused)
{
    const auto ok = [](const UpdaterSettings&) {};
    // Ranges are compared by their exact sizes, not rounded up to 16 bytes. 9 bytes at 0x7FF7 end
    // at 0x7FFF and just touch section 1, although a full report would reach into it; starting at
    // 0x7FF8 they share the byte 0x8000. Image offsets may overlap freely, as these sections start
    // at offset 0 like the first one.
    RunCases({
        {"touching from above", [](DocSpec& d) { d.sections += Section("0x0", "0x9", "0x8100"); }, true, {"hello"},
         ok},
        {"touching from below", [](DocSpec& d) { d.sections += Section("0x0", "0x9", "0x7FF7"); }, true, {"hello"},
         ok},
        {"one byte into its end", [](DocSpec& d) { d.sections += Section("0x0", "0x9", "0x80FF"); }, false,
         {"Error : Section 2 mcuStartAddr 0x0080ff size 0x000009 overlaps section 1 in flash"}, nullptr},
        {"one byte into its start", [](DocSpec& d) { d.sections += Section("0x0", "0x9", "0x7FF8"); }, false,
         {"Error : Section 2 mcuStartAddr 0x007ff8 size 0x000009 overlaps section 1 in flash"}, nullptr},
        {"inside it", [](DocSpec& d) { d.sections += Section("0x0", "0x1", "0x8080"); }, false,
         {"Error : Section 2 mcuStartAddr 0x008080 size 0x000001 overlaps section 1 in flash"}, nullptr},
        {"the same range", [](DocSpec& d) { d.sections += Section("0x0", "0x100", "0x8000"); }, false,
         {"Error : Section 2 mcuStartAddr 0x008000 size 0x000100 overlaps section 1 in flash"}, nullptr},
        {"an empty section inside it", [](DocSpec& d) { d.sections += Section("0x0", "0x0", "0x8080"); }, true,
         {"hello"}, ok},
        {"a later pair, apart from the first in flash",
         [](DocSpec& d) {
             // Section 4 covers 0x8FF1 to 0x9000 and shares just that last byte with section 2. It
             // does not touch section 1, so comparing with the first section alone, or with the
             // one directly before, would miss it.
             d.sections += Section("0x0", "0x10", "0x9000") + Section("0x0", "0x20", "0x100") +
                           Section("0x0", "0x10", "0x8FF1");
         },
         false, {"Error : Section 4 mcuStartAddr 0x008ff1 size 0x000010 overlaps section 2 in flash"}, nullptr},
    });
}

// Two public keys as `minisign -G` printed them, and their key ids.
const std::string kKeyD0 = "RWSKTnnTHMfi0CPny0Be35DWiR+PnZ6NbOCwvNXZnraExGQTbG6CexmH";
// Each constant is named after the first two digits of its key id, as the cases below show: this
// one must read as EF67AB5F859A8B58, the other as D0E2C71CD3794E8A.
const std::string kKeyEF = "RWRYi5qFX6tn78jFl2mHjXwp/F5YwBNoAVVzJ1bo0FCmpP1zMMWD42j0";

// Reduces the accepted keys to their id texts in stored order, so that a failed comparison shows
// readable ids. It compares ids, not the key bytes themselves.
std::vector<std::string> KeyIds(const UpdaterSettings& s)
{
    std::vector<std::string> ids;
    for (const MinisignPublicKey& key : s.m_TrustedKeys)
        ids.push_back(MinisignKeyIdText(key.keyId));
    return ids;
}

// The element is optional; once there it names at least one readable key, and
// a slip in it stops the read rather than leave the signature unchecked.
TEST(ConfigReader, TrustedKeysAreOptionalButReadWhole)
{
    // Makes a check for a given list of ids. The inner lambda holds its own copy, as it is called
    // after this one has returned.
    const auto ids = [](std::vector<std::string> expected) {
        return [expected](const UpdaterSettings& s) { EXPECT_EQ(KeyIds(s), expected); };
    };
    // Makes an edit that puts a key list right after debug, directly inside UpdaterInfo. The text
    // is copied because the argument is often a temporary that is gone when the edit runs.
    const auto keys = [](const std::string& inner) {
        return [inner](DocSpec& d) { d.debug += "<trustedKeys>" + inner + "</trustedKeys>"; };
    };
    // White space, a CDATA section and the comment line of a key file may surround a key. One bad
    // key refuses the document even if another is good, and then no key may remain: ids({}) is
    // expected in each refused case. Keys are numbered from 1 in the log.
    RunCases({
        {"no element", [](DocSpec&) {}, true, {"hello"}, ids({})},
        {"one key", keys("<publicKey>" + kKeyD0 + "</publicKey>"), true, {"hello"}, ids({"D0E2C71CD3794E8A"})},
        {"the key file's two lines, indented",
         keys("\n\t<publicKey>\n\t\tuntrusted comment: minisign public key D0E2C71CD3794E8A\n\t\t" + kKeyD0 +
              "\n\t</publicKey>\n"),
         true, {"hello"}, ids({"D0E2C71CD3794E8A"})},
        {"two keys in document order",
         keys("<publicKey>" + kKeyEF + "</publicKey><publicKey><![CDATA[" + kKeyD0 + "]]></publicKey>"), true,
         {"hello"}, ids({"EF67AB5F859A8B58", "D0E2C71CD3794E8A"})},
        {"no key", keys(""), false, {"Error : trustedKeys holds no publicKey"}, ids({})},
        {"a key outside the element",
         [](DocSpec& d) { d.debug += "<trustedKeys/><publicKey>" + kKeyD0 + "</publicKey>"; }, false,
         {"Error : trustedKeys holds no publicKey"}, ids({})},
        {"the element twice",
         [](DocSpec& d) {
             // Both elements would be valid alone. They are neither merged nor is one preferred;
             // the second makes the read fail.
             d.debug += "<trustedKeys><publicKey>" + kKeyD0 + "</publicKey></trustedKeys>";
             d.debug += "<trustedKeys><publicKey>" + kKeyEF + "</publicKey></trustedKeys>";
         },
         false, {"Error : trustedKeys given more than once"}, ids({})},
        {"an empty key", keys("<publicKey/>"), false, {"Error : trustedKeys publicKey 1 is not a minisign public key"},
         ids({})},
        {"the second key cut short", keys("<publicKey>" + kKeyD0 + "</publicKey><publicKey>" + kKeyEF.substr(4) +
                                          "</publicKey>"),
         false, {"Error : trustedKeys publicKey 2 is not a minisign public key"}, ids({})},
        {"the layout is checked first",
         [](DocSpec& d) {
             // Two faults again, to fix the order: the empty key list would be refused too, but
             // just the layout line may appear.
             d.bin = Bin("0x100", "0xFF", "0xF2", "0xF4", "0xFE");
             d.debug += "<trustedKeys/>";
         },
         false, {"Error : Bin vid field address 0x0000ff out of bin size 0x000100"}, ids({})},
    });
}

// An element that looks like the key list but is not the one read would leave
// every image unchecked: the document is refused, naming it.
TEST(ConfigReader, KeyListNotWhereItIsReadIsRefused)
{
    const std::string key = "<publicKey>" + kKeyD0 + "</publicKey>";
    const auto refused = [](const std::string& element) {
        return Lines{"Error : Element <" + element +
                     "> on line 2 is not read: the trusted keys are <trustedKeys> in <UpdaterInfo>"};
    };
    const auto noKeys = [](const UpdaterSettings& s) { EXPECT_TRUE(s.m_TrustedKeys.empty()); };
    const auto after = [](const std::string& xml) { return [xml](DocSpec& d) { d.debug += xml; }; };
    // The list is read just as trustedKeys, in this case, without a namespace and directly inside
    // UpdaterInfo. A look-alike is refused even when a proper list stands beside it, and the keys
    // must then be empty. For the case inside debug, position 56 is right before "</debug>": 7
    // characters of debug tag, 23 of timeout element and 26 of retryCount element.
    RunCases({
        {"lower case", after("<trustedkeys>" + key + "</trustedkeys>"), false, refused("trustedkeys"), noKeys},
        {"capitalised", after("<TrustedKeys>" + key + "</TrustedKeys>"), false, refused("TrustedKeys"), noKeys},
        {"upper case", after("<TRUSTEDKEYS>" + key + "</TRUSTEDKEYS>"), false, refused("TRUSTEDKEYS"), noKeys},
        {"inside debug", [&](DocSpec& d) { d.debug = Debug("1500", "4").insert(56, "<trustedKeys>" + key +
                                                                                 "</trustedKeys>"); },
         false, refused("trustedKeys"), noKeys},
        {"inside another element", after("<keys><trustedKeys>" + key + "</trustedKeys></keys>"), false,
         refused("trustedKeys"), noKeys},
        {"a prefixed namespace", after("<k:trustedKeys xmlns:k=\"urn:k\">" + key + "</k:trustedKeys>"), false,
         refused("k:trustedKeys"), noKeys},
        {"a default namespace", after("<trustedKeys xmlns=\"urn:k\">" + key + "</trustedKeys>"), false,
         refused("trustedKeys"), noKeys},
        {"beside the right one", after("<trustedKeys>" + key + "</trustedKeys><trustedKEYS/>"), false,
         refused("trustedKEYS"), noKeys},
        {"other names are no key list", after("<trustedKey/><keys/><trusted/>"), true, {"hello"}, noKeys},
    });
}

// Gives each test a file path of its own, since gtest builds a new fixture object per test, and
// deletes the file afterwards, also when an ASSERT has ended the test early.
class ConfigFile : public ::testing::Test {
protected:
    // The result is ignored on purpose of the test's outcome: a test that ended before creating
    // the file leaves nothing to remove.
    void TearDown() override { std::remove(m_Path.c_str()); }
    std::string m_Path = UniqueTempPath(".xml");
};

TEST_F(ConfigFile, GivesTheFileBytesOrSilentFalse)
{
    // Starts with a byte in the buffer, so that the checks for an empty buffer prove that a failed
    // read clears old content.
    std::vector<char> bytes = {'x'};
    EXPECT_FALSE(ReadConfigFile(m_Path + ".missing", bytes));
    EXPECT_TRUE(bytes.empty());
    bytes = {'x'};
    EXPECT_FALSE(ReadConfigFile(::testing::TempDir(), bytes));  // a directory opens on some systems
    EXPECT_TRUE(bytes.empty());

    const std::string doc = DocSpec().Build();
    // Binary mode keeps the line break after the XML declaration as one byte on Windows too;
    // otherwise the bytes read back would differ from the document.
    FILE* file = std::fopen(m_Path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(doc.data(), 1, doc.size(), file), doc.size());
    // The file must be closed before it is read back, as buffered bytes may reach it just then. A
    // failed write can also show up here first, so the result is asserted.
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_TRUE(ReadConfigFile(m_Path, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), doc);

    // An empty file opens; the reader then refuses it.
    file = std::fopen(m_Path.c_str(), "wb");
    // Opening with "wb" cut the earlier document to length 0. The buffer still holds that
    // document, so the next read must also replace it with nothing.
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fclose(file), 0);
    ASSERT_TRUE(ReadConfigFile(m_Path, bytes));
    EXPECT_TRUE(bytes.empty());
    UpdaterSettings settings;
    CollectingLog log;
    // An empty vector may give a null pointer here, so this is the same situation as the explicit
    // nullptr call in the test of documents that are not XML.
    EXPECT_FALSE(ReadUpdaterInfo(bytes.data(), bytes.size(), settings, log));
    EXPECT_EQ(log.lines, Lines{"Can't parser config"});
}

}  // namespace
