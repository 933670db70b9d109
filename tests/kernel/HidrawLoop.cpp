// The benchmark's baseline: the exchanges of an update of IMAGE (start code,
// erase, every data report, get-version, end) written to and read from a hidraw
// node in a bare loop, without hidapi or the engine's bookkeeping. Prints the
// time they took and the median round trip.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/config/ConfigReader.h"
#include "core/config/ShippedConfig.h"
#include "core/engine/Reports.h"
#include "core/image/BinBuffer.h"

namespace {

// One report out (report number 0 in front), one reply in.
bool Exchange(int fd, const Report& report, Command command) {
    unsigned char out[kReportSize + 1] = {0};
    std::copy(report.begin(), report.end(), out + 1);
    // A short write counts as a failure, since the report has to go out whole in one write.
    if (write(fd, out, sizeof out) != static_cast<ssize_t>(sizeof out)) return false;
    pollfd p{fd, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) end the exchange here, so the read below runs only
    // once poll has reported the node.
    if (poll(&p, 1, 3000) != 1) return false;
    Report reply{};
    if (read(fd, reply.data(), reply.size()) != kReportSize) return false;
    return ClassifyReply(reply, command) == ReplyKind::Accepted;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kernel_hidraw_loop NODE IMAGE\n");
        return 2;
    }
    UpdaterSettings settings;
    NullLog quiet;
    CBinBuffer image;
    // Settings and image are read before the node is opened, so bad input exits with 2 without
    // touching the device; device failures exit with 1.
    if (!ReadUpdaterInfo(reinterpret_cast<const char*>(kShippedUpdaterInfo), kShippedUpdaterInfoSize, settings,
                         quiet) ||
        !image.Load(argv[2])) {
        std::fprintf(stderr, "kernel_hidraw_loop: can't read the configuration or %s\n", argv[2]);
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Every report is built before the clock starts, which keeps the packing of the image out of
    // the measured time. Each is paired with the command its reply is checked against.
    std::vector<std::pair<Report, Command>> reports;
    reports.push_back({MakeCommandReport(Command::GetVersion), Command::GetVersion});
    reports.push_back({MakeCommandReport(Command::Erase), Command::Erase});
    for (const BinSection& section : settings.m_BinSection) {
        // The counter starts again at 0 in each section and runs 0, 1, 2, 3, 0.
        int counter = 0;
        // A size that is no multiple of 16 still ends in a full report: size 40 gives offsets 0,
        // 16 and 32.
        for (uint32_t offset = 0; offset < section.size; offset += 16) {
            unsigned char data[16];
            for (uint32_t i = 0; i < 16; ++i) {
                const uint64_t pos = section.binStartAddr + offset + i;
                // Positions past the image's end are sent as 0xFF: with a 20-byte image and
                // binStartAddr 0, the second report holds bytes 16 to 19, then twelve 0xFF.
                data[i] = pos < static_cast<uint64_t>(image.m_iBufferSize) ? image.m_pBuffer[pos] : 0xFF;
            }
            reports.push_back({MakeDataReport(section.mcuStartAddr + offset, counter, data), Command::Data});
            counter = (counter + 1) & 3;
        }
    }
    reports.push_back({MakeCommandReport(Command::GetVersion), Command::GetVersion});
    reports.push_back({MakeCommandReport(Command::End), Command::End});

    using Clock = std::chrono::steady_clock;
    std::vector<double> trips;
    // Reserved up front so that no push_back reallocates inside the timed loop.
    trips.reserve(reports.size());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto before = Clock::now();
        if (!Exchange(fd, reports[i].first, reports[i].second)) {
            std::fprintf(stderr, "kernel_hidraw_loop: exchange %zu failed\n", i + 1);
            return 1;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    // Only the middle element needs its sorted place. The four command reports keep trips from
    // being empty; an even count takes the upper middle, so 4 trips give the third smallest.
    std::nth_element(trips.begin(), trips.begin() + static_cast<long>(trips.size() / 2), trips.end());
    std::printf("hidraw loop: %zu exchanges in %.3f s, median round trip %.0f us\n", reports.size(), seconds,
                trips[trips.size() / 2]);
    return 0;
}
