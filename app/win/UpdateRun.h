#pragma once

#include <windows.h>

#include <atomic>

// One run of a worker thread as the interface thread sees it: the flag that
// the work is under way, and the worker thread. An update's worker clears the
// flag once the run's outcome is known and then still writes the final line,
// shows the final message box and, after a success, enables Update; so the run
// is under way until the flag is clear and the worker has ended. Until then no
// second run starts and the dialog stays.
class CUpdateRun {
public:
    // A worker's entry, as _beginthreadex takes it.
    using WorkerProc = unsigned(__stdcall*)(void* param);
    // How the worker thread is made: through the C runtime (_beginthreadex: the
    // worker uses it, and a thread made by CreateThread has no C runtime state
    // of its own), or a test's stand-in that runs the worker before it returns.
    using ThreadStarter = HANDLE (*)(WorkerProc proc, void* param, unsigned* threadId);
    static HANDLE CreateWorker(WorkerProc proc, void* param, unsigned* threadId);

    explicit CUpdateRun(ThreadStarter starter = CreateWorker) : m_Starter(starter) {}
    // Waits for the last worker.
    ~CUpdateRun();
    CUpdateRun(const CUpdateRun&) = delete;
    CUpdateRun& operator=(const CUpdateRun&) = delete;

    // Sets the flag and starts the worker `proc(param)`. False, with the flag
    // clear again, when no thread could be made. Call only when !UnderWay().
    bool Start(WorkerProc proc, void* param);
    // The worker's hand-over: the outcome is known (release ordering).
    void ClearUpdating() { m_bUpdating.store(0, std::memory_order_release); }
    // The flag (acquire ordering): the worker is still at its work.
    bool Updating() const { return m_bUpdating.load(std::memory_order_acquire) == 1; }
    // The flag is set, or the last worker has not ended yet.
    bool UnderWay() const;
    // Waits until the last worker has ended. For a worker whose flag is clear
    // and that has nothing left to do but return.
    void WaitForWorker() const;
    DWORD ThreadId() const { return m_dwThreadID; }

private:
    ThreadStarter m_Starter;
    std::atomic<unsigned char> m_bUpdating{0};
    HANDLE m_hUpdateThread = nullptr;
    DWORD m_dwThreadID = 0;
};
