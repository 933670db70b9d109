#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/VirtualTavrin.h"

// A virtual Tavrin behind a named pipe in message mode: where the HID device
// stands for CHIDDevice in the Windows tests and benchmark. The pipe's path is
// an interface's device path; CHIDDevice opens it with CreateFileW and moves
// 33-byte transfers over it, so overlapped waits, time-outs, cancellation and
// late replies are the system's own.
//
// Every connection (each open of the path) is served on a thread of its own;
// a new client can connect at any time. A transfer in is one message: report
// id byte, then the report. Only a 33-byte message with report id 0 reaches the
// device; any other is refused, as the HID class driver refuses a transfer of
// another length or for a report the device does not have: recorded, never
// answered. Each reply goes out as one 33-byte message, report id 0, at the
// frame boundary it is due (sim/FrameClock: the device's latency is the frame
// time; each connection's frames begin with its first answered report). When
// the device is unplugged the server closes the connection a moment later: a
// read then pending completes with an error, and every later transfer fails at
// once.
// What HidD_FlushQueue does for a HID handle, for a client handle of the pipe
// (opened overlapped): reads and drops every message that has arrived. Fits the
// flushQueue entry of the walk's table.
BOOLEAN WINAPI FlushPipeQueue(HANDLE client);

class PipeTavrin {
public:
    explicit PipeTavrin(const sim::TavrinConfig& config = sim::TavrinConfig());
    ~PipeTavrin();
    PipeTavrin(const PipeTavrin&) = delete;
    PipeTavrin& operator=(const PipeTavrin&) = delete;

    // \\.\pipe\daxo-tavrin-<process>-<n>
    const std::wstring& path() const { return path_; }

    // Runs `use` on the device under the server's lock (faults, state, reports).
    void withDevice(const std::function<void(sim::VirtualTavrin&)>& use);

    // Every message read, refused ones included, whole and as it arrived: the
    // report id byte first, the message's length its size.
    std::vector<std::vector<unsigned char>> rawMessages();

    // Stops or resumes reading transfers. While stopped, what the client writes
    // waits in the pipe; once the pipe is full, a write stays pending.
    void setReading(bool reading);

    // Takes the device off the bus now, whatever it is doing: every connection
    // closes at once (a transfer of the client's then pending completes with
    // an error, and every later one fails to start), and so does any made later.
    void unplug();

    // Connections whose client has not closed its end yet.
    int liveConnections() const { return live_.load(); }
    // Waits up to `timeoutMs` until liveConnections() == `count`.
    bool waitForLiveConnections(int count, int timeoutMs) const;

private:
    void listen(std::vector<HANDLE> instances);
    void serve(HANDLE pipe);
    HANDLE newInstance() const;

    sim::VirtualTavrin device_;
    std::vector<std::vector<unsigned char>> raw_;  // guarded by deviceLock_
    std::mutex deviceLock_;
    HANDLE reading_ = nullptr;  // manual-reset: set while transfers are read
    std::wstring path_;
    HANDLE stop_ = nullptr;  // manual-reset: set when the server shuts down
    HANDLE gone_ = nullptr;  // manual-reset: set when the connections end (unplug or shutdown)
    std::atomic<int> live_{0};
    std::mutex threadsLock_;
    std::vector<std::thread> servers_;
    std::thread listener_;
};
