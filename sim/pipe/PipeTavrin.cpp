#include "sim/pipe/PipeTavrin.h"

#include <chrono>
#include <cstdio>

#include "sim/FrameClock.h"

namespace {

constexpr DWORD kTransferSize = 33;
// One read's worth; a longer message is read in several.
constexpr DWORD kMessageBuffer = 256;
constexpr int kSpareInstances = 16;
// How long the device takes to drop off the bus after it was unplugged.
// Long enough for the client's read to be pending when the connection closes.
constexpr DWORD kUnplugSettleMs = 250;

enum class Io { Done, More, Failed };

// Waits for `ov` to complete or the server to stop. More: a read took part of a
// message. Failed when stopping or on error; a transfer still pending is then
// cancelled and awaited before returning.
Io Await(HANDLE pipe, OVERLAPPED& ov, HANDLE stop, BOOL started, DWORD& transferred)
{
    if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA)
        return Io::Failed;
    HANDLE events[2] = {ov.hEvent, stop};
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        GetOverlappedResult(pipe, &ov, &transferred, TRUE);
        return Io::Failed;
    }
    if (GetOverlappedResult(pipe, &ov, &transferred, FALSE))
        return Io::Done;
    return GetLastError() == ERROR_MORE_DATA ? Io::More : Io::Failed;
}

// Reads one whole message, whatever its length; false when the client closed
// its end or the server stops.
bool ReadMessage(HANDLE pipe, HANDLE event, HANDLE stop, std::vector<unsigned char>& message)
{
    message.clear();
    for (;;) {
        unsigned char chunk[kMessageBuffer];
        OVERLAPPED ov{};
        ov.hEvent = event;
        ResetEvent(event);
        DWORD got = 0;
        const Io io = Await(pipe, ov, stop, ReadFile(pipe, chunk, sizeof(chunk), &got, &ov), got);
        if (io == Io::Failed)
            return false;
        message.insert(message.end(), chunk, chunk + got);
        if (io == Io::Done)
            return true;
    }
}

// Waits until the steady clock reaches `due`; false when the server stops first.
// A timed wait ends late by up to a millisecond or two (under Wine), which would
// miss the next frame: whole milliseconds are waited only while more than two
// are left, the rest is polled.
bool WaitUntil(std::chrono::steady_clock::time_point due, HANDLE stop)
{
    using std::chrono::milliseconds;
    for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<milliseconds>(due - now);
        const DWORD wait = left > milliseconds(2) ? static_cast<DWORD>((left - milliseconds(2)).count()) : 0;
        if (WaitForSingleObject(stop, wait) == WAIT_OBJECT_0)
            return false;
    }
    return true;
}

struct EventHolder {
    EventHolder() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~EventHolder() { CloseHandle(handle); }
    EventHolder(const EventHolder&) = delete;
    EventHolder& operator=(const EventHolder&) = delete;
    HANDLE handle;
};

}  // namespace

PipeTavrin::PipeTavrin(const sim::TavrinConfig& config) : device_(config)
{
    static std::atomic<int> serial{0};
    wchar_t name[96];
    std::swprintf(name, 96, L"\\\\.\\pipe\\daxo-tavrin-%lu-%d", GetCurrentProcessId(), serial++);
    path_ = name;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    reading_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Listening instances exist before the constructor returns, so the path
    // opens at once; a few spares let opens follow each other faster than the
    // listener replaces a taken instance.
    std::vector<HANDLE> first;
    for (int i = 0; i < kSpareInstances; ++i)
        first.push_back(newInstance());
    listener_ = std::thread([this, first] { listen(first); });
}

PipeTavrin::~PipeTavrin()
{
    SetEvent(stop_);
    SetEvent(gone_);
    listener_.join();
    for (std::thread& server : servers_)
        server.join();
    CloseHandle(stop_);
    CloseHandle(gone_);
    CloseHandle(reading_);
}

namespace {

// One listening instance with its pending connect.
struct Listening {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED ov{};
};

// Starts the connect; true when a client is already there.
bool StartConnect(Listening& l)
{
    l.ov = OVERLAPPED{};
    l.ov.hEvent = l.event;
    ResetEvent(l.event);
    if (ConnectNamedPipe(l.pipe, &l.ov))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED)
        return true;
    if (error == ERROR_NO_DATA) {
        // A client came and went before the connect: the instance is free again.
        DisconnectNamedPipe(l.pipe);
        return StartConnect(l);
    }
    return false;
}

}  // namespace

void PipeTavrin::listen(std::vector<HANDLE> instances)
{
    std::vector<Listening> slots(instances.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].pipe = instances[i];
        slots[i].event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    std::vector<bool> ready(slots.size(), false);
    for (std::size_t i = 0; i < slots.size(); ++i)
        ready[i] = StartConnect(slots[i]);

    for (;;) {
        std::vector<HANDLE> events;
        for (const Listening& l : slots)
            events.push_back(l.event);
        events.push_back(stop_);
        std::size_t which = slots.size();
        for (std::size_t i = 0; i < slots.size() && which == slots.size(); ++i)
            if (ready[i]) which = i;
        if (which == slots.size()) {
            const DWORD got = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
            if (got < WAIT_OBJECT_0 || got >= WAIT_OBJECT_0 + slots.size())
                break;  // stopping
            which = got - WAIT_OBJECT_0;
            DWORD unused = 0;
            if (!GetOverlappedResult(slots[which].pipe, &slots[which].ov, &unused, FALSE)) {
                DisconnectNamedPipe(slots[which].pipe);
                ready[which] = StartConnect(slots[which]);
                continue;
            }
        }
        ++live_;
        // The replacement listens before the (slow) thread start.
        HANDLE connected = slots[which].pipe;
        slots[which].pipe = newInstance();
        ready[which] = StartConnect(slots[which]);
        std::lock_guard<std::mutex> lock(threadsLock_);
        servers_.emplace_back([this, connected] { serve(connected); });
    }
    for (Listening& l : slots) {
        CancelIoEx(l.pipe, &l.ov);
        DWORD unused = 0;
        GetOverlappedResult(l.pipe, &l.ov, &unused, TRUE);
        CloseHandle(l.pipe);
        CloseHandle(l.event);
    }
}

HANDLE PipeTavrin::newInstance() const
{
    return CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                            kMessageBuffer * 64, kMessageBuffer * 64, 0, nullptr);
}

void PipeTavrin::withDevice(const std::function<void(sim::VirtualTavrin&)>& use)
{
    std::lock_guard<std::mutex> lock(deviceLock_);
    use(device_);
}

std::vector<std::vector<unsigned char>> PipeTavrin::rawMessages()
{
    std::lock_guard<std::mutex> lock(deviceLock_);
    return raw_;
}

void PipeTavrin::unplug()
{
    SetEvent(gone_);
}

void PipeTavrin::setReading(bool reading)
{
    if (reading)
        SetEvent(reading_);
    else
        ResetEvent(reading_);
}

bool PipeTavrin::waitForLiveConnections(int count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (live_.load() != count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Sleep(5);
    }
    return true;
}

void PipeTavrin::serve(HANDLE pipe)
{
    EventHolder io;
    std::vector<unsigned char> in;
    // Each connection is an open of the device: its frames begin with its first answered report.
    sim::FrameClock frames(device_.config().latencyMs);
    for (;;) {
        HANDLE readable[2] = {reading_, gone_};
        if (WaitForMultipleObjects(2, readable, FALSE, INFINITE) != WAIT_OBJECT_0 ||
            WaitForSingleObject(gone_, 0) == WAIT_OBJECT_0)
            break;  // unplugged, or the server stops
        if (!ReadMessage(pipe, io.handle, gone_, in))
            break;  // the client closed its end, unplugged, or the server stops
        const sim::FrameClock::Nanos arrived = sim::SteadyNow();

        const bool taken = in.size() == kTransferSize && in[0] == 0;
        std::vector<sim::Reply> replies;
        bool plugged = true;
        {
            std::lock_guard<std::mutex> lock(deviceLock_);
            raw_.push_back(in);
            if (taken)
                replies = device_.handle(in.data() + 1, static_cast<int>(kTransferSize) - 1);
            plugged = device_.plugged();
        }
        if (!plugged) {
            WaitForSingleObject(gone_, kUnplugSettleMs);
            break;
        }
        bool failed = false;
        for (const sim::Reply& reply : replies) {
            if (!WaitUntil(sim::SteadyPoint(frames.due(arrived, reply.delayMs)), gone_)) {
                failed = true;
                break;
            }
            unsigned char out[kTransferSize] = {};
            std::copy(reply.bytes.begin(), reply.bytes.end(), out + 1);
            OVERLAPPED wov{};
            wov.hEvent = io.handle;
            ResetEvent(io.handle);
            DWORD sent = 0;
            if (Await(pipe, wov, gone_, WriteFile(pipe, out, kTransferSize, &sent, &wov), sent) != Io::Done) {
                failed = true;
                break;
            }
        }
        if (failed)
            break;
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    --live_;
}

BOOLEAN WINAPI FlushPipeQueue(HANDLE client)
{
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr)
        return FALSE;
    BOOLEAN flushed = TRUE;
    DWORD available = 0;
    while (flushed && PeekNamedPipe(client, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        unsigned char message[kTransferSize];
        DWORD got = 0;
        ResetEvent(ov.hEvent);
        if (!ReadFile(client, message, sizeof message, &got, &ov))
            flushed = GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(client, &ov, &got, TRUE);
    }
    CloseHandle(ov.hEvent);
    return flushed;
}
