// daxo-updater: the Linux command line over the updater's core.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/cli/CommandLine.h"
#include "app/cli/Commands.h"

namespace {

// Whether what went to `stream` reached it (a full disk, a closed pipe: not),
// said on standard error when not.
bool Written(std::FILE* stream) {
    if (std::fflush(stream) == 0 && std::ferror(stream) == 0) return true;
    std::fprintf(stderr, "daxo-updater: can't write to standard output: %s\n", std::strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`| head`) must not kill a run halfway through the
    // device's flash: output then fails quietly and the run goes on to its end.
    std::signal(SIGPIPE, SIG_IGN);
    Invocation inv;
    std::string error;
    if (!ParseCommandLine(argc, argv, inv, error)) {
        std::fprintf(stderr, "daxo-updater: %s\n", error.c_str());
        std::fprintf(stderr, "%s\n", UsageHint(inv.command).c_str());
        return kExitUsage;
    }
    if (inv.help) {
        std::fputs(HelpText(inv.command).c_str(), stdout);
        return Written(stdout) ? kExitOk : kExitFailed;
    }
    if (inv.version) {
        const int code = RunVersion(inv);
        return Written(stdout) ? code : kExitFailed;
    }
    switch (inv.command) {
        case CommandKind::Verify: return RunVerify(inv);
        case CommandKind::Stamp: return RunStamp(inv);
        case CommandKind::Update: return RunUpdate(inv);
        case CommandKind::List: return RunList(inv);
        case CommandKind::None: break;
    }
    return kExitUsage;
}
