// The store lock's costs and its own failures, which only the host layer can
// count or make: a take and give-back that nobody contends call no platform
// function, nested takes only count, and a thread whose handle cannot be had
// gets no lock until it can.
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

// Every platform function the lock could call on any path.
const char* const kLockCalls[] = {"WaitForMultipleObjects", "WaitForSingleObject", "SetEvent", "ResetEvent",
                                  "CreateEventA", "CreateMutexA", "ReleaseMutex", "DuplicateHandle",
                                  "CloseHandle", "TlsAlloc", "Sleep"};

unsigned PlatformCallsSinceReset() {
    unsigned calls = 0;
    for (const char* function : kLockCalls) calls += hostwin::CallCount(function);
    return calls;
}

class StoreLockHolds : public ::testing::Test {
protected:
    void SetUp() override { hostwin::ResetControls(); }
    void TearDown() override { hostwin::ResetControls(); }
};

TEST_F(StoreLockHolds, UncontendedAndNestedTakesCallNoPlatformFunction) {
    FindNode(1);  // the lock's event and this thread's record exist
    hostwin::ResetCounts();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(LockStore());
        ASSERT_TRUE(LockStore());
        ASSERT_TRUE(LockStore());
        UnlockStore();
        UnlockStore();
        UnlockStore();
    }
    EXPECT_EQ(PlatformCallsSinceReset(), 0u);
    EXPECT_TRUE(FreeForOthers());

    ASSERT_TRUE(LockStore());
    ASSERT_TRUE(LockStore());
    UnlockStore();
    hostwin::SetTimeScale(1000);
    EXPECT_FALSE(FreeForOthers()) << "one of two takes given back: still held";
    UnlockStore();
    EXPECT_TRUE(FreeForOthers());
}

TEST_F(StoreLockHolds, ThreadWhoseHandleCannotBeHadGetsNoLockUntilItCan) {
    FindNode(1);
    std::thread other([] {
        hostwin::FailCall("DuplicateHandle", 1);
        EXPECT_FALSE(LockStore()) << "a holder whose end no waiter could see";
        EXPECT_TRUE(hostwin::FaultHit());
        EXPECT_EQ(FindNode(1), 0u);
        ASSERT_TRUE(LockStore()) << "the next take makes the handle";
        UnlockStore();
    });
    other.join();
    EXPECT_TRUE(FreeForOthers());
}

TEST_F(StoreLockHolds, GivingBackAtThreadDetachPassesTheLockOnAndClosesTheThreadsHandle) {
    FindNode(1);
    const size_t handles = hostwin::OpenHandleCount();
    hostwin::SetTimeScale(1000);  // a take that cannot have the lock gives up in 10 ms
    std::thread holder([] {
        ASSERT_TRUE(LockStore());
        ASSERT_TRUE(LockStore());
        EXPECT_FALSE(FreeForOthers());
        ReleaseStoreLockThread();  // the module's thread detach, with two takes outstanding
        EXPECT_TRUE(FreeForOthers()) << "the lock passed on at once";
    });
    holder.join();
    EXPECT_EQ(hostwin::OpenHandleCount(), handles) << "the thread's handle was closed";
    EXPECT_TRUE(FreeForOthers());
}

}  // namespace
