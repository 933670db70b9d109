#pragma once

#include <cstdint>

#include "core/engine/Reports.h"

// The engine's way to the device: one 32-byte report out, one reply in.
// Each program adapts its CHIDDevice to it, keeping its own meaning of failure:
//  - macOS: send fails only when the platform reports an error; a receive that
//    times out is not a failure and leaves the reply as the caller cleared it.
//  - Windows: a write or read that does not complete within the time-out fails.
// A link is used by one thread at a time.
class ReportLink {
public:
    virtual ~ReportLink() = default;

    // Finds and opens the target device; `timeoutMs` is the reply time-out the
    // link applies from now on. Returns true when the device was found.
    [[nodiscard]] virtual bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) = 0;

    // Sends one report. False is a send failure.
    [[nodiscard]] virtual bool send(const Report& report) = 0;

    // Receives one reply into `reply`, which the caller has cleared to zero.
    // False is a receive failure. True with `reply` untouched means nothing came.
    [[nodiscard]] virtual bool receive(Report& reply) = 0;

    // Waits as receive does for one reply and throws it away: the answer to an
    // attempt the engine has settled already, which must not be read as the
    // answer to the report after it. True when a reply came and was dropped.
    virtual bool discardReply() = 0;

    // Throws away every reply that has come and not been received, without
    // waiting: what a run finds queued is left from before it and answers none
    // of its reports.
    virtual void discardQueued() = 0;

    // Releases the device, if open.
    virtual void close() = 0;
};
