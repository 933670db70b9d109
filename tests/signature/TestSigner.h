#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "core/signature/Minisign.h"

// Signs as `minisign -S` does, with a key pair made from a fixed seed, for
// tests that cannot run the tool (the Windows ones, under Wine) or that need a
// key known before they run. The tool's own signatures are checked by the
// command line's and the macOS program's tests.
class TestSigner {
public:
    TestSigner(unsigned char seed, const MinisignKeyId& keyId) : keyId_(keyId)
    {
        std::array<unsigned char, crypto_sign_SEEDBYTES> seedBytes;
        seedBytes.fill(seed);
        ready_ = sodium_init() >= 0 && crypto_sign_seed_keypair(key_.data(), secret_.data(), seedBytes.data()) == 0;
    }

    bool ready() const { return ready_; }
    const MinisignKeyId& keyId() const { return keyId_; }

    // The public key as `minisign -G` prints it.
    std::string publicKeyLine() const
    {
        std::vector<unsigned char> raw{'E', 'd'};
        raw.insert(raw.end(), keyId_.begin(), keyId_.end());
        raw.insert(raw.end(), key_.begin(), key_.end());
        return Base64(raw);
    }

    MinisignPublicKey publicKey() const
    {
        MinisignPublicKey key;
        key.keyId = keyId_;
        key.key = key_;
        return key;
    }

    // The whole signature file of `data`: prehashed ("ED") or legacy ("Ed").
    std::string sign(const std::vector<unsigned char>& data, const std::string& trustedComment,
                     bool prehashed = true) const
    {
        std::vector<unsigned char> message = data;
        if (prehashed) {
            message.assign(crypto_generichash_BYTES_MAX, 0);
            crypto_generichash(message.data(), message.size(), data.data(), data.size(), nullptr, 0);
        }
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());

        std::vector<unsigned char> line{'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
        line.insert(line.end(), keyId_.begin(), keyId_.end());
        line.insert(line.end(), signature.begin(), signature.end());

        std::vector<unsigned char> signedComment(signature.begin(), signature.end());
        signedComment.insert(signedComment.end(), trustedComment.begin(), trustedComment.end());
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, signedComment.data(), signedComment.size(), secret_.data());

        return "untrusted comment: signature from a test key\n" + Base64(line) + "\ntrusted comment: " +
               trustedComment + "\n" + Base64(std::vector<unsigned char>(global.begin(), global.end())) + "\n";
    }

    static std::string Base64(const std::vector<unsigned char>& bytes)
    {
        std::vector<char> text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
        sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
        return std::string(text.data());
    }

private:
    MinisignKeyId keyId_;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    bool ready_ = false;
};
