/*
 * Parses minisign public keys and detached signature files, and checks a signature over data in
 * memory with libsodium. Both parsers decode base64 into a fixed-size byte array, check the two
 * algorithm bytes, and write the caller's object only once the whole text has been accepted. The
 * check picks keys by the id that the parsed signature carries, then verifies the data's signature
 * before the global signature, which covers the first signature and the trusted comment. The
 * functions share no state of their own, but a signature must be parsed before it can be checked
 * or its key id shown.
 */
#include "core/signature/Minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
constexpr std::size_t kPrefixChars(const char* prefix) { return std::char_traits<char>::length(prefix); }

bool StartsWith(const std::string& text, const char* prefix)
{
    // compare clips the range to the text's length, so a text shorter than the prefix simply
    // compares unequal.
    return text.compare(0, kPrefixChars(prefix), prefix) == 0;
}

// The lines of `bytes`: LF ends a line and a CR before it is dropped; the last
// line may end the bytes without LF. No bytes give no line.
std::vector<std::string> Lines(const char* bytes, std::size_t length)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < length) {
        const void* found = std::memchr(bytes + start, '\n', length - start);
        const std::size_t end = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes)
                                                 : length;
        std::size_t stop = end;
        // The stop > start test keeps an empty line from looking at the byte before it. For
        // example, "a\r\n\nb" gives "a", "" and "b".
        if (stop > start && bytes[stop - 1] == '\r')
            --stop;
        lines.emplace_back(bytes + start, stop - start);
        start = end + 1;
    }
    return lines;
}

// Standard base64 with its padding that decodes to exactly `out.size()` bytes.
template <std::size_t N>
bool Base64Exactly(const std::string& text, std::array<unsigned char, N>& out)
{
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Given an end pointer, libsodium stops at the first character it can't use and still
    // succeeds, so trailing text shows only in where `end` stopped. Input that decodes to too few
    // bytes shows only in `decoded`.
    return decoded == out.size() && end == text.data() + text.size();
}

std::string Trimmed(const std::string& text)
{
    const char* const space = " \t\r\n";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

SignatureVerdict CheckWithKey(const unsigned char* data, std::size_t size, const MinisignSignature& signature,
                              const MinisignPublicKey& key)
{
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    const unsigned char* message = data;
    std::size_t messageSize = size;
    if (signature.prehashed) {
        // A 64-byte unkeyed BLAKE2b hash takes the place of the data as the signed message.
        if (crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0) != 0)
            return SignatureVerdict::BadSignature;
        message = hash.data();
        messageSize = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, messageSize, key.key.data()) != 0)
        return SignatureVerdict::BadSignature;

    // The global signature covers the 64 signature bytes followed directly by the comment text,
    // without its prefix or line end.
    std::vector<unsigned char> signedComment(signature.signature.begin(), signature.signature.end());
    signedComment.insert(signedComment.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (crypto_sign_verify_detached(signature.globalSignature.data(), signedComment.data(), signedComment.size(),
                                    key.key.data()) != 0)
        return SignatureVerdict::BadTrustedComment;
    return SignatureVerdict::Good;
}

}  // namespace

bool ParseMinisignPublicKey(const std::string& text, MinisignPublicKey& key)
{
    const std::string trimmed = Trimmed(text);
    std::vector<std::string> lines = Lines(trimmed.data(), trimmed.size());
    if (lines.size() == 2 && StartsWith(lines[0], kUntrustedPrefix))
        lines.erase(lines.begin());
    // A blank line between the comment and the key counts as a line, so such a text is refused.
    if (lines.size() != 1)
        return false;
    // Algorithm, key id and key take 2, 8 and 32 bytes, which puts the key at offset 10.
    std::array<unsigned char, 2 + 8 + 32> raw{};
    if (!Base64Exactly(Trimmed(lines[0]), raw) || raw[0] != 'E' || raw[1] != 'd')
        return false;
    std::memcpy(key.keyId.data(), raw.data() + 2, key.keyId.size());
    std::memcpy(key.key.data(), raw.data() + 10, key.key.size());
    return true;
}

bool ParseMinisignSignature(const char* bytes, std::size_t length, MinisignSignature& signature)
{
    if (bytes == nullptr)
        return false;
    // The four lines are read as `minisign -V` reads them: each of the first
    // three must end (LF) within its own bound and hold no NUL; a line's text
    // ends at its first CR; the fourth may end the file, or at a NUL; whatever
    // follows the fourth (a blank line an editor left, more text) is not read.
    const std::size_t size = std::min(length, kMaxSignatureFileSize);
    struct Bound {
        std::size_t most;  // bytes before the LF
        bool needsEnd;
    };
    // The untrusted comment's, the signature's (its base64 and a CR), the trusted comment's.
    const Bound bounds[4] = {{1022, true}, {101, true}, {8190, true}, {size, false}};
    std::string lines[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t left = start < size ? size - start : 0;
        const void* found = std::memchr(bytes + start, '\n', left);
        const std::size_t end = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes)
                                                 : size;
        const std::string line(bytes + start, end - start);
        if (bounds[i].needsEnd && (found == nullptr || line.size() > bounds[i].most ||
                                   line.find('\0') != std::string::npos))
            return false;
        // The explicit length 2 keeps the NUL in the search set, since a plain literal would end
        // at it. With neither character present, find_first_of gives npos and substr keeps the
        // whole line.
        lines[i] = line.substr(0, line.find_first_of(std::string("\r\0", 2)));
        start = end + 1;
    }
    if (!StartsWith(lines[0], kUntrustedPrefix) || !StartsWith(lines[2], kTrustedPrefix))
        return false;

    std::array<unsigned char, 2 + 8 + 64> raw{};
    // Filled in a local object, so that a refusal further down leaves the caller's `signature` as
    // it was.
    MinisignSignature read;
    if (!Base64Exactly(lines[1], raw) || !Base64Exactly(lines[3], read.globalSignature))
        return false;
    if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
        return false;
    read.prehashed = raw[1] == 'D';
    std::memcpy(read.keyId.data(), raw.data() + 2, read.keyId.size());
    std::memcpy(read.signature.data(), raw.data() + 10, read.signature.size());
    read.trustedComment = lines[2].substr(kPrefixChars(kTrustedPrefix));
    signature = read;
    return true;
}

SignatureVerdict CheckMinisignSignature(const unsigned char* data, std::size_t size,
                                        const MinisignSignature& signature,
                                        const std::vector<MinisignPublicKey>& keys)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0)
        return SignatureVerdict::BadSignature;
    // Null data is checked as an empty message, with a valid address to pass on.
    static const unsigned char kNoData = 0;
    if (data == nullptr) {
        data = &kNoData;
        size = 0;
    }
    bool named = false;
    SignatureVerdict verdict = SignatureVerdict::UnknownKey;
    for (const MinisignPublicKey& key : keys) {
        if (key.keyId != signature.keyId)
            continue;
        const SignatureVerdict withKey = CheckWithKey(data, size, signature, key);
        if (withKey == SignatureVerdict::Good)
            return withKey;
        // When several keys share the id and none verifies, the first one's verdict stands:
        // BadSignature then BadTrustedComment reports BadSignature. A later key that verifies
        // still wins.
        if (!named)
            verdict = withKey;
        named = true;
    }
    return verdict;
}

std::string MinisignKeyIdText(const MinisignKeyId& keyId)
{
    std::string text;
    // Testing before the decrement takes the unsigned index from 7 down to 0, most significant
    // byte first. An id of 34 12 followed by six zero bytes becomes "0000000000001234", shown as
    // "1234".
    for (std::size_t i = keyId.size(); i-- > 0;) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", keyId[i]);
        text += digits;
    }
    // minisign prints the number without leading zeros.
    const std::size_t first = text.find_first_not_of('0');
    // An id of all zero bytes has no first nonzero digit, and still shows one "0".
    return first == std::string::npos ? "0" : text.substr(first);
}
