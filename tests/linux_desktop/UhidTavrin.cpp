/*
 * Runs the virtual Tavrin program as a child process and learns all it knows about it from that
 * child's output, which goes to a temporary file. The constructor forks, then polls the file until
 * the line naming the device node appears, the child ends or the limit passes. ended() does the
 * polling reap and records it in reaped_, which stop() and the destructor check before they signal
 * the pid. The file outlives the child, so output() and summary() still work after stop(), until
 * the destructor unlinks it.
 */
#include "UhidTavrin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace linuxdesk {

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

UhidTavrin::UhidTavrin(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    char name[] = "/tmp/daxo-uhid-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    close(fd);
    log_ = name;
    std::vector<std::string> argv = {DAXO_VIRTUAL_TAVRIN_PROGRAM, "--uhid"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        // The kernel sends the child SIGTERM when the thread that forked it ends, so an aborted
        // test leaves no device plugged in.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int out = open(log_.c_str(), O_WRONLY | O_TRUNC);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string mark = "Virtual Tavrin on ";
    while (std::chrono::steady_clock::now() < deadline && !ended()) {
        const std::string text = output();
        const auto at = text.find(mark);
        // The line counts only once its newline is there: "Virtual Tavrin on /dev/hidraw3\n" gives
        // "/dev/hidraw3", while a half-written line is read again 10 ms later.
        const auto end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) {
            node_ = text.substr(at + mark.size(), end - at - mark.size());
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

UhidTavrin::~UhidTavrin() {
    if (pid_ > 0 && !reaped_) stop();
    if (!log_.empty()) unlink(log_.c_str());
}

bool UhidTavrin::ended(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || reaped_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return true;
        }
        // Tested after the waitpid, so a limit of 0 ms still makes one check.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::string UhidTavrin::stop(std::chrono::milliseconds limit) {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGTERM);
        if (!ended(limit)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
        }
    }
    return output();
}

std::string UhidTavrin::output() const { return log_.empty() ? std::string() : ReadAll(log_); }

std::string UhidTavrin::summary() const {
    const std::string text = output();
    const auto at = text.find("Simulated device:");
    // Without a newline yet, the huge count from npos makes substr take the rest of the text.
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

}  // namespace linuxdesk
