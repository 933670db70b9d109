// Opens a hidraw node COUNT times, one connection after another, and sends each
// connection's first report (a get-version) at once: prints, a line each, how
// long after the open returned its reply came. A connection closes before the
// next opens, so each one is the node's first user.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/engine/Reports.h"

int main(int argc, char** argv) {
    const int count = argc == 3 ? std::atoi(argv[2]) : 0;
    if (count < 1) {
        std::fprintf(stderr, "usage: kernel_first_reply NODE COUNT\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const Report report = MakeCommandReport(Command::GetVersion);
    for (int i = 0; i < count; ++i) {
        // Connections begin at odd moments of the device's frames: a connection
        // that kept the last one's frames would be answered early.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + 13 * i));
        const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::perror(argv[1]);
            return 1;
        }
        const auto opened = Clock::now();
        unsigned char out[kReportSize + 1] = {0};
        std::copy(report.begin(), report.end(), out + 1);
        pollfd p{fd, POLLIN, 0};
        Report reply{};
        if (write(fd, out, sizeof out) != static_cast<ssize_t>(sizeof out) || poll(&p, 1, 5000) != 1 ||
            read(fd, reply.data(), reply.size()) != kReportSize) {
            std::fprintf(stderr, "kernel_first_reply: connection %d had no reply\n", i + 1);
            return 1;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - opened).count();
        std::printf("%lld\n", static_cast<long long>(us));
        close(fd);
    }
    return 0;
}
