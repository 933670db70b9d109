/*
 * Produces minisign keys and signature files in memory with libsodium. The constructor derives the
 * key pair from one repeated seed byte, so equal seeds give equal keys, and ready() must be true
 * before the results mean anything.
 */
#include "tests/support/TestSigner.h"

TestSigner::TestSigner(unsigned char seed, const MinisignKeyId& keyId) : keyId_(keyId)
{
    std::array<unsigned char, crypto_sign_SEEDBYTES> seedBytes;
    seedBytes.fill(seed);
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    ready_ = sodium_init() >= 0 && crypto_sign_seed_keypair(key_.data(), secret_.data(), seedBytes.data()) == 0;
}

std::string TestSigner::publicKeyLine() const
{
    // The key line carries "Ed" whichever kind of signature is made; only the signature line tells
    // the two apart.
    std::vector<unsigned char> raw{'E', 'd'};
    raw.insert(raw.end(), keyId_.begin(), keyId_.end());
    raw.insert(raw.end(), key_.begin(), key_.end());
    return Base64(raw);
}

MinisignPublicKey TestSigner::publicKey() const
{
    MinisignPublicKey key;
    key.keyId = keyId_;
    key.key = key_;
    return key;
}

std::string TestSigner::sign(const std::vector<unsigned char>& data, const std::string& trustedComment,
                             bool prehashed) const
{
    std::vector<unsigned char> message = data;
    if (prehashed) {
        // The signed message becomes the 64-byte BLAKE2b hash of the data.
        message.assign(crypto_generichash_BYTES_MAX, 0);
        crypto_generichash(message.data(), message.size(), data.data(), data.size(), nullptr, 0);
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());

    std::vector<unsigned char> line{'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), keyId_.begin(), keyId_.end());
    line.insert(line.end(), signature.begin(), signature.end());

    // The second signature covers the first one followed by the trusted comment, so a change to
    // either breaks it.
    std::vector<unsigned char> signedComment(signature.begin(), signature.end());
    signedComment.insert(signedComment.end(), trustedComment.begin(), trustedComment.end());
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, signedComment.data(), signedComment.size(), secret_.data());

    return "untrusted comment: signature from a test key\n" + Base64(line) + "\ntrusted comment: " +
           trustedComment + "\n" + Base64(std::vector<unsigned char>(global.begin(), global.end())) + "\n";
}

std::string TestSigner::Base64(const std::vector<unsigned char>& bytes)
{
    // The length includes the terminating null, where the string below ends: 3 bytes need 5
    // characters, 4 of them text.
    std::vector<char> text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    return std::string(text.data());
}
