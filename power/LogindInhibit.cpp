#include "power/LogindInhibit.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace logind {

namespace {

// sd-bus's objects, released on every path.
// Closed without a flush: nothing is left to send, and a flush waits, without
// end, for a bus that never let us sign in.
struct BusHolder {
    sd_bus* bus = nullptr;
    ~BusHolder() { sd_bus_close_unref(bus); }
};
struct MessageHolder {
    sd_bus_message* message = nullptr;
    ~MessageHolder() { sd_bus_message_unref(message); }
};
struct ErrorHolder {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorHolder() { sd_bus_error_free(&error); }
};
struct SlotHolder {
    sd_bus_slot* slot = nullptr;
    ~SlotHolder() { sd_bus_slot_unref(slot); }
};

// Inhibit's reply, once it has come.
struct Answer {
    bool came = false;
    MessageHolder reply;
};

int OnReply(sd_bus_message* reply, void* answer, sd_bus_error*) {
    auto* a = static_cast<Answer*>(answer);
    a->reply.message = sd_bus_message_ref(reply);
    a->came = true;
    return 0;
}

// Why a call failed with `r` and no reply: a bus that is not there, or what sd-bus said.
std::string Failure(int r) {
    if (r == -ENOENT || r == -ECONNREFUSED || r == -EACCES) return std::string("no system bus: ") + std::strerror(-r);
    return std::string("logind: ") + std::strerror(-r);
}

}  // namespace

int Inhibit(const InhibitRequest& request, int answerMs, std::string& reason) {
    const int waitMs = answerMs > 0 ? answerMs : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // A connection of this call's own: sd-bus connections are not shared between
    // threads. It is made without waiting; signing in to the bus is driven below,
    // within the same deadline as the answer, as sd-bus's own waits for a bus
    // that takes the connection and answers nothing are 25 s and 90 s.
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
    // sd-bus's own time-out for the call comes after the deadline: the deadline tells.
    Answer answer;
    SlotHolder slot;
    r = sd_bus_call_async(bus.bus, &slot.slot, call.message, OnReply, &answer,
                          (static_cast<uint64_t>(waitMs) + 1000u) * 1000u);
    while (r >= 0 && !answer.came) {
        r = sd_bus_process(bus.bus, nullptr);
        if (r != 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            reason = std::string(sd_bus_is_ready(bus.bus) > 0 ? "logind" : "system bus") + ": no answer in " +
                     std::to_string(answerMs) + " ms";
            return -1;
        }
        r = sd_bus_wait(bus.bus, static_cast<uint64_t>(left.count()));
    }
    if (r < 0) {
        reason = Failure(r);
        return -1;
    }
    const sd_bus_error* error = sd_bus_message_get_error(answer.reply.message);
    if (error != nullptr) {
        const int code = sd_bus_error_get_errno(error);
        if (error->message != nullptr)
            reason = std::string("logind: ") + error->message;
        else if (error->name != nullptr)
            reason = std::string("logind: ") + error->name;
        else
            reason = Failure(code > 0 ? -code : -EIO);
        return -1;
    }
    int fd = -1;
    r = sd_bus_message_read(answer.reply.message, "h", &fd);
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
