// The platform behaviour that the library relies on, checked against the real
// platform under Wine and against the host layer: the same cases must pass on
// both, so the host layer cannot drift from what the platform does.
#include <chrono>

#include <gtest/gtest.h>

#include "common/platform.h"
#ifdef _WIN32
#include <process.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Measured with the steady clock, so setting the system time does not disturb it. Parts of a
// millisecond are cut off: 60.9 ms gives 60.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A thread that runs `body` with `context`, joined (or found ended) by the
// destructor so that no case leaves a thread behind.
class Thread {
public:
    // The thread starts at once and may run before the constructor returns, so the context must be
    // filled in beforehand. If the start fails, the handle is null and the destructor does
    // nothing.
    Thread(unsigned(WINAPI* body)(void*), void* context) {
        handle_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, context, 0, &id_));
    }
    // The context must outlive this object, so it has to be declared before it. The wait ends
    // after 10 seconds at the latest, and closing the handle does not end a thread that still
    // runs.
    ~Thread() {
        if (handle_ == nullptr) return;
        WaitForSingleObject(handle_, 10000);
        CloseHandle(handle_);
    }
    // Two copies would close the same handle twice.
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The handle stays the property of this object; callers may wait on it but must not close it.
    HANDLE handle() const { return handle_; }
    DWORD id() const { return id_; }
    // Waits for the end and gives the exit code; STILL_ACTIVE when it did not end.
    DWORD Join() {
        // The limit turns a thread that hangs into a failed expectation instead of a test run that
        // stands still. The destructor may wait again afterwards, since the handle of an ended
        // thread stays signalled.
        if (WaitForSingleObject(handle_, 10000) != WAIT_OBJECT_0) return STILL_ACTIVE;
        DWORD code = 0;
        return GetExitCodeThread(handle_, &code) ? code : STILL_ACTIVE;
    }

private:
    HANDLE handle_ = nullptr;
    unsigned id_ = 0;
};

// The context shared by a test and its thread. The tests fill it by position as mutex, ready, go,
// so the order of the fields matters. The test reads the results after joining the thread, which
// puts the thread's writes before the reads.
struct Handles {
    HANDLE mutex = nullptr;
    HANDLE ready = nullptr;  // manual-reset: set by the thread once it holds what it takes
    HANDLE go = nullptr;     // manual-reset: set by the test to let the thread finish
    // Holds either the result of a wait or the BOOL of ReleaseMutex, depending on the thread body.
    DWORD result = 0;
    DWORD error = 0;
};

// Takes the mutex twice and ends without giving it back.
unsigned WINAPI TakeTwiceAndEnd(void* context) {
    auto* h = static_cast<Handles*>(context);
    WaitForSingleObject(h->mutex, INFINITE);
    WaitForSingleObject(h->mutex, INFINITE);
    // The test that checks for this code knows that both takes were made and the thread returned
    // by itself.
    return 5;
}

unsigned WINAPI TryRelease(void* context) {
    auto* h = static_cast<Handles*>(context);
    // Cleared so that the error stored below comes from the release. It must also be read in this
    // thread, because the last error is kept per thread.
    SetLastError(0);
    h->result = ReleaseMutex(h->mutex);
    h->error = GetLastError();
    return 0;
}

// Asks without blocking whether another thread could take the mutex, and leaves it as it was
// found.
unsigned WINAPI TryTake(void* context) {
    auto* h = static_cast<Handles*>(context);
    h->result = WaitForSingleObject(h->mutex, 0);
    // An abandoned mutex also belongs to the thread whose wait reported it, so both results need
    // the release. Without it this thread would end as the owner and abandon the mutex itself.
    if (h->result == WAIT_OBJECT_0 || h->result == WAIT_ABANDONED_0) ReleaseMutex(h->mutex);
    return 0;
}

// Takes the mutex, says so, then blocks until told to go (or forever).
unsigned WINAPI HoldUntilGo(void* context) {
    auto* h = static_cast<Handles*>(context);
    WaitForSingleObject(h->mutex, INFINITE);
    // Set after the take, so a test that has seen `ready` can rely on the mutex being held.
    SetEvent(h->ready);
    // There is no time limit here: the test must set `go` or terminate the thread.
    WaitForSingleObject(h->go, INFINITE);
    ReleaseMutex(h->mutex);
    return 9;
}

TEST(ConformanceMutex, ReentrantPerTake) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    // Two takes bring the count to 2. The first release leaves 1, so the other thread still times
    // out; the second leaves 0 and frees the mutex; the third fails.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "the owner takes it again without waiting";
    EXPECT_TRUE(ReleaseMutex(mutex));
    {
        // The probe needs a thread of its own, because the owner could take the mutex again at any
        // time. The block ends that thread before the next step.
        Handles h{mutex};
        Thread other(TryTake, &h);
        other.Join();
        EXPECT_EQ(h.result, WAIT_TIMEOUT) << "one release of two takes keeps it held";
    }
    EXPECT_TRUE(ReleaseMutex(mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex)) << "a third release has no take to give back";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    {
        Handles h{mutex};
        Thread other(TryTake, &h);
        other.Join();
        EXPECT_EQ(h.result, WAIT_OBJECT_0) << "free after the last release";
    }
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST(ConformanceMutex, InitialOwnerHoldsIt) {
    // TRUE makes the creating thread the owner as if it had waited once, so a single release below
    // frees the mutex.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    Handles h{mutex};
    {
        Thread other(TryTake, &h);
        other.Join();
    }
    EXPECT_EQ(h.result, WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST(ConformanceMutex, OnlyTheOwnerReleases) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    Handles h{mutex};
    {
        Thread other(TryRelease, &h);
        other.Join();
    }
    EXPECT_FALSE(h.result);
    // `result` is 0 from the start, so the error code is what proves that the other thread tried
    // the release and was refused.
    EXPECT_EQ(h.error, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(mutex)) << "still held by its owner";
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST(ConformanceMutex, AbandonedWhenItsOwnerEnds) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    // This event is not set. It takes index 0 so that the mutex is at index 1 and the result must
    // carry an index on top of WAIT_ABANDONED_0.
    HANDLE quiet = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(quiet, nullptr);
    Handles h{mutex};
    {
        Thread owner(TakeTwiceAndEnd, &h);
        // Joined before the wait, so the mutex is already abandoned when the wait begins.
        EXPECT_EQ(owner.Join(), 5u);
    }
    const HANDLE both[] = {quiet, mutex};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_ABANDONED_0 + 1);
    {
        Thread other(TryTake, &h);
        other.Join();
        EXPECT_EQ(h.result, WAIT_TIMEOUT) << "the abandoned mutex now belongs to the waiter";
    }
    EXPECT_TRUE(ReleaseMutex(mutex)) << "taken over once, whatever its last owner's count";
    // The thread that ended had taken the mutex twice. This failed release shows that the new
    // owner got a count of 1 and did not inherit the 2.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "abandonment is reported once";
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(quiet);
    CloseHandle(mutex);
}

TEST(ConformanceMutex, ReleasedByItsOwnerWakesAWaiter) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Handles h{mutex, ready, go};
    {
        Thread holder(HoldUntilGo, &h);
        ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
        // `ready` has been seen, so the holder owns the mutex and this short wait has to run out.
        EXPECT_EQ(WaitForSingleObject(mutex, 20), WAIT_TIMEOUT);
        SetEvent(go);
        // The holder releases before it returns, so the result is WAIT_OBJECT_0. Had it ended
        // while owning the mutex, the wait would report WAIT_ABANDONED_0.
        EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_OBJECT_0) << "given back, not abandoned";
        EXPECT_EQ(holder.Join(), 9u);
    }
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(go);
    CloseHandle(ready);
    CloseHandle(mutex);
}

TEST(ConformanceWait, LowestSignalledIndexFirst) {
    HANDLE events[3];
    for (HANDLE& e : events) {
        // Auto-reset events, so that a wait uses up the signal of the one event that ended it.
        e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
    }
    // Set in the opposite order to their indices: the first wait must give 1 although event 2 was
    // signalled earlier. The second wait then gives 2, and the third finds nothing left.
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2)
        << "only the object that ended the wait was reset";
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    for (HANDLE e : events) CloseHandle(e);
}

TEST(ConformanceWait, AbandonedMutexBehindALowerSignalledIndex) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    // Manual-reset and signalled from the start, so it keeps winning at index 0 until it is reset
    // below.
    HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    Handles h{mutex};
    {
        Thread owner(TakeTwiceAndEnd, &h);
        owner.Join();
    }
    const HANDLE handles[] = {set, mutex};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0) << "the lower index wins";
    // The first wait ended on the event and so did not take the mutex, which keeps its abandoned
    // state for the second wait.
    ResetEvent(set);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_ABANDONED_0 + 1) << "still abandoned";
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(set);
    CloseHandle(mutex);
}

TEST(ConformanceEvent, ManualResetStaysSignalledAutoResetDoesNot) {
    // The second wait tells the kinds apart: a manual-reset event is still signalled after the
    // first wait, while an auto-reset event was cleared by it.
    struct Case {
        BOOL manual;
        DWORD secondWait;
    };
    for (const Case c : {Case{TRUE, WAIT_OBJECT_0}, Case{FALSE, WAIT_TIMEOUT}}) {
        SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
        HANDLE event = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "created unsignalled";
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
        EXPECT_TRUE(SetEvent(event));
        // No wait comes between the set and the reset, so for both kinds it must be the reset that
        // clears the signal.
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "reset clears it";
        EXPECT_TRUE(CloseHandle(event));
    }
    HANDLE initiallySet = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    CloseHandle(initiallySet);
}

TEST(ConformanceWait, TimesOutAfterRoughlyTheTime) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (DWORD ms : {0u, 60u}) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, ms), WAIT_TIMEOUT);
        const long elapsed = ElapsedMs(start);
        // The lower bound allows for a coarse timer: for 60 ms it is 54. The upper bound of 2060
        // leaves room for a busy machine and catches a wait that does not end in time.
        EXPECT_GE(elapsed, static_cast<long>(ms) * 9 / 10) << ms << " ms";
        EXPECT_LT(elapsed, static_cast<long>(ms) + 2000) << ms << " ms";
    }
    CloseHandle(event);
}

TEST(ConformanceWait, HandleNotOpenFails) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(closed, nullptr);
    // The value of the closed handle is used on purpose from here on. Open no other handle before
    // its last use below, because the system may give the same value out again.
    ASSERT_TRUE(CloseHandle(closed));
    const HANDLE handles[] = {event, closed};
    SetLastError(0);
    // Event 0 is signalled and would end the wait at once, so the failure shows that the whole
    // array is examined first.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_FAILED) << "even with index 0 signalled";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(closed)) << "a second close";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST(ConformanceWait, CountOutsideOneTo64Fails) {
    // One event more than the limit, so that for a count of 65 each handle is good and the count
    // itself is the reason for the failure.
    HANDLE events[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& e : events) e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    for (DWORD count : {DWORD{0}, DWORD{MAXIMUM_WAIT_OBJECTS + 1}}) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(count, events, FALSE, 0), WAIT_FAILED) << count;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << count;
    }
    // The limit itself is allowed. With 64 signalled events the lowest index, 0, is reported.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events, FALSE, 0), WAIT_OBJECT_0);
    for (HANDLE e : events) CloseHandle(e);
}

TEST(ConformanceWait, WrongKindOfObjectFails) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Both handles are open but name an object of the other kind, which gives the same error as a
    // handle that is not open.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    CloseHandle(mutex);
}

struct ErrorProbe {
    // Starts with a value other than 0, so that the expected 0 must have been read by the thread.
    DWORD atStart = 0xDEAD;
    DWORD afterSet = 0;
    HANDLE mainSet = nullptr;  // set once the main thread has changed its own value
};

unsigned WINAPI ProbeLastError(void* context) {
    auto* probe = static_cast<ErrorProbe*>(context);
    // Has to come first, because a call made earlier in this thread could change the value that it
    // started with.
    probe->atStart = GetLastError();
    SetLastError(2222);
    // Holds the second read back until the main thread has stored 3333. Were the value shared, the
    // later of the two writes would show: as 3333 in this thread's read or as 2222 in the main
    // thread's.
    WaitForSingleObject(probe->mainSet, 5000);
    probe->afterSet = GetLastError();
    return 0;
}

TEST(ConformanceThread, LastErrorIsPerThread) {
    ErrorProbe probe;
    probe.mainSet = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Set before the thread starts, so that the 0 it finds shows that a new thread does not
    // inherit its creator's value.
    SetLastError(1111);
    {
        Thread other(ProbeLastError, &probe);
        SetLastError(3333);
        SetEvent(probe.mainSet);
        other.Join();
        EXPECT_EQ(GetLastError(), 3333u) << "the other thread's value stays its own";
    }
    EXPECT_EQ(probe.atStart, 0u) << "a new thread starts with 0";
    EXPECT_EQ(probe.afterSet, 2222u);
    CloseHandle(probe.mainSet);
}

struct IdProbe {
    DWORD id = 0;
};

// Reports the ID as the thread itself sees it, to be compared with the one that the start of the
// thread gave out.
unsigned WINAPI ReportIdAndExit(void* context) {
    static_cast<IdProbe*>(context)->id = GetCurrentThreadId();
    return 0xC0DE;
}

TEST(ConformanceThread, ExitCodeAndHandleSignalledAtTheEnd) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    Handles h{mutex, ready, go};
    // Unlike in most other cases this thread object lives to the end of the test. By then the
    // thread has returned, so its destructor finds it ended and the events may be closed before.
    Thread running(HoldUntilGo, &h);
    ASSERT_NE(running.handle(), nullptr);
    ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    // The call succeeds for a running thread too; the code STILL_ACTIVE is what says that it has
    // not ended.
    EXPECT_TRUE(GetExitCodeThread(running.handle(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(running.handle(), 0), WAIT_TIMEOUT) << "not signalled while it runs";
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(running.handle(), 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(running.handle(), &code));
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(WaitForSingleObject(running.handle(), 0), WAIT_OBJECT_0) << "stays signalled";

    IdProbe probe;
    Thread other(ReportIdAndExit, &probe);
    EXPECT_EQ(other.Join(), 0xC0DEu);
    EXPECT_EQ(probe.id, other.id()) << "the id that the start reported";
    EXPECT_NE(probe.id, GetCurrentThreadId());
    EXPECT_NE(probe.id, 0u);
    CloseHandle(mutex);
    CloseHandle(go);
    CloseHandle(ready);
}

TEST(ConformanceThread, TerminatedWhileWaitingEndsWithTheCode) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    // `never` stands in the place of `go` and is not set, so the thread waits without limit and
    // ends by the termination alone.
    Handles h{mutex, ready, never};
    Thread blocked(HoldUntilGo, &h);
    // Without this the thread might be terminated before it took the mutex, and the mutex would
    // not be abandoned.
    ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(TerminateThread(blocked.handle(), 77));
    EXPECT_EQ(WaitForSingleObject(blocked.handle(), 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(blocked.handle(), &code));
    EXPECT_EQ(code, 77u);
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED_0) << "it ended holding the mutex";
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    CloseHandle(never);
    CloseHandle(ready);
}

// A thread that duplicates the pseudo handle of itself, then waits for `go`.
struct SelfHandle {
    HANDLE ready = nullptr;
    HANDLE go = nullptr;
    // Filled in by the thread but owned by the test, which must close it separately from the
    // thread's own handle.
    HANDLE self = nullptr;
    BOOL duplicated = FALSE;
};

unsigned WINAPI DuplicateOwnHandle(void* context) {
    auto* s = static_cast<SelfHandle*>(context);
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so passing it on
    // would name the receiver. The duplicate is a real handle to this thread, here with the right
    // to wait and nothing more.
    s->duplicated = DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &s->self,
                                    SYNCHRONIZE, FALSE, 0);
    // Comes after both fields are written, so the test may read them once it has seen this event.
    SetEvent(s->ready);
    WaitForSingleObject(s->go, INFINITE);
    return 3;
}

// A handle that a thread duplicates of itself, with the right to wait on it
// only, is a waitable handle of that thread, whoever waits on it: unsignalled
// while it runs, signalled when it returns or is ended, also after the
// thread's own handle was closed.
TEST(ConformanceThread, DuplicateOfTheCurrentThreadIsSignalledAtItsEnd) {
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "ended forcibly" : "returns");
        SelfHandle s{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        // Auto-reset, so that one wait uses up its signal and the thread's handle behind it can be
        // seen again.
        HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        {
            Thread thread(DuplicateOwnHandle, &s);
            ASSERT_EQ(WaitForSingleObject(s.ready, 5000), WAIT_OBJECT_0);
            ASSERT_TRUE(s.duplicated);
            ASSERT_NE(s.self, nullptr);
            EXPECT_NE(s.self, GetCurrentThread()) << "a real handle, not the pseudo one";
            EXPECT_NE(s.self, thread.handle());
            HANDLE both[2] = {wake, s.self};
            EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 50), WAIT_TIMEOUT) << "not signalled while it runs";
            // When the thread is terminated, `go` stays unset, so the signal on the duplicate
            // cannot come from a normal return.
            if (terminate) {
                EXPECT_TRUE(TerminateThread(thread.handle(), 8));
            } else {
                SetEvent(s.go);
            }
            EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0 + 1);
            SetEvent(wake);
            // Both objects are signalled now and the event is at the lower index. The wait resets
            // the event but not the thread's handle, which therefore answers the next wait.
            EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0) << "the lower index first";
            EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1) << "the event was reset";
        }
        // The Thread object has closed its own handle by now. The duplicate is independent of it
        // and still refers to the ended thread.
        EXPECT_EQ(WaitForSingleObject(s.self, 0), WAIT_OBJECT_0) << "still open once the thread's own is closed";
        EXPECT_TRUE(CloseHandle(s.self));
        EXPECT_FALSE(CloseHandle(s.self)) << "closed once";
        CloseHandle(wake);
        CloseHandle(s.go);
        CloseHandle(s.ready);
    }
}

TEST(ConformanceThread, TickCountAdvancesWithTheTimeWaited) {
    const DWORD start = GetTickCount();
    Sleep(100);
    // Unsigned subtraction stays right when the 32-bit count wraps: from 0xFFFFFFF0 to 0x54 gives
    // 0x64, which is 100. The lower bound of 80 allows for a count that advances in coarse steps.
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 80u);
    EXPECT_LT(elapsed, 5000u);
}

// What a thread-local slot holds, as another thread sees and sets it.
struct SlotUse {
    DWORD slot = TLS_OUT_OF_INDEXES;
    // Starts non-null, so that the expected null must have been read from the slot. The error
    // field below starts at a non-zero value for the same reason.
    LPVOID seenFirst = reinterpret_cast<LPVOID>(1);
    LPVOID seenAfterSet = nullptr;
    DWORD errorAfterGet = 0xFFFFFFFFu;
};

unsigned WINAPI UseTheSlot(void* context) {
    auto* use = static_cast<SlotUse*>(context);
    // A non-zero error, so that the 0 stored after the read shows that TlsGetValue cleared it.
    SetLastError(0x20000123);
    use->seenFirst = TlsGetValue(use->slot);
    use->errorAfterGet = GetLastError();
    // The address of a field is a handy value that differs from the one the main thread stores, so
    // a slot shared between threads would be noticed.
    TlsSetValue(use->slot, &use->seenAfterSet);
    use->seenAfterSet = TlsGetValue(use->slot);
    return 0;
}

// A slot holds one value per thread, null until that thread sets it, also in
// a thread that existed before the slot was made; reading it clears the last
// error; a slot freed and made again holds null in every thread.
TEST(ConformanceThread, ThreadLocalSlotsHoldOneValuePerThreadNullUntilSet) {
    // Its address serves as a non-null value for this thread; the number itself is not used.
    int mine = 0;
    // The first round frees its slot while this thread's value is still set. The second must find
    // null again, whether or not it gets the same slot index.
    for (int generation = 0; generation < 2; ++generation) {
        SCOPED_TRACE(generation);
        const DWORD slot = TlsAlloc();
        ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
        SetLastError(0x20000123);
        EXPECT_EQ(TlsGetValue(slot), nullptr) << "null in this thread, even where an earlier slot was set";
        EXPECT_EQ(GetLastError(), 0u) << "a read sets the last error to 0";
        ASSERT_TRUE(TlsSetValue(slot, &mine));
        SlotUse use;
        use.slot = slot;
        {
            Thread thread(UseTheSlot, &use);
            EXPECT_EQ(thread.Join(), 0u);
        }
        EXPECT_EQ(use.seenFirst, nullptr) << "null in another thread";
        EXPECT_EQ(use.errorAfterGet, 0u);
        EXPECT_EQ(use.seenAfterSet, &use.seenAfterSet) << "its own value there";
        // Checked after the other thread has set its own value and ended, so neither its write nor
        // its end may have changed this one.
        EXPECT_EQ(TlsGetValue(slot), &mine) << "this thread's value untouched";
        EXPECT_TRUE(TlsFree(slot));
    }
}

}  // namespace
