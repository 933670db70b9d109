/*
 * Turns option text into SimOptions through one table, in which each option has its name, whether
 * it takes a value and the function that applies it. ParseSimOptionText splits a setting into
 * words and passes each option to ApplySimOption, which looks it up and runs its function; the
 * small parsers for numbers, versions and faults do the checking. Parsers work on local copies and
 * assign the caller's object only on success, so a failure half way changes nothing but the error
 * text. FaultsForDevice later picks the faults that concern one device.
 */
#include "sim/SimOptions.h"

#include <cstddef>
#include <sstream>

namespace {

struct KindName {
    const char* name;
    sim::FaultKind kind;
};

const KindName kKinds[] = {
    {"refuse", sim::FaultKind::Refuse}, {"drop", sim::FaultKind::Drop},
    {"late", sim::FaultKind::Late},     {"wrong", sim::FaultKind::Wrong},
    {"garbage", sim::FaultKind::Garbage}, {"unplug", sim::FaultKind::Unplug},
};

struct TargetName {
    const char* name;
    sim::FaultTarget target;
    bool indexed;  // written as name:K
};

const TargetName kTargets[] = {
    {"start", sim::FaultTarget::Start, false},     {"erase", sim::FaultTarget::Erase, false},
    {"data", sim::FaultTarget::Data, true},        {"version", sim::FaultTarget::Version, false},
    {"end", sim::FaultTarget::End, false},
};

constexpr long kMaxCount = 1000000;

// Has nine digits, the longest text ParseBoundedInt accepts, so a limit with more digits would
// need that function changed too. The limits here also fit an int, which the casts after parsing
// rely on.
constexpr long kMaxDataIndex = 100000000;

constexpr long kMaxLatencyMs = 60000;

using Apply = bool (*)(SimOptions&, const std::string& value, std::string& error);

struct SimOptionEntry {
    SimOptionSpec spec;
    Apply apply;
};

// The functions report failure by returning false with `error` set. They may write to their
// SimOptions freely, because ApplySimOption hands them a copy and drops it on failure.
const SimOptionEntry kSimOptions[] = {
    {{"--sim-latency", true},
     [](SimOptions& o, const std::string& v, std::string& error) {
         long ms = 0;
         if (!ParseBoundedInt(v, 0, kMaxLatencyMs, ms)) {
             error = "--sim-latency wants milliseconds from 0 to " + std::to_string(kMaxLatencyMs) + ", not '" +
                     v + "'";
             return false;
         }
         o.latencyMs = static_cast<int>(ms);
         return true;
     }},
    {{"--sim-version", true},
     [](SimOptions& o, const std::string& v, std::string& error) {
         if (!ParseVersionText(v, o.version)) {
             error = "--sim-version wants MAJOR.MINOR, each 0 to 15, not '" + v + "'";
             return false;
         }
         o.hasVersion = true;
         return true;
     }},
    {{"--sim-not-upgrade", false},
     [](SimOptions& o, const std::string&, std::string&) {
         o.notUpgrade = true;
         return true;
     }},
    {{"--sim-absent", false},
     [](SimOptions& o, const std::string&, std::string&) {
         o.absent = true;
         return true;
     }},
    {{"--sim-fault", true},
     [](SimOptions& o, const std::string& v, std::string& error) {
         sim::Fault fault;
         int device = 0;
         std::string why;
         if (!ParseFaultText(v, fault, why, &device)) {
             error = "invalid --sim-fault '" + v + "': " + why;
             return false;
         }
         // Keeps the two lists in step when `faults` was filled without device numbers: with two
         // faults and no numbers, naming device 3 gives {0, 0, 3}, so the 3 stands beside the new
         // fault.
         o.faultDevices.resize(o.faults.size(), 0);
         o.faults.push_back(fault);
         o.faultDevices.push_back(device);
         return true;
     }},
};

// The pointer leads into the static table, so it stays valid for the whole program and callers
// must not free it.
const SimOptionEntry* FindEntry(const std::string& name) {
    for (const SimOptionEntry& e : kSimOptions)
        if (name == e.spec.name) return &e;
    return nullptr;
}

}  // namespace

const SimOptionSpec* FindSimOption(const std::string& name) {
    const SimOptionEntry* entry = FindEntry(name);
    return entry != nullptr ? &entry->spec : nullptr;
}

bool ApplySimOption(const std::string& name, const std::string& value, SimOptions& options, std::string& error) {
    const SimOptionEntry* entry = FindEntry(name);
    if (entry == nullptr) {
        error = "unknown option '" + name + "'";
        return false;
    }
    SimOptions changed = options;
    if (!entry->apply(changed, value, error)) return false;
    options = changed;
    return true;
}

bool ParseSimOptionText(const std::string& text, SimOptions& options, std::string& error) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    // "on" counts only as the sole word; beside other words it is looked up as an option and
    // refused as unknown.
    if (words.size() == 1 && words[0] == "on") {
        options = SimOptions();
        return true;
    }
    if (words.empty()) {
        error = "empty: write on, or --sim-* options";
        return false;
    }
    // Starts from the defaults, not from the caller's options, so a setting replaces earlier
    // values instead of adding to them. Within one setting a repeated option overwrites the
    // previous value, while each --sim-fault adds a fault.
    SimOptions parsed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::size_t eq = word.find('=');
        // Without '=' `eq` is npos, and substr then returns the whole word.
        const std::string name = word.substr(0, eq);
        const SimOptionSpec* spec = FindSimOption(name);
        if (spec == nullptr) {
            error = "unknown option '" + name +
                    "' (on, or --sim-latency, --sim-version, --sim-not-upgrade, --sim-absent, --sim-fault)";
            return false;
        }
        std::string value;
        if (spec->takesValue) {
            if (eq != std::string::npos) {
                value = word.substr(eq + 1);
            } else if (i + 1 < words.size()) {
                // The next word is taken whatever it looks like, and the index moves past it so
                // that it is not read as an option. "--sim-latency --sim-absent" therefore fails
                // on the bad number "--sim-absent".
                value = words[++i];
            } else {
                error = "option " + name + " needs a value";
                return false;
            }
        } else if (eq != std::string::npos) {
            error = "option " + name + " takes no value";
            return false;
        }
        // The programs have one virtual device: a fault here names none, as one
        // meant for another device would fire on it.
        sim::Fault fault;
        std::string why;
        // Called without a device pointer, so a second '@' is refused here. ApplySimOption does
        // pass one and would accept "drop@data:5@2", which is why this check has to come first.
        if (name == "--sim-fault" && !ParseFaultText(value, fault, why)) {
            error = "invalid --sim-fault '" + value + "': " + why;
            return false;
        }
        if (!ApplySimOption(name, value, parsed, error)) return false;
    }
    options = parsed;
    return true;
}

bool ParseVersionText(const std::string& text, unsigned char& version) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    long major = 0;
    long minor = 0;
    // Splitting at the first dot leaves any further one in the minor part, where it is no digit:
    // "1.2.3" fails on "2.3". "1.2" gives (1 << 4) | 2, which is 0x12.
    if (!ParseBoundedInt(text.substr(0, dot), 0, 15, major) || !ParseBoundedInt(text.substr(dot + 1), 0, 15, minor))
        return false;
    version = static_cast<unsigned char>((major << 4) | minor);
    return true;
}

bool ParseBoundedInt(const std::string& text, long min, long max, long& value) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the loop below cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return false;
    value = v;
    return true;
}

std::vector<sim::Fault> FaultsForDevice(const SimOptions& options, int device) {
    std::vector<sim::Fault> faults;
    for (std::size_t i = 0; i < options.faults.size(); ++i) {
        // A fault without an entry in `faultDevices` is treated as meant for every device, the
        // same as an entry of 0.
        const int meant = i < options.faultDevices.size() ? options.faultDevices[i] : 0;
        if (meant == 0 || meant == device) faults.push_back(options.faults[i]);
    }
    return faults;
}

bool ParseFaultText(const std::string& text, sim::Fault& fault, std::string& error, int* device) {
    const std::size_t at = text.find('@');
    if (at == std::string::npos) {
        // The whole form the caller takes, a device part only where one may be named.
        error = device != nullptr
                    ? "expected KIND@TARGET[xN][@DEVICE], for instance drop@data:5, refuse@erasex3 or unplug@data:9@2"
                    : "expected KIND@TARGET[xN], for instance drop@data:5 or refuse@erasex3";
        return false;
    }
    // A second '@' names the device.
    const std::size_t deviceAt = text.find('@', at + 1);
    // With no second '@' this is the whole text. `at` lies before the cut, so it is still a valid
    // position in faultText.
    const std::string faultText = text.substr(0, deviceAt);
    sim::Fault parsed;
    const std::string kindText = faultText.substr(0, at);
    bool kindFound = false;
    for (const KindName& k : kKinds) {
        if (kindText == k.name) {
            parsed.kind = k.kind;
            kindFound = true;
        }
    }
    if (!kindFound) {
        error = "unknown fault kind '" + kindText + "' (refuse, drop, late, wrong, garbage or unplug)";
        return false;
    }

    std::string rest = faultText.substr(at + 1);
    for (const TargetName& t : kTargets) {
        const std::string name = t.name;
        // Only the beginning is compared, since a count or index may follow. This works while no
        // target's name begins with another's; a new name that breaks this would make the table's
        // order matter.
        if (rest.compare(0, name.size(), name) != 0) continue;
        std::string tail = rest.substr(name.size());
        parsed.target = t.target;
        if (t.indexed) {
            if (tail.empty() || tail[0] != ':') {
                error = "the target data needs the report index, as data:K";
                return false;
            }
            const std::size_t x = tail.find('x');
            // For "data:5x3" the tail is ":5x3" and x is 2, so one character, "5", is the index
            // and "x3" remains for the count below. Without an 'x' everything after the colon is
            // the index.
            const std::string indexText = tail.substr(1, x == std::string::npos ? std::string::npos : x - 1);
            long index = 0;
            if (!ParseBoundedInt(indexText, 0, kMaxDataIndex, index)) {
                error = "data report index '" + indexText + "' is not a number from 0 to " +
                        std::to_string(kMaxDataIndex);
                return false;
            }
            parsed.index = static_cast<int>(index);
            tail = x == std::string::npos ? std::string() : tail.substr(x);
        }
        if (!tail.empty()) {
            // Catches longer words that merely begin with a target's name: "ended" matches end,
            // leaves "ed" and is refused as unknown.
            if (tail[0] != 'x') {
                error = "unknown fault target '" + rest + "' (start, erase, data:K, version or end)";
                return false;
            }
            long count = 0;
            if (!ParseBoundedInt(tail.substr(1), 1, kMaxCount, count)) {
                error = "repeat count '" + tail.substr(1) + "' is not a number from 1 to " +
                        std::to_string(kMaxCount);
                return false;
            }
            parsed.count = static_cast<int>(count);
        }
        // Stays 0 when the text names no device. An explicit 0 is refused below, so the caller can
        // tell the two apart.
        long deviceNumber = 0;
        if (deviceAt != std::string::npos) {
            const std::string deviceText = text.substr(deviceAt + 1);
            if (device == nullptr) {
                error = "this fault cannot name a device ('@" + deviceText + "')";
                return false;
            }
            if (!ParseBoundedInt(deviceText, 1, kMaxFaultDevice, deviceNumber)) {
                error = "device '" + deviceText + "' is not a number from 1 to " + std::to_string(kMaxFaultDevice);
                return false;
            }
        }
        // The outputs are written only here, after the last check, so that an error in the device
        // part leaves the fault untouched as well.
        fault = parsed;
        if (device != nullptr) *device = static_cast<int>(deviceNumber);
        return true;
    }
    error = "unknown fault target '" + rest + "' (start, erase, data:K, version or end)";
    return false;
}
