#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "compat/mac/src/StandIn.h"

using cfstandin::StateLock;

namespace cfstandin {
namespace {

std::unordered_map<const void*, std::shared_ptr<CFStandInObject>>& Registry() {
    static auto* registry = new std::unordered_map<const void*, std::shared_ptr<CFStandInObject>>();
    return *registry;
}

}  // namespace

std::mutex& StateLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

void RegisterLocked(const void* ref, std::shared_ptr<CFStandInObject> object) {
    Registry().emplace(ref, std::move(object));
}

std::shared_ptr<CFStandInObject> FindLocked(const void* ref) {
    auto it = Registry().find(ref);
    return it == Registry().end() ? nullptr : it->second;
}

std::size_t LiveCountLocked() { return Registry().size(); }

std::string ModeName(CFStringRef mode) { return mode ? mode->utf8 : std::string(); }

}  // namespace cfstandin

// ---------------------------------------------------------------- objects

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeID CFGetTypeID(CFTypeRef cf) {
    if (!cf) return 0;
    const auto* object = static_cast<const CFStandInObject*>(cf);
    return object->typeId;
}

CFTypeRef CFRetain(CFTypeRef cf) {
    std::lock_guard<std::mutex> lock(StateLock());
    if (auto object = cfstandin::FindLocked(cf)) ++object->refs;
    return cf;
}

void CFRelease(CFTypeRef cf) {
    std::shared_ptr<CFStandInObject> last;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        auto object = cfstandin::FindLocked(cf);
        if (!object || --object->refs > 0) return;
        last = std::move(object);
        cfstandin::Registry().erase(cf);
    }
    // Destroyed here, unlocked: a dictionary releases its values.
}

// ---------------------------------------------------------------- strings

CFTypeID CFStringGetTypeID(void) { return cfstandin::kStringTypeId; }

CFStringRef CFStandInConstantString(const char* cStr) {
    static auto* constants = new std::unordered_map<std::string, std::unique_ptr<CFStandInString>>();
    std::lock_guard<std::mutex> lock(StateLock());
    auto& slot = (*constants)[cStr];
    if (!slot) {
        slot = std::make_unique<CFStandInString>(cStr);
        slot->constant = true;
    }
    return slot.get();
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    if (!cStr || encoding != kCFStringEncodingUTF8) return nullptr;
    return cfstandin::Create<CFStandInString>(cStr).get();
}

CFIndex CFStringGetLength(CFStringRef theString) {
    CFIndex units = 0;
    for (unsigned char c : theString->utf8) {
        if ((c & 0xC0) != 0x80) ++units;     // a character starts here
        if ((c & 0xF8) == 0xF0) ++units;     // four-byte sequences are surrogate pairs in UTF-16
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    return encoding == kCFStringEncodingUTF8 ? length * 3 : -1;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (!theString || encoding != kCFStringEncodingUTF8 || bufferSize < 1) return 0;
    const std::string& text = theString->utf8;
    if (static_cast<CFIndex>(text.size()) + 1 > bufferSize) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

// ---------------------------------------------------------------- numbers

CFTypeID CFNumberGetTypeID(void) { return cfstandin::kNumberTypeId; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    long long value = 0;
    switch (theType) {
        case kCFNumberSInt32Type: { int32_t v; std::memcpy(&v, valuePtr, sizeof v); value = v; break; }
        case kCFNumberIntType: { int v; std::memcpy(&v, valuePtr, sizeof v); value = v; break; }
        case kCFNumberSInt64Type: { int64_t v; std::memcpy(&v, valuePtr, sizeof v); value = v; break; }
        case kCFNumberLongType: { long v; std::memcpy(&v, valuePtr, sizeof v); value = v; break; }
        default: return nullptr;
    }
    return cfstandin::Create<CFStandInNumber>(value).get();
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    const long long value = number->value;
    switch (theType) {
        case kCFNumberSInt32Type: { int32_t v = static_cast<int32_t>(value); std::memcpy(valuePtr, &v, sizeof v); return v == value; }
        case kCFNumberIntType: { int v = static_cast<int>(value); std::memcpy(valuePtr, &v, sizeof v); return v == value; }
        case kCFNumberSInt64Type: { int64_t v = value; std::memcpy(valuePtr, &v, sizeof v); return 1; }
        case kCFNumberLongType: { long v = static_cast<long>(value); std::memcpy(valuePtr, &v, sizeof v); return v == value; }
        default: return 0;
    }
}

// ---------------------------------------------------------------- dictionaries

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

CFStandInDictionary::~CFStandInDictionary() {
    for (auto& entry : entries) {
        CFRelease(entry.second.first);
        CFRelease(entry.second.second);
    }
}

CFTypeID CFDictionaryGetTypeID(void) { return cfstandin::kDictionaryTypeId; }

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    // Only CF-typed keys and values are modelled.
    if (keyCallBacks != &kCFTypeDictionaryKeyCallBacks || valueCallBacks != &kCFTypeDictionaryValueCallBacks)
        return nullptr;
    return cfstandin::Create<CFStandInDictionary>().get();
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    if (CFGetTypeID(key) != cfstandin::kStringTypeId) return;
    CFRetain(key);
    CFRetain(value);
    std::pair<const void*, const void*> old{nullptr, nullptr};
    auto& slot = theDict->entries[static_cast<CFStringRef>(key)->utf8];
    std::swap(old, slot);
    slot = {key, value};
    if (old.first) {
        CFRelease(old.first);
        CFRelease(old.second);
    }
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
    if (!theDict || CFGetTypeID(key) != cfstandin::kStringTypeId) return nullptr;
    auto it = theDict->entries.find(static_cast<CFStringRef>(key)->utf8);
    return it == theDict->entries.end() ? nullptr : it->second.second;
}

// ---------------------------------------------------------------- time

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
    constexpr double kSecondsFrom1970To2001 = 978307200.0;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - kSecondsFrom1970To2001;
}

// ---------------------------------------------------------------- run loop

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");

void CFStandInRunLoop::post(const std::string& mode, Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back({mode, std::move(task)});
    }
    wake_.notify_all();
}

void CFStandInRunLoop::addSource(const std::string& mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sources_[mode];
}

void CFStandInRunLoop::removeSource(const std::string& mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(mode);
    if (it != sources_.end() && --it->second <= 0) sources_.erase(it);
}

void CFStandInRunLoop::addTimer(const std::string& mode, const std::shared_ptr<CFStandInRunLoopTimer>& timer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : timers_)
            if (entry.timer == timer && entry.mode == mode) return;
        timers_.push_back({mode, timer});
    }
    wake_.notify_all();
}

void CFStandInRunLoop::removeTimer(const CFStandInRunLoopTimer* timer) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [timer](const TimerEntry& entry) { return entry.timer.get() == timer; }),
                  timers_.end());
}

void CFStandInRunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (depth_ == 0) return;  // only a running loop can be stopped
        stopRequested_ = true;
    }
    wake_.notify_all();
}

void CFStandInRunLoop::wakeUp() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

bool CFStandInRunLoop::hasTaskLocked(const std::string& mode) const {
    return std::any_of(tasks_.begin(), tasks_.end(), [&mode](const Pending& p) { return p.mode == mode; });
}

CFRunLoopRunResult CFStandInRunLoop::run(const std::string& mode, CFTimeInterval seconds,
                                         bool returnAfterSourceHandled) {
    using Clock = std::chrono::steady_clock;
    const bool forever = seconds >= 1.0e9;
    const Clock::time_point deadline =
        forever ? Clock::time_point::max()
                : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::max(seconds, 0.0)));

    std::unique_lock<std::mutex> lock(mutex_);
    const bool outerStop = stopRequested_;
    stopRequested_ = false;
    ++depth_;
    CFRunLoopRunResult result = kCFRunLoopRunFinished;
    for (;;) {
        if (stopRequested_) {
            result = kCFRunLoopRunStopped;
            break;
        }
        const bool haveTimers =
            std::any_of(timers_.begin(), timers_.end(), [&mode](const TimerEntry& t) { return t.mode == mode; });
        auto sources = sources_.find(mode);
        if ((sources == sources_.end() || sources->second <= 0) && !haveTimers) {
            result = kCFRunLoopRunFinished;
            break;
        }

        // Sources: everything ready now, or up to the first that reaches its
        // callback when the caller wants to return after one.
        bool handled = false;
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
            for (auto& task : batch) handled = task() || handled;
            lock.lock();
        }

        // Timers that are due; a one-shot timer leaves the loop as it fires.
        std::vector<std::shared_ptr<CFStandInRunLoopTimer>> due;
        const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->mode != mode || it->timer->fireDate > now) {
                ++it;
                continue;
            }
            due.push_back(it->timer);
            if (it->timer->interval > 0) {
                while (it->timer->fireDate <= now) it->timer->fireDate += it->timer->interval;
                ++it;
            } else {
                it->timer->valid = false;
                it = timers_.erase(it);
            }
        }
        if (!due.empty()) {
            lock.unlock();
            for (auto& timer : due) timer->callout(reinterpret_cast<CFRunLoopTimerRef>(timer.get()), timer->context.info);
            lock.lock();
        }

        if (stopRequested_) {
            result = kCFRunLoopRunStopped;
            break;
        }
        if (returnAfterSourceHandled && handled) {
            result = kCFRunLoopRunHandledSource;
            break;
        }
        if (Clock::now() >= deadline) {
            result = kCFRunLoopRunTimedOut;
            break;
        }
        if (hasTaskLocked(mode)) continue;
        if (woken_) {
            woken_ = false;
            continue;
        }

        // Sleep until an event, a stop, the next timer or the deadline.
        Clock::time_point wakeAt = deadline;
        const CFAbsoluteTime nowAbsolute = CFAbsoluteTimeGetCurrent();
        for (const auto& entry : timers_) {
            if (entry.mode != mode) continue;
            const auto untilFire = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(std::max(entry.timer->fireDate - nowAbsolute, 0.0)));
            wakeAt = std::min(wakeAt, Clock::now() + untilFire);
        }
        if (wakeAt == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, wakeAt);
    }
    --depth_;
    stopRequested_ = outerStop;
    return result;
}

namespace {

CFStandInRunLoop* CurrentLoop() {
    thread_local std::shared_ptr<CFStandInRunLoop> current = std::make_shared<CFStandInRunLoop>();
    return current.get();
}

}  // namespace

CFRunLoopRef CFRunLoopGetCurrent(void) { return CurrentLoop(); }

void CFRunLoopRun(void) {
    CFRunLoopRunResult result;
    do {
        result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, 0);
    } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    return CurrentLoop()->run(cfstandin::ModeName(mode), seconds, returnAfterSourceHandled != 0);
}

void CFRunLoopStop(CFRunLoopRef rl) {
    if (rl) rl->stop();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
    if (rl) rl->wakeUp();
}

CFTypeID CFRunLoopTimerGetTypeID(void) { return cfstandin::kTimerTypeId; }

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags,
                                       CFIndex, CFRunLoopTimerCallBack callout, CFRunLoopTimerContext* context) {
    if (!callout) return nullptr;
    auto timer = std::make_shared<CFStandInRunLoopTimer>();
    timer->fireDate = fireDate;
    timer->interval = interval;
    timer->callout = callout;
    if (context) timer->context = *context;
    std::lock_guard<std::mutex> lock(StateLock());
    cfstandin::RegisterLocked(static_cast<const void*>(timer.get()), timer);
    return timer.get();
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
    if (!rl || !timer || !timer->valid) return;
    std::shared_ptr<CFStandInRunLoopTimer> held;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        held = std::static_pointer_cast<CFStandInRunLoopTimer>(cfstandin::FindLocked(timer));
    }
    if (!held) return;
    {
        std::lock_guard<std::mutex> lock(held->loopLock);
        held->loop = rl->shared_from_this();
    }
    rl->addTimer(cfstandin::ModeName(mode), held);
}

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
