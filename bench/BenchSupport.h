#pragma once

// What every benchmark of a whole update needs: a host and a clock that cost
// nothing, and the shipped layout (its image: sim/image/TestImage.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/config/UpdaterSettings.h"
#include "core/engine/Engine.h"
#include "core/image/BinBuffer.h"

namespace bench {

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

// The wait after the end reply is the device's, not the engine's: left out.
class NoWait : public EngineClock {
public:
    void sleepMs(int) override {}
};

// The shipped document's layout and device: one section of 0x20000 bytes at
// image offset 0 and flash address 0, ids 0x1209/0x0001.
inline UpdaterSettings ShippedLayout()
{
    UpdaterSettings s;
    s.m_DeviceName = "Tavrin";
    s.m_iVID = 0x1209;
    s.m_iPID = 0x0001;
    s.m_BinSize = 0x20000;
    s.m_BinVIDFieldAddr = 0x1FFF0;
    s.m_BinPIDFieldAddr = 0x1FFF2;
    s.m_BinVersionFieldAddr = 0x1FFF4;
    s.m_BinChechsumFieldAddr = 0x1FFFE;
    s.m_BinSection = {{0, 0x20000, 0}};
    s.m_TimeoutTime = 3000;
    s.m_ErrorReTryCount = 3;
    s.m_ScriptVersion = "1.0.0.7";
    return s;
}

inline int64_t DataReports(const UpdaterSettings& s)
{
    int64_t reports = 0;
    for (const BinSection& section : s.m_BinSection) reports += (int64_t{section.size} + 15) / 16;
    return reports;
}

// Seconds per exchange of a whole run: erase, the data reports, get version, end.
inline void SetExchangeCounters(benchmark::State& state, int64_t dataReports)
{
    const double exchanges = static_cast<double>(dataReports + 3);
    state.SetItemsProcessed(state.iterations() * dataReports);
    state.counters["data_reports/s"] =
        benchmark::Counter(static_cast<double>(dataReports), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["s/exchange"] =
        benchmark::Counter(exchanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace bench
