#include "core/config/ConfigReader.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/config/StrHelpers.h"
#include "core/config/XMLHolders.h"

namespace {

constexpr int32_t kMinTimeout = 1000;
constexpr int32_t kMinRetryCount = 2;
// A silent device holds a run for up to timeout x retryCount per exchange, and
// every failed attempt writes a line: past these a run would look hung.
constexpr int32_t kMaxTimeout = 60000;
constexpr int32_t kMaxRetryCount = 100;

enum class HexResult { NoMatch, Value, TooLarge };

// The rule of "0x%x": the text starts with the two characters "0x", then the hex
// digits of either case up to the first other character. Without a digit nothing
// is taken. Parsed by hand so that a value past 32 bits is seen, not undefined.
HexResult ParseHex(const std::string& text, uint32_t& value)
{
    if (text.size() < 3 || text[0] != '0' || text[1] != 'x')
        return HexResult::NoMatch;
    uint64_t sum = 0;
    std::size_t i = 2;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        sum = sum * 16 + digit;
        if (sum > UINT32_MAX)
            return HexResult::TooLarge;
    }
    if (i == 2)
        return HexResult::NoMatch;
    value = static_cast<uint32_t>(sum);
    return HexResult::Value;
}

class DocumentReader {
public:
    DocumentReader(xmlXPathContextPtr ctx, UpdaterSettings& settings, StatusLog& log)
        : m_Ctx(ctx), m_Settings(settings), m_Log(log)
    {
    }

    bool Run()
    {
        std::string text;
        if (!ReadOne("//UpdaterInfo/@version", text))
            return Fail("Error : Can't read config version");
        m_Settings.m_ScriptVersion = text;

        if (!ReadOne("//UpdaterInfo/deviceName/text()", text))
            return Fail("Error : Can't read decive name");
        m_Settings.m_DeviceName = text;

        if (!ReadOne("//UpdaterInfo/vid/text()", text))
            return Fail("Error : Can't read vid");
        m_Settings.m_iVID = 0xFFFFFFFF;
        if (!ConvertHex(text, "vid", m_Settings.m_iVID))
            return false;

        if (!ReadOne("//UpdaterInfo/pid/text()", text))
            return Fail("Error : Can't read pid");
        m_Settings.m_iPID = 0xFFFFFFFF;
        if (!ConvertHex(text, "pid", m_Settings.m_iPID))
            return false;

        struct BinField {
            const char* expression;
            const char* missing;
            const char* name;
            uint32_t UpdaterSettings::*field;
        };
        static const BinField kBinFields[] = {
            {"//UpdaterInfo/bin/@size", "Error : Can't read file size field address", "bin size",
             &UpdaterSettings::m_BinSize},
            {"//UpdaterInfo/bin/@vidAddr", "Error : Can't read bin vid field address", "bin vidAddr",
             &UpdaterSettings::m_BinVIDFieldAddr},
            {"//UpdaterInfo/bin/@pidAddr", "Error : Can't read bin pid field address", "bin pidAddr",
             &UpdaterSettings::m_BinPIDFieldAddr},
            {"//UpdaterInfo/bin/@verAddr", "Error : Can't read bin version field address", "bin verAddr",
             &UpdaterSettings::m_BinVersionFieldAddr},
            {"//UpdaterInfo/bin/@checksumAddr", "Error : Can't read checksum field address", "bin checksumAddr",
             &UpdaterSettings::m_BinChechsumFieldAddr},
        };
        for (const BinField& item : kBinFields) {
            if (!ReadOne(item.expression, text))
                return Fail(item.missing);
            if (!ConvertHex(text, item.name, m_Settings.*item.field))
                return false;
        }

        if (!ReadSections())
            return false;

        if (!ReadBounded("//UpdaterInfo/debug/timeout/text()", "Error : Can't read debug timeout",
                         {"timeout %d, less then %d, timeout set to %d", kMinTimeout},
                         {"timeout %d, more then %d, timeout set to %d", kMaxTimeout}, m_Settings.m_TimeoutTime))
            return false;
        if (!ReadBounded("//UpdaterInfo/debug/retryCount/text()", "Error : Can't read debug retryCount",
                         {"retryCount %d, less then %d, retryCount set to %d", kMinRetryCount},
                         {"retryCount %d, more then %d, retryCount set to %d", kMaxRetryCount},
                         m_Settings.m_ErrorReTryCount))
            return false;

        if (!CheckImageLayout())
            return false;

        if (!ReadTrustedKeys())
            return false;

        // The message is optional: without exactly one text node nothing is shown.
        if (ReadOne("//UpdaterInfo/startupMessage/text()", text)) {
            const std::string message = StrReplace::Replace(text, "\r\n", "\n");
            for (const std::string& line : StrSplit::Split(message, "\n", true, false))
                m_Log.showLog(line);
        }
        return true;
    }

private:
    bool Fail(const std::string& line)
    {
        m_Log.showLog(line);
        return false;
    }

    // The one-value rule: present only when the expression selects exactly one node.
    bool ReadOne(const std::string& expression, std::string& text)
    {
        CXMLXPathObj result(xmlXPathEvalExpression(BAD_CAST expression.c_str(), m_Ctx));
        const xmlXPathObjectPtr obj = result.Get();
        if (obj == nullptr || obj->type != XPATH_NODESET || obj->nodesetval == nullptr ||
            obj->nodesetval->nodeNr != 1)
            return false;
        CXMLString content(xmlNodeGetContent(obj->nodesetval->nodeTab[0]));
        text = content ? reinterpret_cast<const char*>(content.Get()) : "";
        return true;
    }

    // A text without "0x" and digits leaves the field as it is; one past 32 bits
    // stops the read.
    bool ConvertHex(const std::string& text, const std::string& name, uint32_t& field)
    {
        if (ParseHex(text, field) == HexResult::TooLarge)
            return Fail("Error : Value of " + name + " does not fit in 32 bits");
        return true;
    }

    struct Limit {
        const char* format;  // the value read, the limit, the value set
        int32_t value;
    };

    // A decimal value between two limits: a value past one is set to it, with a
    // line that names the value read.
    bool ReadBounded(const char* expression, const char* missing, const Limit& minimum, const Limit& maximum,
                     int32_t& field)
    {
        std::string text;
        if (!ReadOne(expression, text))
            return Fail(missing);
        field = StrValue::ValueFromString<int32_t>(text);
        const Limit* passed = field < minimum.value ? &minimum : field > maximum.value ? &maximum : nullptr;
        if (passed != nullptr) {
            m_Log.showLog(StrFormat::Format(passed->format, field, passed->value, passed->value));
            field = passed->value;
        }
        return true;
    }

    bool ReadSections()
    {
        CXMLXPathObj count(xmlXPathEvalExpression(BAD_CAST "count(//UpdaterInfo/bin/section)", m_Ctx));
        if (!count || count.Get()->type != XPATH_NUMBER || !(count.Get()->floatval >= 0) ||
            !(count.Get()->floatval < static_cast<double>(INT_MAX)))
            return Fail("Error : Can't count bin section");
        const int sections = static_cast<int>(count.Get()->floatval);
        if (sections == 0)
            return Fail("Error : No hava any bin section");

        m_Settings.m_BinSection.clear();
        for (int i = 1; i <= sections; ++i) {
            const std::string path = StrFormat::Format("//UpdaterInfo/bin/section[%d]", i);
            struct Attribute {
                const char* suffix;
                const char* name;
                uint32_t BinSection::*field;
            };
            static const Attribute kAttributes[] = {
                {"/@binStartAddr", "binStartAddr", &BinSection::binStartAddr},
                {"/@size", "size", &BinSection::size},
                {"/@mcuStartAddr", "mcuStartAddr", &BinSection::mcuStartAddr},
            };
            BinSection section;
            std::string text;
            for (const Attribute& attribute : kAttributes) {
                if (!ReadOne(path + attribute.suffix, text))
                    return Fail(StrFormat::Format("Error : Can't read section %d %s", i, attribute.name));
                // A text that is not "0x" and digits gives 0: the section starts zeroed.
                if (!ConvertHex(text, StrFormat::Format("section %d %s", i, attribute.name),
                                section.*attribute.field))
                    return false;
            }
            m_Settings.m_BinSection.push_back(section);
        }
        return true;
    }

    // Optional: without the element any image that passes the checks is taken.
    // Once it is there it must name at least one key, each one readable, so
    // that a slip in it never turns the signature check off.
    bool ReadTrustedKeys()
    {
        if (!CheckKeyListNames())
            return false;
        const int lists = Count("count(//UpdaterInfo/trustedKeys)");
        if (lists == 0)
            return true;
        if (lists != 1)
            return Fail("Error : trustedKeys given more than once");
        const int keys = Count("count(//UpdaterInfo/trustedKeys/publicKey)");
        if (keys <= 0)
            return Fail("Error : trustedKeys holds no publicKey");

        std::vector<MinisignPublicKey> read;
        for (int i = 1; i <= keys; ++i) {
            std::string text;
            MinisignPublicKey key;
            if (!ReadOne(StrFormat::Format("//UpdaterInfo/trustedKeys/publicKey[%d]", i), text) ||
                !ParseMinisignPublicKey(text, key))
                return Fail(StrFormat::Format("Error : trustedKeys publicKey %d is not a minisign public key", i));
            read.push_back(key);
        }
        m_Settings.m_TrustedKeys = read;
        return true;
    }

    // An element that looks like the key list but is not the one read (another
    // case, a namespace, another parent) would leave the signature check off
    // without a word: the document is refused, naming it.
    bool CheckKeyListNames()
    {
        const xmlNodePtr root = xmlDocGetRootElement(m_Ctx->doc);
        std::vector<xmlNodePtr> pending;
        if (root != nullptr)
            pending.push_back(root);
        while (!pending.empty()) {
            const xmlNodePtr node = pending.back();
            pending.pop_back();
            for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
                if (child->type == XML_ELEMENT_NODE)
                    pending.push_back(child);
            }
            if (!LooksLikeKeyList(node) || IsReadKeyList(node))
                continue;
            std::string name = reinterpret_cast<const char*>(node->name);
            if (node->ns != nullptr && node->ns->prefix != nullptr)
                name = reinterpret_cast<const char*>(node->ns->prefix) + (":" + name);
            return Fail(StrFormat::Format("Error : Element <%s> on line %ld is not read: the trusted keys are "
                                          "<trustedKeys> in <UpdaterInfo>",
                                          name.c_str(), xmlGetLineNo(node)));
        }
        return true;
    }

    static bool LooksLikeKeyList(const xmlNode* node)
    {
        static const char kLower[] = "trustedkeys";
        const auto* name = reinterpret_cast<const char*>(node->name);
        std::size_t i = 0;
        for (; name[i] != '\0' && kLower[i] != '\0'; ++i) {
            const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
            if (c != kLower[i])
                return false;
        }
        return name[i] == '\0' && kLower[i] == '\0';
    }

    // What "//UpdaterInfo/trustedKeys" selects: that name, in no namespace,
    // below an UpdaterInfo in none.
    static bool IsReadKeyList(const xmlNode* node)
    {
        const xmlNode* parent = node->parent;
        return xmlStrcmp(node->name, BAD_CAST "trustedKeys") == 0 && node->ns == nullptr && parent != nullptr &&
               parent->type == XML_ELEMENT_NODE && parent->ns == nullptr &&
               xmlStrcmp(parent->name, BAD_CAST "UpdaterInfo") == 0;
    }

    // The number an XPath count() gives; -1 when it gives none.
    int Count(const char* expression)
    {
        CXMLXPathObj count(xmlXPathEvalExpression(BAD_CAST expression, m_Ctx));
        if (!count || count.Get()->type != XPATH_NUMBER || !(count.Get()->floatval >= 0) ||
            !(count.Get()->floatval < static_cast<double>(INT_MAX)))
            return -1;
        return static_cast<int>(count.Get()->floatval);
    }

    // An image past kMaxBinSize could never be loaded. The image checks and the
    // update read the image at these offsets without a bound of their own, so a
    // layout that reaches past m_BinSize is refused here; so is a section whose
    // data reports would need an address past the 24 bits a report carries, which
    // would wrap to address 0, over the bootloader.
    bool CheckImageLayout()
    {
        const UpdaterSettings& s = m_Settings;
        const uint64_t size = s.m_BinSize;
        if (size > kMaxBinSize)
            return Fail(StrFormat::Format("Error : Bin size 0x%06x out of flash size 0x%06x", s.m_BinSize,
                                          kMaxBinSize));
        struct Field {
            const char* format;
            uint32_t offset;
            uint64_t width;
        };
        const Field fields[] = {
            {"Error : Bin vid field address 0x%06x out of bin size 0x%06x", s.m_BinVIDFieldAddr, 2},
            {"Error : Bin pid field address 0x%06x out of bin size 0x%06x", s.m_BinPIDFieldAddr, 2},
            {"Error : Bin version field address 0x%06x out of bin size 0x%06x", s.m_BinVersionFieldAddr, 1},
            {"Error : Checksum field address 0x%06x out of bin size 0x%06x", s.m_BinChechsumFieldAddr, 2},
        };
        for (const Field& field : fields) {
            if (uint64_t{field.offset} + field.width > size)
                return Fail(StrFormat::Format(field.format, field.offset, s.m_BinSize));
        }
        for (std::size_t i = 0; i < s.m_BinSection.size(); ++i) {
            const BinSection& section = s.m_BinSection[i];
            if (uint64_t{section.binStartAddr} + section.size > size)
                return Fail(StrFormat::Format(
                    "Error : Section %d binStartAddr 0x%06x size 0x%06x out of bin size 0x%06x",
                    static_cast<int>(i + 1), section.binStartAddr, section.size, s.m_BinSize));
            // An empty section sends no report, so needs no address.
            const uint64_t reportBytes = (uint64_t{section.size} + 15) / 16 * 16;
            if (section.size != 0 && uint64_t{section.mcuStartAddr} + reportBytes > kFlashAddressSpace)
                return Fail(StrFormat::Format(
                    "Error : Section %d mcuStartAddr 0x%06x size 0x%06x out of flash address 0x%06x",
                    static_cast<int>(i + 1), section.mcuStartAddr, section.size, kFlashAddressSpace - 1));
        }
        return CheckSectionsApart();
    }

    // The update writes the sections one after another into flash erased once,
    // and programming only clears bits: two sections that share a flash byte
    // would leave there neither one's byte for certain. Ordered by flash
    // address, any two that overlap have a neighbouring pair that does too.
    bool CheckSectionsApart()
    {
        const std::vector<BinSection>& sections = m_Settings.m_BinSection;
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < sections.size(); ++i) {
            if (sections[i].size != 0)
                order.push_back(i);
        }
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return sections[a].mcuStartAddr != sections[b].mcuStartAddr
                       ? sections[a].mcuStartAddr < sections[b].mcuStartAddr
                       : a < b;
        });
        for (std::size_t k = 1; k < order.size(); ++k) {
            const BinSection& lower = sections[order[k - 1]];
            const BinSection& upper = sections[order[k]];
            if (uint64_t{lower.mcuStartAddr} + lower.size <= upper.mcuStartAddr)
                continue;
            const std::size_t later = std::max(order[k - 1], order[k]);
            const std::size_t earlier = std::min(order[k - 1], order[k]);
            return Fail(StrFormat::Format(
                "Error : Section %d mcuStartAddr 0x%06x size 0x%06x overlaps section %d in flash",
                static_cast<int>(later + 1), sections[later].mcuStartAddr, sections[later].size,
                static_cast<int>(earlier + 1)));
        }
        return true;
    }

    xmlXPathContextPtr m_Ctx;
    UpdaterSettings& m_Settings;
    StatusLog& m_Log;
};

// The library's first complaint about the document, kept instead of printed.
void KeepFirstError(void* context, xmlErrorPtr error)
{
    auto* kept = static_cast<ConfigParseError*>(context);
    if (error == nullptr || kept->line != 0 || error->level < XML_ERR_ERROR)
        return;
    kept->line = error->line > 0 ? error->line : 1;
    kept->column = error->int2 > 0 ? error->int2 : 1;
    std::string message = error->message != nullptr ? error->message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    kept->message = message;
}

// Swallows the library's unstructured output, if any comes past the handler above.
void Silent(void*, const char*, ...) {}

// While it is held the library prints nothing of its own, on every platform:
// its complaints about a document (which quote the document's bytes, whatever
// file the user named) go to `kept`.
class QuietLibrary {
public:
    explicit QuietLibrary(ConfigParseError& kept)
    {
        xmlSetGenericErrorFunc(nullptr, &Silent);
        xmlSetStructuredErrorFunc(&kept, &KeepFirstError);
    }
    ~QuietLibrary()
    {
        xmlSetStructuredErrorFunc(nullptr, nullptr);
        xmlSetGenericErrorFunc(nullptr, nullptr);
    }
    QuietLibrary(const QuietLibrary&) = delete;
    QuietLibrary& operator=(const QuietLibrary&) = delete;
};

bool ParseAndRead(const char* bytes, std::size_t length, UpdaterSettings& settings, StatusLog& log,
                  ConfigParseError& parseError)
{
    if (length > static_cast<std::size_t>(INT_MAX)) {
        log.showLog("Can't parser config");
        return false;
    }
    CXMLDoc doc(xmlReadMemory(bytes, static_cast<int>(length), nullptr, nullptr, 0));
    if (!doc) {
        if (parseError.line == 0) {
            parseError.line = 1;
            parseError.column = 1;
            parseError.message = length == 0 ? "Document is empty" : "not well-formed";
        }
        log.showLog("Can't parser config");
        return false;
    }
    CXMLXPathCtx ctx(xmlXPathNewContext(doc.Get()));
    if (!ctx) {
        log.showLog("Can't parser config");
        return false;
    }
    return DocumentReader(ctx.Get(), settings, log).Run();
}

}  // namespace

bool ReadUpdaterInfo(const char* bytes, std::size_t length, UpdaterSettings& settings, StatusLog& log)
{
    ConfigParseError ignored;
    return ReadUpdaterInfo(bytes, length, settings, log, ignored);
}

bool ReadUpdaterInfo(const char* bytes, std::size_t length, UpdaterSettings& settings, StatusLog& log,
                     ConfigParseError& parseError)
{
    parseError = ConfigParseError();
    // The parser gets its own NUL-terminated copy, whatever the caller's bytes end with.
    std::vector<char> copy;
    if (bytes != nullptr && length > 0)
        copy.assign(bytes, bytes + length);
    else
        length = 0;
    copy.push_back('\0');

    bool result;
    {
        const QuietLibrary quiet(parseError);
        result = ParseAndRead(copy.data(), length, settings, log, parseError);
    }

    // The reader is the program's one user of the XML library and runs once, so
    // the library's global state goes with it.
    xmlCleanupCharEncodingHandlers();
    xmlCleanupParser();
    xmlMemoryDump();
    return result;
}

bool ReadConfigFile(const std::string& path, std::vector<char>& bytes)
{
    bytes.clear();
    // Binary mode: the parser wants the bytes as stored (CR LF and all); on
    // macOS text and binary mode are the same.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    // Read to the end rather than trust a measured size: a directory or a
    // device measures as anything and then fails to read.
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    if (!ok)
        bytes.clear();
    return ok;
}
