// The store lock's guarantees, the same on the host layer and on the real
// platform under Wine: nested takes by the holder only count and keep others
// out until the last give-back; a take that cannot have the lock gives up
// after kLockTimeoutMs; a holder that ends while holding, whether it returns or
// is ended forcibly, and whether a waiter is already waiting or comes later,
// leaves the lock to the next taker at once, also when it took the lock from
// another waiter after the others began to wait; a waiter ended while it waits
// leaves nothing behind; a give-back by a thread that holds nothing changes
// nothing; many threads taking it at once lose no update and keep their last
// errors, and more threads than any fixed table would hold, alive at once,
// are all answered.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/process_handles.h"
#ifdef _WIN32
#include <process.h>
#else
#include <hostwin/control.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The process's open handles apart from the wake events of the lock's
// records in use.
size_t HandlesBesideWakeEvents() { return handles::OpenInThisProcess() - StoreLockWakeEvents(); }

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Well below the lock's time-out: a take that the lock passed on to took no
// part of the 10 s.
constexpr long kPromptlyMs = 3000;

// A thread running `body(context)`, waited for (and closed) at the end of the
// scope so that no case leaves a thread behind.
class Thread {
public:
    Thread(unsigned(WINAPI* body)(void*), void* context) {
        handle_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, context, 0, nullptr));
    }
    ~Thread() {
        if (handle_ == nullptr) return;
        WaitForSingleObject(handle_, 60000);
        CloseHandle(handle_);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    HANDLE handle() const { return handle_; }
    bool Ended(DWORD timeoutMs) const { return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0; }

private:
    HANDLE handle_ = nullptr;
};

HANDLE ManualEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// A thread that takes the lock `takes` times, says so, and then, as told,
// gives it back, returns holding it, or waits to be ended forcibly.
enum class Then { kGiveBack, kReturnHolding, kWaitForTheEnd };

struct Holding {
    unsigned takes = 1;
    Then then = Then::kGiveBack;
    HANDLE holding = ManualEvent();  // set once the takes are done
    HANDLE go = ManualEvent();       // set by the test to let it go on
    std::atomic<bool> tookAll{false};
    ~Holding() {
        CloseHandle(holding);
        CloseHandle(go);
    }
};

unsigned WINAPI HoldTheLock(void* context) {
    auto* h = static_cast<Holding*>(context);
    bool all = true;
    for (unsigned i = 0; i < h->takes; ++i) all = LockStore() && all;
    h->tookAll = all;
    SetEvent(h->holding);
    WaitForSingleObject(h->go, INFINITE);  // where a forced end meets it
    if (h->then == Then::kGiveBack) {
        for (unsigned i = 0; i < h->takes; ++i) UnlockStore();
    }
    return 0;
}

// A thread that takes the lock once, noting when it got it (or gave up), and
// gives it back at once.
struct Taking {
    std::atomic<int> outcome{0};  // 0 still trying, 1 taken, 2 given up
    std::atomic<long> elapsedMs{-1};
};

unsigned WINAPI TakeOnce(void* context) {
    auto* t = static_cast<Taking*>(context);
    const Clock::time_point start = Clock::now();
    const bool taken = LockStore();
    t->elapsedMs = ElapsedMs(start);
    t->outcome = taken ? 1 : 2;
    if (taken) UnlockStore();
    return 0;
}

class StoreLockConformance : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        hostwin::ResetControls();
#endif
        FindNode(1);  // what the lock keeps for the process and this thread is made
    }
    void TearDown() override {
#ifndef _WIN32
        hostwin::ResetControls();
#endif
        EXPECT_TRUE(TakenPromptlyByAnotherThread()) << "a case left the lock held";
    }

    static bool TakenPromptlyByAnotherThread() {
        Taking taking;
        Thread thread(TakeOnce, &taking);
        return thread.Ended(kPromptlyMs + 1000) && taking.outcome == 1 && taking.elapsedMs < kPromptlyMs;
    }
};

TEST_F(StoreLockConformance, NestedTakesKeepOthersOutUntilTheLastGiveBack) {
    ASSERT_TRUE(LockStore());
    ASSERT_TRUE(LockStore());
    ASSERT_TRUE(LockStore());
    Taking taking;
    Thread other(TakeOnce, &taking);
    for (int giveBacks = 0; giveBacks < 2; ++giveBacks) {
        Sleep(100);
        EXPECT_EQ(taking.outcome.load(), 0) << "still held after " << giveBacks << " of three give-backs";
        UnlockStore();
    }
    Sleep(100);
    EXPECT_EQ(taking.outcome.load(), 0) << "still held after two of three give-backs";
    UnlockStore();
    ASSERT_TRUE(other.Ended(kPromptlyMs));
    EXPECT_EQ(taking.outcome.load(), 1);
}

TEST_F(StoreLockConformance, TakeThatCannotHaveTheLockGivesUpAfterTheTimeOutAndOnlyTheHolderGivesItBack) {
#ifndef _WIN32
    constexpr unsigned kScale = 100;
    hostwin::SetTimeScale(kScale);
#else
    constexpr unsigned kScale = 1;
#endif
    const long timeoutMs = static_cast<long>(kLockTimeoutMs / kScale);
    Holding holding;
    holding.takes = 2;
    Thread holder(HoldTheLock, &holding);
    ASSERT_EQ(WaitForSingleObject(holding.holding, 60000), WAIT_OBJECT_0);
    UnlockStore();  // this thread holds nothing: the holder's lock stays the holder's
    UnlockStore();
    Taking taking;
    {
        Thread other(TakeOnce, &taking);
    }
    EXPECT_EQ(taking.outcome.load(), 2);
    EXPECT_GE(taking.elapsedMs.load(), timeoutMs * 9 / 10);
    EXPECT_LT(taking.elapsedMs.load(), timeoutMs * 3 / 2 + 500);
    SetEvent(holding.go);
    ASSERT_TRUE(holder.Ended(60000));
#ifndef _WIN32
    hostwin::SetTimeScale(1);
#endif
}

struct EndCase {
    const char* name;
    Then then;
    bool waiterAlreadyWaits;  // a waiter waits while the holder ends, or comes after
};

const EndCase kEndCases[] = {
    {"returns holding, the next taker comes later", Then::kReturnHolding, false},
    {"returns holding while another waits", Then::kReturnHolding, true},
    {"ended forcibly, the next taker comes later", Then::kWaitForTheEnd, false},
    {"ended forcibly while another waits", Then::kWaitForTheEnd, true},
};

TEST_F(StoreLockConformance, HolderThatEndsHoldingLeavesTheLockToTheNextTaker) {
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.name);
        Holding holding;
        holding.takes = 2;
        holding.then = c.then;
        Thread holder(HoldTheLock, &holding);
        ASSERT_EQ(WaitForSingleObject(holding.holding, 60000), WAIT_OBJECT_0);
        ASSERT_TRUE(holding.tookAll);

        Taking waiting;
        std::unique_ptr<Thread> waiter;
        if (c.waiterAlreadyWaits) {
            waiter.reset(new Thread(TakeOnce, &waiting));
            Sleep(100);
            ASSERT_EQ(waiting.outcome.load(), 0) << "it waits for the holder";
        }
        if (c.then == Then::kWaitForTheEnd) {
            ASSERT_TRUE(TerminateThread(holder.handle(), 9));
        } else {
            SetEvent(holding.go);
        }
        ASSERT_TRUE(holder.Ended(60000));
        if (waiter != nullptr) {
            EXPECT_TRUE(waiter->Ended(kPromptlyMs + 1000));
            EXPECT_EQ(waiting.outcome.load(), 1) << "the waiter took the lock over";
        }
        EXPECT_TRUE(TakenPromptlyByAnotherThread());
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(LockStore());
        EXPECT_TRUE(LockStore());
        UnlockStore();
        UnlockStore();
        EXPECT_LT(ElapsedMs(start), kPromptlyMs);
    }
}

// Several threads increment one counter under the lock, with nested takes and
// a yield inside every eighth hold so that the others have to wait; each sets its own
// last error first and finds it unchanged after every take and give-back.
struct Counting {
    unsigned rounds = 0;
    long counter = 0;  // guarded by the store lock alone
    std::atomic<unsigned> failures{0};
};

struct CountingThread {
    Counting* shared;
    DWORD lastError;
};

unsigned WINAPI CountUnderTheLock(void* context) {
    auto* mine = static_cast<CountingThread*>(context);
    Counting& shared = *mine->shared;
    for (unsigned round = 0; round < shared.rounds; ++round) {
        SetLastError(mine->lastError);
        if (!LockStore()) {
            ++shared.failures;
            continue;
        }
        const bool nested = LockStore();
        const long seen = shared.counter;
        if (round % 8 == 0) Sleep(0);  // let another thread find the lock held
        shared.counter = seen + 1;
        if (nested) UnlockStore();
        UnlockStore();
        if (!nested || GetLastError() != mine->lastError) ++shared.failures;
    }
    return 0;
}

TEST_F(StoreLockConformance, ManyThreadsLoseNoUpdateAndKeepTheirLastErrors) {
    constexpr unsigned kThreads = 8;
    Counting shared;
    shared.rounds = 3000;
    std::vector<CountingThread> contexts;
    for (unsigned i = 0; i < kThreads; ++i) contexts.push_back(CountingThread{&shared, 0x20000100u + i});
    {
        std::vector<std::unique_ptr<Thread>> threads;
        for (CountingThread& context : contexts) threads.emplace_back(new Thread(CountUnderTheLock, &context));
        for (const std::unique_ptr<Thread>& thread : threads) EXPECT_TRUE(thread->Ended(120000));
    }
    EXPECT_EQ(shared.failures.load(), 0u);
    ASSERT_TRUE(LockStore());
    EXPECT_EQ(shared.counter, static_cast<long>(kThreads * shared.rounds));
    UnlockStore();
}

// A holder that took the lock from the others' wait, not from its first
// holder, is the one to watch: ended while it holds, it leaves the lock to the
// waiter that still waits, at once.  The first holder (this thread) lives on,
// so a waiter that kept watching it would wait out its full time.
TEST_F(StoreLockConformance, HolderThatTookTheLockFromWaitersEndsAndTheOtherWaiterTakesOverAtOnce) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(LockStore());
        Holding first, second;
        Thread a(HoldTheLock, &first);
        Thread b(HoldTheLock, &second);
        Sleep(100);
        ASSERT_EQ(WaitForSingleObject(first.holding, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "both wait";
        ASSERT_EQ(WaitForSingleObject(second.holding, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "both wait";
        UnlockStore();

        const HANDLE holdings[2] = {first.holding, second.holding};
        const DWORD taker = WaitForMultipleObjects(2, holdings, FALSE, 60000) - WAIT_OBJECT_0;
        ASSERT_LT(taker, 2u);
        Holding& took = taker == 0 ? first : second;
        Holding& other = taker == 0 ? second : first;
        Thread& takerThread = taker == 0 ? a : b;
        ASSERT_TRUE(took.tookAll);
        ASSERT_TRUE(TerminateThread(takerThread.handle(), 9));
        ASSERT_TRUE(takerThread.Ended(60000));
        const Clock::time_point ended = Clock::now();

        ASSERT_EQ(WaitForSingleObject(other.holding, kLockTimeoutMs + 5000), WAIT_OBJECT_0);
        EXPECT_TRUE(other.tookAll) << "the other waiter got the lock";
        EXPECT_LT(ElapsedMs(ended), kPromptlyMs) << "and at once";
        SetEvent(other.go);
    }
}

// A waiter ended while it waits drops out: the other waiter still gets the
// lock when it is given back, and once the records of ended threads are given
// back (as the teardown does) the handles and records are those from before.
TEST_F(StoreLockConformance, WaiterEndedWhileWaitingLeavesNoRecordHandleOrReferenceBehind) {
    ReleaseStoreLockEndedThreads();
    const size_t handlesBefore = HandlesBesideWakeEvents();
    const size_t recordsBefore = StoreLockRecordsInUse();
    ASSERT_GT(handles::OpenInThisProcess(), 0u) << "the platform's handles are counted";
    {
        Holding holding;
        Thread holder(HoldTheLock, &holding);
        ASSERT_EQ(WaitForSingleObject(holding.holding, 60000), WAIT_OBJECT_0);
        Taking ended, stays;
        Thread endedWaiter(TakeOnce, &ended);
        Thread staysWaiter(TakeOnce, &stays);
        Sleep(100);
        ASSERT_EQ(ended.outcome.load(), 0) << "it waits for the holder";
        ASSERT_EQ(stays.outcome.load(), 0) << "it waits for the holder";
        ASSERT_TRUE(TerminateThread(endedWaiter.handle(), 9));
        ASSERT_TRUE(endedWaiter.Ended(60000));

        SetEvent(holding.go);
        ASSERT_TRUE(holder.Ended(60000));
        ASSERT_TRUE(staysWaiter.Ended(kPromptlyMs + 1000));
        EXPECT_EQ(stays.outcome.load(), 1) << "the waiter that stays took the lock";
        EXPECT_LT(stays.elapsedMs.load(), kPromptlyMs + 200);
    }
    ReleaseStoreLockEndedThreads();
    EXPECT_EQ(HandlesBesideWakeEvents(), handlesBefore) << "every thread's handle was closed";
    EXPECT_EQ(StoreLockRecordsInUse(), recordsBefore) << "every record was given back";
}

// Threads that are all alive at once, each making its first takes while the
// others still live and its next ones after all have made theirs.
struct Crowd {
    std::atomic<unsigned> firstTaken{0};
    std::atomic<unsigned> secondTaken{0};
    std::atomic<unsigned> arrived{0};
    HANDLE allArrived = ManualEvent();
    ~Crowd() { CloseHandle(allArrived); }
};

bool TakeNestedAndGiveBack() {
    if (!LockStore()) return false;
    const bool nested = LockStore();
    if (nested) UnlockStore();
    UnlockStore();
    return nested;
}

unsigned WINAPI JoinTheCrowd(void* context) {
    auto* crowd = static_cast<Crowd*>(context);
    if (TakeNestedAndGiveBack()) ++crowd->firstTaken;
    ++crowd->arrived;
    WaitForSingleObject(crowd->allArrived, 120000);
    if (TakeNestedAndGiveBack()) ++crowd->secondTaken;
    return 0;
}

TEST_F(StoreLockConformance, ThreadsBeyondAnyFixedNumberAliveAtOnceAreAllAnswered) {
    constexpr unsigned kThreads = 320;
    ReleaseStoreLockEndedThreads();
    const size_t handlesBefore = HandlesBesideWakeEvents();
    const size_t recordsBefore = StoreLockRecordsInUse();
    {
        Crowd crowd;
        std::vector<std::unique_ptr<Thread>> threads;
        for (unsigned i = 0; i < kThreads; ++i) {
            threads.emplace_back(new Thread(JoinTheCrowd, &crowd));
            ASSERT_NE(threads.back()->handle(), nullptr) << "thread " << i << " started";
        }
        const Clock::time_point start = Clock::now();
        while (crowd.arrived.load() < kThreads && ElapsedMs(start) < 120000) Sleep(10);
        EXPECT_EQ(crowd.arrived.load(), kThreads);
        EXPECT_GE(StoreLockRecordsInUse(), recordsBefore + kThreads) << "all alive with their records at once";
        SetEvent(crowd.allArrived);
        for (const std::unique_ptr<Thread>& thread : threads) EXPECT_TRUE(thread->Ended(120000));
        threads.clear();
        EXPECT_EQ(crowd.firstTaken.load(), kThreads) << "first takes answered";
        EXPECT_EQ(crowd.secondTaken.load(), kThreads) << "second takes answered";
    }
    ReleaseStoreLockEndedThreads();  // the sweep gives back the records of ended threads
    EXPECT_EQ(StoreLockRecordsInUse(), recordsBefore);
    EXPECT_EQ(HandlesBesideWakeEvents(), handlesBefore);
    EXPECT_LE(StoreLockWakeEvents(), StoreLockRecordsMade()) << "one event at most for each record";
}

}  // namespace
