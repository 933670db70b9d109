// The engine's exchanges through the Windows backend: CHIDDevice's overlapped
// writes and reads on a named pipe served by the virtual Tavrin, as the Windows
// program runs them. Beside bench/engine's figures this gives the transport's
// share per exchange.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "core/engine/Engine.h"
#include "hid/win/HIDDevice.h"
#include "sim/pipe/PipeTavrin.h"
#include "hid/win/WinReportLink.h"
#include "tests/support/FakeHidWalk.h"
#include "bench/BenchSupport.h"
#include "sim/image/TestImage.h"

namespace {

// The same pair describes the fake interface and is asked for in the open, so the two sides must
// stay equal for the device to be found.
constexpr USHORT kVid = 0x1209;
constexpr USHORT kPid = 0x0001;

using bench::NoWait;
using bench::QuietHost;

bool OpenThroughWalk(CHIDDevice& device, const PipeTavrin& pipe)
{
    FakeInterface tavrin;
    tavrin.path = pipe.path();
    tavrin.vendorId = kVid;
    tavrin.productId = kPid;
    // The walk has to exist before open, which is given no path and can learn the pipe's name only
    // through it. It is gone when this function returns, while the device stays open.
    FakeHidWalk walk({tavrin});
    return device.open(kVid, kPid, 3000) > 0;
}

void BM_ShippedUpdateThroughPipe(benchmark::State& state)
{
    const UpdaterSettings settings = bench::ShippedLayout();
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);
    QuietHost host;
    NoWait clock;
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that the pipe's end can be destroyed at a chosen moment, with the
        // clock stopped, and not at the end of the scope.
        auto pipe = std::make_unique<PipeTavrin>();
        CHIDDevice device;
        WinReportLink link(device);
        if (!OpenThroughWalk(device, *pipe)) {
            state.SkipWithError("open failed");
            // SkipWithError does not leave a range-based loop by itself, so the break is what
            // keeps the update from running on an unopened device.
            break;
        }
        state.ResumeTiming();
        if (!RunFirmwareUpdate(link, settings, image, host, kWindowsFlavor, clock)) {
            state.SkipWithError("run failed");
            break;
        }
        state.PauseTiming();
        pipe.reset();
        state.ResumeTiming();
    }
    bench::SetExchangeCounters(state, bench::DataReports(settings));
}
// The count is fixed at three whole updates, so the library does not search for one. Real time is
// used because CPU time would leave out the waits on the pipe.
BENCHMARK(BM_ShippedUpdateThroughPipe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One start-code exchange: send, then receive of the reply.
void BM_OneExchangeThroughPipe(benchmark::State& state)
{
    PipeTavrin pipe;
    CHIDDevice device;
    if (!OpenThroughWalk(device, pipe)) {
        state.SkipWithError("open failed");
        return;
    }
    // Byte 0 is the report ID that Windows puts ahead of the data, so the report starts at index 1
    // and its command, 0xC4, sits at index 4, not 3.
    std::array<unsigned char, CHIDDevice::kTransferSize> out{0, 0x55, 0x4F, 0x01, 0xC4};
    std::array<unsigned char, CHIDDevice::kTransferSize> in{};
    for (auto _ : state) {
        if (device.send(out.data()) <= 0 || device.receive(in.data()) <= 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(in.data());
    }
}
BENCHMARK(BM_OneExchangeThroughPipe)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
