#pragma once

#include <functional>

// The stand-in's other bus, the system's hidraw devices: what its tests need
// beyond IOKit's own calls.
namespace hidrawbus {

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
