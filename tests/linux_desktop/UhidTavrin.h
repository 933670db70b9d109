#pragma once

#include <chrono>
#include <string>
#include <vector>

// A Tavrin made by the kernel: `virtual-tavrin --uhid` as its own process, a
// HID device with a hidraw node for as long as it runs.
namespace linuxdesk {

using namespace std::chrono_literals;

class UhidTavrin {
public:
    // Starts it with `args` (--sim-*, --image) and waits for its node.
    explicit UhidTavrin(const std::vector<std::string>& args = {}, std::chrono::milliseconds limit = 20s);
    // Unplugs it if it still runs.
    ~UhidTavrin();
    UhidTavrin(const UhidTavrin&) = delete;
    UhidTavrin& operator=(const UhidTavrin&) = delete;

    bool ready() const { return !node_.empty(); }
    const std::string& node() const { return node_; }  // "/dev/hidrawN"

    // Unplugs it (SIGTERM) unless it has ended by itself, waits for its end and
    // returns all it wrote; its flash summary is among the last lines.
    std::string stop(std::chrono::milliseconds limit = 20s);
    // Whether it has ended by itself (an unplug fault), waiting up to `limit`.
    bool ended(std::chrono::milliseconds limit = 0ms);
    std::string output() const;
    // Its line that starts "Simulated device:", empty when there is none yet.
    std::string summary() const;

private:
    int pid_ = -1;
    bool reaped_ = false;
    std::string log_;
    std::string node_;
};

}  // namespace linuxdesk
