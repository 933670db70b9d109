// What the macOS transport adds to an update: the shipped configuration's run
// through MacReportLink, CHIDDevice, the IOKit stand-in and the virtual bus, with
// the virtual Tavrin answering from its own thread as a device would; and one
// exchange on the backend alone, the reply handed back on the sending thread.
// Times are wall-clock: the run waits on another thread. Compare s/exchange with engine_bench's BM_ShippedUpdateAgainstVirtualTavrin.
#include <benchmark/benchmark.h>

#include <array>
#include <optional>
#include <vector>

#include "compat/mac/VirtualHidBus.h"
#include "core/engine/Engine.h"
#include "hid/mac/HIDDevice.h"
#include "hid/mac/MacReportLink.h"
#include "sim/hidbus/HidBusTavrin.h"
#include "bench/BenchSupport.h"
#include "sim/image/TestImage.h"

namespace {

using bench::NoWait;
using bench::QuietHost;

void BM_ShippedUpdateThroughMacBackend(benchmark::State& state) {
    const UpdaterSettings settings = bench::ShippedLayout();
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);

    vhid::DeviceDescription desc;
    desc.vendorId = settings.m_iVID;
    desc.productId = settings.m_iPID;
    QuietHost host;
    NoWait clock;
    for (auto _ : state) {
        state.PauseTiming();
        {
            vhid::Reset();
            sim::HidBusTavrin tavrin(desc);
            MacReportLink link;
            state.ResumeTiming();
            if (!RunFirmwareUpdate(link, settings, image, host, kMacFlavor, clock)) state.SkipWithError("run failed");
            state.PauseTiming();
        }  // the adapter's thread is joined outside the measurement
        state.ResumeTiming();
    }
    bench::SetExchangeCounters(state, bench::DataReports(settings));
}
BENCHMARK(BM_ShippedUpdateThroughMacBackend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExchangeOnBackendAlone(benchmark::State& state) {
    vhid::Reset();
    IOHIDDeviceRef device = vhid::Attach(vhid::DeviceDescription{0x1209, 0x0001, 0xFF00, 0x01, std::nullopt, std::nullopt, std::nullopt, true});
    vhid::SetOutputHandler(device, [](IOHIDDeviceRef from, IOHIDReportType, CFIndex, const std::vector<uint8_t>& r) {
        std::vector<uint8_t> reply(r);
        reply[1] = 0x49;
        reply[3] = static_cast<uint8_t>(reply[3] + 0x30);
        (void)vhid::DeliverInput(from, reply);
    });
    CHIDDevice hid;
    if (hid.open(1, 0x1209, 0x0001, 0, 0) != 1) state.SkipWithError("no device");
    std::array<unsigned char, 32> report{0x55, 0x4F, 0x01, 0xC2};
    std::array<unsigned char, 32> reply{};
    for (auto _ : state) {
        if (hid.send(0, report.data(), 32, 1000) != 32 || hid.receive(0, reply.data(), 32, 1000) != 32)
            state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(reply.data());
    }
    hid.close(0);
    vhid::Reset();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeOnBackendAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
