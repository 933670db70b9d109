// The hidapi link's two drains through the kernel, against a Tavrin that answers
// a frame after each report (--sim-latency), a line each:
//   kernel_drain_probe NODE TIMEOUT_MS
//   "owed: done MS"        a get-version sent, then discardReply at once: it waits
//                          for the reply still on its way, MS after it began
//   "on its way: done"     a get-version sent, discardQueued at once, then a
//                          receive: the flush left the reply not yet come
//   "come: timed out"      a get-version sent and its frame waited out, then
//                          discardQueued and a receive: the flush took the reply
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/engine/Reports.h"
#include "hid/hidapi/HidapiLink.h"

namespace {

const char* Name(LinkResult result) {
    switch (result) {
        case LinkResult::Done: return "done";
        case LinkResult::TimedOut: return "timed out";
        case LinkResult::DeviceGone: return "device gone";
        case LinkResult::IoError: return "i/o error";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kernel_drain_probe NODE TIMEOUT_MS\n");
        return 2;
    }
    const int timeoutMs = std::atoi(argv[2]);
    // The link opens the device as listed: its path, serial and connection.
    HidapiBus bus(0x1209, 0x0001);
    DeviceInfo chosen;
    for (const DeviceInfo& device : bus.list())
        if (device.path == argv[1]) chosen = device;
    if (chosen.path.empty()) {
        std::fprintf(stderr, "kernel_drain_probe: no Tavrin at %s\n", argv[1]);
        return 1;
    }
    HidapiLink link(chosen);
    if (!link.open(0x1209, 0x0001, timeoutMs)) {
        std::fprintf(stderr, "kernel_drain_probe: can't open %s\n", argv[1]);
        return 1;
    }
    const Report version = MakeCommandReport(Command::GetVersion);

    if (link.send(version) != LinkResult::Done) return 1;
    const auto from = std::chrono::steady_clock::now();
    const LinkResult owed = link.discardReply();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    std::printf("owed: %s %lld\n", Name(owed), static_cast<long long>(ms.count()));

    Report reply{};
    if (link.send(version) != LinkResult::Done) return 1;
    link.discardQueued();
    std::printf("on its way: %s\n", Name(link.receive(reply)));

    if (link.send(version) != LinkResult::Done) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    link.discardQueued();
    reply.fill(0);
    std::printf("come: %s\n", Name(link.receive(reply)));
    link.close();
    return 0;
}
