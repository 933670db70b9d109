/*
 * Takes logind's block-mode lock in the constructor and closes its descriptor in the destructor,
 * so the hold lasts as long as the object.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "power/LogindInhibit.h"
#include "power/RunHold.h"

RunHold::RunHold(const char* program, const std::string& deviceName, const Notice& notice) {
    std::string reason;
    m_lock = logind::Inhibit({"sleep:shutdown:idle", "Daxo Updater", "Writing firmware to a " + deviceName, "block"},
                             kAnswerMs, reason);
    if (m_lock >= 0) return;
    // Once a process: every run of it meets the same system.
    static std::atomic<bool> told{false};
    // exchange sets the flag and returns its old value in one step, so of several threads failing
    // together only one goes on to write.
    if (told.exchange(true)) return;
    const std::string line =
        std::string(program) + ": can't hold off sleep or shutdown during the update (" + reason + ")";
    if (notice) {
        notice(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

RunHold::~RunHold() {
    if (m_lock >= 0) close(m_lock);
}

bool RunHold::held() const { return m_lock >= 0; }
