#include "tests/support/LogindStandIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace logindtest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Debian's interpreter, where python3-dbusmock is installed (not one a PATH may put first).
constexpr const char* kPython = "/usr/bin/python3";

// Everyone may own and call anything: a bus for one test.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// Returns the child's pid, or -1 when fork fails; the child itself does not return. args[0] must
// be a full path, because execv does not search PATH. Both output streams are appended to the log,
// which output() reads later.
int Start(const std::vector<std::string>& args, const std::string& log, const std::string& address) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // goes with the test, also when the test is killed
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The bus daemon is started with an empty address and keeps the inherited environment; the
    // mock gets the private bus.
    if (!address.empty()) setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers that the
    // child copied from the test.
    _exit(127);
}

// Asks with SIGTERM, polls for up to 5 seconds, then kills. Each way out of the wait leaves no
// zombie of this child behind.
void End(int pid) {
    // A child that was not started has pid -1, and kill(-1) would signal every process the user
    // may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};
struct Message {
    sd_bus_message* message = nullptr;
    ~Message() { sd_bus_message_unref(message); }
};
struct Error {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Error() { sd_bus_error_free(&error); }
};

// sd_bus_new stores the connection in the caller's Bus at once, so its destructor also releases
// one that fails at a later step. The bus client setting makes sd-bus register with Hello, which a
// message bus demands before other calls.
bool Connect(const std::string& address, Bus& bus) {
    return sd_bus_new(&bus.bus) >= 0 && sd_bus_set_address(bus.bus, address.c_str()) >= 0 &&
           sd_bus_set_bus_client(bus.bus, 1) >= 0 && sd_bus_start(bus.bus) >= 0;
}

bool NameOwned(const std::string& address, const char* name) {
    // Destroyed in reverse order: the reply and the error are released before the connection
    // closes.
    Bus bus;
    if (!Connect(address, bus)) return false;
    Error error;
    Message reply;
    // An int, because sd-bus writes a D-Bus boolean as one; a bool here would be overrun.
    int owned = 0;
    return sd_bus_call_method(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", &error.error, &reply.message, "s", name) >= 0 &&
           sd_bus_message_read(reply.message, "b", &owned) >= 0 && owned;
}

// Tries at least once and then every 20 ms for about 20 seconds. The parameter is a plain function
// pointer, so a lambda passed here cannot capture and gets the address as its argument.
bool WaitUntil(bool (*done)(const std::string&), const std::string& address) {
    const auto deadline = Clock::now() + 20s;
    while (!done(address)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

std::string NoBusAddress(const std::string& folder) { return "unix:path=" + folder + "/no-system-bus"; }

SilentBus::SilentBus(bool signsIn) : signsIn_(signsIn) {
    char pattern[] = "/tmp/daxo-silent-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr || pipe2(stop_, O_CLOEXEC) != 0) return;
    dir_ = pattern;
    const std::string socketPath = dir_ + "/system_bus_socket";
    address_ = "unix:path=" + socketPath;
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The path has 45 characters, well within sun_path's 108 bytes on Linux.
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", socketPath.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        listen(listener, 16) != 0) {
        if (listener >= 0) close(listener);
        return;
    }
    // Set before the thread starts, since serve() reads it. It is also what ready() looks at, so
    // it stays -1 when binding or listening fails.
    listener_ = listener;
    thread_ = std::thread([this] { serve(); });
}

SilentBus::~SilentBus() {
    // The byte wakes a poll that has no timeout. The join must come before the descriptors are
    // closed, because serve() uses them until it returns.
    if (thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void SilentBus::serve() {
    // Slot 0 is the stop pipe, slot 1 the listener, and connections follow from slot 2, so
    // connection i has its sign-in flag at i - 2.
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<bool> signedIn;  // per connection, from fds[2]
    while (poll(fds.data(), fds.size(), -1) >= 0 && fds[0].revents == 0) {
        if ((fds[1].revents & POLLIN) != 0) {
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                fds.push_back({connection, POLLIN, 0});
                signedIn.push_back(false);
                ++taken_;
            }
        }
        // A connection accepted in this round was added with revents 0, so it is passed over until
        // the next poll.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            char buffer[512];
            // What arrives is read and dropped; zero or less means that the caller closed or the
            // read failed.
            if (read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                close(fds[i].fd);
                // The entry stays in place because erasing it would shift the later connections
                // away from their flags in signedIn.
                fds[i].fd = -1;  // the caller has gone: poll passes it by
                continue;
            }
            // The server's side of the sign-in, to a caller that sent its
            // AUTH, NEGOTIATE_UNIX_FD and BEGIN at once, as sd-bus does.
            if (signsIn_ && !signedIn[i - 2]) {
                // Sent without the terminating null, which is not part of the protocol.
                static const char kSignIn[] = "OK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n";
                (void)!write(fds[i].fd, kSignIn, sizeof kSignIn - 1);
                signedIn[i - 2] = true;
            }
        }
    }
    // Live connections are held until the end, so a waiting caller meets silence rather than a
    // closed socket.
    for (std::size_t i = 2; i < fds.size(); ++i)
        if (fds[i].fd >= 0) close(fds[i].fd);
}

LogindStandIn::LogindStandIn(Logind logind) {
    char pattern[] = "/tmp/daxo-logind-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::string socket = dir_ + "/system_bus_socket";
    address_ = "unix:path=" + socket;
    std::string config = kBusConfig;
    // 8 is the length of @SOCKET@.
    config.replace(config.find("@SOCKET@"), 8, socket);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(dir_ + "/bus.conf") << config;

    // With --nofork the daemon keeps the pid that Start returned, which End needs to stop it.
    busPid_ = Start({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir_ + "/bus.conf"},
                    dir_ + "/bus.log", "");
    if (!WaitUntil([](const std::string& a) { Bus bus; return Connect(a, bus); }, address_)) return;

    const std::vector<std::string> mock = {kPython, "-m", "dbusmock", "--system"};
    switch (logind) {
        case Logind::None:
            ready_ = true;
            return;
        case Logind::Mock: {
            std::vector<std::string> args = mock;
            args.insert(args.end(), {"--template", "logind"});
            mockPid_ = Start(args, dir_ + "/mock.log", address_);
            break;
        }
        case Logind::Silent: {
            std::vector<std::string> args = mock;
            // Without a template the mock takes a name, a path and an interface, and has no
            // Inhibit until one is added below.
            args.insert(args.end(), {"org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager"});
            mockPid_ = Start(args, dir_ + "/mock.log", address_);
            break;
        }
    }
    if (!WaitUntil([](const std::string& a) { return NameOwned(a, "org.freedesktop.login1"); }, address_)) return;
    if (logind == Logind::Silent) {
        // An Inhibit that holds the mock's only thread longer than any caller waits.
        Bus bus;
        Error error;
        // AddMethod takes the interface, the method's name, its input and output signatures, and
        // the Python body to run. The body's sleep lasts 3 seconds.
        if (!Connect(address_, bus) ||
            sd_bus_call_method(bus.bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                               "AddMethod", &error.error, nullptr, "sssss", "org.freedesktop.login1.Manager",
                               "Inhibit", "ssss", "h", "import time\ntime.sleep(3)") < 0)
            return;
    }
    ready_ = true;
}

LogindStandIn::~LogindStandIn() {
    // The mock is a client of the bus, so it goes first.
    End(mockPid_);
    End(busPid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// An empty list means that logind answered and holds no locks; nullopt means that the question
// failed.
std::optional<std::vector<Inhibitor>> LogindStandIn::inhibitors() const {
    Bus bus;
    if (!Connect(address_, bus)) return std::nullopt;
    Error error;
    Message reply;
    if (sd_bus_call_method(bus.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error.error, &reply.message, "") < 0)
        return std::nullopt;
    std::vector<Inhibitor> list;
    if (sd_bus_message_enter_container(reply.message, 'a', "(ssssuu)") < 0) return std::nullopt;
    for (;;) {
        const char *what, *who, *why, *mode;
        uint32_t uid, pid;
        // Returns 0 at the end of the array. The strings belong to the reply, so push_back copies
        // them into the Inhibitor; uid and pid are read because the signature has them, then
        // dropped.
        const int r = sd_bus_message_read(reply.message, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        list.push_back({what, who, why, mode});
    }
    return list;
}

std::string LogindStandIn::output() const {
    std::ostringstream text;
    for (const char* name : {"/bus.log", "/mock.log"}) {
        std::ifstream in(dir_ + name);
        text << name + 1 << ":\n" << in.rdbuf() << "\n";
    }
    return text.str();
}

}  // namespace logindtest
