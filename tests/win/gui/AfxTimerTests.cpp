#include <gtest/gtest.h>

#include <afxwin.h>

#include <thread>

// The MFC subset's window timers belong to the thread that owns the window, as
// on Windows: Wine alone would let another thread set and kill them.
namespace {

class AfxTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        wnd_.m_hWnd = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 10, 10, nullptr, nullptr,
                                        ::GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(wnd_.m_hWnd, nullptr);
    }
    void TearDown() override
    {
        if (wnd_.m_hWnd != nullptr)
            ::DestroyWindow(wnd_.m_hWnd);
    }

    CWnd wnd_;
};

// What a call from another thread returned, and its last error there.
struct Refusal {
    UINT_PTR set = 1;
    DWORD setError = 0;
    BOOL killed = TRUE;
    DWORD killError = 0;
};

Refusal FromAnotherThread(CWnd& wnd, UINT_PTR setId, UINT_PTR killId)
{
    Refusal r;
    std::thread other([&] {
        ::SetLastError(0);
        r.set = wnd.SetTimer(setId, 50, nullptr);
        r.setError = ::GetLastError();
        ::SetLastError(0);
        r.killed = wnd.KillTimer(killId);
        r.killError = ::GetLastError();
    });
    other.join();
    return r;
}

TEST_F(AfxTimer, TheOwningThreadSetsAndKillsItsTimer)
{
    EXPECT_EQ(wnd_.SetTimer(7, 50, nullptr), 7u);
    EXPECT_TRUE(wnd_.KillTimer(7));
    // Killed: a second kill finds no timer.
    EXPECT_FALSE(::KillTimer(wnd_.m_hWnd, 7));
}

// SetTimer asks for a nonzero id: the subset refuses 0 and sets no timer, where
// Wine would set one.
TEST_F(AfxTimer, TimerIdZeroIsRefused)
{
    ::SetLastError(0);
    EXPECT_EQ(wnd_.SetTimer(0, 50, nullptr), 0u);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(::KillTimer(wnd_.m_hWnd, 0));
}

TEST_F(AfxTimer, AnotherThreadIsRefusedAndChangesNoTimer)
{
    // The owner's timer 3 runs; the other thread tries to start timer 7 and kill timer 3.
    ASSERT_EQ(wnd_.SetTimer(3, 50, nullptr), 3u);
    const Refusal r = FromAnotherThread(wnd_, 7, 3);
    EXPECT_EQ(r.set, 0u);
    EXPECT_EQ(r.setError, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.killError, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // Timer 7 was never set, and timer 3 still runs for its owner.
    EXPECT_FALSE(::KillTimer(wnd_.m_hWnd, 7));
    EXPECT_TRUE(::KillTimer(wnd_.m_hWnd, 3));
}

}  // namespace
