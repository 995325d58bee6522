// The store lock: one word that names the thread holding it, taken and given
// back with one interlocked operation while no other thread wants it, and an
// auto-reset event on which the others wait.  The platform is called only when
// threads meet: a waiter waits, and the holder that gives the lock back to
// waiters sets the event.  Nested takes by the holder only count.
//
// A holder may end while it holds the lock (a thread ended forcibly, or one
// that returns with a take outstanding).  Each thread that takes the lock keeps
// a record with a handle to itself, duplicated at its first take; a waiter
// waits on the event and on the holder's handle together, and when the holder
// has ended it takes the lock over, as the next waiter takes over an abandoned
// mutex.  A thread ending normally in the DLL gives its record back at thread
// detach (passing on a lock that it still holds); the records of threads that
// ended otherwise are given back when the records run out and at the store's
// teardown.  While a record's handle is open the platform gives its thread's id
// to no other thread, so the ids in the lock word and in the records name one
// thread each.
//
// Every wait is bounded: a take that has not got the lock within
// kLockTimeoutMs fails, and the operation that asked gives its failure result.
// Taking and giving back leave the thread's last error as it was.
#include <atomic>

#include "store.h"

namespace {

constexpr size_t kRecordCount = 256;

// What the lock keeps for one thread.  A slot is claimed by a new thread
// (claimed false to true), filled, and made visible by its reference count and
// then its thread id; it is emptied by whoever drops the last reference.
struct ThreadRecord {
    std::atomic<bool> claimed{false};
    std::atomic<DWORD> threadId{0};          // 0 while the slot is not a live thread's
    std::atomic<HANDLE> thread{nullptr};     // open while refs is non-zero
    std::atomic<long> refs{0};               // the thread's own reference, and one per waiter looking at it
    std::atomic<bool> ownReference{false};   // the thread's own reference is still counted
    std::atomic<bool> waiting{false};        // the thread is counted in g_waiters
};

ThreadRecord g_records[kRecordCount];
std::atomic<DWORD> g_owner{0};      // the holder's thread id; 0 while the lock is free
std::atomic<unsigned> g_holds{0};   // the holder's takes; touched by the holder alone
std::atomic<long> g_waiters{0};     // threads in a contended take
std::atomic<HANDLE> g_wake{nullptr};

size_t HomeOf(DWORD threadId) { return (threadId >> 2) % kRecordCount; }

// The record of the thread with that id, or null.  A thread's own record is
// found at its home slot or soon after.
ThreadRecord* RecordOf(DWORD threadId) {
    const size_t home = HomeOf(threadId);
    for (size_t step = 0; step < kRecordCount; ++step) {
        ThreadRecord& record = g_records[(home + step) % kRecordCount];
        if (record.threadId.load(std::memory_order_acquire) == threadId) return &record;
    }
    return nullptr;
}

void Unpin(ThreadRecord* record) {
    if (record->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const HANDLE thread = record->thread.exchange(nullptr, std::memory_order_acq_rel);
    if (thread != nullptr) CloseHandle(thread);
    record->claimed.store(false, std::memory_order_release);
}

// One more reference to a record that is in use; false for a slot being emptied.
bool Pin(ThreadRecord* record) {
    long refs = record->refs.load(std::memory_order_acquire);
    while (refs > 0) {
        if (record->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

// The holder's record with one more reference, so that its handle stays open
// while a waiter waits on it; null when that thread no longer has one.
ThreadRecord* PinRecordOf(DWORD threadId) {
    ThreadRecord* record = RecordOf(threadId);
    if (record == nullptr || !Pin(record)) return nullptr;
    if (record->threadId.load(std::memory_order_acquire) != threadId) {
        Unpin(record);
        return nullptr;
    }
    return record;
}

// The thread is gone or going: its id leaves the record, its count of
// waiting leaves g_waiters, and its reference is dropped, once.
void DropOwnReference(ThreadRecord* record) {
    if (!record->ownReference.exchange(false, std::memory_order_acq_rel)) return;
    if (record->waiting.exchange(false, std::memory_order_acq_rel)) g_waiters.fetch_sub(1);
    record->threadId.store(0, std::memory_order_release);
    Unpin(record);
}

bool ThreadHasEnded(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// Gives back the records of threads that have ended without a detach (ended
// forcibly, or in a build without one), apart from a holder's: the next
// contended take takes that lock over.
void ReleaseRecordsOfEndedThreads() {
    for (ThreadRecord& record : g_records) {
        if (!record.claimed.load(std::memory_order_acquire) || !Pin(&record)) continue;
        const DWORD threadId = record.threadId.load(std::memory_order_acquire);
        const HANDLE thread = record.thread.load(std::memory_order_acquire);
        if (threadId != 0 && threadId != g_owner.load() && thread != nullptr && ThreadHasEnded(thread)) {
            DropOwnReference(&record);
        }
        Unpin(&record);
    }
}

bool ClaimSlot(ThreadRecord& record, DWORD threadId, HANDLE thread) {
    bool expected = false;
    if (!record.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    record.thread.store(thread, std::memory_order_relaxed);
    record.waiting.store(false, std::memory_order_relaxed);
    record.ownReference.store(true, std::memory_order_relaxed);
    record.refs.store(1, std::memory_order_release);
    record.threadId.store(threadId, std::memory_order_release);
    return true;
}

// A record for the calling thread, with a handle to it that waiters can wait
// on; null when the handle cannot be had or every slot belongs to a live thread.
ThreadRecord* ClaimRecord(DWORD threadId) {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE,
                         0) ||
        self == nullptr) {
        return nullptr;
    }
    const size_t home = HomeOf(threadId);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t step = 0; step < kRecordCount; ++step) {
            ThreadRecord& record = g_records[(home + step) % kRecordCount];
            if (ClaimSlot(record, threadId, self)) return &record;
        }
        if (pass == 0) ReleaseRecordsOfEndedThreads();
    }
    CloseHandle(self);
    return nullptr;
}

// The event that waiters wait on, made by the first caller; a thread that
// loses the race to publish its own closes it and uses the winner's.
HANDLE WakeEvent() {
    HANDLE current = g_wake.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (made == nullptr) return nullptr;
    if (g_wake.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
    CloseHandle(made);
    return current;
}

// The calling thread's first take, or a take after a failure to prepare:
// the event and the thread's record are made.
bool Prepare(DWORD self) {
    if (g_wake.load(std::memory_order_acquire) != nullptr && RecordOf(self) != nullptr) return true;
    const DWORD error = GetLastError();
    const bool ready = WakeEvent() != nullptr && (RecordOf(self) != nullptr || ClaimRecord(self) != nullptr);
    SetLastError(error);
    return ready;
}

void WakeOneWaiter() {
    if (g_waiters.load() <= 0) return;
    const HANDLE wake = g_wake.load(std::memory_order_acquire);
    if (wake == nullptr) return;
    const DWORD error = GetLastError();
    SetEvent(wake);
    SetLastError(error);
}

// The lock is free from here on; a waiter, if there is one, is woken.
void GiveBack() {
    g_holds.store(0, std::memory_order_relaxed);
    g_owner.exchange(0);  // sequentially consistent: pairs with the waiter's count before its take
    WakeOneWaiter();
}

enum class WaitOutcome { kTaken, kAgain, kGiveUp };

WaitOutcome ResultOf(DWORD waitResult) {
    return waitResult == WAIT_OBJECT_0 ? WaitOutcome::kAgain : WaitOutcome::kGiveUp;
}

// One wait for the lock that `holder` holds: on the event that a giving back
// sets, and on the holder's thread, whose end hands the lock to this thread.
WaitOutcome WaitForHolder(DWORD self, DWORD holder, DWORD timeoutMs) {
    HANDLE wake = g_wake.load(std::memory_order_acquire);
    if (wake == nullptr) return WaitOutcome::kGiveUp;
    ThreadRecord* record = PinRecordOf(holder);
    if (record == nullptr) {
        // A holder without a record gave the lock back meanwhile; should it
        // still hold it, its end cannot be seen and only the event is waited on.
        if (g_owner.load() != holder) return WaitOutcome::kAgain;
        return ResultOf(WaitForMultipleObjects(1, &wake, FALSE, timeoutMs));
    }
    WaitOutcome outcome = WaitOutcome::kAgain;
    if (g_owner.load() == holder) {
        const HANDLE handles[2] = {wake, record->thread.load(std::memory_order_acquire)};
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
        if (result == WAIT_OBJECT_0 + 1) {
            DWORD expected = holder;
            if (g_owner.compare_exchange_strong(expected, self)) {
                DropOwnReference(record);  // the holder ended holding: its lock is ours
                outcome = WaitOutcome::kTaken;
            }
        } else {
            outcome = ResultOf(result);
        }
    }
    Unpin(record);
    return outcome;
}

// A take while another thread holds the lock: wait until it is given back or
// its holder has ended, at most kLockTimeoutMs in all.
bool TakeContended(DWORD self) {
    ThreadRecord* mine = RecordOf(self);
    if (mine == nullptr) return false;
    const DWORD error = GetLastError();
    mine->waiting.store(true, std::memory_order_release);
    g_waiters.fetch_add(1);  // before the next look at the lock word, which the holder clears first
    const DWORD start = GetTickCount();
    bool taken = false;
    for (;;) {
        DWORD holder = 0;
        if (g_owner.compare_exchange_strong(holder, self)) {
            taken = true;
            break;
        }
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= kLockTimeoutMs) break;
        const WaitOutcome outcome = WaitForHolder(self, holder, kLockTimeoutMs - elapsed);
        if (outcome == WaitOutcome::kTaken) {
            taken = true;
            break;
        }
        if (outcome == WaitOutcome::kGiveUp) break;
    }
    if (mine->waiting.exchange(false, std::memory_order_acq_rel)) g_waiters.fetch_sub(1);
    if (taken) g_holds.store(1, std::memory_order_relaxed);
    SetLastError(error);
    return taken;
}

}  // namespace

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeoutMs) {
    return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
}

bool LockStore() {
    const DWORD self = GetCurrentThreadId();
    // Only this thread ever writes its own id into the word.
    if (g_owner.load(std::memory_order_relaxed) == self) {
        g_holds.store(g_holds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }
    if (!Prepare(self)) return false;
    DWORD expected = 0;
    if (g_owner.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
        g_holds.store(1, std::memory_order_relaxed);
        return true;
    }
    return TakeContended(self);
}

void UnlockStore() {
    if (g_owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;  // not this thread's to give
    const unsigned holds = g_holds.load(std::memory_order_relaxed);
    if (holds > 1) {
        g_holds.store(holds - 1, std::memory_order_relaxed);
        return;
    }
    GiveBack();
}

void ReleaseStoreLockThread() {
    const DWORD self = GetCurrentThreadId();
    ThreadRecord* record = RecordOf(self);
    if (record == nullptr) return;
    const DWORD error = GetLastError();
    if (g_owner.load() == self) GiveBack();  // it ends holding: the lock passes on as if abandoned
    DropOwnReference(record);
    SetLastError(error);
}

void ReleaseStoreLockEndedThreads() { ReleaseRecordsOfEndedThreads(); }

void CloseStoreLock() {
    const HANDLE wake = g_wake.exchange(nullptr, std::memory_order_acq_rel);
    if (wake != nullptr) CloseHandle(wake);
    g_owner.store(0);
    g_holds.store(0, std::memory_order_relaxed);
    g_waiters.store(0);
    for (ThreadRecord& record : g_records) {
        record.threadId.store(0, std::memory_order_release);
        record.ownReference.store(false, std::memory_order_relaxed);
        record.waiting.store(false, std::memory_order_relaxed);
        record.refs.store(0, std::memory_order_relaxed);
        const HANDLE thread = record.thread.exchange(nullptr, std::memory_order_acq_rel);
        if (thread != nullptr) CloseHandle(thread);
        record.claimed.store(false, std::memory_order_release);
    }
}
