#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The IOKit stand-in's other bus: the system's hidraw devices, their nodes as
// run-loop sources, their comings and goings from udev.
namespace hidrawbus {

// A device there that this user may not open.
struct RefusedNode {
    std::string node;  // "/dev/hidrawN"
    uint32_t vendorId = 0;
    uint32_t productId = 0;
};

// Hears of each device this user may not open, each time a manager meets it: as
// the manager opens, or as the device arrives at an open manager. The manager
// only finds it will not open; the program says why. Runs with the stand-in's
// lock held, on the thread of the open or of the manager's run loop: it must not
// call the stand-in.
using RefusalHandler = std::function<void(const RefusedNode& refused)>;

// Managers that open from now on see the system's hidraw devices. `onRefused`
// (empty: nobody) replaces what was given before.
void Use(RefusalHandler onRefused = nullptr);

// Called by IOHIDManagerOpen on the hidraw bus between its two looks at the
// kernel's devices: after udev's news of them are enabled, before sysfs is
// listed. It runs on the opening thread with the stand-in's lock held: it may
// plug devices in through the kernel, but must not call the stand-in. Empty: none.
void SetBetweenLooksForTests(std::function<void()> hook);

// Drops udev's monitor, which the process makes at its first open on hidraw and
// keeps receiving from then on, so that the next open starts as a new process's
// first. REQUIRES: no manager is open on hidraw.
void ForgetMonitorForTests();

}  // namespace hidrawbus
