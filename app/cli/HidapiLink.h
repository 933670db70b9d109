#pragma once

#include <cstdint>

#include "core/engine/ReportLink.h"

struct hid_device_;

// The engine's link to a real Tavrin through hidapi (hidraw backend), with the
// macOS program's meaning of failure: a send fails only when the system reports
// an error, and a reply that does not come within the time-out is no failure
// (the reply stays as the caller cleared it).
class HidapiLink : public ReportLink {
public:
    HidapiLink();
    ~HidapiLink() override;
    HidapiLink(const HidapiLink&) = delete;
    HidapiLink& operator=(const HidapiLink&) = delete;

    // Opens the first device with these ids; closes the one opened before.
    bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override;
    // 33 bytes to the device: report id 0, then the report.
    bool send(const Report& report) override;
    // Waits up to the time-out for one input report (no report id in front).
    bool receive(Report& reply) override;
    void close() override;

private:
    bool initialised_ = false;
    hid_device_* device_ = nullptr;
    int timeoutMs_ = 0;
};
