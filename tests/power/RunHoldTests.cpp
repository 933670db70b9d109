// The hold a run takes against sleep and shutdown, against a real D-Bus daemon
// with logind as Debian's test tooling mocks it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "power/LogindInhibit.h"
#include "power/RunHold.h"
#include "tests/support/LogindStandIn.h"

namespace {

using namespace logindtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Inhibitor kTavrinRun{"sleep:shutdown:idle", "Daxo Updater", "Writing firmware to a Tavrin", "block"};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(RunHoldTest, LogindHoldsEachRunsLockUntilItEnds) {
    LogindStandIn logind;
    ASSERT_TRUE(logind.ready()) << logind.output();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);

    auto first = std::make_unique<RunHold>("run_hold_tests", "Tavrin");
    EXPECT_TRUE(first->held());
    EXPECT_EQ(logind.inhibitors(), std::vector<Inhibitor>{kTavrinRun});
    {
        // A run beside it (update --all) holds a lock of its own.
        const RunHold second("run_hold_tests", "Bench");
        EXPECT_TRUE(second.held());
        const Inhibitor bench{"sleep:shutdown:idle", "Daxo Updater", "Writing firmware to a Bench", "block"};
        EXPECT_EQ(logind.inhibitors(), (std::vector<Inhibitor>{kTavrinRun, bench}));
    }
    EXPECT_TRUE(WaitUntil([&] { return logind.inhibitors() == std::vector<Inhibitor>{kTavrinRun}; }))
        << "the second run's lock outlived it";
    first.reset();
    EXPECT_TRUE(WaitUntil([&] { return logind.inhibitors() == std::vector<Inhibitor>{}; }))
        << "the first run's lock outlived it";
}

// What is at the system bus's address.
enum class Bus {
    None,
    Daemon,        // dbus-daemon, with the logind given
    Silent,        // takes the connection and answers nothing
    SignsInSilent  // lets the caller sign in, then answers nothing (not even Hello)
};

struct Unanswered {
    const char* name;
    Bus bus;
    Logind logind;  // what answers on the daemon for logind
    const char* reason;
};

void PrintTo(const Unanswered& c, std::ostream* out) { *out << c.name; }

class LogindUnansweredTest : public ::testing::TestWithParam<Unanswered> {};

// Where logind does not answer, the run is told why at once, or after the wait
// it was given: the whole wait, signing in to the bus included.
TEST_P(LogindUnansweredTest, NoLockAndWhy) {
    const Unanswered& c = GetParam();
    std::optional<LogindStandIn> logind;
    std::optional<SilentBus> silent;
    char folder[] = "/tmp/daxo-nobus-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string address = NoBusAddress(folder);
    if (c.bus == Bus::Daemon) {
        logind.emplace(c.logind);
        ASSERT_TRUE(logind->ready()) << logind->output();
        address = logind->address();
    } else if (c.bus != Bus::None) {
        silent.emplace(c.bus == Bus::SignsInSilent);
        ASSERT_TRUE(silent->ready());
        address = silent->address();
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    std::string reason;
    const auto start = Clock::now();
    const int lock = logind::Inhibit({"sleep:shutdown:idle", "Daxo Updater", "test", "block"}, 500, reason);
    const auto took = Clock::now() - start;
    EXPECT_EQ(lock, -1);
    EXPECT_EQ(reason, c.reason);
    EXPECT_LT(took, 2s);
    if (silent) {
        EXPECT_EQ(silent->connections(), 1);
    }
    rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(
    RunHold, LogindUnansweredTest,
    ::testing::Values(
        Unanswered{"NoBus", Bus::None, Logind::None, "no system bus: No such file or directory"},
        Unanswered{"NoLogindOnTheBus", Bus::Daemon, Logind::None,
                   "logind: The name org.freedesktop.login1 was not provided by any .service files"},
        Unanswered{"LogindSilent", Bus::Daemon, Logind::Silent, "logind: no answer in 500 ms"},
        Unanswered{"BusSilent", Bus::Silent, Logind::None, "system bus: no answer in 500 ms"},
        Unanswered{"BusSilentAfterSignIn", Bus::SignsInSilent, Logind::None, "system bus: no answer in 500 ms"}),
    [](const ::testing::TestParamInfo<Unanswered>& param) { return std::string(param.param.name); });

}  // namespace
