#pragma once

#include <string>
#include <vector>

#include "sim/TavrinStarter.h"

enum class CommandKind { None, Verify, Stamp, Update, List };

// A virtual device's arrival or departure (--sim-arrive, --sim-leave).
struct VirtualPlug {
    int device = 0;  // from 1; 0: every device
    int atMs = 0;    // after the start
    bool arrives = true;
};

// What the user asked for.
struct Invocation {
    CommandKind command = CommandKind::None;
    bool help = false;
    bool version = false;                // --version alone: the program's and its document's versions
    std::vector<std::string> operands;
    std::vector<std::string> arguments;  // the whole command line, as given
    bool hasConfig = false;
    std::string configPath;
    bool hasStampVersion = false;
    unsigned char stampVersion = 0;
    bool json = false;                   // one JSON document on standard output instead of the lines
    bool hasLog = false;
    std::string logPath;
    bool hasSerial = false;              // the device to use, by serial number and/or path
    std::string serial;
    bool hasPath = false;
    std::string devicePath;
    bool wait = false;                   // wait for a device to appear
    int waitSeconds = 0;                 // 0: until interrupted
    bool all = false;                    // every matching device at once
    bool station = false;                // each device as it is connected, until Ctrl-C or --count
    int count = 0;                       // with station: the devices to take (0: no limit)
    bool simulate = false;
    TavrinRequest tavrins;               // the virtual devices: how many, their options and strings
    int simArriveAfterMs = 0;            // they appear this long after the start
    bool simNoPermission = false;        // they are there but may not be opened
    std::vector<VirtualPlug> simPlugs;   // devices coming and going, in the order given
};

// Parses argv[1..argc-1]. Options may come before or after the command and
// its operands, as --name VALUE or --name=VALUE (an optional value only as
// --name=VALUE); "--" ends the options.
// On a usage error returns false with a one-line reason in `error`
// (`invocation.command` is kept when it was recognised, for the help text).
[[nodiscard]] bool ParseCommandLine(int argc, const char* const* argv, Invocation& invocation,
                                    std::string& error);

// The help text of `command` (the program's overview for CommandKind::None).
std::string HelpText(CommandKind command);

// The line that points a user who erred at the help of `command`.
std::string UsageHint(CommandKind command);
