#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// minisign's files and its check of a detached Ed25519 signature.
//
// A public key is the line base64("Ed" || key id || key), as `minisign -G`
// prints it, or the key file it writes: an "untrusted comment: " line, then that
// line. A signature file (`FILE.minisig`) is four lines:
//   untrusted comment: TEXT
//   base64(algorithm || key id || signature)   "Ed": over the file itself,
//                                               "ED": over its BLAKE2b-512 hash
//   trusted comment: TEXT
//   base64(global signature)                    over signature || trusted comment
// Lines end in LF or CR LF; the last may end the file without one, and what
// follows it is not read, as `minisign -V` reads these files.

// The 8 bytes that name a key, in a signature and in its public key.
using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
    MinisignKeyId keyId{};
    std::array<unsigned char, 32> key{};  // Ed25519
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"; false for the legacy "Ed"
    MinisignKeyId keyId{};
    std::array<unsigned char, 64> signature{};
    std::string trustedComment;  // the bytes after "trusted comment: ", no line end
    std::array<unsigned char, 64> globalSignature{};
};

// The most of a signature file read: its four lines are far shorter (minisign
// reads a trusted comment line of at most 8190 bytes).
constexpr std::size_t kMaxSignatureFileSize = 64 * 1024;

// Reads a public key from `text` (surrounding white space ignored). False, and
// `key` unchanged, when the text is not one.
[[nodiscard]] bool ParseMinisignPublicKey(const std::string& text, MinisignPublicKey& key);

// Reads a signature file held in `bytes` (its first kMaxSignatureFileSize
// bytes) as `minisign -V` reads one, taking exactly the files it takes. False,
// and `signature` unchanged, when the bytes are not one: a line missing, without
// its prefix, longer than minisign reads (an untrusted comment line of 1022
// bytes, the signature's base64 and a CR, a trusted comment line of 8190) or
// with a NUL in one of the first three; base64 (up to the line's first CR) that
// does not decode to exactly the length its line needs, text after it included;
// an algorithm other than "Ed" and "ED".
[[nodiscard]] bool ParseMinisignSignature(const char* bytes, std::size_t length, MinisignSignature& signature);

enum class SignatureVerdict {
    Good,               // by one of the keys, the data and the trusted comment as signed
    UnknownKey,         // its key id is none of the keys'
    BadSignature,       // the data (or its hash) does not match the signature
    BadTrustedComment,  // the global signature does not match signature and comment
};

// Checks `signature` over the `size` bytes at `data` against `keys`, as
// `minisign -V` does: the key named by its key id, then the signature of the
// data, then the global signature. A key id held by several keys is tried with
// each. Thread-safe; the library is initialised on first use, and where that
// fails every signature is BadSignature.
[[nodiscard]] SignatureVerdict CheckMinisignSignature(const unsigned char* data, std::size_t size,
                                                      const MinisignSignature& signature,
                                                      const std::vector<MinisignPublicKey>& keys);

// A key id as minisign shows it: its bytes read as a little-endian number, in
// upper-case hexadecimal without leading zeros.
std::string MinisignKeyIdText(const MinisignKeyId& keyId);
