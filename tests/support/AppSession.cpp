#include "tests/support/AppSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace macapp {

namespace {

using Clock = std::chrono::steady_clock;

// The environment of this process with `changes` applied (an empty value unsets).
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (changes.count(name) == 0) env.push_back(entry);
    }
    for (const auto& change : changes)
        if (!change.second.empty()) env.push_back(change.first + "=" + change.second);
    return env;
}

struct Spawn {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string workDir;
    std::string out;  // files for standard output and error; empty: /dev/null
    std::string err;
    int keepFd = -1;  // a descriptor the child keeps open
};

// Starts a process in a process group of its own; its pid, or -1.
int Start(const Spawn& spawn) {
    std::vector<char*> argv, env;
    for (const std::string& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : spawn.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // goes with the test, also when the test is killed
    if (!spawn.workDir.empty() && chdir(spawn.workDir.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(spawn.out.empty() ? "/dev/null" : spawn.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(spawn.err.empty() ? "/dev/null" : spawn.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != spawn.keepFd) close(fd);
    execve(argv[0], argv.data(), env.data());
    execvpe(argv[0], argv.data(), env.data());
    _exit(127);
}

void EndGroup(int pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The output of `command`, run by the shell.
std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
        pclose(pipe);
    }
    return text;
}

class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        Spawn spawn;
        // -noreset: a client that comes and goes (the probe of the window manager below)
        // must not reset the server while the window manager connects.
        spawn.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten",
                      "tcp", "-noreset"};
        spawn.env = Environment({});
        spawn.keepFd = fds[1];
        pid_ = Start(spawn);
        close(fds[1]);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1) break;
            if (c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) return;
        // A desktop has a window manager: it frames the windows a program maps and
        // shows every one of them, where bare Xvfb hides what a user would see.
        Spawn manager;
        manager.argv = {"openbox", "--sm-disable"};
        manager.env = Environment({{"DISPLAY", ":" + number}});
        wmPid_ = Start(manager);
        const std::string probe = "xprop -display :" + number + " -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
        const auto managed = Clock::now() + 30s;
        while (Output(probe).find("window id") == std::string::npos) {
            if (Clock::now() >= managed) return;
            std::this_thread::sleep_for(20ms);
        }
        name_ = ":" + number;
    }
    ~Xvfb() {
        EndGroup(wmPid_);
        EndGroup(pid_);
    }
    const std::string& name() const { return name_; }

private:
    int pid_ = -1;
    int wmPid_ = -1;
    std::string name_;
};

// The environment GNUstep gets in a session folder. GNUstep takes the user's
// folders from its configuration file, not from HOME: a configuration of the
// session's own puts its defaults and library there. TEMP holds its per-user
// message ports.
std::map<std::string, std::string> GnustepEnvironment(const std::string& dir) {
    mkdir((dir + "/home").c_str(), 0700);
    mkdir((dir + "/tmp").c_str(), 0700);
    std::string config = ReadText("/etc/GNUstep/GNUstep.conf");
    config += "\nGNUSTEP_USER_CONFIG_FILE=" + dir + "/home/none.conf\n";
    for (const char* folder : {"DEFAULTS_DIR", "DIR_APPS", "DIR_ADMIN_APPS", "DIR_WEB_APPS", "DIR_TOOLS",
                               "DIR_ADMIN_TOOLS", "DIR_LIBRARY", "DIR_HEADERS", "DIR_LIBRARIES", "DIR_DOC",
                               "DIR_DOC_MAN", "DIR_DOC_INFO"})
        config += std::string("GNUSTEP_USER_") + folder + "=" + dir + "/home/" + folder + "\n";
    WriteFile(dir + "/GNUstep.conf", std::vector<unsigned char>(config.begin(), config.end()));
    return {{"DISPLAY", TestDisplay()},
            {"HOME", dir + "/home"},
            {"GNUSTEP_CONFIG_FILE", dir + "/GNUstep.conf"},
            {"TEMP", dir + "/tmp"},
            {"TMP", dir + "/tmp"}};
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// GNUstep's notification server, started here so that no GNUstep program starts
// one as a daemon that outlives the test. Its pid.
int StartNotificationServer(const std::vector<std::string>& env, const std::string& dir) {
    Spawn gdnc;
    gdnc.argv = {"gdnc", "--no-fork"};
    gdnc.env = env;
    const int pid = Start(gdnc);
    // Its name, "GDNCServer", in GNUstep's port folder: right in TEMP when that is
    // private to the user, else in a private folder GNUstep makes there.
    const std::string name = "/NSMessagePort/names/R0ROQ1NlcnZlcg==";
    const std::string direct = dir + "/tmp" + name;
    const std::string secure = dir + "/tmp/GNUstepSecure" + std::to_string(getuid()) + name;
    WaitUntil([&] { return access(direct.c_str(), F_OK) == 0 || access(secure.c_str(), F_OK) == 0; }, 10s);
    return pid;
}

std::string MakeSessionDir() {
    char pattern[] = "/tmp/daxo-app-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "";
}

}  // namespace

PrivateGnustep::PrivateGnustep() : dir_(MakeSessionDir()) {
    if (dir_.empty()) return;
    for (const auto& variable : GnustepEnvironment(dir_)) setenv(variable.first.c_str(), variable.second.c_str(), 1);
    gdncPid_ = StartNotificationServer(Environment({}), dir_);
}

PrivateGnustep::~PrivateGnustep() {
    EndGroup(gdncPid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

const std::string& TestDisplay() {
    static Xvfb xvfb;
    return xvfb.name();
}

int RunOnDisplay(const std::vector<std::string>& argv, std::string* out) {
    Spawn spawn;
    spawn.argv = argv;
    spawn.env = Environment({{"DISPLAY", TestDisplay()}});
    char name[] = "/tmp/daxo-out-XXXXXX";
    const int file = out != nullptr ? mkstemp(name) : -1;
    if (file >= 0) {
        close(file);
        spawn.out = name;
    }
    const int pid = Start(spawn);
    int status = 0;
    const bool ran = pid >= 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    if (file >= 0) {
        *out = ReadText(name);
        unlink(name);
    }
    return ran ? WEXITSTATUS(status) : -1;
}

std::vector<ShownWindow> ShownWindows() {
    std::string ids;
    RunOnDisplay({"xdotool", "search", "--onlyvisible", "--classname", "DaxoUpdater"}, &ids);
    std::vector<ShownWindow> shown;
    std::istringstream list(ids);
    for (std::string id; list >> id;) {
        ShownWindow window;
        window.id = id;
        RunOnDisplay({"xdotool", "getwindowname", id}, &window.name);
        window.name = window.name.substr(0, window.name.find('\n'));
        std::string geometry;
        RunOnDisplay({"xdotool", "getwindowgeometry", "--shell", id}, &geometry);
        std::istringstream lines(geometry);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("WIDTH=", 0) == 0) window.width = std::atoi(line.c_str() + 6);
            if (line.rfind("HEIGHT=", 0) == 0) window.height = std::atoi(line.c_str() + 7);
        }
        shown.push_back(window);
    }
    return shown;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/daxo-mac-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<std::string> Tail(const std::vector<std::string>& lines, size_t from) {
    return from <= lines.size() ? std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end())
                                : std::vector<std::string>{};
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

AppSession::AppSession(const LaunchOptions& options) : dir_(MakeSessionDir()) {
    if (dir_.empty()) return;
    // The program makes the channel's folder, private to this user, before it binds.
    channel_ = options.channel.empty() ? dir_ + "/channel/control" : options.channel;
    std::map<std::string, std::string> changes = GnustepEnvironment(dir_);
    changes["DAXO_TEST_CONTROL"] = channel_;
    changes["GNUSTEP_STRING_ENCODING"] = options.cStringEncoding;
    changes["DAXO_VIRTUAL_TAVRIN"] = options.attachTavrin ? options.virtualTavrin : std::string();
    for (const auto& variable : options.environment) changes[variable.first] = variable.second;
    const std::vector<std::string> env = Environment(changes);
    gdncPid_ = StartNotificationServer(env, dir_);

    Spawn app;
    app.workDir = options.workDir.empty() ? dir_ : options.workDir;
    // The open panel starts in the working folder (a user default, given as an argument).
    app.argv = {options.bundle + "/DaxoUpdater", "-NSDefaultOpenDirectory", app.workDir};
    app.argv.insert(app.argv.end(), options.arguments.begin(), options.arguments.end());
    app.env = env;
    app.out = dir_ + "/stdout.txt";
    app.err = dir_ + "/stderr.txt";
    pid_ = Start(app);
    if (pid_ > 0) connect(options.startLimit);
}

AppSession::~AppSession() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0 && !ended_) EndGroup(pid_);
    EndGroup(gdncPid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool AppSession::connect(std::chrono::milliseconds limit) {
    const std::string& path = channel_;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !exited()) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            fd_ = fd;
            // The channel answers once the application's run loop runs, and says
            // "ok" once the application has finished launching.
            while (Clock::now() < deadline && ready()) {
                if (ask("ping", limit) == std::vector<std::string>{"ok"}) return true;
                std::this_thread::sleep_for(50ms);
            }
            return false;
        }
        close(fd);
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::vector<std::string> AppSession::ask(const std::string& command, std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    if (fd_ < 0) return lines;
    const std::string line = command + "\n";
    // A program that has gone must not take the test with it (SIGPIPE).
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return lines;
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> reply;
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            const std::string got = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (got == ".") return reply;
            reply.push_back(got);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending_.append(buffer, static_cast<size_t>(n));
    }
    // No whole answer: the channel is out of step from here on.
    close(fd_);
    fd_ = -1;
    return lines;
}

std::map<std::string, std::string> AppSession::state() {
    std::map<std::string, std::string> values;
    for (const std::string& line : ask("state")) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::vector<std::string> AppSession::log() { return ask("log"); }

Alert AppSession::alert() {
    Alert alert;
    for (const std::string& line : ask("alert")) {
        if (line.rfind("text=", 0) == 0) alert.texts.push_back(line.substr(5));
        if (line.rfind("button=", 0) == 0) alert.buttons.push_back(line.substr(7));
    }
    alert.shown = !alert.buttons.empty();
    return alert;
}

bool AppSession::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return WaitUntil(done, limit);
}

bool AppSession::waitState(const std::string& key, const std::string& value, std::chrono::milliseconds limit) {
    return waitFor([&] { return ready() && state(key) == value; }, limit);
}

Alert AppSession::waitAlert(std::chrono::milliseconds limit) {
    Alert shown;
    waitFor(
        [&] {
            shown = alert();
            return shown.shown || !ready();
        },
        limit);
    return shown;
}

bool AppSession::chooseFile(const std::string& name) {
    press("browse");
    if (!waitState("modal", "panel")) return false;
    // The keys go to the panel's name field once the panel is the key window; on a
    // loaded machine that may take a moment, so a name that got nowhere is typed again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::this_thread::sleep_for(300ms);
        // A window manager may leave the focus where the user last typed: the panel
        // is made the active window, as a click on it would.
        for (const ShownWindow& window : ShownWindows())
            if (window.name == "Open") RunOnDisplay({"xdotool", "windowactivate", window.id});
        // The panel keeps the name typed last time: clear it first.
        RunOnDisplay({"xdotool", "key", "--delay", "5", "--repeat", "64", "BackSpace"});
        RunOnDisplay({"xdotool", "type", "--delay", "15", name});
        RunOnDisplay({"xdotool", "key", "Return"});
        if (waitFor([&] { return !ready() || state("modal") != "panel"; }, 5s)) return ready();
    }
    return false;
}

bool AppSession::cancelPanel() {
    press("browse");
    if (!waitState("modal", "panel")) return false;
    ask("cancel");
    return waitState("modal", "none");
}

bool AppSession::exited(int* status) {
    if (pid_ <= 0) return true;
    if (!ended_) {
        int s = 0;
        if (waitpid(pid_, &s, WNOHANG) == pid_) {
            ended_ = true;
            status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            kill(-pid_, SIGKILL);  // helpers the program left in its group
        }
    }
    if (ended_ && status != nullptr) *status = status_;
    return ended_;
}

bool AppSession::waitExit(int& status, std::chrono::milliseconds limit) {
    return waitFor([&] { return exited(&status); }, limit);
}

std::string AppSession::errorOutput() const { return ReadText(dir_ + "/stderr.txt"); }

}  // namespace macapp
