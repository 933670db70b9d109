#include "core/image/VerifyBin.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/config/InputFile.h"
#include "core/config/StrHelpers.h"
#include "core/signature/Minisign.h"

namespace {

// Bytes outside the buffer read as 0; the reader has already refused layouts
// that reach past m_BinSize, and the size check comes first.
unsigned ByteAt(const CBinBuffer& image, uint32_t offset)
{
    if (image.m_pBuffer == nullptr || offset >= static_cast<uint32_t>(image.m_iBufferSize))
        return 0;
    return image.m_pBuffer[offset];
}

// Multi-byte fields of the image are big-endian.
unsigned Field16(const CBinBuffer& image, uint32_t offset)
{
    return (ByteAt(image, offset) << 8) | ByteAt(image, offset + 1);
}

// Every check but the signature: "Verify bin file", then the first failing
// check's line, or the version line.
bool CheckFields(const CBinBuffer& image, const UpdaterSettings& settings, StatusLog& log)
{
    log.showLog("Verify bin file");

    const uint32_t imageSize = image.m_pBuffer != nullptr ? static_cast<uint32_t>(image.m_iBufferSize) : 0;
    if (settings.m_BinSize != imageSize) {
        log.showLog(StrFormat::Format("Error : Bin size error, requeset 0x%06x, bin file is 0x%06x",
                                      settings.m_BinSize, imageSize));
        return false;
    }

    const unsigned vid = Field16(image, settings.m_BinVIDFieldAddr);
    if (settings.m_iVID != vid) {
        log.showLog(StrFormat::Format("Error : Device vid error, requeset 0x%04x, bin file is 0x%04x",
                                      settings.m_iVID, vid));
        return false;
    }

    const unsigned pid = Field16(image, settings.m_BinPIDFieldAddr);
    if (settings.m_iPID != pid) {
        log.showLog(StrFormat::Format("Error : Device pid error, requeset 0x%04x, bin file is 0x%04x",
                                      settings.m_iPID, pid));
        return false;
    }

    const unsigned version = ByteAt(image, settings.m_BinVersionFieldAddr);
    log.showLog(StrFormat::Format("Bin file version : FW %d.%d", static_cast<int>(version >> 4),
                                  static_cast<int>(version & 0x0F)));

    // The checksum covers the bytes before its own field, summed modulo 0x10000.
    const unsigned stored = Field16(image, settings.m_BinChechsumFieldAddr);
    const uint32_t covered = settings.m_BinChechsumFieldAddr < imageSize ? settings.m_BinChechsumFieldAddr : imageSize;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < covered; ++i)
        sum += image.m_pBuffer[i];
    sum &= 0xFFFF;
    if (stored != sum) {
        log.showLog(StrFormat::Format("Error : Checksum error, requeset 0x%04x, bin file is 0x%04x", stored, sum));
        return false;
    }
    return true;
}

// The trusted comment as one line of the log: each control character (C0, DEL,
// C1, bidirectional and separators; minisign separates its own fields with
// tabs) shows as a space.
std::string ShownComment(const std::string& comment)
{
    std::string shown;
    const auto* bytes = reinterpret_cast<const unsigned char*>(comment.data());
    std::size_t i = 0;
    while (i < comment.size()) {
        char32_t cp = 0;
        std::size_t length = StrConvert::DecodeUtf8(bytes + i, comment.size() - i, cp);
        if (length == 0) {
            cp = bytes[i];  // not UTF-8: left as it is for the shell to show
            length = 1;
        }
        if (StrShown::IsControl(cp))
            shown += ' ';
        else
            shown.append(comment, i, length);
        i += length;
    }
    return shown;
}

// The signature check's line when it fails, or empty when the image is signed
// by a trusted key; `passed` then gets the line shown after "Bin verify passed".
std::string SignatureFailure(const CBinBuffer& image, const SignatureFile& file,
                             const std::vector<MinisignPublicKey>& keys, std::string& passed)
{
    if (!file.read)
        return "Error : Signature error, can't read " + file.name;
    MinisignSignature signature;
    if (!ParseMinisignSignature(file.bytes.data(), file.bytes.size(), signature))
        return "Error : Signature error, " + file.name + " is not a minisign signature";
    const std::string keyId = MinisignKeyIdText(signature.keyId);
    const auto size = static_cast<std::size_t>(image.m_pBuffer != nullptr ? image.m_iBufferSize : 0);
    switch (CheckMinisignSignature(image.m_pBuffer, size, signature, keys)) {
    case SignatureVerdict::Good:
        passed = "Bin signature verified, key " + keyId + ", trusted comment: " +
                 ShownComment(signature.trustedComment);
        return std::string();
    case SignatureVerdict::UnknownKey:
        return "Error : Signature error, signed by key " + keyId + ", which is not trusted";
    case SignatureVerdict::BadSignature:
        return "Error : Signature error, bin file does not match the signature by key " + keyId;
    case SignatureVerdict::BadTrustedComment:
        break;
    }
    return "Error : Signature error, trusted comment does not match the signature by key " + keyId;
}

// The file's name without its folder, with ".minisig" added.
template <typename Char>
std::basic_string<Char> SignatureName(const std::basic_string<Char>& imagePath)
{
    std::size_t folder = imagePath.find_last_of(Char('/'));
#ifdef _WIN32
    const std::size_t backslash = imagePath.find_last_of(Char('\\'));
    if (backslash != std::basic_string<Char>::npos && (folder == std::basic_string<Char>::npos || backslash > folder))
        folder = backslash;
#endif
    const std::basic_string<Char> suffix = {Char('.'), Char('m'), Char('i'), Char('n'),
                                            Char('i'), Char('s'), Char('i'), Char('g')};
    return (folder == std::basic_string<Char>::npos ? imagePath : imagePath.substr(folder + 1)) + suffix;
}

// Reads at most one byte past the largest signature file, so that a larger one
// is seen as such without being read whole.
SignatureFile ReadOpenSignature(FILE* file, std::string name, std::string reason)
{
    SignatureFile signature;
    signature.name = std::move(name);
    signature.reason = std::move(reason);
    if (file == nullptr)
        return signature;
    std::vector<char> bytes(kMaxSignatureFileSize + 1);
    errno = 0;
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    signature.read = std::ferror(file) == 0;
    if (!signature.read)
        signature.reason = std::strerror(errno != 0 ? errno : EIO);
    std::fclose(file);
    if (signature.read) {
        bytes.resize(got);
        signature.bytes = std::move(bytes);
    }
    return signature;
}

}  // namespace

bool VerifyBin(const CBinBuffer& image, const UpdaterSettings& settings, StatusLog& log)
{
    if (!CheckFields(image, settings, log))
        return false;
    log.showLog("Bin verify passed");
    return true;
}

SignatureFile ReadSignatureFile(const char* imagePath)
{
    const std::string path = imagePath != nullptr ? imagePath : "";
    std::string reason;
    FILE* file = OpenInputFile((path + ".minisig").c_str(), reason);
    return ReadOpenSignature(file, SignatureName(path), reason);
}

#ifdef _WIN32
SignatureFile ReadSignatureFile(const wchar_t* imagePath)
{
    const std::wstring path = imagePath != nullptr ? imagePath : L"";
    std::string reason;
    FILE* file = OpenInputFile((path + L".minisig").c_str(), reason);
    return ReadOpenSignature(file, StrConvert::WideToUtf8(SignatureName(path)), reason);
}
#endif

bool VerifyBin(const CBinBuffer& image, const SignatureFile& signature, const UpdaterSettings& settings,
               StatusLog& log)
{
    if (!CheckFields(image, settings, log))
        return false;
    std::string passed;
    if (!settings.m_TrustedKeys.empty()) {
        const std::string failure = SignatureFailure(image, signature, settings.m_TrustedKeys, passed);
        if (!failure.empty()) {
            log.showLog(failure);
            return false;
        }
    }
    log.showLog("Bin verify passed");
    if (!passed.empty())
        log.showLog(passed);
    return true;
}

bool VerifyBinAt(const CBinBuffer& image, const char* imagePath, const UpdaterSettings& settings, StatusLog& log)
{
    if (settings.m_TrustedKeys.empty())
        return VerifyBin(image, settings, log);
    return VerifyBin(image, ReadSignatureFile(imagePath), settings, log);
}

#ifdef _WIN32
bool VerifyBinAt(const CBinBuffer& image, const wchar_t* imagePath, const UpdaterSettings& settings, StatusLog& log)
{
    if (settings.m_TrustedKeys.empty())
        return VerifyBin(image, settings, log);
    return VerifyBin(image, ReadSignatureFile(imagePath), settings, log);
}
#endif
