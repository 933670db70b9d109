/*
 * Implements reference-counted objects and a per-thread run loop on the standard library and Linux
 * polling. A registry under one state lock maps addresses to shared pointers: retain and release
 * look objects up there, and the last release hands the pointer out so that destruction happens
 * unlocked. Each run loop has a mutex of its own guarding its tasks, descriptors, timers and
 * source counts. Other threads add to those lists and wake the loop; its own thread takes the work
 * out in run and calls it with the mutex released, so callbacks may call back into the loop.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "compat/mac/src/StandIn.h"

using cfstandin::StateLock;

namespace cfstandin {
namespace {

// Every address an object has had: its object while it lives, null once it was
// released to 0 and no new object has taken the address (a retain or release of
// it then is a use after the last release). Kept as it is released, so that an
// object made where another was costs no allocation here.
struct Registry {
    std::unordered_map<const void*, std::shared_ptr<CFStandInObject>> objects;
    // Counted apart from the map, whose size also includes the addresses kept for released
    // objects.
    std::size_t live = 0;
};

// Allocated once and never deleted, so a release made while static objects are being destroyed
// still finds it.
Registry& Objects() {
    static auto* registry = new Registry();
    return *registry;
}

// Whether `ref` is the address of an object released to 0, and of none since.
bool ReleasedLocked(const void* ref) {
    auto it = Objects().objects.find(ref);
    return it != Objects().objects.end() && !it->second;
}

// Takes no lock, since it is called both with the state lock held and without it.
[[noreturn]] void Stop(const char* call, const void* ref) {
    std::fprintf(stderr, "CoreFoundation stand-in: %s of %p, an object already released to zero\n", call, ref);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

std::mutex& StateLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

// A null slot means a new address or one whose former object is gone; both add a live object.
// Overwriting the null mark makes the address valid for retain and release again.
void RegisterLocked(const void* ref, std::shared_ptr<CFStandInObject> object) {
    std::shared_ptr<CFStandInObject>& slot = Objects().objects[ref];
    if (!slot) ++Objects().live;
    slot = std::move(object);
}

// Constants are not registered, and retain and release pass over unknown addresses. A mark left by
// a released object at this address would make them stop the process instead, so it is erased.
void ConstantLocked(const void* ref) {
    auto it = Objects().objects.find(ref);
    if (it != Objects().objects.end() && !it->second) Objects().objects.erase(it);
}

// Null for an unknown address as well as a released one; ReleasedLocked tells the two apart.
std::shared_ptr<CFStandInObject> FindLocked(const void* ref) {
    auto it = Objects().objects.find(ref);
    return it == Objects().objects.end() ? nullptr : it->second;
}

// Returns the object only when this was its last reference. The caller must let that pointer go
// after unlocking, because a destructor may need the state lock.
std::shared_ptr<CFStandInObject> ReleaseLocked(const void* ref) {
    auto it = Objects().objects.find(ref);
    if (it == Objects().objects.end()) return nullptr;  // a constant
    if (!it->second) Stop("CFRelease", ref);
    if (--it->second->refs > 0) return nullptr;
    it->second->lastReleaseLocked();
    --Objects().live;
    return std::move(it->second);  // leaves the address marked released
}

std::size_t LiveCountLocked() { return Objects().live; }

// Interns the name, so equal names share one string address for the life of the process. The set
// has a lock of its own, so a mode can be made whether or not the state lock is held.
Mode::Mode(const std::string& name) {
    static auto* names = new std::unordered_set<std::string>();
    static auto* lock = new std::mutex();
    std::lock_guard<std::mutex> held(*lock);
    name_ = &*names->insert(name).first;  // an element of an unordered_set stays where it is
}

// Looks the name up once per string object and then keeps the interned pointer in it. Threads that
// race here store the same pointer, so the order of their stores does not matter.
Mode ModeOf(CFStringRef mode) {
    static const Mode none("");
    if (!mode) return none;
    if (const std::string* known = mode->mode.load(std::memory_order_acquire)) return Mode(known);
    const Mode found(mode->utf8);
    mode->mode.store(&found.name(), std::memory_order_release);
    return found;
}

}  // namespace cfstandin

// ---------------------------------------------------------------- objects

const CFAllocatorRef kCFAllocatorDefault = nullptr;

// Reads the type from the object itself without the registry or the lock, so the caller must hold
// a reference to it.
CFTypeID CFGetTypeID(CFTypeRef cf) {
    if (!cf) return 0;
    const auto* object = static_cast<const CFStandInObject*>(cf);
    return object->typeId;
}

// Three cases: a registered object gains a reference, a released one stops the process, and an
// unknown address is a constant and comes back unchanged.
CFTypeRef CFRetain(CFTypeRef cf) {
    if (!cf) cfstandin::Stop("CFRetain", cf);
    std::lock_guard<std::mutex> lock(StateLock());
    if (auto object = cfstandin::FindLocked(cf)) {
        ++object->refs;
    } else if (cfstandin::ReleasedLocked(cf)) {
        cfstandin::Stop("CFRetain", cf);
    }
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (!cf) cfstandin::Stop("CFRelease", cf);
    std::shared_ptr<CFStandInObject> last;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        last = cfstandin::ReleaseLocked(cf);
    }
    // Destroyed here, unlocked: a dictionary releases its values.
}

// ---------------------------------------------------------------- strings

CFTypeID CFStringGetTypeID(void) { return cfstandin::kStringTypeId; }

// Gives one object per distinct text. It takes the state lock, so CFSTR must not be evaluated by
// code that already holds that lock.
CFStringRef CFStandInConstantString(const char* cStr) {
    static auto* constants = new std::unordered_map<std::string, std::unique_ptr<CFStandInString>>();
    std::lock_guard<std::mutex> lock(StateLock());
    auto& slot = (*constants)[cStr];
    if (!slot) {
        slot = std::make_unique<CFStandInString>(cStr);
        cfstandin::ConstantLocked(slot.get());  // may sit where a released object was
    }
    return slot.get();
}

// Counts from the lead bytes of the UTF-8 text. A two-byte character such as C3 A9 counts 1; F0 9F
// 98 80 counts 2, both at its first byte, as its three continuation bytes add nothing.
CFIndex CFStringGetLength(CFStringRef theString) {
    CFIndex units = 0;
    for (unsigned char c : theString->utf8) {
        if ((c & 0xC0) != 0x80) ++units;     // a character starts here
        if ((c & 0xF8) == 0xF0) ++units;     // four-byte sequences are surrogate pairs in UTF-16
    }
    return units;
}

// Three bytes per unit is enough: one unit takes at most three bytes of UTF-8, and a surrogate
// pair takes four for its two units. The NUL is not included, so 10 units give 30 and a buffer
// needs 31.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    return encoding == kCFStringEncodingUTF8 ? length * 3 : -1;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (!theString || encoding != kCFStringEncodingUTF8 || bufferSize < 1) return 0;
    const std::string& text = theString->utf8;
    // "abc" needs a bufferSize of at least 4, for the NUL.
    if (static_cast<CFIndex>(text.size()) + 1 > bufferSize) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

// ---------------------------------------------------------------- numbers

CFTypeID CFNumberGetTypeID(void) { return cfstandin::kNumberTypeId; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    if (!number || theType != kCFNumberIntType || !valuePtr) return 0;
    // The narrowed value is written in either case; comparing it with the stored one tells whether
    // anything was lost.
    const int value = static_cast<int>(number->value);
    std::memcpy(valuePtr, &value, sizeof value);
    return value == number->value ? 1 : 0;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    if (theType != kCFNumberIntType) return nullptr;
    int value;
    // Copied bytewise, so valuePtr needs no particular alignment, but it must point to a whole
    // int.
    std::memcpy(&value, valuePtr, sizeof value);
    return cfstandin::Create<CFStandInNumber>(value).get();
}

// ---------------------------------------------------------------- dictionaries

// Only their addresses mean anything.
struct CFStandInDictionaryKeyCallBacks {
    CFIndex version;
};
struct CFStandInDictionaryValueCallBacks {
    CFIndex version;
};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

// Each CFRelease takes the state lock, which is not recursive, so this must run with the lock
// free; CFRelease of the dictionary arranges that.
CFStandInDictionary::~CFStandInDictionary() {
    for (auto& entry : entries) {
        CFRelease(entry.second.first);
        CFRelease(entry.second.second);
    }
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    // Only CF-typed keys and values are modelled.
    if (keyCallBacks != &kCFTypeDictionaryKeyCallBacks || valueCallBacks != &kCFTypeDictionaryValueCallBacks)
        return nullptr;
    return cfstandin::Create<CFStandInDictionary>().get();
}

// Entries are found by the key's text, so two string objects with equal content share one entry. A
// key that is not a string is ignored.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    if (CFGetTypeID(key) != cfstandin::kStringTypeId) return;
    // Retained before the old pair is released, so setting the same key and value again cannot
    // take them to zero in between.
    CFRetain(key);
    CFRetain(value);
    std::pair<const void*, const void*> old{nullptr, nullptr};
    // A new entry starts as a pair of nulls, which is how the code below knows there is nothing
    // old to release.
    auto& slot = theDict->entries[static_cast<CFStringRef>(key)->utf8];
    std::swap(old, slot);
    slot = {key, value};
    if (old.first) {
        CFRelease(old.first);
        CFRelease(old.second);
    }
}

// ---------------------------------------------------------------- time

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    // 31 years of 365 days and 8 leap days make 11323 days, times 86400 seconds.
    constexpr double kSecondsFrom1970To2001 = 978307200.0;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - kSecondsFrom1970To2001;
}

// ---------------------------------------------------------------- run loop

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");

CFStandInRunLoop::~CFStandInRunLoop() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

// A sleeping run waits either on the condition variable or in a poll. The notify serves the first,
// and the eventfd write the second. polling_ changes under the same mutex, so the check here
// cannot miss a poll about to begin.
void CFStandInRunLoop::wakeLocked() {
    wake_.notify_all();
    if (polling_) {
        const uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
}

// May be called from any thread. The task runs later on the loop's thread with the mutex free, and
// its result says whether it counts as a handled source.
void CFStandInRunLoop::post(cfstandin::Mode mode, Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back({mode, std::move(task)});
    wakeLocked();
}

int CFStandInRunLoop::addFd(cfstandin::Mode mode, int fd, Task handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Made with the first descriptor and kept; until then sleeping needs only the condition
    // variable.
    if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Entries go by id and not by descriptor number, since the system reuses numbers after a
    // close.
    const int id = nextFdId_++;
    fds_.push_back({id, mode, fd, std::make_shared<Task>(std::move(handler))});
    wakeLocked();
    return id;
}

// Drops the entry without closing the descriptor. It does not wait for a handler already running:
// run holds a share of that handler, so it stays alive until it returns.
void CFStandInRunLoop::removeFd(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.erase(std::remove_if(fds_.begin(), fds_.end(), [id](const FdEntry& e) { return e.id == id; }), fds_.end());
    wakeLocked();  // a poll under way forgets the descriptor
}

// Asks the system which of the mode's descriptors are ready and puts their ids in `readable`.
// Without `wait` it only looks; with it, it sleeps until one is ready, wakeLocked is called or
// `until` passes. The mutex is free during the poll, so the caller must expect every list to have
// changed afterwards.
void CFStandInRunLoop::pollFdsLocked(std::unique_lock<std::mutex>& lock, cfstandin::Mode mode, bool wait,
                                     std::chrono::steady_clock::time_point until, std::vector<int>& readable) {
    readable.clear();
    watched_.clear();
    watchedIds_.clear();
    for (const FdEntry& entry : fds_) {
        if (entry.mode != mode) continue;
        watched_.push_back({entry.fd, POLLIN, 0});
        watchedIds_.push_back(entry.id);
    }
    if (watched_.empty() && !wait) return;
    // Added last, so that the indexes of watchedIds_ still match those of watched_ and back() is
    // the wake descriptor.
    if (wait) watched_.push_back({wakeFd_, POLLIN, 0});

    timespec limit{0, 0};
    if (wait && until != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // 1.5 seconds left is 1500000000 ns and splits into 1 second and 500000000 ns.
        limit = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    const bool forever = wait && until == std::chrono::steady_clock::time_point::max();
    // Set before the unlock: a change made between the unlock and the poll then writes to the
    // eventfd, and the poll returns at once.
    polling_ = wait;
    lock.unlock();
    const int ready = ppoll(watched_.data(), watched_.size(), forever ? nullptr : &limit, nullptr);
    if (wait && (watched_.back().revents & POLLIN)) {
        // One read resets the counter however many wakes were written; left unread, it would end
        // every later poll immediately.
        uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
    }
    lock.lock();
    polling_ = false;

    if (ready <= 0) return;
    for (size_t i = 0; i < watchedIds_.size(); ++i)
        if (watched_[i].revents & (POLLIN | POLLHUP | POLLERR)) readable.push_back(watchedIds_[i]);
}

// Returns a share of the handler, so it can be called unlocked even if its entry is removed
// meanwhile.
std::shared_ptr<CFStandInRunLoop::Task> CFStandInRunLoop::handlerLocked(int id) const {
    for (const FdEntry& entry : fds_)
        if (entry.id == id) return entry.handler;
    return nullptr;
}

bool CFStandInRunLoop::hasFdLocked(cfstandin::Mode mode) const {
    return std::any_of(fds_.begin(), fds_.end(), [mode](const FdEntry& e) { return e.mode == mode; });
}

bool CFStandInRunLoop::hasDueTimerLocked(cfstandin::Mode mode, std::chrono::steady_clock::time_point now) const {
    return std::any_of(timers_.begin(), timers_.end(),
                       [&](const TimerEntry& t) { return t.mode == mode && t.timer->fireTime <= now; });
}

// Sources are only counted, and the count is what keeps a mode from being empty. Tasks and
// descriptors alone do not, so a run over nothing else finishes.
void CFStandInRunLoop::addSource(cfstandin::Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sources_[mode];
}

void CFStandInRunLoop::removeSource(cfstandin::Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(mode);
    // The entry goes when its count reaches zero; a mode with no entry is left alone.
    if (it != sources_.end() && --it->second <= 0) sources_.erase(it);
}

void CFStandInRunLoop::addTimer(cfstandin::Mode mode, const std::shared_ptr<CFStandInRunLoopTimer>& timer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A timer is held once per mode, so adding it again does not make it fire twice; it may still
    // be in several modes.
    for (const auto& entry : timers_)
        if (entry.timer == timer && entry.mode == mode) return;
    timers_.push_back({mode, timer});
    wakeLocked();
}

void CFStandInRunLoop::removeTimer(const CFStandInRunLoopTimer* timer) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [timer](const TimerEntry& entry) { return entry.timer.get() == timer; }),
                  timers_.end());
}

void CFStandInRunLoop::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0) return;  // only a running loop can be stopped
    stopRequested_ = true;
    wakeLocked();
}

bool CFStandInRunLoop::hasTaskLocked(cfstandin::Mode mode) const {
    return std::any_of(tasks_.begin(), tasks_.end(), [mode](const Pending& p) { return p.mode == mode; });
}

// Pending tasks and descriptors are left out on purpose of the rule: only sources and timers keep
// a run going.
bool CFStandInRunLoop::modeEmptyLocked(cfstandin::Mode mode) const {
    auto sources = sources_.find(mode);
    if (sources != sources_.end() && sources->second > 0) return false;
    return std::none_of(timers_.begin(), timers_.end(), [mode](const TimerEntry& t) { return t.mode == mode; });
}

// Each pass serves tasks, then readable descriptors, then due timers, then checks whether the run
// should end, and otherwise sleeps. The mutex is held throughout except around callbacks and the
// sleep, so iterators into the lists must not be kept across either. Callbacks may start a nested
// run on the same thread.
CFRunLoopRunResult CFStandInRunLoop::run(cfstandin::Mode mode, CFTimeInterval seconds,
                                         bool returnAfterSourceHandled) {
    using Clock = std::chrono::steady_clock;
    // Such a long time is treated as no limit, because converting it to the clock's ticks could
    // overflow: 1.0e10 seconds is 1e19 ns, beyond a signed 64-bit count.
    const bool forever = seconds >= 1.0e9;
    const Clock::time_point deadline =
        forever ? Clock::time_point::max()
                : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::max(seconds, 0.0)));

    std::unique_lock<std::mutex> lock(mutex_);
    if (modeEmptyLocked(mode)) return kCFRunLoopRunFinished;
    // A stop reaches only the run it was meant for: a nested run starts unstopped.
    const bool outerStop = stopRequested_;
    stopRequested_ = false;
    // Counts nested runs; stop does nothing while it is zero. The early return above must
    // therefore stay ahead of it.
    ++depth_;
    CFRunLoopRunResult result = kCFRunLoopRunFinished;
    // What the last sleep found readable: served in the pass after it, without
    // asking the system again. A run that would find nothing to do but sleep
    // does not ask before it sleeps either: the sleep's poll answers at once for
    // a descriptor already readable. One poll per wait, as a Mac's run loop waits
    // on its port set once.
    std::vector<int> sleptReady;
    std::vector<int> ready;
    bool slept = false;
    bool firstPass = true;
    for (;;) {
        ++passes_;
        // Sources: everything ready now, or just the first that reaches its
        // callback when the caller wants to return after one.
        bool handled = false;
        // Ready tasks are taken out first and called together, so one that posts another leaves it
        // for the next pass and cannot hold up descriptors and timers.
        std::vector<Task> batch;
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->mode != mode) {
                ++it;
                continue;
            }
            Task task = std::move(it->task);
            it = tasks_.erase(it);
            if (returnAfterSourceHandled) {
                lock.unlock();
                // A task that returns false did not reach a callback, so the next one gets its
                // turn in the same pass.
                handled = task();
                lock.lock();
                if (handled) break;
                it = tasks_.begin();  // the list may have changed meanwhile
            } else {
                batch.push_back(std::move(task));
            }
        }
        if (!batch.empty()) {
            lock.unlock();
            // The call stands on the left of the || so that every task runs; the other way round,
            // the first handled one would skip the rest.
            for (auto& task : batch) handled = task() || handled;
            lock.lock();
        }
        // Then the descriptors that are readable now.
        if (!(returnAfterSourceHandled && handled)) {
            ready.clear();
            if (slept) {
                // Swapping also empties sleptReady, so no id is served twice.
                ready.swap(sleptReady);
            } else if (!firstPass || hasTaskLocked(mode) || stopRequested_ || Clock::now() >= deadline ||
                       hasDueTimerLocked(mode, Clock::now())) {
                pollFdsLocked(lock, mode, false, deadline, ready);
            }
            for (int id : ready) {
                // Looked up at its turn: one handler may remove the next source.
                const std::shared_ptr<Task> handler = handlerLocked(id);
                if (!handler) continue;
                lock.unlock();
                handled = (*handler)() || handled;
                lock.lock();
                if (returnAfterSourceHandled && handled) break;
            }
        }
        slept = false;
        firstPass = false;

        // Timers that are due, unless this pass already serviced its one source;
        // a one-shot timer leaves the loop as it fires.
        if (!(returnAfterSourceHandled && handled)) {
            std::vector<std::shared_ptr<CFStandInRunLoopTimer>> due;
            const Clock::time_point now = Clock::now();
            for (auto it = timers_.begin(); it != timers_.end();) {
                if (it->mode != mode || it->timer->fireTime > now) {
                    ++it;
                    continue;
                }
                // The copy keeps the timer alive through its callout even if the loop or its owner
                // lets it go meanwhile.
                due.push_back(it->timer);
                if (it->timer->interval > 0) {
                    // Missed times are skipped and not made up. With an interval of 1, a fire time
                    // of 10 and a present time of 12.5, the timer fires once now and is next due
                    // at 13.
                    const auto interval = std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(it->timer->interval));
                    while (it->timer->fireTime <= now) it->timer->fireTime += interval;
                    ++it;
                } else {
                    // Cleared before the callout, so the callback already sees its one-shot timer
                    // as invalid.
                    it->timer->valid = false;
                    it = timers_.erase(it);
                }
            }
            if (!due.empty()) {
                lock.unlock();
                for (auto& timer : due)
                    timer->callout(reinterpret_cast<CFRunLoopTimerRef>(timer.get()), timer->context.info);
                lock.lock();
            }
        }

        // What ended the run, in the order the platform asks: a handled source,
        // then the time, then a stop, then an empty mode.
        if (returnAfterSourceHandled && handled) {
            result = kCFRunLoopRunHandledSource;
            break;
        }
        if (Clock::now() >= deadline) {
            result = kCFRunLoopRunTimedOut;
            break;
        }
        if (stopRequested_) {
            result = kCFRunLoopRunStopped;
            break;
        }
        if (modeEmptyLocked(mode)) {
            result = kCFRunLoopRunFinished;
            break;
        }
        // Callbacks may have posted tasks during this pass while nobody was asleep to be woken;
        // sleeping now would leave them waiting.
        if (hasTaskLocked(mode)) continue;

        // Sleep until an event, a stop, the next timer, the deadline or, where the
        // mode has descriptors, one of them readable (served in the next pass).
        Clock::time_point wakeAt = deadline;
        for (const auto& entry : timers_)
            if (entry.mode == mode) wakeAt = std::min(wakeAt, entry.timer->fireTime);
        if (hasFdLocked(mode)) {
            pollFdsLocked(lock, mode, true, wakeAt, sleptReady);
            slept = true;
        } else if (wakeAt == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, wakeAt);
    }
    --depth_;
    // Puts back a stop meant for the enclosing run, and at the same time uses up the one that
    // ended this run.
    stopRequested_ = outerStop;
    return result;
}

unsigned long CFStandInRunLoop::passes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
}

namespace {

// The loop is made on a thread's first call and let go when the thread ends. It is owned through a
// shared_ptr because CFRunLoopAddTimer calls shared_from_this on it.
CFStandInRunLoop* CurrentLoop() {
    thread_local std::shared_ptr<CFStandInRunLoop> current = std::make_shared<CFStandInRunLoop>();
    return current.get();
}

}  // namespace

CFRunLoopRef CFRunLoopGetCurrent(void) { return CurrentLoop(); }

void CFRunLoopRun(void) {
    CFRunLoopRunResult result;
    // The time given is above the limit that run treats as endless, so a stop or an empty mode is
    // what ends this.
    do {
        result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, 0);
    } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    return CurrentLoop()->run(cfstandin::ModeOf(mode), seconds, returnAfterSourceHandled != 0);
}

void CFRunLoopStop(CFRunLoopRef rl) {
    if (rl) rl->stop();
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags,
                                       CFIndex, CFRunLoopTimerCallBack callout, CFRunLoopTimerContext* context) {
    // A fire date already past gives a time before now, so the timer is due in the first pass of a
    // run in its mode.
    if (!callout) return nullptr;
    auto timer = std::make_shared<CFStandInRunLoopTimer>();
    // As on the platform, the fire date becomes a point of the monotonic clock
    // now: the timer fires after that much time, whatever the wall clock does.
    timer->fireTime = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(fireDate - CFAbsoluteTimeGetCurrent()));
    timer->interval = interval;
    timer->callout = callout;
    // Copied as a plain struct without calling its retain, so what info points to must last until
    // the final callout.
    if (context) timer->context = *context;
    std::lock_guard<std::mutex> lock(StateLock());
    // The registry's share keeps the timer alive once the local pointer is gone.
    cfstandin::RegisterLocked(static_cast<const void*>(timer.get()), timer);
    return timer.get();
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
    if (!rl || !timer || !timer->valid) return;
    std::shared_ptr<CFStandInRunLoopTimer> held;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        // The loop needs a share of its own, so that a scheduled timer survives the caller's
        // CFRelease. An address the registry does not hold gives null, and nothing is scheduled.
        held = std::static_pointer_cast<CFStandInRunLoopTimer>(cfstandin::FindLocked(timer));
    }
    if (!held) return;
    {
        std::lock_guard<std::mutex> lock(held->loopLock);
        // Remembered so that invalidating can find the loop; adding the timer to another loop
        // replaces this.
        held->loop = rl->shared_from_this();
    }
    rl->addTimer(cfstandin::ModeOf(mode), held);
}

// May be called repeatedly: the first call takes the loop out, and later ones find none. loopLock
// is let go before removeTimer takes the loop's mutex, so the two are not held together here.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
    if (!timer) return;
    timer->valid = false;
    std::shared_ptr<CFStandInRunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(timer->loopLock);
        loop = timer->loop.lock();
        timer->loop.reset();
    }
    if (loop) loop->removeTimer(timer);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) { return timer && timer->valid ? 1 : 0; }
