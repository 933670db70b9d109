#include "hid/mac/MacReportLink.h"

#include <climits>

#include "hid/mac/HIDDevice.h"

namespace {

// open's arguments are int, and 0 or less restricts nothing. An id above INT_MAX
// (0xFFFFFFFF from a "vid" the reader could not convert) would turn negative and
// match every HID device; INT_MAX is no 16-bit id either, so it matches none.
int MatchingId(uint32_t id) { return id > INT_MAX ? INT_MAX : static_cast<int>(id); }

// receive's -1: the device was closed or unplugged.
LinkResult Received(int count) { return ResultOfCount(count, LinkResult::DeviceGone); }

}  // namespace

MacReportLink::MacReportLink() = default;

MacReportLink::~MacReportLink() { close(); }

bool MacReportLink::open(uint32_t vendorId, uint32_t productId, int timeoutMs) {
    close();
    timeoutMs_ = timeoutMs;
    device_ = std::make_unique<CHIDDevice>();
    return device_->open(1, MatchingId(vendorId), MatchingId(productId), 0, 0) >= 1;
}

LinkResult MacReportLink::send(const Report& report) {
    if (!device_) return LinkResult::DeviceGone;
    Report out = report;  // the platform call takes a non-const buffer
    return device_->send(0, out.data(), kReportSize, timeoutMs_) >= 0 ? LinkResult::Done : LinkResult::IoError;
}

LinkResult MacReportLink::receive(Report& reply) {
    if (!device_) return LinkResult::DeviceGone;
    return Received(device_->receive(0, reply.data(), kReportSize, timeoutMs_));
}

LinkResult MacReportLink::discardReply() {
    if (!device_) return LinkResult::DeviceGone;
    Report scratch{};
    return Received(device_->receive(0, scratch.data(), kReportSize, timeoutMs_));
}

void MacReportLink::discardQueued() {
    if (device_) device_->flush(0);
}

void MacReportLink::close() {
    if (!device_) return;
    device_->close(0);
    device_.reset();
}
