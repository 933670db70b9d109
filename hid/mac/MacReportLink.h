#pragma once

#include <cstdint>
#include <memory>

#include "core/engine/ReportLink.h"

class CHIDDevice;

// DaxoUpdater's ReportLink: every open makes a CHIDDevice of its own and opens
// the first device with the ids, close closes index 0 and destroys it. The
// platform's counts become the link's results: a receive of 0 bytes TimedOut,
// -1 DeviceGone; a send of -1 IoError (the platform refused it); either
// DeviceGone while nothing is open. Sends never time out: the platform call is
// synchronous. Every call runs on the thread that called open (the device's run
// loop thread).
class MacReportLink final : public ReportLink {
public:
    MacReportLink();
    ~MacReportLink() override;

    [[nodiscard]] bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override;
    [[nodiscard]] LinkResult send(const Report& report) override;
    [[nodiscard]] LinkResult receive(Report& reply) override;
    LinkResult discardReply() override;
    // Drops what the device's queue holds and what the run loop delivers at once.
    void discardQueued() override;
    void close() override;

private:
    std::unique_ptr<CHIDDevice> device_;
    int timeoutMs_ = 0;
};
