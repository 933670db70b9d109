// daxo-updater: the Linux command line over the updater's core.
#include <csignal>
#include <cstdio>
#include <string>

#include "app/cli/CommandLine.h"
#include "app/cli/Commands.h"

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
        return kExitOk;
    }
    if (inv.version) return RunVersion(inv);
    switch (inv.command) {
        case CommandKind::Verify: return RunVerify(inv);
        case CommandKind::Stamp: return RunStamp(inv);
        case CommandKind::Update: return RunUpdate(inv);
        case CommandKind::List: return RunList(inv);
        case CommandKind::None: break;
    }
    return kExitUsage;
}
