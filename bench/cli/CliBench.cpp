// Real-time runs against virtual Tavrins whose link keeps a 1 ms frame clock, as
// a USB link polled every millisecond does: what the engine and the link cost
// beyond the frames themselves. The settle after the end reply is left out.
//   BM_ShippedRunAt1msFrames   one shipped-size run: 8192 data reports, plus the
//                              erase, get version and end (8195 frames ideally)
//   BM_EveryDeviceAt1msFrames  update --all's runner with 1, 4, 8 and 32 devices
//   BM_StationAt1msFrames      update --station with 1 and 32 devices there from
//                              the start, until --count has ended
// Counters: ideal_ms (one frame per exchange) and over_ideal_% (time beyond it).
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/cli/CommandLine.h"
#include "app/cli/Console.h"
#include "app/cli/Session.h"
#include "app/cli/Station.h"
#include "app/cli/UpdateRun.h"
#include "app/cli/VirtualBus.h"
#include "bench/BenchSupport.h"
#include "core/engine/Engine.h"
#include "sim/SimLink.h"
#include "sim/TavrinStarter.h"
#include "sim/VirtualTavrin.h"
#include "sim/image/TestImage.h"

namespace {

constexpr int kFrameMs = 1;

// One frame for each exchange of a run: erase, every data report, get version, end.
double IdealMs(const UpdaterSettings& settings) {
    return static_cast<double>(bench::DataReports(settings) + 3) * kFrameMs;
}

// `devices` virtual Tavrins at 1 ms frames.
std::vector<TavrinPlan> FramedTavrins(const UpdaterSettings& settings, int devices) {
    TavrinRequest request;
    request.sim.latencyMs = kFrameMs;
    request.devices = devices;
    std::vector<TavrinPlan> plans;
    (void)PlanTavrins(settings, request, plans);  // the shipped layout is within the report addresses
    return plans;
}

void SetFrameCounters(benchmark::State& state, double ideal, double seconds) {
    const double ms = seconds * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ideal_ms"] = ideal;
    state.counters["over_ideal_%"] = (ms - ideal) / ideal * 100.0;
}

void BM_ShippedRunAt1msFrames(benchmark::State& state) {
    const UpdaterSettings settings = bench::ShippedLayout();
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);
    bench::QuietHost host;
    bench::NoWait settle;
    double seconds = 0;
    for (auto _ : state) {
        sim::TavrinConfig config;
        config.flashSize = settings.m_BinSize;
        config.latencyMs = kFrameMs;
        sim::VirtualTavrin device(config);
        sim::SimLinkOptions options;
        options.time = sim::TimeSource::Real;
        sim::SimLink link(device, options);
        const auto start = std::chrono::steady_clock::now();
        if (!RunFirmwareUpdate(link, settings, image, host, kMacFlavor, settle)) state.SkipWithError("run failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    SetFrameCounters(state, IdealMs(settings), seconds);
}
BENCHMARK(BM_ShippedRunAt1msFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_EveryDeviceAt1msFrames(benchmark::State& state) {
    const UpdaterSettings settings = bench::ShippedLayout();
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);
    bench::NoWait settle;
    Invocation inv;
    inv.command = CommandKind::Update;
    inv.all = true;
    double seconds = 0;
    for (auto _ : state) {
        VirtualBus bus(settings, FramedTavrins(settings, static_cast<int>(state.range(0))), {});
        Console console(nullptr, nullptr);
        Session session(inv);
        const RunContext context{bus, settings, image, console, session, settle, true};
        const auto start = std::chrono::steady_clock::now();
        const std::vector<DeviceRecord> records = RunOnEveryDevice(context, bus.list());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const DeviceRecord& r : records)
            if (r.result != "complete") state.SkipWithError("a device did not complete");
    }
    SetFrameCounters(state, IdealMs(settings), seconds);
}
BENCHMARK(BM_EveryDeviceAt1msFrames)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(2);

void BM_StationAt1msFrames(benchmark::State& state) {
    const UpdaterSettings settings = bench::ShippedLayout();
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);
    bench::NoWait settle;
    Invocation inv;
    inv.command = CommandKind::Update;
    inv.station = true;
    inv.count = static_cast<int>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        VirtualBus bus(settings, FramedTavrins(settings, inv.count), {});
        Console console(nullptr, nullptr);
        Session session(inv);
        const RunContext context{bus, settings, image, console, session, settle, false};
        const auto start = std::chrono::steady_clock::now();
        if (RunStation(context, inv) != 0) state.SkipWithError("a device did not complete");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    SetFrameCounters(state, IdealMs(settings), seconds);
}
BENCHMARK(BM_StationAt1msFrames)
    ->Arg(1)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(2);

}  // namespace

BENCHMARK_MAIN();
