// The host layer's own controls and the behaviour that only it has: a forced
// end that waits for the thread's next safe point, the module references,
// scaled time, call and allocation faults, and the counts of open handles and
// live allocations.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <hostwin/control.h>

#include "common/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drops the fraction of a millisecond. The steady clock does not follow changes to the system
// time.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class HostLayer : public ::testing::Test {
protected:
    // Tests in this fixture rely on a clean start: some expect a call count of exactly 1, and one
    // waits for the count of Sleep to leave zero.
    void SetUp() override { hostwin::ResetControls(); }
    void TearDown() override { hostwin::ResetControls(); }
};

// Returns null if the thread could not be started; otherwise the caller must close the handle.
HANDLE Start(unsigned(WINAPI* body)(void*), void* context) {
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, context, 0, nullptr));
}

DWORD ExitCodeOf(HANDLE thread) {
    DWORD code = 0;
    // 0xBAD marks a failed query and equals none of the exit codes that the tests expect.
    return GetExitCodeThread(thread, &code) ? code : 0xBADu;
}

// The handshake between test and thread. The thread sets `running` once it owns the mutex, the
// test sets `mayWait` to let it enter its last wait, and `passedTheWait` must stay false. The
// thread uses this object by address, so it must end before the object goes.
struct Runner {
    std::atomic<bool> running{false};
    std::atomic<bool> mayWait{false};
    std::atomic<bool> passedTheWait{false};
    HANDLE mutex = nullptr;
    HANDLE never = nullptr;
};

// Holds the mutex, runs outside the layer until allowed to wait, then waits
// for good.
unsigned WINAPI RunThenWait(void* context) {
    auto* r = static_cast<Runner*>(context);
    // Taken and never released, so that the forced end leaves the mutex abandoned.
    WaitForSingleObject(r->mutex, INFINITE);
    r->running = true;
    while (!r->mayWait) std::this_thread::yield();
    WaitForSingleObject(r->never, INFINITE);
    r->passedTheWait = true;
    return 1;
}

TEST_F(HostLayer, ForcedEndWaitsForTheNextWait) {
    Runner r;
    r.mutex = CreateMutexA(nullptr, FALSE, nullptr);
    r.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = Start(RunThenWait, &r);
    ASSERT_NE(thread, nullptr);
    while (!r.running) std::this_thread::yield();

    // Success only means that the end was requested. The thread is spinning on its own atomic
    // without calling the layer, so it is still active after 20 ms, and its exit code is still
    // STILL_ACTIVE.
    ASSERT_TRUE(TerminateThread(thread, 66));
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT) << "still running outside the layer";
    EXPECT_EQ(ExitCodeOf(thread), static_cast<DWORD>(STILL_ACTIVE));

    r.mayWait = true;
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0) << "ended where it waited";
    EXPECT_EQ(ExitCodeOf(thread), 66u);
    EXPECT_FALSE(r.passedTheWait) << "nothing after the wait ran";
    // An abandoned result still gives ownership to the waiter, hence the release that follows.
    EXPECT_EQ(WaitForSingleObject(r.mutex, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(r.mutex));
    // Terminating an ended thread succeeds but must not replace its code: 66 stays, not 67.
    EXPECT_TRUE(TerminateThread(thread, 67)) << "an ended thread: nothing to do";
    EXPECT_EQ(ExitCodeOf(thread), 66u);
    for (HANDLE h : {thread, r.mutex, r.never}) CloseHandle(h);
}

unsigned WINAPI SleepForever(void*) {
    Sleep(INFINITE);
    return 1;
}

TEST_F(HostLayer, ForcedEndReachesASleepingThread) {
    HANDLE thread = Start(SleepForever, nullptr);
    ASSERT_NE(thread, nullptr);
    while (hostwin::CallCount("Sleep") == 0) std::this_thread::yield();
    // The loop above has seen the call to Sleep, so the end is requested for a thread that has
    // entered the layer. Exit code 3 rather than 1 shows that Sleep did not return.
    ASSERT_TRUE(TerminateThread(thread, 3));
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread), 3u);
    CloseHandle(thread);
}

struct Unloader {
    HANDLE mutex = nullptr;
    std::atomic<bool> returned{false};
};

unsigned WINAPI TakeModuleThenLeave(void* context) {
    auto* u = static_cast<Unloader*>(context);
    char path[MAX_PATH];
    // A null module asks for the name that LoadLibraryA then takes a reference on. The early
    // returns use codes of their own, 1 and 2, so an exit code other than 42 tells which step
    // failed.
    if (GetModuleFileNameA(nullptr, path, sizeof path) == 0) return 1;
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) return 2;
    // Owned when the thread leaves, so the test can see that this way of ending abandons mutexes
    // too.
    WaitForSingleObject(u->mutex, INFINITE);
    // Gives the reference back and ends the thread with code 42 in one step, without returning
    // here. Calling FreeLibrary first and then returning would mean running code from a module
    // that may already be unloaded.
    FreeLibraryAndExitThread(module, 42);
    u->returned = true;  // never reached
    return 3;
}

TEST_F(HostLayer, FreeLibraryAndExitThreadGivesBackTheReferenceAndEnds) {
    const long referencesBefore = hostwin::ModuleReferenceCount();
    Unloader u;
    u.mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE thread = Start(TakeModuleThenLeave, &u);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread), 42u);
    EXPECT_FALSE(u.returned);
    EXPECT_EQ(hostwin::ModuleReferenceCount(), referencesBefore);
    // The counts are checked before the test makes its own LoadLibraryA call below, which would
    // raise the first to 2.
    EXPECT_EQ(hostwin::CallCount("LoadLibraryA"), 1u);
    EXPECT_EQ(hostwin::CallCount("FreeLibraryAndExitThread"), 1u);
    EXPECT_EQ(WaitForSingleObject(u.mutex, 0), WAIT_ABANDONED_0);
    ReleaseMutex(u.mutex);
    HMODULE module = LoadLibraryA("vxCfgMgr.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(hostwin::ModuleReferenceCount(), referencesBefore + 1);
    EXPECT_TRUE(FreeLibrary(module));
    SetLastError(0);
    // One load and one release cancel out. The extra release is refused and must leave the count
    // where it was, not take it below the baseline.
    EXPECT_FALSE(FreeLibrary(module)) << "no reference left to give back";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(hostwin::ModuleReferenceCount(), referencesBefore);
    CloseHandle(thread);
    CloseHandle(u.mutex);
}

// `started` tells the test that the thread's body runs, and `mayLeave` lets it go on to the
// loader. The thread gives back the reference in `module`.
struct LoaderUser {
    std::atomic<bool> started{false};
    std::atomic<bool> mayLeave{false};
    HMODULE module = nullptr;
};

unsigned WINAPI StartThenLeaveThroughTheLoader(void* context) {
    auto* u = static_cast<LoaderUser*>(context);
    u->started = true;
    while (!u->mayLeave) std::this_thread::yield();
    FreeLibraryAndExitThread(u->module, 7);
    return 0;
}

// While a thread holds the loader's lock, another thread neither starts nor
// leaves through the loader until it is given back; the holder itself goes on.
TEST_F(HostLayer, LoaderLockHoldsOffThreadStartsAndExitsOfOtherThreads) {
    // The first pass takes the lock before the thread exists, so its start is held up. The second
    // lets the thread start first and takes the lock before it may leave, so its exit is held up.
    for (const bool holdAtStart : {true, false}) {
        LoaderUser u;
        u.module = LoadLibraryA("vxCfgMgr.dll");
        ASSERT_NE(u.module, nullptr);
        // In the first pass permission is given in advance, so that nothing but the lock can keep
        // the thread from finishing.
        u.mayLeave = holdAtStart;
        if (holdAtStart) hostwin::HoldLoaderLock(true);
        HANDLE thread = Start(StartThenLeaveThroughTheLoader, &u);
        // Creation succeeds even while the lock is held: the handle comes back, but the thread's
        // body has not run.
        ASSERT_NE(thread, nullptr);
        if (!holdAtStart) {
            while (!u.started) std::this_thread::yield();
            // The lock comes before the permission. The other way round, the thread could be gone
            // before the lock was taken.
            hostwin::HoldLoaderLock(true);
            u.mayLeave = true;
        }
        EXPECT_EQ(WaitForSingleObject(thread, 100), static_cast<DWORD>(WAIT_TIMEOUT)) << holdAtStart;
        EXPECT_EQ(u.started.load(), !holdAtStart) << "a new thread's start waits for the lock";
        // The same thread enters the loader again while holding the lock; a lock that could not be
        // taken twice by its owner would hang here.
        HMODULE again = LoadLibraryA("vxCfgMgr.dll");
        EXPECT_NE(again, nullptr) << "the holder's own loader calls go on";
        EXPECT_TRUE(FreeLibrary(again));
        hostwin::HoldLoaderLock(false);
        EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0) << holdAtStart;
        EXPECT_EQ(ExitCodeOf(thread), 7u);
        CloseHandle(thread);
    }
}

TEST_F(HostLayer, ThreadsTheLayerDidNotStartAbandonTheirMutexes) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    // A plain variable is enough, because it is read only after the join.
    DWORD otherId = 0;
    std::thread other([&] {
        otherId = GetCurrentThreadId();
        // The thread returns as the owner. The layer did not create this thread, yet it has to
        // notice the end and mark the mutex abandoned.
        WaitForSingleObject(mutex, INFINITE);
    });
    other.join();
    EXPECT_NE(otherId, 0u);
    EXPECT_NE(otherId, GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_F(HostLayer, TimeScaleShortensEveryFiniteWait) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The two 2000 ms waits become 20 ms each. The lower bound of 36 ms shows that they were
    // shortened and not skipped.
    hostwin::SetTimeScale(100);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 2000), WAIT_TIMEOUT);
    Sleep(2000);
    EXPECT_LT(ElapsedMs(start), 1000) << "2 x 2000 ms at 1/100 is 40 ms";
    EXPECT_GE(ElapsedMs(start), 36);

    // The reset also restores the time scale: the 40 ms wait would last 0.4 ms at the old one and
    // miss the lower bound.
    hostwin::ResetControls();
    start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 40), WAIT_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 36) << "real time again";
    CloseHandle(event);
}

// One fallible function, called the way its fault check sees it; true when
// the call succeeded (and undoes what it made).
struct FallibleCall {
    // `name` is the key given to FailCall and CallCount, and `faultError` is the last error
    // expected after a fault. Each function stores the last error straight after the call under
    // test, because its own clean-up could change it.
    const char* name;
    bool (*call)(DWORD* lastError);
    DWORD faultError;
};

bool CallCreateMutex(DWORD* error) {
    HANDLE h = CreateMutexA(nullptr, FALSE, nullptr);
    *error = GetLastError();
    // A null handle stops the expression before CloseHandle, so a failed creation has nothing to
    // undo.
    return h != nullptr && CloseHandle(h);
}
bool CallCreateEvent(DWORD* error) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    *error = GetLastError();
    return h != nullptr && CloseHandle(h);
}
bool CallWait(DWORD* error) {
    // Created signalled, so a wait of zero time succeeds unless the fault makes it fail.
    HANDLE h = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    const DWORD result = WaitForMultipleObjects(1, &h, FALSE, 0);
    *error = GetLastError();
    CloseHandle(h);
    return result == WAIT_OBJECT_0;
}
bool CallClose(DWORD* error) {
    HANDLE h = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    const BOOL closed = CloseHandle(h);
    *error = GetLastError();
    if (!closed) {
        // Checks that the failed close had no effect. Had the handle been closed despite the
        // failure, this would return true and break the test's expectation of false.
        const bool stillOpen = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        CloseHandle(h);
        return !stillOpen;  // a failed close leaves the handle open
    }
    return true;
}
unsigned WINAPI ReturnAtOnce(void*) { return 0; }
bool CallBeginThread(DWORD* error) {
    // The table expects 0 for this function, so the last error is cleared first: a faulted start
    // must leave it untouched.
    SetLastError(0);
    HANDLE h = Start(ReturnAtOnce, nullptr);
    *error = GetLastError();
    if (h == nullptr) return false;
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
    return true;
}
bool CallRelease(DWORD* error) {
    // Created already owned, so the release is valid without a wait before it.
    HANDLE h = CreateMutexA(nullptr, TRUE, nullptr);
    const BOOL released = ReleaseMutex(h);
    *error = GetLastError();
    // The failed release left the mutex owned, so it is tried again before closing.
    if (!released) ReleaseMutex(h);
    CloseHandle(h);
    return released;
}

bool CallDuplicate(DWORD* error) {
    HANDLE h = nullptr;
    // GetCurrentThread() gives a pseudo-handle that means the calling thread wherever it is used.
    // The duplicate is a real handle and has to be closed.
    const BOOL duplicated =
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, SYNCHRONIZE, FALSE, 0);
    *error = GetLastError();
    return duplicated && h != nullptr && CloseHandle(h);
}

TEST_F(HostLayer, CallFaultsFailTheNthCallWithTheContractsResult) {
    const FallibleCall calls[] = {
        {"CreateMutexA", CallCreateMutex, ERROR_NOT_ENOUGH_MEMORY},
        {"CreateEventA", CallCreateEvent, ERROR_NOT_ENOUGH_MEMORY},
        {"WaitForMultipleObjects", CallWait, ERROR_INVALID_HANDLE},
        {"CloseHandle", CallClose, ERROR_INVALID_HANDLE},
        {"_beginthreadex", CallBeginThread, 0},
        {"ReleaseMutex", CallRelease, ERROR_NOT_OWNER},
        {"DuplicateHandle", CallDuplicate, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const FallibleCall& c : calls) {
        SCOPED_TRACE(c.name);
        DWORD error = 0;
        hostwin::ClearFaults();
        hostwin::ResetCounts();
        // With 2, the first call succeeds, the second fails and the third succeeds again because
        // the fault has been used up.
        hostwin::FailCall(c.name, 2);
        EXPECT_TRUE(c.call(&error)) << "first call";
        // This holds only if a helper makes exactly one call to the named function when it
        // succeeds. A helper that made two would already meet the fault in its first run.
        EXPECT_EQ(hostwin::CallCount(c.name), 1u);
        EXPECT_FALSE(hostwin::FaultHit());
        EXPECT_FALSE(c.call(&error)) << "second call";
        EXPECT_EQ(error, c.faultError);
        EXPECT_TRUE(hostwin::FaultHit());
        EXPECT_TRUE(c.call(&error)) << "once only";

        // The third argument keeps the fault in force: calls fail from the first one on until
        // ClearFaults().
        hostwin::FailCall(c.name, 1, true);
        EXPECT_FALSE(c.call(&error));
        EXPECT_FALSE(c.call(&error)) << "persistent";
        hostwin::ClearFaults();
        EXPECT_FALSE(hostwin::FaultHit());
        EXPECT_TRUE(c.call(&error));
    }
}

TEST_F(HostLayer, DuplicateHandleRefusesWhatItDoesNotModel) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Stands for both a foreign process and a source handle that is not open, depending on the
    // column it is used in.
    HANDLE other = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7770));
    HANDLE out = nullptr;
    struct Case {
        const char* what;
        HANDLE process;
        HANDLE source;
        HANDLE* target;
        DWORD options;
        DWORD error;
    };
    // Each case changes one argument and keeps the others valid, so the error can be put down to
    // that argument.
    const Case cases[] = {
        {"another process", other, event, &out, 0, ERROR_INVALID_PARAMETER},
        {"no target", GetCurrentProcess(), event, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"closing the source", GetCurrentProcess(), event, &out, DUPLICATE_CLOSE_SOURCE, ERROR_INVALID_PARAMETER},
        {"a source not open", GetCurrentProcess(), other, &out, 0, ERROR_INVALID_HANDLE},
    };
    const size_t handles = hostwin::OpenHandleCount();
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(DuplicateHandle(c.process, c.source, GetCurrentProcess(), c.target, 0, FALSE, c.options))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // The refused calls must not have left a handle behind.
    EXPECT_EQ(hostwin::OpenHandleCount(), handles);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &out, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(out, event);
    // Signalled through the copy and seen through the original: the handle values differ, but they
    // name one object. Each handle is still closed separately.
    ASSERT_TRUE(SetEvent(out));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the same event";
    EXPECT_TRUE(CloseHandle(out));
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(HostLayer, TickCountRunsAtTheTimeScale) {
    hostwin::SetTimeScale(100);
    const DWORD start = GetTickCount();
    // The standard library's sleep is not scaled, so 20 ms of real time should read as about 2000
    // ticks. The lower bound allows for rounding; the upper one equals a full second of real time,
    // for a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Unsigned subtraction gives the right difference even if the tick count wraps between the two
    // readings.
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 1800u) << "20 ms of real time at 100 times";
    EXPECT_LT(elapsed, 100000u);
}

// Global because the detach entry is a plain function without a context argument, and atomic
// because it is called while other threads end.
std::atomic<int> g_detaches{0};
void CountDetach() { ++g_detaches; }

unsigned WINAPI LeaveThroughTheModule(void* module) { FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0); }

unsigned WINAPI WaitForever(void* context) {
    WaitForSingleObject(static_cast<HANDLE>(context), INFINITE);
    return 0;
}

// The loader's thread detach runs for threads that return, whoever started
// them, and for a thread leaving through FreeLibraryAndExitThread, but not for
// one ended forcibly.
TEST_F(HostLayer, ThreadDetachEntryRunsForThreadsThatEndNormally) {
    // The previous entry is kept so that it can be put back at the end; later tests would
    // otherwise go on counting here.
    const hostwin::ThreadDetachEntry before = hostwin::SetThreadDetachEntry(CountDetach);
    g_detaches = 0;
    std::thread([] { GetCurrentThreadId(); }).join();
    EXPECT_EQ(g_detaches.load(), 1) << "a thread the layer did not start";
    HANDLE returning = Start(ReturnAtOnce, nullptr);
    // The count is read straight after the wait, so the detach must have run before the handle was
    // signalled.
    ASSERT_EQ(WaitForSingleObject(returning, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_detaches.load(), 2) << "before its handle is signalled";
    HMODULE module = LoadLibraryA("vxCfgMgr.dll");
    HANDLE leaving = Start(LeaveThroughTheModule, module);
    ASSERT_EQ(WaitForSingleObject(leaving, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_detaches.load(), 3) << "leaving through FreeLibraryAndExitThread";
    CloseHandle(leaving);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ended = Start(WaitForever, never);
    // Gives the thread time to reach its wait. If it is slower, the forced end takes effect when
    // it gets there, since that wait never succeeds.
    Sleep(20);
    ASSERT_TRUE(TerminateThread(ended, 1));
    ASSERT_EQ(WaitForSingleObject(ended, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_detaches.load(), 3) << "none for a forced end";
    hostwin::SetThreadDetachEntry(before);
    CloseHandle(ended);
    CloseHandle(never);
    CloseHandle(returning);
}

// An alignment above the default for new makes the compiler choose the aligned form of operator
// new, a separate overload that has to be counted and failed as well.
struct alignas(64) Wide {
    char bytes[64];
};

TEST_F(HostLayer, AllocationFaultsAndCounts) {
    const long before = hostwin::LiveAllocationCount();
    // Three forms of new: plain, non-throwing array and over-aligned. Each must add one to the
    // count, and the matching delete must take it off.
    int* a = new int(1);
    int* b = new (std::nothrow) int[3];
    Wide* w = new Wide;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
    EXPECT_EQ(hostwin::LiveAllocationCount(), before + 3);
    delete w;
    delete[] b;
    delete a;
    EXPECT_EQ(hostwin::LiveAllocationCount(), before);

    // The first allocation succeeds, the second throws, and the third succeeds because the fault
    // is used up. The failed one is never counted, so two deletes restore the balance.
    hostwin::FailAllocation(2);
    int* first = new int(1);
    EXPECT_FALSE(hostwin::FaultHit());
    EXPECT_THROW(new int(2), std::bad_alloc);
    EXPECT_TRUE(hostwin::FaultHit());
    int* third = new int(3);
    delete third;
    delete first;

    hostwin::FailAllocation(1, true);
    // The non-throwing forms report the same fault as a null pointer.
    EXPECT_EQ(new (std::nothrow) int(4), nullptr);
    EXPECT_EQ(new (std::nothrow) Wide, nullptr);
    // The memory for the string object itself is refused first, so its constructor never runs.
    EXPECT_THROW(new std::string(100, 'x'), std::bad_alloc);
    // The layer's own memory is not the program's: never failed, never counted.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(hostwin::LiveAllocationCount(), before);
    hostwin::ClearFaults();
    CloseHandle(event);
    EXPECT_EQ(hostwin::LiveAllocationCount(), before);
}

TEST_F(HostLayer, OpenHandleCountFollowsCreateAndClose) {
    const size_t before = hostwin::OpenHandleCount();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = Start(ReturnAtOnce, nullptr);
    EXPECT_EQ(hostwin::OpenHandleCount(), before + 3);
    // The end of the thread and the closing of its handle are separate: after this wait the thread
    // is over, but the count has not dropped.
    WaitForSingleObject(thread, 5000);
    EXPECT_EQ(hostwin::OpenHandleCount(), before + 3) << "an ended thread's handle stays open until closed";
    for (HANDLE h : {mutex, event, thread}) CloseHandle(h);
    EXPECT_EQ(hostwin::OpenHandleCount(), before);
}

TEST_F(HostLayer, ModuleFileNameAtTheBufferBoundaries) {
    const std::string name = "vxCfgMgr.dll";
    // Twelve characters and the terminator make 13, the smallest buffer that holds the whole name.
    const DWORD exact = static_cast<DWORD>(name.size() + 1);
    struct Case {
        DWORD size;
        DWORD result;
        const char* text;
        DWORD error;
    };
    // The return value alone does not show truncation. With 13 bytes the result is 12, the name's
    // length; with 12 bytes it is again 12, now the buffer size, and the text is one letter short.
    // Only the last error tells them apart.
    const Case cases[] = {
        {exact + 1, exact - 1, "vxCfgMgr.dll", 0},
        {exact, exact - 1, "vxCfgMgr.dll", 0},
        {exact - 1, exact - 1, "vxCfgMgr.dl", ERROR_INSUFFICIENT_BUFFER},
        {1, 1, "", ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[32];
        // The fill shows whether the byte just after the stated size was touched. The largest size
        // used is 14, well inside the 32 bytes.
        std::memset(buffer, '#', sizeof buffer);
        // Success leaves the last error alone, so the expected 0 needs it cleared first.
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, c.size), c.result);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(buffer[c.size], '#') << "nothing written past the buffer";
    }
}

TEST_F(HostLayer, StrnicmpFoldsAsciiOnly) {
    struct Case {
        const char* a;
        const char* b;
        size_t count;
        int sign;
    };
    // A count of 2 stops before the third letter, which makes "abc" and "ABD" equal, and a count
    // of 0 compares nothing. A string that ends first sorts first. 0xC4 and 0xE4 differ by the
    // same bit as an ASCII letter pair, yet must stay different.
    const Case cases[] = {
        {"USB\\ROOT_HUB", "usb\\root_hub", 260, 0}, {"abc", "ABD", 260, -1}, {"abd", "ABC", 260, 1},
        {"abc", "ABD", 2, 0},                         {"ab", "abc", 260, -1}, {"\xC4", "\xE4", 260, -1},
        {"anything", "else", 0, 0},
    };
    for (const Case& c : cases) {
        const int result = _strnicmp(c.a, c.b, c.count);
        // Only the sign of the result is specified, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " / " << c.b << " / " << c.count;
    }
}

}  // namespace
