/*
 * Turns argv into an Invocation and builds the help texts, both driven by the kOptions table, so
 * what is accepted and what is shown come from the same rows. ParseCommandLine first collects the
 * options with their raw values and finds the command, then checks each option against that
 * command and runs its apply function, and last checks operands and combinations. This split is
 * what lets an option stand before the command it belongs to. HelpText filters the same table by
 * the command's bit. Errors come back as false with a message; nothing is printed here.
 */
#include "app/cli/CommandLine.h"

#include <algorithm>
#include <cstring>

#include "sim/SimOptions.h"
#include "sim/TavrinStarter.h"

namespace {

// One bit per command, so an option's row can name several of them with an OR and a single AND
// tells whether the command at hand is among them.
enum : unsigned {
    kVerify = 1u << 0,
    kStamp = 1u << 1,
    kUpdate = 1u << 2,
    kList = 1u << 3,
    kAll = kVerify | kStamp | kUpdate | kList,
};

// CommandKind::None falls through to kAll: as long as no command is known, no option counts as
// foreign to it. A new command needs its own case here, or it would accept every option.
unsigned Bit(CommandKind command) {
    switch (command) {
        case CommandKind::Verify: return kVerify;
        case CommandKind::Stamp: return kStamp;
        case CommandKind::Update: return kUpdate;
        case CommandKind::List: return kList;
        case CommandKind::None: break;
    }
    return kAll;
}

using Apply = bool (*)(Invocation&, const std::string& name, const std::string& value, std::string& error);

// Decides whether an option may consume the next argument: only Required does. Optional looks
// behind '=' alone, because in "update --wait IMAGE" there is no telling a value from the operand.
enum class Value {
    None,      // a switch
    Required,  // --name VALUE or --name=VALUE
    Optional,  // --name or --name=VALUE
};

// One row of the option table. Parsing, the check against the command, the --simulate check and
// the help line are all driven by it, so a new option takes a row here and a field in Invocation
// to hold its result.
struct OptionSpec {
    const char* name;
    Value value;
    unsigned commands;   // the commands that accept it
    bool needsSimulate;  // only meaningful with --simulate
    // Gets the option's name too, so one function can serve several rows. It returns false only
    // after putting the reason in its error argument, which ParseCommandLine passes on unchanged.
    Apply apply;
    // What each command's help shows: the option with its value's name, and what
    // it does ("COMMAND" stands for the command's name). A further line goes under
    // the text, or as it is when it brings its own indent.
    const char* shown;
    const char* help;
};

// The upper limits serve twice: they are quoted in the error texts, and they keep the parsed long
// small enough for the int fields it is cast to. 86400 seconds are 24 hours.
constexpr long kMaxWaitSeconds = 86400;
constexpr long kMaxArriveAfterMs = 600000;
constexpr long kMaxCount = 1000000;

// --sim-arrive and --sim-leave: MS[@DEVICE].
bool ApplyPlug(Invocation& inv, const std::string& name, const std::string& v, std::string& error) {
    // Without an '@' this is npos, so substr(0, at) below is the whole text and device stays 0,
    // which stands for every device. "500@2" splits into 500 ms and device 2.
    const std::size_t at = v.find('@');
    long ms = 0;
    long device = 0;
    // The device must be at least 1 when written out, so the 0 for "every device" can only come
    // from leaving it away. Whether that device exists is checked at the end of ParseCommandLine,
    // since --sim-devices may still follow.
    if (!ParseBoundedInt(v.substr(0, at), 0, kMaxArriveAfterMs, ms) ||
        (at != std::string::npos && !ParseBoundedInt(v.substr(at + 1), 1, kMaxFaultDevice, device))) {
        error = name + " wants MS[@DEVICE], milliseconds from 0 to " + std::to_string(kMaxArriveAfterMs) +
                " and a device from 1 to " + std::to_string(kMaxFaultDevice) + ", not '" + v + "'";
        return false;
    }
    // Appended, not overwritten: the options may be repeated and the plugs keep the order of the
    // command line. The name alone tells an arrival from a departure, so "--sim-leave 500@2"
    // stores {2, 500, false}.
    inv.simPlugs.push_back({static_cast<int>(device), static_cast<int>(ms), name == "--sim-arrive"});
    return true;
}

// --sim-devices and the devices' strings, read as virtual-tavrin reads them.
bool ApplyDevices(Invocation& inv, const std::string& name, const std::string& v, std::string& error) {
    // The name picks the field inside inv.tavrins, the same object whose device count
    // ParseCommandLine later holds the plugs against.
    return ApplyDeviceOption(name, v, inv.tavrins, error);
}

// The options virtual-tavrin shares, shaped by its reader.
bool ApplySim(Invocation& inv, const std::string& name, const std::string& value, std::string& error) {
    // Writes only into the sim part of the request, where MakeBus later reads such settings as
    // sim.absent.
    return ApplySimOption(name, value, inv.tavrins.sim, error);
}

// Rows appear in the help in this order, and FindOption takes the first row whose name fits, so
// names must be unique. The lambdas may not capture anything, or they would no longer convert to
// the plain function pointer Apply; all state goes through the Invocation.
const OptionSpec kOptions[] = {
    {"--version", Value::Required, kStamp, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string& error) {
         // The version ends up in one byte: RunStamp reads the major number from the high four
         // bits and the minor from the low four, hence the limit of 15 for each. Version 2.5 is
         // 0x25.
         if (!ParseVersionText(v, inv.stampVersion)) {
             error = "--version wants MAJOR.MINOR, each 0 to 15, not '" + v + "'";
             return false;
         }
         // A separate flag, because 0.0 is a valid version and gives the same byte as the field's
         // default.
         inv.hasStampVersion = true;
         return true;
     },
     "--version MAJOR.MINOR", "firmware version of the image, each 0 to 15"},
    {"--config", Value::Required, kAll, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string&) {
         // LoadSettings goes by this flag and not by the path, so the shipped document is used
         // only when the option was not given at all.
         inv.hasConfig = true;
         inv.configPath = v;
         return true;
     },
     "--config FILE", "read this UpdaterInfo document instead of the shipped one"},
    {"--serial", Value::Required, kUpdate, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string&) {
         inv.hasSerial = true;
         inv.serial = v;
         return true;
     },
     "--serial SERIAL", "the device with this serial number"},
    {"--path", Value::Required, kUpdate, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string&) {
         inv.hasPath = true;
         inv.devicePath = v;
         return true;
     },
     "--path PATH", "the device at this path (as 'list' shows it)"},
    {"--all", Value::None, kUpdate, false,
     [](Invocation& inv, const std::string&, const std::string&, std::string&) {
         inv.all = true;
         return true;
     },
     "--all", "every matching device at once, then a summary table"},
    {"--station", Value::None, kUpdate, false,
     [](Invocation& inv, const std::string&, const std::string&, std::string&) {
         inv.station = true;
         return true;
     },
     "--station", "update each device as it is connected, until Ctrl-C"},
    {"--count", Value::Required, kUpdate, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string& error) {
         long count = 0;
         // The lower limit of 1 keeps 0 free to mean "no limit", and lets the later check take
         // count > 0 as a sign that the option was given.
         if (!ParseBoundedInt(v, 1, kMaxCount, count)) {
             error = "--count wants a number of devices from 1 to " + std::to_string(kMaxCount) + ", not '" + v + "'";
             return false;
         }
         inv.count = static_cast<int>(count);
         return true;
     },
     "--count N", "with --station: end after N devices"},
    {"--wait", Value::Optional, kUpdate, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string& error) {
         // Stays 0 for a bare --wait, and FindDevices sets no deadline for 0. An explicit number
         // must therefore be at least 1, or "--wait=0" would wait without end.
         long seconds = 0;
         if (!v.empty() && !ParseBoundedInt(v, 1, kMaxWaitSeconds, seconds)) {
             error = "--wait wants whole seconds from 1 to " + std::to_string(kMaxWaitSeconds) + ", not '" + v + "'";
             return false;
         }
         inv.wait = true;
         inv.waitSeconds = static_cast<int>(seconds);
         return true;
     },
     "--wait[=SECONDS]", "wait for a device to be connected (default: until Ctrl-C)"},
    {"--log", Value::Required, kUpdate, false,
     [](Invocation& inv, const std::string&, const std::string& v, std::string& error) {
         // Refused while parsing, so a missing name shows up as a usage error and not later as a
         // log that can't be opened.
         if (v.empty()) {
             error = "--log wants a file name";
             return false;
         }
         inv.hasLog = true;
         inv.logPath = v;
         return true;
     },
     "--log FILE", "append a session log to FILE"},
    {"--json", Value::None, kUpdate | kList, false,
     [](Invocation& inv, const std::string&, const std::string&, std::string&) {
         inv.json = true;
         return true;
     },
     "--json", "print one JSON document at the end instead of the lines"},
    {"--help", Value::None, kAll, false,
     [](Invocation& inv, const std::string&, const std::string&, std::string&) {
         inv.help = true;
         return true;
     },
     "--help", "show this help"},
    {"--simulate", Value::None, kUpdate | kList, false,
     [](Invocation& inv, const std::string&, const std::string&, std::string&) {
         // Only sets the flag. The options that need it are checked after every option has been
         // applied, so --simulate may follow them.
         inv.simulate = true;
         return true;
     },
     "--simulate", "COMMAND virtual devices instead of real ones"},
    // The virtual devices: those the command line alone attaches (several, late, out
    // of reach, what they say they are), then those virtual-tavrin shares.
    {"--sim-devices", Value::Required, kUpdate | kList, true, ApplyDevices,
     "--sim-devices N", "attach N virtual devices (default 1)"},
    {"--sim-arrive-after", Value::Required, kUpdate, true,
     [](Invocation& inv, const std::string&, const std::string& v, std::string& error) {
         long ms = 0;
         if (!ParseBoundedInt(v, 0, kMaxArriveAfterMs, ms)) {
             error = "--sim-arrive-after wants milliseconds from 0 to " + std::to_string(kMaxArriveAfterMs) +
                     ", not '" + v + "'";
             return false;
         }
         inv.simArriveAfterMs = static_cast<int>(ms);
         return true;
     },
     "--sim-arrive-after MS", "they appear MS milliseconds after the start"},
    {"--sim-arrive", Value::Required, kUpdate, true, ApplyPlug,
     "--sim-arrive MS[@DEVICE]", "a device arrives MS milliseconds after the start and is\n"
     "away until then; repeatable, DEVICE from 1 (default: each)"},
    {"--sim-leave", Value::Required, kUpdate, true, ApplyPlug,
     "--sim-leave MS[@DEVICE]", "it is unplugged then; arriving again, it is plugged in anew"},
    {"--sim-no-permission", Value::None, kUpdate | kList, true,
     [](Invocation& inv, const std::string&, const std::string&, std::string&) {
         inv.simNoPermission = true;
         return true;
     },
     "--sim-no-permission", "they are there but may not be opened"},
    {"--sim-serial", Value::Required, kUpdate | kList, true, ApplyDevices,
     "--sim-serial SERIAL", "a virtual device's serial number, repeatable: the first\n"
     "for device 1, the next for device 2 (default VT0001, ...)"},
    {"--sim-manufacturer", Value::Required, kUpdate | kList, true, ApplyDevices,
     "--sim-manufacturer TEXT", "its manufacturer, in the same way (default Daxo)"},
    {"--sim-product", Value::Required, kUpdate | kList, true, ApplyDevices,
     "--sim-product TEXT", "its product, in the same way (default NAME (virtual),\n"
     "NAME the configured device name)"},
    {"--sim-latency", Value::Required, kUpdate, true, ApplySim, "--sim-latency MS",
     "frame time of the virtual link: each reply comes at the\n"
     "next frame (default 0)"},
    {"--sim-version", Value::Required, kUpdate, true, ApplySim, "--sim-version MAJOR.MINOR",
     "its firmware version before the update"},
    {"--sim-not-upgrade", Value::None, kUpdate, true, ApplySim, "--sim-not-upgrade",
     "it is not in upgrade mode (refuses the start code)"},
    {"--sim-absent", Value::None, kUpdate | kList, true, ApplySim, "--sim-absent", "there is no device"},
    {"--sim-fault", Value::Required, kUpdate, true, ApplySim, "--sim-fault KIND@TARGET[xN][@DEVICE]",
     "a fault, repeatable:\n"
     "      KIND    refuse, drop (no reply), late (reply after the next command),\n"
     "              wrong (another command's reply code), garbage, unplug\n"
     "      TARGET  start, erase, data:K (K-th data report, from 0), version, end\n"
     "      xN      on N consecutive attempts (default 1)\n"
     "      DEVICE  only on that virtual device, from 1 (default: on every one)"},
};

// The option called `name` into `found`.
bool FindOption(const std::string& name, OptionSpec& found) {
    // Compares whole names, so abbreviations are not accepted; the caller has already cut off
    // "=VALUE". When nothing fits, found is left as it was.
    for (const OptionSpec& o : kOptions) {
        if (name == o.name) {
            found = o;
            return true;
        }
    }
    return false;
}

// An option as met on the command line, kept with its raw value until the command is known and its
// apply function can run.
struct Given {
    OptionSpec spec;
    std::string value;
};

// How a command is written and how many operands it takes. The count is exact: fewer and more are
// both usage errors.
struct CommandSpec {
    const char* name;
    CommandKind kind;
    std::size_t operands;
    const char* operandNames;
};

// Each CommandKind but None needs a row here, since ParseCommandLine uses FindCommand's result
// without a null check.
const CommandSpec kCommands[] = {
    {"verify", CommandKind::Verify, 1, "IMAGE"},
    {"stamp", CommandKind::Stamp, 2, "RAW OUT"},
    {"update", CommandKind::Update, 1, "IMAGE"},
    {"list", CommandKind::List, 0, ""},
};

// Written out by hand for the error texts, so it has to change together with kCommands, as does
// the command list in HelpText.
const char kCommandNames[] = "verify, stamp, update or list";

// Returns null for CommandKind::None, which has no row. The pointer goes into the static table and
// stays valid.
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

// Works on a local Invocation and copies it out before each return, so even after an error the
// caller has the command, if it was recognised by then. In "--bogus update" the option fails first
// and the command is still None.
bool ParseCommandLine(int argc, const char* const* argv, Invocation& invocation, std::string& error) {
    Invocation inv;
    inv.arguments.assign(argv, argv + argc);
    // Alone, --version (or -V) asks for the program's version; with stamp it takes a value.
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        inv.version = true;
        invocation = inv;
        return true;
    }
    // Holds the options in the order they were given until the whole line has been read.
    std::vector<Given> given;
    bool optionsEnded = false;
    std::string waitValue;  // a number that stood after a bare --wait: the value meant for it
    bool versionAsked = false;  // --version without its value, or -V, beside a command
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] == std::string("-h") ? "--help" : argv[i];
        // As the last argument --version can't have a value, so it is noted and judged once the
        // command is known. Further forward it is the ordinary option and takes the next argument,
        // as in "stamp --version 1.2 RAW OUT".
        if (!optionsEnded && (arg == "-V" || (arg == "--version" && i + 1 == argc))) {
            versionAsked = true;
            continue;
        }
        // Only looks ahead and consumes nothing: the number may really be an operand, such as an
        // image file called 2024. It is used for a hint if the operand count turns out wrong.
        if (!optionsEnded && arg == "--wait" && i + 1 < argc && !std::string(argv[i + 1]).empty() &&
            std::string(argv[i + 1]).find_first_not_of("0123456789") == std::string::npos)
            waitValue = argv[i + 1];
        // Only the first "--" ends the options; a second one is an operand like any other. This is
        // how a file whose name starts with '-' can be given.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" and an empty argument are too short to be options and count as words. The
        // first word is the command, and the later ones are its operands.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (inv.command == CommandKind::None) {
                for (const CommandSpec& c : kCommands)
                    if (arg == c.name) inv.command = c.kind;
                if (inv.command == CommandKind::None) {
                    error = "unknown command '" + arg + "' (" + kCommandNames + ")";
                    invocation = inv;
                    return false;
                }
            } else {
                inv.operands.push_back(arg);
            }
            continue;
        }
        // Cuts at the first '=', so a value may contain more of them: "--serial=A=B" gives the
        // name --serial and the value A=B. Without '=' the name is the whole argument.
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        OptionSpec spec{};
        if (!FindOption(name, spec)) {
            error = "unknown option '" + name + "'";
            invocation = inv;
            return false;
        }
        std::string value;
        if (spec.value == Value::Optional) {
            // "--wait=" leaves the value empty and so acts like a bare --wait.
            if (eq != std::string::npos) value = arg.substr(eq + 1);
        } else if (spec.value == Value::Required) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                // Takes the next argument as it stands, even one that starts with '-', and steps i
                // past it so that the loop doesn't read it again.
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
        // For example, --json carries kUpdate | kList, which is 12; stamp's bit is 2, 12 & 2 is 0,
        // and the option is refused. Without a command the check is skipped, as that error is
        // reported further down.
        if ((spec.commands & Bit(inv.command)) == 0 && inv.command != CommandKind::None) {
            error = std::string("option ") + spec.name + " is not valid with " + CommandName(inv.command);
            invocation = inv;
            return false;
        }
        // Runs in command line order, so of a repeated single-valued option the last one counts,
        // while the plugs add up.
        if (!spec.apply(inv, spec.name, value, error)) {
            invocation = inv;
            return false;
        }
    }
    // From here on inv is only read, so the checks below can return without copying it again.
    invocation = inv;
    // Help comes before the checks for a missing command, operands and combinations, so "update
    // --help" works without an image. An unknown option or a bad value has already failed above.
    if (inv.help) return true;
    // The program's version is asked for alone, not of a command.
    if (versionAsked) {
        // For stamp the option exists and merely lacks its value, so it gets that message;
        // elsewhere the user is pointed to the program's own version.
        if (inv.command == CommandKind::Stamp)
            error = "option --version needs a value";
        else
            error = (inv.command == CommandKind::None ? std::string("--version takes no other arguments")
                                                      : std::string(CommandName(inv.command)) +
                                                            " has no version of its own") +
                    "; 'daxo-updater --version' gives the program's";
        return false;
    }
    if (inv.command == CommandKind::None) {
        error = std::string("no command given (") + kCommandNames + ")";
        return false;
    }
    // A second pass over the options, because only now is it certain whether --simulate stood
    // anywhere on the line.
    for (const auto& [spec, value] : given) {
        if (spec.needsSimulate && !inv.simulate) {
            error = std::string("option ") + spec.name + " is only valid with --simulate";
            return false;
        }
    }
    // Not null here: None has been turned away above, and every other kind has a row in kCommands.
    const CommandSpec* command = FindCommand(inv.command);
    // A separate message, since operandNames is empty for such a command and the general text
    // below would have nothing to name.
    if (command->operands == 0 && !inv.operands.empty()) {
        error = std::string(command->name) + " takes no arguments";
        return false;
    }
    // "update fw.bin --wait 5" arrives here with two operands, fw.bin and 5, where one is wanted;
    // the message then suggests --wait=5.
    if (inv.operands.size() != command->operands) {
        error = std::string(command->name) + " takes " + command->operandNames +
                (inv.operands.size() < command->operands ? ": missing" : ": too many arguments");
        // --wait takes its optional value only after '=': "--wait 5" left 5 as an argument.
        if (inv.operands.size() > command->operands && !waitValue.empty())
            error += " (to wait up to " + waitValue + " s, write --wait=" + waitValue + ")";
        return false;
    }
    if (inv.command == CommandKind::Stamp && !inv.hasStampVersion) {
        error = "stamp needs --version MAJOR.MINOR";
        return false;
    }
    // The message names just one conflicting option, picked in the same order as the condition
    // tests them.
    if (inv.station && (inv.all || inv.hasSerial || inv.hasPath || inv.wait)) {
        error = std::string("option --station takes each device as it is connected: it does not go with ") +
                (inv.all ? "--all" : inv.hasSerial ? "--serial" : inv.hasPath ? "--path" : "--wait");
        return false;
    }
    if (inv.count > 0 && !inv.station) {
        error = "option --count is only valid with --station";
        return false;
    }
    // --wait is not excluded here: FindDevices then waits until at least one device is there, and
    // --all takes those it finds.
    if (inv.all && (inv.hasSerial || inv.hasPath)) {
        error = std::string("option --all takes every device: it does not go with ") +
                (inv.hasSerial ? "--serial" : "--path");
        return false;
    }
    const int devices = inv.tavrins.devices;
    // The end of the sentence shared by both messages below, in the singular for one device:
    // "there is 1 virtual device", "there are 3 virtual devices".
    const std::string thereAre =
        devices == 1 ? "is 1 virtual device" : "are " + std::to_string(devices) + " virtual devices";
    DeviceMismatch mismatch;
    // Can only be judged after all options, since the device count may be given after the options
    // that depend on it.
    if (FindDeviceMismatch(inv.tavrins, mismatch)) {
        error = std::string(mismatch.option) +
                (mismatch.namesDevice ? " names device " + std::to_string(mismatch.count)
                                      : " is given " + std::to_string(mismatch.count) + " times") +
                ", but there " + thereAre;
        return false;
    }
    for (const VirtualPlug& plug : inv.simPlugs) {
        // Device 0, meaning every device, never exceeds the count and so passes. With
        // --sim-devices 2, "--sim-leave 500@3" is refused.
        if (plug.device > devices) {
            error = std::string(plug.arrives ? "--sim-arrive" : "--sim-leave") + " names device " +
                    std::to_string(plug.device) + ", but there " + thereAre;
            return false;
        }
    }
    return true;
}

std::string UsageHint(CommandKind command) {
    // Without a command the name is left out, giving "Run 'daxo-updater --help' for usage."; for
    // update it becomes 'daxo-updater update --help'.
    const std::string name = command == CommandKind::None ? "" : std::string(" ") + CommandName(command);
    return "Run 'daxo-updater" + name + " --help' for usage.";
}

namespace {

// What a command's help tells before its options: how it is called, what it
// does, its exit status.
const char* About(CommandKind command) {
    switch (command) {
        case CommandKind::Verify:
            return "usage: daxo-updater verify [--config FILE] IMAGE\n"
                   "\n"
                   "Reads the configuration, loads IMAGE and checks its size, vendor id, product id\n"
                   "and checksum, and, when the configuration names trusted keys, its signature\n"
                   "IMAGE.minisig, printing the same lines as the updater's window.\n"
                   "Exit status: 0 verified, 1 not verified or not loadable, 2 configuration\n"
                   "unreadable or usage error.\n"
                   "\n";
        case CommandKind::Stamp:
            return "usage: daxo-updater stamp [--config FILE] RAW OUT --version MAJOR.MINOR\n"
                   "\n"
                   "Takes RAW, a raw image of exactly the configured size, writes the configured\n"
                   "vendor id, product id and version byte at their offsets and then the checksum,\n"
                   "and saves the result as OUT. RAW itself is never changed; OUT may not be RAW.\n"
                   "\n";
        case CommandKind::Update:
            return "usage: daxo-updater update [OPTIONS] [--simulate [SIM OPTIONS]] IMAGE\n"
                   "\n"
                   "Verifies IMAGE, connects to the device and writes the image into it: erase,\n"
                   "16 bytes per data report, get version, end. Status lines go to standard output,\n"
                   "the final message last; the progress goes to standard error.\n"
                   "When several devices match, choose one with --serial or --path, or take them\n"
                   "all with --all; without a choice nothing is written.\n"
                   "With --station it waits for devices and updates each one as it is connected,\n"
                   "several at once, and not again until it has been unplugged: a line per device\n"
                   "as it ends (with --json: a JSON line), a summary at Ctrl-C or after --count\n"
                   "devices.\n"
                   "Exit status: 0 update complete (with --all: on every device; with --station:\n"
                   "on every device it took, at least one, and --count reached), 1 any failure,\n"
                   "2 configuration unreadable, several devices without a choice, or usage error.\n"
                   "\n";
        case CommandKind::List:
            return "usage: daxo-updater list [--config FILE] [--json] [--simulate [SIM OPTIONS]]\n"
                   "\n"
                   "Lists every attached HID device with the configured vendor and product ids,\n"
                   "one line each: path, serial number, manufacturer and product. Control\n"
                   "characters in the device's strings are shown escaped (\\n, \\t, \\x1b, and a\n"
                   "backslash as \\\\); --json gives the strings as the device does.\n"
                   "Exit status: 0 at least one found, 1 none found, 2 configuration unreadable\n"
                   "or usage error.\n"
                   "\n";
        case CommandKind::None:
            break;
    }
    return "";
}

}  // namespace

std::string HelpText(CommandKind command) {
    // The overview has no option table, so it returns before Bit, which would select every option
    // for None.
    if (command == CommandKind::None)
        return "usage: daxo-updater COMMAND [OPTIONS] ARGUMENTS\n"
               "\n"
               "Firmware updater for the Tavrin, on a real device or a virtual one.\n"
               "\n"
               "Commands:\n"
               "  verify IMAGE                            check a firmware image\n"
               "  stamp RAW OUT --version MAJOR.MINOR     make an image from a raw one\n"
               "  update IMAGE                            write an image into the device\n"
               "  list                                    list the attached devices\n"
               "\n"
               "  --help                                  show this help\n"
               "\n"
               "Run 'daxo-updater COMMAND --help' for a command's options;\n"
               "'daxo-updater --version' for the program's version and its document's.\n";
    // The command's options, as the table has them: each text starts in one
    // column, past the longest option that leaves an 80-column line room for it;
    // a longer one has its text two spaces after it.
    constexpr std::size_t kIndent = 2, kGap = 2, kLongestInColumn = 23;
    const unsigned bit = Bit(command);
    std::size_t column = 0;
    // Measures only the options this command accepts, so the column differs between commands. For
    // stamp the longest is "--version MAJOR.MINOR" with 21 characters, which makes the column 21 +
    // 2 + 2 = 25; for verify it is "--config FILE" with 13, giving 17.
    for (const OptionSpec& o : kOptions)
        if ((o.commands & bit) != 0 && std::strlen(o.shown) <= kLongestInColumn)
            column = std::max(column, std::strlen(o.shown));
    column += kIndent + kGap;
    std::string text = About(command);
    for (const OptionSpec& o : kOptions) {
        if ((o.commands & bit) == 0) continue;
        std::string line = std::string(kIndent, ' ') + o.shown;
        // Pads up to the column if at least the gap fits in. For update the column is 27: "--help"
        // with its indent is 8 long and gets 19 spaces, while "--sim-arrive MS[@DEVICE]" is 26
        // long and gets just the two of the gap.
        line.append(line.size() + kGap <= column ? column - line.size() : kGap, ' ');
        std::string help = o.help;
        // Replaces the first occurrence only; 7 is the length of "COMMAND". The text of --simulate
        // becomes "update virtual devices instead of real ones" for update.
        const std::size_t named = help.find("COMMAND");
        if (named != std::string::npos) help.replace(named, 7, CommandName(command));
        std::size_t start = 0;
        // Goes through the help text line by line. After the last part start is size + 1, which
        // ends the loop; the <= means an empty text would still print its option.
        for (bool first = true; start <= help.size(); first = false) {
            std::size_t end = help.find('\n', start);
            if (end == std::string::npos) end = help.size();
            const std::string part = help.substr(start, end - start);
            start = end + 1;
            // From the second line on there is no option name to show. A part that starts with a
            // space, such as the KIND and TARGET lines of --sim-fault, gets only the small indent
            // in front of its own; others go under the column.
            if (!first) line = part.rfind(' ', 0) == 0 ? std::string(kIndent, ' ') : std::string(column, ' ');
            text += line + part + "\n";
        }
    }
    return text;
}
