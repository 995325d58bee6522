// The store lock's costs and its own failures, which only the host layer can
// count or make: a take and give-back that nobody contends call no platform
// function, nested takes only count, a waiter ended while it waits costs the
// give-backs after the next nothing, and a thread whose handle or record
// cannot be had gets no lock until it can.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// Every platform function the lock could call on any path that reaches the
// kernel.  Reads of the thread's own block (its id, its thread-local slot, its
// last error) are no such calls, on the platform as here, and are not counted.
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

TEST_F(StoreLockHolds, GivingBackAtThreadDetachPassesTheLockOnAndTheSweepClosesTheThreadsHandle) {
    FindNode(1);
    ReleaseStoreLockEndedThreads();  // no earlier thread's handle waits to be closed
    const size_t handles = hostwin::OpenHandleCount() - StoreLockWakeEvents();
    hostwin::SetTimeScale(1000);  // a take that cannot have the lock gives up in 10 ms
    std::thread holder([] {
        ASSERT_TRUE(LockStore());
        ASSERT_TRUE(LockStore());
        EXPECT_FALSE(FreeForOthers());
        ReleaseStoreLockThread();  // the module's thread detach, with two takes outstanding
        EXPECT_TRUE(FreeForOthers()) << "the lock passed on at once";
    });
    holder.join();
    ReleaseStoreLockEndedThreads();
    EXPECT_EQ(hostwin::OpenHandleCount() - StoreLockWakeEvents(), handles) << "the thread's handle was closed";
    EXPECT_TRUE(FreeForOthers());
}

unsigned WINAPI TakeAndGiveBack(void*) {
    if (LockStore()) UnlockStore();
    return 0;
}

// A waiter ended while it waits leaves the waiters bit on the holder's word:
// that give-back sets its event once, and the give-backs after it call
// nothing, with no sweep in between.  The sweep then gives its record back.
TEST_F(StoreLockHolds, WaiterEndedWhileWaitingCostsTheGiveBacksAfterTheNextNothing) {
    FindNode(1);
    ReleaseStoreLockEndedThreads();
    const size_t recordsBefore = StoreLockRecordsInUse();
    ASSERT_TRUE(LockStore());
    hostwin::ResetCounts();
    const HANDLE waiter = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, TakeAndGiveBack, nullptr, 0, nullptr));
    ASSERT_NE(waiter, nullptr);
    for (int i = 0; i < 6000 && hostwin::CallCount("WaitForMultipleObjects") == 0; ++i) Sleep(1);
    ASSERT_GT(hostwin::CallCount("WaitForMultipleObjects"), 0u) << "the waiter waits for this thread";
    ASSERT_TRUE(TerminateThread(waiter, 9));
    ASSERT_EQ(WaitForSingleObject(waiter, 60000), WAIT_OBJECT_0);
    CloseHandle(waiter);
    hostwin::ResetCounts();
    UnlockStore();
    EXPECT_LE(hostwin::CallCount("SetEvent"), 1u) << "one wake for the ended waiter's event";
    hostwin::ResetCounts();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(LockStore());
        UnlockStore();
    }
    EXPECT_EQ(PlatformCallsSinceReset(), 0u) << "the ended waiter costs later give-backs nothing";
    ReleaseStoreLockEndedThreads();
    EXPECT_EQ(StoreLockRecordsInUse(), recordsBefore) << "its record given back";
    EXPECT_TRUE(FreeForOthers());
}

// A thread that finds no free record gets one from the heap: when it cannot
// be made, it gets no lock until it can, and then takes and gives back without
// a platform call like any other.  Every record goes back at the sweep after
// the threads' detach.
TEST_F(StoreLockHolds, ThreadWhoseRecordCannotBeMadeGetsNoLockUntilItCan) {
    FindNode(1);
    ReleaseStoreLockEndedThreads();  // no record waits to be given back
    const size_t recordsBefore = StoreLockRecordsInUse();
    std::mutex mutex;
    std::condition_variable changed;
    size_t taken = 0;
    bool leave = false;
    std::vector<std::thread> parked;  // as many threads as there are free records
    const size_t free = StoreLockRecordsMade() - recordsBefore;
    for (size_t i = 0; i < free; ++i) {
        parked.emplace_back([&] {
            const bool held = LockStore();
            if (held) UnlockStore();
            std::unique_lock<std::mutex> lock(mutex);
            taken += held ? 1 : 0;
            changed.notify_all();
            changed.wait(lock, [&] { return leave; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return taken == parked.size(); });
    }
    ASSERT_EQ(StoreLockRecordsInUse(), StoreLockRecordsMade()) << "no record is free";
    ASSERT_GE(StoreLockRecordsMade(), kStoreLockReservedRecords);

    std::thread beyond([] {
        hostwin::FailAllocation(1);
        EXPECT_FALSE(LockStore()) << "no record, no lock";
        EXPECT_TRUE(hostwin::FaultHit());
        hostwin::ClearFaults();
        EXPECT_EQ(FindNode(1), 0u);
        ASSERT_TRUE(LockStore()) << "the next take makes the record";
        UnlockStore();
        hostwin::ResetCounts();
        ASSERT_TRUE(LockStore());
        ASSERT_TRUE(LockStore());
        UnlockStore();
        UnlockStore();
        EXPECT_EQ(PlatformCallsSinceReset(), 0u);
    });
    beyond.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        leave = true;
    }
    changed.notify_all();
    for (std::thread& thread : parked) thread.join();
    ReleaseStoreLockEndedThreads();
    EXPECT_EQ(StoreLockRecordsInUse(), recordsBefore) << "each detached thread's record given back";
    EXPECT_TRUE(FreeForOthers());
}

}  // namespace
