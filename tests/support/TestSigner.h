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
    TestSigner(unsigned char seed, const MinisignKeyId& keyId);

    bool ready() const { return ready_; }
    const MinisignKeyId& keyId() const { return keyId_; }

    // The public key as `minisign -G` prints it.
    std::string publicKeyLine() const;
    MinisignPublicKey publicKey() const;

    // The whole signature file of `data`: prehashed ("ED") or legacy ("Ed").
    std::string sign(const std::vector<unsigned char>& data, const std::string& trustedComment,
                     bool prehashed = true) const;

    static std::string Base64(const std::vector<unsigned char>& bytes);

private:
    MinisignKeyId keyId_;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
    bool ready_ = false;
};
