#pragma once

#include <string>
#include <vector>

#include "core/config/StatusLog.h"
#include "core/config/UpdaterSettings.h"
#include "core/image/BinBuffer.h"

// Checks that `image` is an image for the configured device: its size, vendor
// id, product id and checksum, in that order, showing its version byte on the
// way. Appends "Verify bin file", then either the first failing check's line or
// the version line and "Bin verify passed". Changes neither image nor settings.
// Asks for no signature, whatever the settings name.
[[nodiscard]] bool VerifyBin(const CBinBuffer& image, const UpdaterSettings& settings, StatusLog& log);

// The detached signature beside an image: what was read of IMAGE.minisig.
struct SignatureFile {
    std::string name;         // the file's name without its folder (UTF-8), as the lines show it
    bool read = false;        // false: it could not be opened or read
    std::string reason;       // then why, as OpenInputFile gives it
    std::vector<char> bytes;  // at most kMaxSignatureFileSize + 1 of its bytes
};

// Reads the signature file of the image at `imagePath` (the path with ".minisig"
// added), a regular file only (see OpenInputFile). Never fails: a file that
// cannot be read leaves `read` false and says why in `reason`.
SignatureFile ReadSignatureFile(const char* imagePath);
#ifdef _WIN32
SignatureFile ReadSignatureFile(const wchar_t* imagePath);
#endif

// VerifyBin, and when the settings name trusted keys, the image's signature as
// its last check: a signature file that cannot be read or is not a minisign
// signature, a key not trusted, or a signature that does not match the image or
// its trusted comment each fail with their line instead of "Bin verify passed";
// a good signature adds a line with its key id and trusted comment after it.
[[nodiscard]] bool VerifyBin(const CBinBuffer& image, const SignatureFile& signature,
                             const UpdaterSettings& settings, StatusLog& log);

// The image at `imagePath` (already loaded into `image`) as the programs verify
// it: with its signature file read only when the settings name trusted keys.
[[nodiscard]] bool VerifyBinAt(const CBinBuffer& image, const char* imagePath, const UpdaterSettings& settings,
                               StatusLog& log);
#ifdef _WIN32
[[nodiscard]] bool VerifyBinAt(const CBinBuffer& image, const wchar_t* imagePath, const UpdaterSettings& settings,
                               StatusLog& log);
#endif
