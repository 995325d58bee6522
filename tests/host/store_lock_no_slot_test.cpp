// The store lock in a process that has no thread-local slot to give (NT 4.0
// gives a process 64): with every slot in use, or with TlsAlloc failing, each
// thread's record is found by its id, and the lock keeps every promise:
// nested takes only count, others are kept out, no update is lost, a holder
// ended forcibly is taken over at once, and an uncontended take still calls
// no platform function.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <hostwin/control.h>

#include "store/store.h"

namespace {

struct NoSlotCase {
    const char* name;
    bool exhaust;  // every slot allocated, or TlsAlloc made to fail
};

const NoSlotCase kNoSlotCases[] = {{"every slot in use", true}, {"TlsAlloc fails", false}};

class StoreLockNoSlot : public ::testing::TestWithParam<NoSlotCase> {
protected:
    void SetUp() override {
        hostwin::ResetControls();
        CloseStoreLock();  // the lock's own slot goes: the next take has to find one
        if (GetParam().exhaust) {
            for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc()) taken_.push_back(slot);
            ASSERT_FALSE(taken_.empty());
        } else {
            hostwin::FailCall("TlsAlloc", 1, true);
        }
    }
    void TearDown() override {
        for (DWORD slot : taken_) TlsFree(slot);
        hostwin::ResetControls();
        CloseStoreLock();
    }
    std::vector<DWORD> taken_;
};

bool TakenByAnotherThread() {
    std::atomic<bool> taken{false};
    const HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0,
        [](void* context) -> unsigned {
            const bool had = LockStore();
            if (had) UnlockStore();
            static_cast<std::atomic<bool>*>(context)->store(had);
            return 0;
        },
        &taken, 0, nullptr));
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return taken;
}

struct Counting {
    long counter = 0;  // guarded by the store lock alone
    std::atomic<unsigned> failures{0};
};

unsigned WINAPI CountUnderTheLock(void* context) {
    auto* shared = static_cast<Counting*>(context);
    for (int round = 0; round < 500; ++round) {
        if (!LockStore() || !LockStore()) {
            ++shared->failures;
            continue;
        }
        const long seen = shared->counter;
        if (round % 8 == 0) Sleep(0);
        shared->counter = seen + 1;
        UnlockStore();
        UnlockStore();
    }
    return 0;
}

struct Holding {
    HANDLE holding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Holding() {
        CloseHandle(holding);
        CloseHandle(never);
    }
};

unsigned WINAPI HoldUntilEnded(void* context) {
    LockStore();
    LockStore();
    auto* h = static_cast<Holding*>(context);
    SetEvent(h->holding);
    WaitForSingleObject(h->never, INFINITE);  // where the forced end meets it
    return 0;
}

TEST_P(StoreLockNoSlot, RecordsAreFoundByThreadIdAndTheLockKeepsEveryPromise) {
    ASSERT_EQ(TlsAlloc(), static_cast<DWORD>(TLS_OUT_OF_INDEXES)) << "no slot to be had";
    ASSERT_TRUE(LockStore()) << "a first take without a slot";
    ASSERT_TRUE(LockStore());
    hostwin::SetTimeScale(1000);  // a take that cannot have the lock gives up in 10 ms
    EXPECT_FALSE(TakenByAnotherThread()) << "nested takes by the holder, found by its id";
    UnlockStore();
    EXPECT_FALSE(TakenByAnotherThread()) << "one of two takes given back: still held";
    UnlockStore();
    hostwin::SetTimeScale(1);
    EXPECT_TRUE(TakenByAnotherThread());

    hostwin::ResetCounts();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(LockStore());
        ASSERT_TRUE(LockStore());
        UnlockStore();
        UnlockStore();
    }
    unsigned calls = 0;
    for (const char* function : {"WaitForMultipleObjects", "WaitForSingleObject", "SetEvent", "CreateEventA",
                                 "DuplicateHandle", "CloseHandle", "TlsAlloc", "TlsGetValue"}) {
        calls += hostwin::CallCount(function);
    }
    EXPECT_EQ(calls, 0u) << "uncontended takes make no platform call";

    Counting shared;
    {
        std::vector<HANDLE> threads;
        for (int i = 0; i < 6; ++i) {
            threads.push_back(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CountUnderTheLock, &shared, 0, nullptr)));
        }
        for (HANDLE thread : threads) {
            EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
    }
    EXPECT_EQ(shared.failures.load(), 0u);
    ASSERT_TRUE(LockStore());
    EXPECT_EQ(shared.counter, 6 * 500);
    UnlockStore();

    Holding holding;
    const HANDLE holder = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, HoldUntilEnded, &holding, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(holding.holding, 60000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateThread(holder, 9));
    ASSERT_EQ(WaitForSingleObject(holder, 60000), WAIT_OBJECT_0);
    CloseHandle(holder);
    hostwin::SetTimeScale(1000);  // taken over at once, not after the time-out
    EXPECT_TRUE(LockStore()) << "the ended holder's lock is taken over";
    UnlockStore();
    hostwin::SetTimeScale(1);
    ReleaseStoreLockEndedThreads();
    EXPECT_EQ(StoreLockRecordsInUse(), 1u) << "only this thread's record is left";
}

INSTANTIATE_TEST_SUITE_P(, StoreLockNoSlot, ::testing::ValuesIn(kNoSlotCases),
                         [](const ::testing::TestParamInfo<NoSlotCase>& info) {
                             return std::string(info.param.exhaust ? "EverySlotInUse" : "TlsAllocFails");
                         });

}  // namespace
