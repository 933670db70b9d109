#pragma once

#include <string>
#include <vector>

#include "sim/SimOptions.h"

enum class CommandKind { None, Verify, Stamp, Update };

// What the user asked for.
struct Invocation {
    CommandKind command = CommandKind::None;
    bool help = false;
    std::vector<std::string> operands;
    bool hasConfig = false;
    std::string configPath;
    bool hasStampVersion = false;
    unsigned char stampVersion = 0;
    bool simulate = false;
    SimOptions sim;
};

// Parses argv[1..argc-1]. Options may come before or after the command and
// its operands, as --name VALUE or --name=VALUE; "--" ends the options.
// On a usage error returns false with a one-line reason in `error`
// (`invocation.command` is kept when it was recognised, for the help text).
[[nodiscard]] bool ParseCommandLine(int argc, const char* const* argv, Invocation& invocation,
                                    std::string& error);

// The help text of `command` (the program's overview for CommandKind::None).
std::string HelpText(CommandKind command);

// The line that points a user who erred at the help of `command`.
std::string UsageHint(CommandKind command);

