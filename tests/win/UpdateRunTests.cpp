#include <gtest/gtest.h>

#include <windows.h>

#include <process.h>
#include <winternl.h>

#include "app/win/UpdateRun.h"

// The update run's flag and worker as the dialog's interface thread sees them.
namespace {

// What the workers below do, and what they see.
struct Work {
    CUpdateRun* run = nullptr;
    HANDLE release = nullptr;  // the worker's last act waits for this (the final box)
    bool flagSeenAtStart = false;
};

unsigned __stdcall ClearingWorker(void* param)
{
    auto* work = static_cast<Work*>(param);
    work->flagSeenAtStart = work->run->Updating();
    work->run->ClearUpdating();
    if (work->release != nullptr)
        WaitForSingleObject(work->release, 10000);
    return 0;
}

// The worst schedule for the interface thread: the worker runs to its end
// before the thread call returns. The handle is that of an ended thread.
HANDLE RunsBeforeReturning(CUpdateRun::WorkerProc proc, void* param, unsigned* threadId)
{
    proc(param);
    *threadId = 1;
    return CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

HANDLE NoThread(CUpdateRun::WorkerProc, void*, unsigned*)
{
    return nullptr;
}

// The address the thread was started at, as the system recorded it.
void* StartAddressOfThisThread()
{
    using Query = NTSTATUS(NTAPI*)(HANDLE, THREADINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    void* start = nullptr;
    if (query == nullptr ||
        query(GetCurrentThread(), ThreadQuerySetWin32StartAddress, &start, sizeof(start), nullptr) != 0)
        return nullptr;
    return start;
}

HMODULE ModuleAt(const void* address)
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(address), &module);
    return module;
}

void* g_workerStart = nullptr;

unsigned __stdcall RecordingWorker(void* param)
{
    g_workerStart = StartAddressOfThisThread();
    static_cast<CUpdateRun*>(param)->ClearUpdating();
    return 0;
}

// The worker uses the C runtime, so the C runtime starts it: the thread begins
// in the runtime's own start routine, which then calls the worker.
TEST(UpdateRun, TheWorkerIsStartedThroughTheCRuntime)
{
    CUpdateRun run;
    ASSERT_TRUE(run.Start(RecordingWorker, &run));
    for (int i = 0; i < 1000 && run.UnderWay(); ++i)
        Sleep(10);
    ASSERT_FALSE(run.UnderWay());
    ASSERT_NE(g_workerStart, nullptr);
    EXPECT_NE(g_workerStart, reinterpret_cast<void*>(RecordingWorker));
    EXPECT_EQ(ModuleAt(g_workerStart), ModuleAt(reinterpret_cast<void*>(_beginthreadex)));
}

TEST(UpdateRun, TheFlagIsUpBeforeTheWorkerExistsSoAWorkerThatEndsAtOnceEndsTheRun)
{
    CUpdateRun run(RunsBeforeReturning);
    Work work{&run};
    ASSERT_TRUE(run.Start(ClearingWorker, &work));
    EXPECT_TRUE(work.flagSeenAtStart);
    EXPECT_FALSE(run.Updating());
    EXPECT_FALSE(run.UnderWay());
}

TEST(UpdateRun, NoThreadLeavesNoRun)
{
    CUpdateRun run(NoThread);
    Work work{&run};
    EXPECT_FALSE(run.Start(ClearingWorker, &work));
    EXPECT_FALSE(run.Updating());
    EXPECT_FALSE(run.UnderWay());
}

// The end of a run: the worker has cleared the flag but still shows its box;
// the run stays under way until the worker has ended, and then a next one starts.
TEST(UpdateRun, StaysUnderWayAfterTheFlagClearsUntilTheWorkerHasEnded)
{
    CUpdateRun run;
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(release, nullptr);
    Work work{&run, release};
    ASSERT_TRUE(run.Start(ClearingWorker, &work));
    EXPECT_TRUE(run.UnderWay());
    const auto flagDown = [&] {
        for (int i = 0; i < 1000 && run.Updating(); ++i)
            Sleep(10);
        return !run.Updating();
    };
    ASSERT_TRUE(flagDown());
    EXPECT_TRUE(work.flagSeenAtStart);
    Sleep(50);
    EXPECT_TRUE(run.UnderWay());

    SetEvent(release);
    for (int i = 0; i < 1000 && run.UnderWay(); ++i)
        Sleep(10);
    EXPECT_FALSE(run.UnderWay());

    ResetEvent(release);
    Work second{&run, release};
    ASSERT_TRUE(run.Start(ClearingWorker, &second));
    EXPECT_TRUE(run.UnderWay());
    ASSERT_TRUE(flagDown());
    EXPECT_TRUE(second.flagSeenAtStart);
    SetEvent(release);
    for (int i = 0; i < 1000 && run.UnderWay(); ++i)
        Sleep(10);
    EXPECT_FALSE(run.UnderWay());
    CloseHandle(release);
}

}  // namespace
