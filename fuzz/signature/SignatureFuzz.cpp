// Feeds arbitrary bytes to minisign's readers: up to the first empty line a
// public key, after it a signature file (without one, the whole input as
// each). Besides the sanitizers: a refused input leaves the record as it was,
// a signature read holds a trusted comment of one line, and a signature good
// for the seeds' 16 bytes names the key it was checked with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/signature/Minisign.h"

namespace {

// What the seeds' signatures sign.
const char kSignedData[] = "Tavrin firmware\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t blank = input.find("\n\n");
    const std::string keyText = blank == std::string::npos ? input : input.substr(0, blank + 1);
    const std::string signatureText = blank == std::string::npos ? input : input.substr(blank + 2);

    MinisignPublicKey key;
    key.keyId.fill(0xA5);
    const MinisignPublicKey untouched = key;
    const bool keyRead = ParseMinisignPublicKey(keyText, key);
    if (!keyRead && (key.keyId != untouched.keyId || key.key != untouched.key))
        std::abort();

    MinisignSignature signature;
    signature.trustedComment = "unchanged";
    const bool signatureRead = ParseMinisignSignature(signatureText.data(), signatureText.size(), signature);
    if (!signatureRead && signature.trustedComment != "unchanged")
        std::abort();
    if (!signatureRead)
        return 0;
    if (signature.trustedComment.find('\n') != std::string::npos || MinisignKeyIdText(signature.keyId).empty() ||
        MinisignKeyIdText(signature.keyId).size() > 16)
        std::abort();

    const auto* signedData = reinterpret_cast<const unsigned char*>(kSignedData);
    const std::size_t signedSize = sizeof kSignedData - 1;
    const SignatureVerdict verdict =
        CheckMinisignSignature(signedData, signedSize, signature,
                               keyRead ? std::vector<MinisignPublicKey>{key} : std::vector<MinisignPublicKey>{});
    if (verdict == SignatureVerdict::Good && (!keyRead || key.keyId != signature.keyId))
        std::abort();
    if (!keyRead && verdict != SignatureVerdict::UnknownKey)
        std::abort();
    return 0;
}
