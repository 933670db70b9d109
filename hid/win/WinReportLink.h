#pragma once

#include "core/engine/ReportLink.h"
#include "hid/win/HIDDevice.h"

// The Windows program's link: the dialog's CHIDDevice, which Connect opens and
// leaves open for the update's worker thread. The device's counts become the
// link's results: 0 TimedOut (a write or read that did not complete within the
// time-out), -1 IoError, or DeviceGone while no device is open.
class WinReportLink : public ReportLink {
public:
    // The link does not own `device`, which must outlive it.
    explicit WinReportLink(CHIDDevice& device) : device_(device) {}

    [[nodiscard]] bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override;
    // Byte 0 (report id) 0, the report in bytes 1..32.
    [[nodiscard]] LinkResult send(const Report& report) override;
    // The reply from bytes 1..32 of the read.
    [[nodiscard]] LinkResult receive(Report& reply) override;
    // One read, its report dropped.
    LinkResult discardReply() override;
    // The handle's input queue flushed.
    void discardQueued() override;
    // Nothing: the handle stays for the run of the program; the next open replaces it.
    void close() override {}

private:
    LinkResult resultOf(int count) const;

    CHIDDevice& device_;
};
