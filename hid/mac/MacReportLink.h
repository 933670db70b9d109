#pragma once

#include <cstdint>
#include <memory>

#include "core/engine/ReportLink.h"

class CHIDDevice;

// DaxoUpdater's ReportLink: every open makes a CHIDDevice of its own and opens
// the first device with the ids, close closes index 0 and destroys it. A receive
// that times out is no failure and leaves the reply as the caller cleared it.
// Every call runs on the thread that called open (the device's run loop thread).
class MacReportLink final : public ReportLink {
public:
    MacReportLink();
    ~MacReportLink() override;

    [[nodiscard]] bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override;
    [[nodiscard]] bool send(const Report& report) override;
    [[nodiscard]] bool receive(Report& reply) override;
    bool discardReply() override;
    // Drops what the device's queue holds and what the run loop delivers at once.
    void discardQueued() override;
    void close() override;

private:
    std::unique_ptr<CHIDDevice> device_;
    int timeoutMs_ = 0;
};
