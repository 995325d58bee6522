// The store lock's per-thread hold count: only a thread's first take waits on
// the mutex and only its last give-back releases it, whatever happens to the
// thread-local slot that keeps the count.
#include <thread>

#include <gtest/gtest.h>

#include <hostwin/control.h>

#include "store/store.h"

namespace {

// Whether another thread gets the lock at once (the caller holds none).
bool FreeForOthers() {
    bool taken = false;
    std::thread other([&] {
        taken = LockStore();
        if (taken) UnlockStore();
    });
    other.join();
    return taken;
}

class StoreLockHolds : public ::testing::Test {
protected:
    void SetUp() override { hostwin::ResetControls(); }
    void TearDown() override { hostwin::ResetControls(); }
};

TEST_F(StoreLockHolds, NestedTakesNeitherWaitNorRelease) {
    FindNode(1);  // the lock and its slot exist
    hostwin::ResetCounts();
    ASSERT_TRUE(LockStore());
    ASSERT_TRUE(LockStore());
    ASSERT_TRUE(LockStore());
    EXPECT_EQ(hostwin::CallCount("WaitForMultipleObjects"), 1u);
    UnlockStore();
    UnlockStore();
    EXPECT_EQ(hostwin::CallCount("ReleaseMutex"), 0u);
    UnlockStore();
    EXPECT_EQ(hostwin::CallCount("ReleaseMutex"), 1u);
    EXPECT_TRUE(FreeForOthers());
}

TEST_F(StoreLockHolds, WithoutASlotEveryTakeWaitsAndTheyStillBalance) {
    CloseStoreLock();  // as at unload: the next take makes lock and slot anew
    hostwin::FailCall("TlsAlloc", 1, true);
    ASSERT_TRUE(LockStore());
    ASSERT_TRUE(LockStore());
    UnlockStore();
    UnlockStore();
    EXPECT_TRUE(FreeForOthers());

    // The slot comes once TlsAlloc works again, also in the middle of a hold.
    ASSERT_TRUE(LockStore());
    hostwin::ClearFaults();
    ASSERT_TRUE(LockStore());
    ASSERT_TRUE(LockStore());
    UnlockStore();
    UnlockStore();
    UnlockStore();
    EXPECT_TRUE(FreeForOthers());
}

TEST_F(StoreLockHolds, TakingAndGivingBackKeepTheLastError) {
    FindNode(1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(LockStore());
    ASSERT_TRUE(LockStore());
    UnlockStore();
    UnlockStore();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(StoreLockHolds, ThreadThatEndsHoldingLeavesItToTheNext) {
    FindNode(1);
    std::thread holder([] {
        LockStore();
        LockStore();  // ends with two holds
    });
    holder.join();
    std::thread next([] {
        ASSERT_TRUE(LockStore()) << "the abandoned lock passes on";
        ASSERT_TRUE(LockStore());
        UnlockStore();
        UnlockStore();
    });
    next.join();
    EXPECT_TRUE(FreeForOthers());
}

}  // namespace
