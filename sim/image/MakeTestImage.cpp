// make-test-image: the tests' firmware image (sim/image/TestImage.h) as a file,
// for the scripts.
#include <cstdio>
#include <string>
#include <vector>

#include "core/config/ConfigReader.h"
#include "sim/SimOptions.h"
#include "sim/image/TestImage.h"

namespace {

// The default seed is written out as text here, so it has to be kept in step with
// testimage::kSeed, which main uses.
const char kUsage[] =
    "usage: make-test-image --config FILE [--version MAJOR.MINOR] [--seed N] OUT\n"
    "Writes an image of the configuration's size: bytes of a fixed sequence (from seed N,\n"
    "default 20251217), stamped with the ids, the version and the checksum when --version\n"
    "is given, raw without it.\n";

// Gives exit status 2 for a bad command line; main returns 1 when the configuration, the image or
// the output file fails.
int Refuse(const std::string& reason) {
    std::fprintf(stderr, "make-test-image: %s\n%s", reason.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    std::string out;
    bool stamped = false;
    unsigned char version = 0;
    long seed = testimage::kSeed;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Acted on when reached: a bad argument before it is still refused, and those after it are
        // not looked at.
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Checked up front so that each argv[++i] below stays within the arguments. The value is
        // taken as it stands: "--config --seed" names a file called --seed.
        const bool takesValue = arg == "--config" || arg == "--version" || arg == "--seed";
        if (takesValue && i + 1 >= argc) return Refuse("option " + arg + " wants a value");
        if (arg == "--config") {
            config = argv[++i];
        } else if (arg == "--version") {
            if (!ParseVersionText(argv[++i], version)) return Refuse("--version wants MAJOR.MINOR, each 0 to 15");
            // A flag of its own, because 0.0 is a valid version and no value of the byte is left
            // to mean "not given".
            stamped = true;
        } else if (arg == "--seed") {
            if (!ParseBoundedInt(argv[++i], 0, 999999999, seed)) return Refuse("--seed wants a whole number");
        } else if (arg.compare(0, 1, "-") == 0 || !out.empty()) {
            // Reached by an unknown option or a second output name. An empty argument can slip
            // past, but leaves out empty and is refused after the loop.
            return Refuse("unexpected argument '" + arg + "'");
        } else {
            out = arg;
        }
    }
    if (config.empty() || out.empty()) return Refuse("say --config FILE and OUT");

    std::vector<char> document;
    UpdaterSettings settings;
    CollectingLog log;
    if (!ReadConfigFile(config, document) || !ReadUpdaterInfo(document.data(), document.size(), settings, log)) {
        // The log is filled only by ReadUpdaterInfo; when the file itself can't be read, just the
        // line below is printed.
        for (const std::string& line : log.lines) std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "make-test-image: can't use the configuration %s\n", config.c_str());
        return 1;
    }
    // The limit of 999999999 set while parsing keeps the seed within 32 bits.
    const uint32_t from = static_cast<uint32_t>(seed);
    const CBinBuffer image = stamped ? testimage::FirmwareImage(settings, version, from)
                                     : testimage::RawImage(static_cast<int>(settings.m_BinSize), from);
    // Checked before Save, so an image that could not be built leaves an existing OUT untouched.
    if (image.m_iBufferSize <= 0) {
        std::fprintf(stderr, "make-test-image: the fields of %s do not fit an image of its size\n", config.c_str());
        return 1;
    }
    if (!image.Save(out.c_str())) {
        std::fprintf(stderr, "make-test-image: can't write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
