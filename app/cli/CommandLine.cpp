#include "app/cli/CommandLine.h"

#include <cstring>

#include "sim/SimOptions.h"

namespace {

enum : unsigned {
    kVerify = 1u << 0,
    kStamp = 1u << 1,
    kUpdate = 1u << 2,
    kAll = kVerify | kStamp | kUpdate,
};

unsigned Bit(CommandKind command) {
    switch (command) {
        case CommandKind::Verify: return kVerify;
        case CommandKind::Stamp: return kStamp;
        case CommandKind::Update: return kUpdate;
        case CommandKind::None: break;
    }
    return kAll;
}

using Apply = bool (*)(Invocation&, const std::string& name, const std::string& value, std::string& error);

struct OptionSpec {
    const char* name;
    bool takesValue;
    unsigned commands;   // the commands that accept it
    bool needsSimulate;  // only meaningful with --simulate
    Apply apply;
};

const OptionSpec kOptions[] = {
    {"--help", false, kAll, false,
     [](Invocation& inv, const std::string&, const std::string&, std::string&) {
         inv.help = true;
         return true;
     }},
    {"--config", true, kAll, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string&) {
         inv.hasConfig = true;
         inv.configPath = v;
         return true;
     }},
    {"--version", true, kStamp, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string& error) {
         if (!ParseVersionText(v, inv.stampVersion)) {
             error = "--version wants MAJOR.MINOR, each 0 to 15, not '" + v + "'";
             return false;
         }
         inv.hasStampVersion = true;
         return true;
     }},
    {"--simulate", false, kUpdate, false,
     [](Invocation& inv, const std::string&, const std::string&, std::string&) {
         inv.simulate = true;
         return true;
     }},
};

// Every --sim-* option: shaped by the shared reader, valid with update --simulate.
bool ApplySim(Invocation& inv, const std::string& name, const std::string& value, std::string& error) {
    return ApplySimOption(name, value, inv.sim, error);
}

// The option called `name`, one of ours or one of the virtual device's, into `found`.
bool FindOption(const std::string& name, OptionSpec& found) {
    for (const OptionSpec& o : kOptions) {
        if (name == o.name) {
            found = o;
            return true;
        }
    }
    const SimOptionSpec* sim = FindSimOption(name);
    if (sim == nullptr) return false;
    found = {sim->name, sim->takesValue, kUpdate, true, ApplySim};
    return true;
}

struct Given {
    OptionSpec spec;
    std::string value;
};

struct CommandSpec {
    const char* name;
    CommandKind kind;
    std::size_t operands;
    const char* operandNames;
};

const CommandSpec kCommands[] = {
    {"verify", CommandKind::Verify, 1, "IMAGE"},
    {"stamp", CommandKind::Stamp, 2, "RAW OUT"},
    {"update", CommandKind::Update, 1, "IMAGE"},
};

const CommandSpec* FindCommand(CommandKind kind) {
    for (const CommandSpec& c : kCommands)
        if (c.kind == kind) return &c;
    return nullptr;
}

const char* CommandName(CommandKind kind) {
    const CommandSpec* spec = FindCommand(kind);
    return spec != nullptr ? spec->name : "daxo-updater";
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, Invocation& invocation, std::string& error) {
    Invocation inv;
    std::vector<Given> given;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (inv.command == CommandKind::None) {
                for (const CommandSpec& c : kCommands)
                    if (arg == c.name) inv.command = c.kind;
                if (inv.command == CommandKind::None) {
                    error = "unknown command '" + arg + "' (verify, stamp or update)";
                    invocation = inv;
                    return false;
                }
            } else {
                inv.operands.push_back(arg);
            }
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        OptionSpec spec{};
        if (!FindOption(name, spec)) {
            error = "unknown option '" + name + "'";
            invocation = inv;
            return false;
        }
        std::string value;
        if (spec.takesValue) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = "option " + name + " needs a value";
                invocation = inv;
                return false;
            }
        } else if (eq != std::string::npos) {
            error = "option " + name + " takes no value";
            invocation = inv;
            return false;
        }
        given.push_back({spec, value});
    }

    // Options are checked once the command is known, wherever they stood.
    for (const auto& [spec, value] : given) {
        if ((spec.commands & Bit(inv.command)) == 0 && inv.command != CommandKind::None) {
            error = std::string("option ") + spec.name + " is not valid with " + CommandName(inv.command);
            invocation = inv;
            return false;
        }
        if (!spec.apply(inv, spec.name, value, error)) {
            invocation = inv;
            return false;
        }
    }
    invocation = inv;
    if (inv.help) return true;
    if (inv.command == CommandKind::None) {
        error = "no command given (verify, stamp or update)";
        return false;
    }
    for (const auto& [spec, value] : given) {
        if (spec.needsSimulate && !inv.simulate) {
            error = std::string("option ") + spec.name + " is only valid with --simulate";
            return false;
        }
    }
    const CommandSpec* command = FindCommand(inv.command);
    if (inv.operands.size() != command->operands) {
        error = std::string(command->name) + " takes " + command->operandNames +
                (inv.operands.size() < command->operands ? ": missing" : ": too many arguments");
        return false;
    }
    if (inv.command == CommandKind::Stamp && !inv.hasStampVersion) {
        error = "stamp needs --version MAJOR.MINOR";
        return false;
    }
    return true;
}

std::string UsageHint(CommandKind command) {
    const std::string name = command == CommandKind::None ? "" : std::string(" ") + CommandName(command);
    return "Run 'daxo-updater" + name + " --help' for usage.";
}

std::string HelpText(CommandKind command) {
    switch (command) {
        case CommandKind::Verify:
            return "usage: daxo-updater verify [--config FILE] IMAGE\n"
                   "\n"
                   "Reads the configuration, loads IMAGE and checks its size, vendor id, product id\n"
                   "and checksum, printing the same lines as the updater's window.\n"
                   "Exit status: 0 verified, 1 not verified or not loadable, 2 configuration\n"
                   "unreadable or usage error.\n"
                   "\n"
                   "  --config FILE   read this UpdaterInfo document instead of the shipped one\n";
        case CommandKind::Stamp:
            return "usage: daxo-updater stamp [--config FILE] RAW OUT --version MAJOR.MINOR\n"
                   "\n"
                   "Takes RAW, a raw image of exactly the configured size, writes the configured\n"
                   "vendor id, product id and version byte at their offsets and then the checksum,\n"
                   "and saves the result as OUT. RAW itself is never changed; OUT may not be RAW.\n"
                   "\n"
                   "  --version MAJOR.MINOR   firmware version of the image, each 0 to 15\n"
                   "  --config FILE           read this UpdaterInfo document instead of the shipped one\n";
        case CommandKind::Update:
            return "usage: daxo-updater update [--config FILE] [--simulate [SIM OPTIONS]] IMAGE\n"
                   "\n"
                   "Verifies IMAGE, connects to the device and writes the image into it: erase,\n"
                   "16 bytes per data report, get version, end. Status lines go to standard output,\n"
                   "the final message last; the progress goes to standard error.\n"
                   "Exit status: 0 update complete, 1 any failure, 2 configuration unreadable or\n"
                   "usage error.\n"
                   "\n"
                   "  --config FILE            read this UpdaterInfo document instead of the shipped one\n"
                   "  --simulate               update a virtual device instead of a real one\n"
                   "  --sim-latency MS         delay of every reply of the virtual device (default 0)\n"
                   "  --sim-version MAJOR.MINOR  its firmware version before the update\n"
                   "  --sim-not-upgrade        it is not in upgrade mode (refuses the start code)\n"
                   "  --sim-absent             there is no device\n"
                   "  --sim-fault KIND@TARGET[xN]  a fault, repeatable:\n"
                   "        KIND    refuse, drop (no reply), late (reply after the next command),\n"
                   "                wrong (another command's reply code), garbage, unplug\n"
                   "        TARGET  start, erase, data:K (K-th data report, from 0), version, end\n"
                   "        xN      on N consecutive attempts (default 1)\n";
        case CommandKind::None:
            break;
    }
    return "usage: daxo-updater COMMAND [OPTIONS] ARGUMENTS\n"
           "\n"
           "Firmware updater for the Tavrin, on a real device or a virtual one.\n"
           "\n"
           "Commands:\n"
           "  verify IMAGE                            check a firmware image\n"
           "  stamp RAW OUT --version MAJOR.MINOR     make an image from a raw one\n"
           "  update IMAGE                            write an image into the device\n"
           "\n"
           "Run 'daxo-updater COMMAND --help' for a command's options.\n";
}
