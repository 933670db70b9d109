/*
 * Turns a fault written as text into a sim::Fault. ParseFaultText splits at the first '@', looks
 * up the kind and then the target in two tables, and peels the report index and the repeat count
 * off what follows the target's name. Both numbers go through ParseBoundedInt, which also sets
 * their limits.
 */
#include "app/cli/FaultText.h"

#include <cstddef>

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

}  // namespace

// Nine characters at most keep the sum at 999999999 or below, which fits even a 32-bit long, so
// the range check comes after the loop. Leading zeros count towards the nine. On failure `value`
// is left untouched.
bool ParseBoundedInt(const std::string& text, long min, long max, long& value) {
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

bool ParseFaultText(const std::string& text, sim::Fault& fault, std::string& error) {
    const std::size_t at = text.find('@');
    if (at == std::string::npos) {
        error = "expected KIND@TARGET[xN], for instance drop@data:5 or refuse@erasex3";
        return false;
    }
    // Filled in step by step and copied to `fault` only on success; without xN, its count stays as
    // constructed.
    sim::Fault parsed;
    const std::string kindText = text.substr(0, at);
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

    std::string rest = text.substr(at + 1);
    for (const TargetName& t : kTargets) {
        const std::string name = t.name;
        // Matches a prefix, so "erasex3" gives erase with the tail "x3". No name in the table
        // begins another, so their order does not matter.
        if (rest.compare(0, name.size(), name) != 0) continue;
        std::string tail = rest.substr(name.size());
        parsed.target = t.target;
        if (t.indexed) {
            if (tail.empty() || tail[0] != ':') {
                error = "the target data needs the report index, as data:K";
                return false;
            }
            const std::size_t x = tail.find('x');
            // For "data:5x3" the tail is ":5x3" and x is 2: one character, "5", is the index, and
            // "x3" remains for the count. "data:x3" gives an empty index, which ParseBoundedInt
            // refuses.
            const std::string indexText = tail.substr(1, x == std::string::npos ? std::string::npos : x - 1);
            long index = 0;
            if (!ParseBoundedInt(indexText, 0, 100000000, index)) {
                error = "data report index '" + indexText + "' is not a number from 0";
                return false;
            }
            parsed.index = static_cast<int>(index);
            tail = x == std::string::npos ? std::string() : tail.substr(x);
        }
        if (!tail.empty()) {
            // Also catches words that merely begin with a target's name, such as "starts".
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
        fault = parsed;
        return true;
    }
    error = "unknown fault target '" + rest + "' (start, erase, data:K, version or end)";
    return false;
}
