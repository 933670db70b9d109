// The engine's exchanges through the Windows backend: CHIDDevice's overlapped
// writes and reads on a named pipe served by the virtual Tavrin, as the Windows
// program runs them. Beside bench/engine's figures this gives the transport's
// share per exchange.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "core/engine/Engine.h"
#include "hid/win/HIDDevice.h"
#include "hid/win/PipeTavrin.h"
#include "hid/win/WinReportLink.h"
#include "tests/win/FakeHidWalk.h"

namespace {

constexpr USHORT kVid = 0x1209;
constexpr USHORT kPid = 0x0001;

class QuietHost : public EngineHost {
public:
    void showLog(const std::string&) override {}
    bool hasVerifiedImage() const override { return true; }
    void showMessage(const std::string&) override {}
    void enableUpdate() override {}
    void runStarted() override {}
    void setProgress(double) override {}
    void setRunMessage(const std::string&) override {}
    void setBadge(const std::string&) override {}
    void clearUpdating() override {}
    void diagnostic(const std::string&) override {}
};

class NoWait : public EngineClock {
public:
    void sleepMs(int) override {}
};

// The shipped layout: one section of 0x20000 bytes at image offset 0 and flash address 0.
UpdaterSettings ShippedLayout()
{
    UpdaterSettings s = UpdaterSettings::WindowsDefaults();
    s.m_iVID = kVid;
    s.m_iPID = kPid;
    s.m_BinSize = 0x20000;
    s.m_BinSection = {{0, 0x20000, 0}};
    s.m_TimeoutTime = 3000;
    s.m_ErrorReTryCount = 3;
    return s;
}

bool OpenThroughWalk(CHIDDevice& device, const PipeTavrin& pipe)
{
    FakeInterface tavrin;
    tavrin.path = pipe.path();
    tavrin.vendorId = kVid;
    tavrin.productId = kPid;
    FakeHidWalk walk({tavrin});
    return device.open(kVid, kPid, 3000);
}

void BM_ShippedUpdateThroughPipe(benchmark::State& state)
{
    const UpdaterSettings settings = ShippedLayout();
    CBinBuffer image(static_cast<int>(settings.m_BinSize));
    for (uint32_t i = 0; i < settings.m_BinSize; ++i)
        image.m_pBuffer[i] = static_cast<unsigned char>(i * 7 + 3);
    QuietHost host;
    NoWait clock;
    const double exchanges = 8192 + 3;  // erase, data..., get version, end
    for (auto _ : state) {
        state.PauseTiming();
        auto pipe = std::make_unique<PipeTavrin>();
        CHIDDevice device;
        WinReportLink link(device);
        if (!OpenThroughWalk(device, *pipe)) {
            state.SkipWithError("open failed");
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
    state.counters["s/exchange"] =
        benchmark::Counter(exchanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShippedUpdateThroughPipe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One start-code exchange: writeReport, then readReport of the reply.
void BM_OneExchangeThroughPipe(benchmark::State& state)
{
    PipeTavrin pipe;
    CHIDDevice device;
    if (!OpenThroughWalk(device, pipe)) {
        state.SkipWithError("open failed");
        return;
    }
    std::array<unsigned char, CHIDDevice::kTransferSize> out{0, 0x55, 0x4F, 0x01, 0xC4};
    std::array<unsigned char, CHIDDevice::kTransferSize> in{};
    for (auto _ : state) {
        if (!device.writeReport(out.data()) || !device.readReport(in.data())) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(in.data());
    }
}
BENCHMARK(BM_OneExchangeThroughPipe)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
