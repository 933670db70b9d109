#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "sim/FrameClock.h"
#include "sim/VirtualTavrin.h"

// A virtual Tavrin served as a kernel HID device through /dev/uhid: the kernel
// parses its report descriptor, binds hid-generic and makes a hidraw node, so
// hidapi, Wine and udev meet it as they meet a USB Tavrin. Replies keep the
// device's latency as a frame clock (sim/FrameClock.h), restarted whenever the
// node is opened by a first user. An Unplug fault destroys the kernel device.
namespace sim {

struct UhidIdentity {
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    std::string serial;
    std::string manufacturer;
    std::string product;
    std::string phys;  // unique among the program's devices: how its node is found
};

class UhidTavrin {
public:
    using Clock = std::chrono::steady_clock;

    UhidTavrin(const TavrinConfig& config, UhidIdentity identity);
    ~UhidTavrin();
    UhidTavrin(const UhidTavrin&) = delete;
    UhidTavrin& operator=(const UhidTavrin&) = delete;

    // Opens /dev/uhid and creates the kernel device. False with a one-line
    // reason in `error` (no /dev/uhid, no permission, refused).
    bool create(std::string& error);
    // Looks once for the hidraw node the kernel made for it; node() then names it.
    bool findNode();

    // The uhid descriptor to poll for input; -1 once destroyed.
    int fd() const { return fd_; }
    // Reads and serves one event from the kernel. False on a read error.
    bool serve();
    // Sends every reply due by now.
    void sendDue();
    // When the next reply is due; Clock::time_point::max() when none waits.
    Clock::time_point nextDue() const;
    // Destroys the kernel device (the node goes away); idempotent.
    void destroy();

    bool alive() const { return fd_ >= 0; }
    const std::string& node() const { return node_; }
    VirtualTavrin& device() { return device_; }
    const VirtualTavrin& device() const { return device_; }

    // The report descriptor: vendor usage page, one 32-byte input and one 32-byte
    // output report, no report ids.
    static const unsigned char kReportDescriptor[];
    static const std::size_t kReportDescriptorSize;

private:
    struct Pending {
        Clock::time_point due;
        Packet bytes;
    };

    void output(const unsigned char* data, std::size_t size);
    bool write(const void* event, std::size_t size);

    VirtualTavrin device_;
    UhidIdentity identity_;
    int fd_ = -1;
    std::string node_;
    FrameClock frames_;
    Clock::time_point epoch_ = Clock::now();
    std::deque<Pending> queue_;
};

}  // namespace sim
