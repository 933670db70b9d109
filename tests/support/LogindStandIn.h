#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// A system bus of the test's own (dbus-daemon with a private configuration)
// and, on it, logind as Debian's test tooling mocks it (python3-dbusmock's
// logind template). Programs find it through DBUS_SYSTEM_BUS_ADDRESS.
namespace logindtest {

struct Inhibitor {
    std::string what, who, why, mode;
    bool operator==(const Inhibitor& other) const {
        return what == other.what && who == other.who && why == other.why && mode == other.mode;
    }
    friend std::ostream& operator<<(std::ostream& out, const Inhibitor& lock) {
        return out << "(" << lock.what << ", " << lock.who << ", " << lock.why << ", " << lock.mode << ")";
    }
};

// What answers on the bus at org.freedesktop.login1.
enum class Logind {
    Mock,    // the logind template: Inhibit gives a lock, ListInhibitors lists the open ones
    None,    // nobody: the bus itself answers that the name has no owner
    Silent,  // owns the name, but its Inhibit does not answer within seconds
};

class LogindStandIn {
public:
    explicit LogindStandIn(Logind logind = Logind::Mock);
    // Ends the daemons and removes their folder.
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    // True once the bus answers and, but for Logind::None, the name is owned.
    bool ready() const { return ready_; }
    // DBUS_SYSTEM_BUS_ADDRESS's value for it.
    const std::string& address() const { return address_; }
    // The locks logind holds now, from ListInhibitors; nothing when it does not answer.
    std::optional<std::vector<Inhibitor>> inhibitors() const;
    // What the daemons wrote, for a failure's message.
    std::string output() const;

private:
    std::string dir_;
    std::string address_;
    int busPid_ = -1;
    int mockPid_ = -1;
    bool ready_ = false;
};

// An address where no bus is.
std::string NoBusAddress(const std::string& folder);

// A system bus that takes every connection and never answers a call: with
// `signsIn` it lets the caller sign in (the authentication's replies) and
// answers nothing after it, not even Hello; without, it answers nothing at all.
class SilentBus {
public:
    explicit SilentBus(bool signsIn);
    // Closes every connection and removes its folder.
    ~SilentBus();
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    bool ready() const { return listener_ >= 0; }
    // DBUS_SYSTEM_BUS_ADDRESS's value for it.
    const std::string& address() const { return address_; }
    // The connections taken so far.
    int connections() const { return taken_; }

private:
    void serve();

    bool signsIn_;
    std::string dir_;
    std::string address_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

}  // namespace logindtest
