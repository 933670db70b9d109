// What a whole update costs the engine when the device answers at once: the
// shipped configuration's run against the virtual Tavrin, the same run against
// a link that only echoes acceptance (the engine's own share per exchange), and
// the two checks that precede a run: reading the shipped document and
// verifying a 128 KiB image.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/config/ConfigReader.h"
#include "core/engine/Engine.h"
#include "core/image/VerifyBin.h"
#include "sim/SimLink.h"
#include "sim/VirtualTavrin.h"
#include "bench/BenchSupport.h"
#include "sim/image/TestImage.h"

namespace {

using bench::DataReports;
using bench::NoWait;
using bench::QuietHost;

// Answers every command with its accepted code at once: no device behind it.
class EchoLink : public ReportLink {
public:
    bool open(uint32_t, uint32_t, int) override { return true; }
    LinkResult send(const Report& report) override {
        // The command byte is all that a later receive needs from this report, so it is the only
        // state kept between the two calls.
        last_ = report[3];
        return LinkResult::Done;
    }
    LinkResult receive(Report& reply) override {
        reply[0] = 0x55;
        reply[1] = 0x49;
        reply[2] = 0x01;
        // An accepted reply carries the command plus 0x30 in the same position, so a sent 0xC2
        // comes back as 0xF2. The sum is an int, hence the cast. Bytes from index 4 on stay as the
        // caller left them.
        reply[3] = static_cast<unsigned char>(last_ + 0x30);
        return LinkResult::Done;
    }
    // No reply is ever queued, since each one is made up inside receive, so there is nothing here
    // to throw away.
    LinkResult discardReply() override { return LinkResult::TimedOut; }
    void discardQueued() override {}
    void close() override {}

private:
    unsigned char last_ = 0;
};

// Ends the whole program if the document cannot be read, so callers can use the returned bytes
// without a check.
std::vector<char> ShippedDocument() {
    std::vector<char> bytes;
    if (!ReadConfigFile(DAXO_UPDATER_INFO, bytes)) {
        std::fprintf(stderr, "cannot read %s\n", DAXO_UPDATER_INFO);
        std::abort();
    }
    return bytes;
}

UpdaterSettings ShippedSettings() {
    const std::vector<char> bytes = ShippedDocument();
    UpdaterSettings settings;
    QuietHost log;
    // A document that will not parse also aborts, so no benchmark goes on to run with half-filled
    // settings.
    if (!ReadUpdaterInfo(bytes.data(), bytes.size(), settings, log)) std::abort();
    return settings;
}

void BM_ShippedUpdateAgainstVirtualTavrin(benchmark::State& state) {
    const UpdaterSettings settings = ShippedSettings();
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);
    QuietHost host;
    NoWait clock;
    for (auto _ : state) {
        // Each pass gets a new device and link, built with the clock stopped, so that no run
        // starts on flash or protocol state left by the one before.
        state.PauseTiming();
        sim::VirtualTavrin device;
        sim::SimLink link(device);
        state.ResumeTiming();
        if (!RunFirmwareUpdate(link, settings, image, host, kMacFlavor, clock)) state.SkipWithError("run failed");
        benchmark::DoNotOptimize(device.flash().data());
    }
    bench::SetExchangeCounters(state, DataReports(settings));
}
BENCHMARK(BM_ShippedUpdateAgainstVirtualTavrin)->Unit(benchmark::kMillisecond);

void BM_ShippedUpdateEngineOnly(benchmark::State& state) {
    const UpdaterSettings settings = ShippedSettings();
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);
    QuietHost host;
    NoWait clock;
    // One link serves every pass: its only state is overwritten by each send, so it needs no
    // rebuilding and the loop needs no pause.
    EchoLink link;
    for (auto _ : state) {
        if (!RunFirmwareUpdate(link, settings, image, host, kMacFlavor, clock)) state.SkipWithError("run failed");
    }
    bench::SetExchangeCounters(state, DataReports(settings));
}
BENCHMARK(BM_ShippedUpdateEngineOnly)->Unit(benchmark::kMillisecond);

void BM_ReadUpdaterInfoShipped(benchmark::State& state) {
    const std::vector<char> bytes = ShippedDocument();
    QuietHost log;
    for (auto _ : state) {
        // Declared inside the loop so that each pass fills fresh settings and not the result of an
        // earlier parse; building them is part of the measured time.
        UpdaterSettings settings;
        if (!ReadUpdaterInfo(bytes.data(), bytes.size(), settings, log)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(settings.m_BinSize);
    }
}
BENCHMARK(BM_ReadUpdaterInfoShipped)->Unit(benchmark::kMicrosecond);

void BM_VerifyBin128KiB(benchmark::State& state) {
    const UpdaterSettings settings = ShippedSettings();
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);
    // The benchmark's name promises 131072 bytes, and another size would give a time that cannot
    // be compared. An error set before the loop starts leaves it no iterations to run.
    if (image.m_iBufferSize != 128 * 1024) state.SkipWithError("the shipped image is not 128 KiB");
    QuietHost log;
    for (auto _ : state) {
        const bool passed = VerifyBin(image, settings, log);
        if (!passed) state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(passed);
    }
    // Set after the loop, once the iteration count is final: 1000 passes over 131072 bytes count
    // as 131072000 bytes.
    state.SetBytesProcessed(state.iterations() * image.m_iBufferSize);
}
BENCHMARK(BM_VerifyBin128KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
