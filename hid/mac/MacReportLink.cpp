#include "hid/mac/MacReportLink.h"

#include "hid/mac/HIDDevice.h"

MacReportLink::MacReportLink() = default;

MacReportLink::~MacReportLink() { close(); }

bool MacReportLink::open(uint32_t vendorId, uint32_t productId, int timeoutMs) {
    close();
    timeoutMs_ = timeoutMs;
    device_ = std::make_unique<CHIDDevice>();
    // Ids above INT_MAX become negative and so filter on nothing, as the platform call would.
    return device_->open(1, static_cast<int>(vendorId), static_cast<int>(productId), 0, 0) >= 1;
}

bool MacReportLink::send(const Report& report) {
    if (!device_) return false;
    Report out = report;  // the platform call takes a non-const buffer
    return device_->send(0, out.data(), kReportSize, timeoutMs_) >= 0;
}

bool MacReportLink::receive(Report& reply) {
    if (!device_) return false;
    return device_->receive(0, reply.data(), kReportSize, timeoutMs_) >= 0;
}

void MacReportLink::close() {
    if (!device_) return;
    device_->close(0);
    device_.reset();
}
