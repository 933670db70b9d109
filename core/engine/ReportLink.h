#pragma once

#include <cstdint>

#include "core/engine/Reports.h"

// How one transfer on a link ended. Every link says which of these happened;
// what the engine makes of each is written once, in the engine, against these
// names (ShellFlavor::receiveTimeoutFails decides the one rule the programs differ in).
enum class LinkResult {
    Done,        // the report went out, or a reply came
    TimedOut,    // nothing within the time-out; the device is still there and may answer later
    DeviceGone,  // no device is open, or it was unplugged
    IoError,     // the system refused or failed the transfer (a device pulled out mid-transfer
                 // often shows as this)
};

// The platform layers under the links (both programs' CHIDDevice, hidapi) agree
// on counts: the bytes a transfer moved, 0 when it timed out, -1 when it failed.
// The result such a count stands for; `failure`: what -1 means on that layer.
constexpr LinkResult ResultOfCount(int count, LinkResult failure) {
    return count > 0 ? LinkResult::Done : count == 0 ? LinkResult::TimedOut : failure;
}

// The engine's way to the device: one 32-byte report out, one reply in. Each
// device path implements it over its platform layer: the macOS program's
// CHIDDevice (hid/mac), the Windows program's (hid/win), hidapi (hid/hidapi,
// the command line) and the virtual Tavrin in the same process (sim/SimLink).
// A link is used by one thread at a time.
class ReportLink {
public:
    virtual ~ReportLink() = default;

    // Finds and opens the target device; `timeoutMs` is the time-out every
    // transfer takes from now on. Returns true when the device was found and opened.
    [[nodiscard]] virtual bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) = 0;

    // Sends one report. Done when it went out; TimedOut when it did not go out
    // within the time-out (nothing of it is sent later).
    [[nodiscard]] virtual LinkResult send(const Report& report) = 0;

    // Receives one reply into `reply`, which the caller has cleared to zero: Done
    // with the reply there (a shorter one leaves the rest as cleared). On any
    // other result `reply` is left as it was; after TimedOut the reply may still
    // come, and the next receive takes it.
    [[nodiscard]] virtual LinkResult receive(Report& reply) = 0;

    // Waits as receive does for one reply and throws it away: the answer to an
    // attempt the engine has settled already, which must not be read as the
    // answer to the report after it. Done when a reply came and was dropped.
    virtual LinkResult discardReply() = 0;

    // Throws away every reply that has come and not been received, without
    // waiting: what a run finds queued is left from before it and answers none
    // of its reports.
    virtual void discardQueued() = 0;

    // Releases the device, if open.
    virtual void close() = 0;
};
