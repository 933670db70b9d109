#include "power/LogindInhibit.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace logind {

namespace {

// sd-bus's objects, released on every path.
struct BusHolder {
    sd_bus* bus = nullptr;
    ~BusHolder() { sd_bus_flush_close_unref(bus); }
};
struct MessageHolder {
    sd_bus_message* message = nullptr;
    ~MessageHolder() { sd_bus_message_unref(message); }
};
struct ErrorHolder {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorHolder() { sd_bus_error_free(&error); }
};

}  // namespace

int Inhibit(const InhibitRequest& request, int answerMs, std::string& reason) {
    // A connection of this call's own: sd-bus connections are not shared between threads.
    BusHolder bus;
    int r = sd_bus_open_system(&bus.bus);
    if (r < 0) {
        reason = std::string("no system bus: ") + std::strerror(-r);
        return -1;
    }
    MessageHolder call;
    r = sd_bus_message_new_method_call(bus.bus, &call.message, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0)
        r = sd_bus_message_append(call.message, "ssss", request.what.c_str(), request.who.c_str(),
                                  request.why.c_str(), request.mode.c_str());
    if (r < 0) {
        reason = std::string("logind: ") + std::strerror(-r);
        return -1;
    }
    ErrorHolder error;
    MessageHolder reply;
    const uint64_t answerUsec = static_cast<uint64_t>(answerMs > 0 ? answerMs : 1) * 1000u;
    r = sd_bus_call(bus.bus, call.message, answerUsec, &error.error, &reply.message);
    if (r < 0) {
        // The connection itself is made by the first call: a bus that is not there fails here.
        if (r == -ETIMEDOUT)
            reason = "logind: no answer in " + std::to_string(answerMs) + " ms";
        else if (!sd_bus_error_is_set(&error.error) && (r == -ENOENT || r == -ECONNREFUSED || r == -EACCES))
            reason = std::string("no system bus: ") + std::strerror(-r);
        else if (error.error.message != nullptr)
            reason = std::string("logind: ") + error.error.message;
        else if (error.error.name != nullptr)
            reason = std::string("logind: ") + error.error.name;
        else
            reason = std::string("logind: ") + std::strerror(-r);
        return -1;
    }
    int fd = -1;
    r = sd_bus_message_read(reply.message, "h", &fd);
    if (r < 0) {
        reason = std::string("logind: ") + std::strerror(-r);
        return -1;
    }
    // The reply owns its descriptor: the lock gets one of its own.
    const int lock = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lock < 0) reason = std::string("logind: ") + std::strerror(errno);
    return lock;
}

}  // namespace logind
