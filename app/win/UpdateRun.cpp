#include "app/win/UpdateRun.h"

#include <process.h>

HANDLE CUpdateRun::CreateWorker(WorkerProc proc, void* param, unsigned* threadId)
{
    // 0, not -1, when no thread was made.
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, proc, param, 0, threadId));
}

CUpdateRun::~CUpdateRun()
{
    if (m_hUpdateThread != nullptr) {
        WaitForWorker();
        CloseHandle(m_hUpdateThread);
    }
}

void CUpdateRun::WaitForWorker() const
{
    if (m_hUpdateThread != nullptr)
        WaitForSingleObject(m_hUpdateThread, INFINITE);
}

bool CUpdateRun::Start(WorkerProc proc, void* param)
{
    // Set before the worker exists: the worker may run to its end, clearing the
    // flag, before the thread call returns here; set after, the flag would stay
    // up for good and the run would never end for the interface thread.
    m_bUpdating.store(1, std::memory_order_release);

    // The last run's worker has ended (the caller waited for that).
    if (m_hUpdateThread != nullptr)
        CloseHandle(m_hUpdateThread);
    unsigned threadId = 0;
    m_hUpdateThread = m_Starter(proc, param, &threadId);
    m_dwThreadID = threadId;
    if (m_hUpdateThread == nullptr) {
        m_bUpdating.store(0, std::memory_order_release);
        return false;
    }
    return true;
}

bool CUpdateRun::UnderWay() const
{
    return Updating() || (m_hUpdateThread != nullptr && WaitForSingleObject(m_hUpdateThread, 0) == WAIT_TIMEOUT);
}
