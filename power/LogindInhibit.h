#pragma once

#include <string>

// logind's inhibitor locks, asked for on the system bus (the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the standard socket).
namespace logind {

struct InhibitRequest {
    std::string what;  // "sleep:shutdown:idle"
    std::string who;   // the program as the user knows it
    std::string why;   // what it is doing meanwhile
    std::string mode;  // "block" or "delay"
};

// Calls org.freedesktop.login1.Manager.Inhibit, waiting up to `answerMs` in all
// (signing in to the bus included) for its answer. Returns the lock's
// descriptor (close-on-exec; the lock holds until it is closed), or -1 with
// `reason` saying why there is none: "no system bus: <errno text>", "system
// bus: no answer in <answerMs> ms" (the bus took the connection but did not
// let us sign in), "logind: no answer in <answerMs> ms" or "logind: <the
// error's message>".
int Inhibit(const InhibitRequest& request, int answerMs, std::string& reason);

}  // namespace logind
