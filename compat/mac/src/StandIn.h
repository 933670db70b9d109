#pragma once

// Internals shared by the CoreFoundation and IOKit halves of the stand-in.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>

#include "compat/mac/StandInRunLoop.h"

namespace cfstandin {

enum TypeId : CFTypeID {
    kStringTypeId = 7,
    kNumberTypeId = 22,
    kDictionaryTypeId = 18,
    kTimerTypeId = 41,
    kHidManagerTypeId = 1001,
    kHidDeviceTypeId = 1002,
};

}  // namespace cfstandin

// Every CoreFoundation object of the stand-in. The registry owns it through a
// shared_ptr and drops it when its reference count reaches 0; anything that may
// outlive a release (a posted event, a run loop's timer list) holds a shared_ptr
// or weak_ptr. Constants (CFSTR strings, device properties) are never registered:
// retaining or releasing them does nothing.
struct CFStandInObject {
    explicit CFStandInObject(CFTypeID type) : typeId(type) {}
    virtual ~CFStandInObject() = default;
    // Called with the state lock held as the count reaches 0. The destructor runs
    // later, under whatever lock the last holder has, and so takes none.
    virtual void lastReleaseLocked() {}
    const CFTypeID typeId;
    long refs = 1;  // guarded by the registry lock
};

struct CFStandInString : CFStandInObject {
    explicit CFStandInString(std::string text) : CFStandInObject(cfstandin::kStringTypeId), utf8(std::move(text)) {}
    const std::string utf8;
    // The run loop mode of this name, once the string has been used as one.
    mutable std::atomic<const std::string*> mode{nullptr};
};

struct CFStandInNumber : CFStandInObject {
    explicit CFStandInNumber(long long v) : CFStandInObject(cfstandin::kNumberTypeId), value(v) {}
    const long long value;
};

struct CFStandInDictionary : CFStandInObject {
    CFStandInDictionary() : CFStandInObject(cfstandin::kDictionaryTypeId) {}
    ~CFStandInDictionary() override;
    // Keyed by the key string's content; keys and values are retained.
    std::map<std::string, std::pair<const void*, const void*>> entries;
};

struct CFStandInRunLoopTimer : CFStandInObject {
    CFStandInRunLoopTimer() : CFStandInObject(cfstandin::kTimerTypeId) {}
    // When it fires next, guarded by the lock of the run loop it is added to.
    std::chrono::steady_clock::time_point fireTime;
    CFTimeInterval interval = 0;
    CFRunLoopTimerCallBack callout = nullptr;
    CFRunLoopTimerContext context{};
    std::atomic<bool> valid{true};
    std::mutex loopLock;
    std::weak_ptr<CFStandInRunLoop> loop;  // guarded by loopLock
};

namespace cfstandin {

// One lock for the registry and the HID bus state. Never held while a callback
// runs; taken before a run loop's lock, never after it.
std::mutex& StateLock();

// Registers a new object with one reference and returns it.
template <class T, class... Args>
std::shared_ptr<T> Create(Args&&... args);
void RegisterLocked(const void* ref, std::shared_ptr<CFStandInObject> object);
// Marks a constant made at `ref`: never registered, so retains and releases do nothing.
void ConstantLocked(const void* ref);
std::size_t LiveCountLocked();

// The live object behind `ref`, or null.
std::shared_ptr<CFStandInObject> FindLocked(const void* ref);

// Drops one reference; the object leaves the registry at 0 and is returned so
// that the caller destroys it unlocked. A release past zero stops the process.
std::shared_ptr<CFStandInObject> ReleaseLocked(const void* ref);

template <class T, class... Args>
std::shared_ptr<T> Create(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    std::lock_guard<std::mutex> lock(StateLock());
    RegisterLocked(static_cast<const void*>(object.get()), object);
    return object;
}

}  // namespace cfstandin
