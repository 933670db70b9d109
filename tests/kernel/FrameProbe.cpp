// Times a hidraw node's replies as a user program meets them, a line each (in
// microseconds), to see the device's frames:
//   kernel_frame_probe NODE connections COUNT
//     opens the node COUNT times, one connection after another, each sending its
//     first report (a get-version) at once: how long after the open returned its
//     reply came. A connection closes before the next opens, so each one is the
//     node's first user.
//   kernel_frame_probe NODE paced COUNT PAUSE_MS
//     one connection, COUNT get-versions, each sent PAUSE_MS after the last reply:
//     how long after it was sent its reply came.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/engine/Reports.h"

namespace {

using Clock = std::chrono::steady_clock;

long long Since(Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

// One get-version out (report number 0 in front), its reply in.
bool Exchange(int fd) {
    const Report report = MakeCommandReport(Command::GetVersion);
    unsigned char out[kReportSize + 1] = {0};
    std::copy(report.begin(), report.end(), out + 1);
    pollfd p{fd, POLLIN, 0};
    Report reply{};
    return write(fd, out, sizeof out) == static_cast<ssize_t>(sizeof out) && poll(&p, 1, 5000) == 1 &&
           read(fd, reply.data(), reply.size()) == kReportSize;
}

}  // namespace

int main(int argc, char** argv) {
    const bool connections = argc == 4 && std::strcmp(argv[2], "connections") == 0;
    const bool paced = argc == 5 && std::strcmp(argv[2], "paced") == 0;
    const int count = connections || paced ? std::atoi(argv[3]) : 0;
    const int pauseMs = paced ? std::atoi(argv[4]) : 0;
    if (count < 1 || pauseMs < 0) {
        std::fprintf(stderr, "usage: kernel_frame_probe NODE connections COUNT | NODE paced COUNT PAUSE_MS\n");
        return 2;
    }
    int fd = -1;
    for (int i = 0; i < count; ++i) {
        Clock::time_point from;
        if (connections) {
            // Connections begin at odd moments of the device's frames: one that
            // kept the last one's frames would be answered early.
            std::this_thread::sleep_for(std::chrono::milliseconds(7 + 13 * i));
            fd = open(argv[1], O_RDWR | O_CLOEXEC);
            from = Clock::now();
        } else {
            if (fd < 0) fd = open(argv[1], O_RDWR | O_CLOEXEC);
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            from = Clock::now();
        }
        if (fd < 0) {
            std::perror(argv[1]);
            return 1;
        }
        if (!Exchange(fd)) {
            std::fprintf(stderr, "kernel_frame_probe: exchange %d had no reply\n", i + 1);
            return 1;
        }
        std::printf("%lld\n", Since(from));
        if (connections) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) close(fd);
    return 0;
}
