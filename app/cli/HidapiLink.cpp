#include "app/cli/HidapiLink.h"

#include <hidapi.h>

#include <algorithm>

HidapiLink::HidapiLink() : initialised_(hid_init() == 0) {}

HidapiLink::~HidapiLink() {
    close();
    if (initialised_) hid_exit();
}

bool HidapiLink::open(uint32_t vendorId, uint32_t productId, int timeoutMs) {
    close();
    timeoutMs_ = timeoutMs;
    // Ids are compared as whole numbers: one wider than 16 bits matches no device.
    if (!initialised_ || vendorId > 0xFFFF || productId > 0xFFFF) return false;
    // hidapi reads an id of 0 as "any": the match is checked here, exactly.
    hid_device_info* list = hid_enumerate(static_cast<unsigned short>(vendorId), static_cast<unsigned short>(productId));
    for (const hid_device_info* d = list; d != nullptr && device_ == nullptr; d = d->next) {
        if (d->vendor_id == vendorId && d->product_id == productId && d->path != nullptr)
            device_ = hid_open_path(d->path);
    }
    hid_free_enumeration(list);
    return device_ != nullptr;
}

bool HidapiLink::send(const Report& report) {
    if (device_ == nullptr) return false;
    unsigned char buffer[kReportSize + 1] = {0};  // the device's reports carry no id: id 0 in front
    std::copy(report.begin(), report.end(), buffer + 1);
    return hid_write(device_, buffer, sizeof buffer) >= 0;
}

bool HidapiLink::receive(Report& reply) {
    if (device_ == nullptr) return false;
    unsigned char buffer[kReportSize] = {0};
    const int got = hid_read_timeout(device_, buffer, sizeof buffer, timeoutMs_);
    if (got < 0) return false;
    std::copy(buffer, buffer + std::min(got, kReportSize), reply.begin());
    return true;
}

void HidapiLink::close() {
    if (device_ != nullptr) {
        hid_close(device_);
        device_ = nullptr;
    }
}
