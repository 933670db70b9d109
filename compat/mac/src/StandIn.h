#pragma once

// Internals shared by the CoreFoundation and IOKit halves of the stand-in.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>

#include <poll.h>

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

// A run loop mode. Each name is kept once for the process, so that modes compare
// by address: a run, a wait or a source's check costs no string compare.
class Mode {
public:
    Mode(const std::string& name);  // NOLINT: a name is a mode
    Mode(const char* name) : Mode(std::string(name)) {}  // NOLINT
    const std::string& name() const { return *name_; }
    bool operator==(Mode other) const { return name_ == other.name_; }
    bool operator!=(Mode other) const { return name_ != other.name_; }
    bool operator<(Mode other) const { return std::less<const std::string*>()(name_, other.name_); }

private:
    friend Mode ModeOf(CFStringRef mode);
    explicit Mode(const std::string* kept) : name_(kept) {}
    const std::string* name_;
};

// The mode a CFString names (none: the empty name), found once per string.
Mode ModeOf(CFStringRef mode);

template <class T, class... Args>
std::shared_ptr<T> Create(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    std::lock_guard<std::mutex> lock(StateLock());
    RegisterLocked(static_cast<const void*>(object.get()), object);
    return object;
}

}  // namespace cfstandin

// A thread's run loop. Events from any thread are posted as tasks tagged with a
// mode; only the owning thread runs them, inside CFRunLoopRunInMode. A file
// descriptor can be a source too: while the loop runs in its mode it waits on
// the descriptor, and its handler runs on the loop's thread whenever it is readable.
struct CFStandInRunLoop : std::enable_shared_from_this<CFStandInRunLoop> {
    // Returns whether it reached its callback (a stale event does not count as handled).
    using Task = std::function<bool()>;

    ~CFStandInRunLoop();

    void post(cfstandin::Mode mode, Task task);
    // The handler is called with the loop's lock free each time the descriptor is
    // readable (or hung up); it reads what is there and says whether it reached a
    // callback. Returns the source's id for removeFd.
    int addFd(cfstandin::Mode mode, int fd, Task handler);
    // After it returns the handler is not called again (unless it is running now,
    // on the loop's own thread).
    void removeFd(int id);
    void addSource(cfstandin::Mode mode);
    void removeSource(cfstandin::Mode mode);
    void addTimer(cfstandin::Mode mode, const std::shared_ptr<CFStandInRunLoopTimer>& timer);
    void removeTimer(const CFStandInRunLoopTimer* timer);
    void stop();
    CFRunLoopRunResult run(cfstandin::Mode mode, CFTimeInterval seconds, bool returnAfterSourceHandled);
    // The passes every run of this loop has made so far: an idle loop makes one
    // per wake, so a test can tell a loop that sleeps from one that spins.
    unsigned long passes();

private:
    struct Pending {
        cfstandin::Mode mode;
        Task task;
    };
    struct TimerEntry {
        cfstandin::Mode mode;
        std::shared_ptr<CFStandInRunLoopTimer> timer;
    };
    struct FdEntry {
        int id;
        cfstandin::Mode mode;
        int fd;
        std::shared_ptr<Task> handler;
    };

    bool hasTaskLocked(cfstandin::Mode mode) const;
    bool modeEmptyLocked(cfstandin::Mode mode) const;
    void wakeLocked();
    bool hasFdLocked(cfstandin::Mode mode) const;
    bool hasDueTimerLocked(cfstandin::Mode mode, std::chrono::steady_clock::time_point now) const;
    // Into `readable`, the ids of the mode's descriptor sources that are readable
    // now, or once one is within `until` when `wait` (then also woken by
    // wakeLocked); unlocks meanwhile.
    void pollFdsLocked(std::unique_lock<std::mutex>& lock, cfstandin::Mode mode, bool wait,
                       std::chrono::steady_clock::time_point until, std::vector<int>& readable);
    // The handler of a descriptor source; null once it is removed.
    std::shared_ptr<Task> handlerLocked(int id) const;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> tasks_;
    std::vector<TimerEntry> timers_;
    std::map<cfstandin::Mode, int> sources_;
    std::vector<FdEntry> fds_;
    int nextFdId_ = 1;
    // pollFdsLocked's own, kept between calls so that a wait allocates nothing.
    // Only the loop's thread polls, and never while it polls already.
    std::vector<pollfd> watched_;
    std::vector<int> watchedIds_;
    int wakeFd_ = -1;       // an eventfd, made with the first descriptor source
    bool polling_ = false;  // the loop sleeps in poll, not on wake_
    int depth_ = 0;
    bool stopRequested_ = false;
    unsigned long passes_ = 0;
};
