// The store lock: one word that names the record of the thread holding it,
// taken and given back with one interlocked operation while no other thread
// wants it, and an auto-reset event on which the others wait.  The platform's
// kernel is called only when threads meet: a waiter waits, and a thread that
// gives the lock back to waiters, or leaves them, sets the event.  Nested takes
// by the holder only count.
//
// Each thread that takes the lock has a record, found through a thread-local
// slot (TlsAlloc; the DLL has no static thread-local data), with a handle to
// the thread, duplicated at its first take.  The records come from a small
// reserve and then from the heap, as many as there are threads at once; a
// record goes back to the pool at the thread's detach and is used again by a
// later thread, and the heap's records are freed when the module is unloaded.
//
// A holder may end while it holds the lock (a thread ended forcibly, or one
// that returns with a take outstanding).  A waiter waits on the event and on
// the current holder's handle together, and when that holder has ended it
// takes the lock over, as the next waiter takes over an abandoned mutex.  When
// the lock changes hands while others wait, the thread that takes it (or stops
// waiting) sets the event once more, so that one of them looks at the lock
// again and waits on the new holder: some waiter always watches the holder of
// the moment, or the event is set.
//
// A waiter names the record it waits on in its own record ("watching"); a
// record whose thread is gone is closed and freed only when no record watches
// it, so a watched handle stays open, and a waiter ended while it waits leaves
// nothing but its own record, which names what it watched: the records of
// threads that ended without a detach are given back at the store's teardown
// and each time the records made from the heap have doubled in number.
//
// Every wait is bounded: a take that has not got the lock within
// kLockTimeoutMs fails, and the operation that asked gives its failure result.
// Taking and giving back leave the thread's last error as it was.
#include <atomic>
#include <cstdint>
#include <new>

#include "store.h"

namespace {

// A record's life: free in the pool, being filled by the thread that claimed
// it, in use by a live thread, retired once that thread is gone (still open
// while watched), and being closed by whoever frees it.
enum RecordState : long { kFree, kClaiming, kInUse, kRetired, kClosing };

struct ThreadRecord {
    std::atomic<long> state{kFree};
    std::atomic<HANDLE> thread{nullptr};           // open from the claim until the record is free again
    std::atomic<ThreadRecord*> watching{nullptr};  // the record whose thread this one waits on, or null
    std::atomic<bool> waiting{false};              // the thread is counted in g_waiters
    ThreadRecord* nextMade = nullptr;              // the heap's records, newest first; fixed once published
};

ThreadRecord g_reserve[kStoreLockReservedRecords];
std::atomic<ThreadRecord*> g_made{nullptr};  // records from the heap, kept until CloseStoreLock
std::atomic<size_t> g_madeCount{0};

std::atomic<ThreadRecord*> g_owner{nullptr};  // the holder's record; null while the lock is free
std::atomic<unsigned> g_holds{0};             // the holder's takes; touched by the holder alone
std::atomic<long> g_waiters{0};               // threads in a contended take
std::atomic<HANDLE> g_wake{nullptr};
std::atomic<DWORD> g_slot{TLS_OUT_OF_INDEXES};  // the thread-local slot that points at a thread's record

// Every record, the reserve first: FirstRecord(), then NextRecord() until null.
ThreadRecord* FirstRecord() { return &g_reserve[0]; }

ThreadRecord* NextRecord(ThreadRecord* record) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(record);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&g_reserve[0]);
    const uintptr_t last = reinterpret_cast<uintptr_t>(&g_reserve[kStoreLockReservedRecords - 1]);
    if (at >= first && at < last) return record + 1;
    if (at == last) return g_made.load(std::memory_order_acquire);
    return record->nextMade;
}

// The calling thread's record, or null before its first take.  TlsGetValue
// clears the last error, which the callers of store operations may still be
// about to read.
ThreadRecord* OwnRecord() {
    const DWORD slot = g_slot.load(std::memory_order_acquire);
    if (slot == TLS_OUT_OF_INDEXES) return nullptr;
    const DWORD error = GetLastError();
    void* const value = TlsGetValue(slot);
    SetLastError(error);
    return static_cast<ThreadRecord*>(value);
}

// Frees a retired record when no record watches it: its handle is closed and
// it goes back to the pool.  Pairs with WatchHolder: a record's state changes
// before this looks at the watchers, and a watcher names it before it looks at
// the state, so one of the two sees the other.
void FreeIfUnwatched(ThreadRecord* record) {
    if (record->state.load() != kRetired) return;
    for (ThreadRecord* other = FirstRecord(); other != nullptr; other = NextRecord(other)) {
        if (other->watching.load() == record) return;  // the last watcher to leave frees it
    }
    long retired = kRetired;
    if (!record->state.compare_exchange_strong(retired, kClosing)) return;  // freed by another thread
    const HANDLE thread = record->thread.exchange(nullptr);
    if (thread != nullptr) CloseHandle(thread);
    record->state.store(kFree, std::memory_order_release);
}

// The record's thread is gone or going: it leaves the count of waiters, stops
// watching, and the record is retired, once.  The caller is that thread or
// watches the record, so the record is not freed meanwhile; it frees it after.
void Retire(ThreadRecord* record) {
    if (record->waiting.exchange(false)) g_waiters.fetch_sub(1);
    ThreadRecord* const watched = record->watching.exchange(nullptr);
    if (watched != nullptr) FreeIfUnwatched(watched);
    long inUse = kInUse;
    record->state.compare_exchange_strong(inUse, kRetired);
}

// Names `holder` as the record that `mine` watches; true while it is in use
// and holds the lock, its handle then open until StopWatching.
bool WatchHolder(ThreadRecord* mine, ThreadRecord* holder) {
    mine->watching.store(holder);
    return holder->state.load() == kInUse && g_owner.load() == holder;
}

void StopWatching(ThreadRecord* mine, ThreadRecord* watched) {
    mine->watching.store(nullptr);
    FreeIfUnwatched(watched);
}

bool ThreadHasEnded(HANDLE thread) { return thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// Gives back the records of threads that have ended without a detach (ended
// forcibly, or where the library is linked statically), and with them what
// they watched, apart from a holder's: the next contended take takes that lock
// over.  `mine` is the calling thread's record, through which it watches each
// record that it looks at.
void ReleaseRecordsOfEndedThreads(ThreadRecord* mine) {
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        if (record == mine || record->state.load() != kInUse) continue;
        mine->watching.store(record);
        // Ended first, then not the holder: a thread seen ended can never
        // take the lock afterwards, where one seen not holding it still can
        // (and then be ended), which would free the record the lock names.
        if (record->state.load() == kInUse && ThreadHasEnded(record->thread.load(std::memory_order_acquire)) &&
            g_owner.load() != record) {
            Retire(record);
        }
        StopWatching(mine, record);
    }
}

bool ClaimRecord(ThreadRecord* record, HANDLE self) {
    long free = kFree;
    if (!record->state.compare_exchange_strong(free, kClaiming)) return false;
    record->thread.store(self, std::memory_order_relaxed);
    record->watching.store(nullptr, std::memory_order_relaxed);
    record->waiting.store(false, std::memory_order_relaxed);
    record->state.store(kInUse, std::memory_order_release);
    return true;
}

bool IsPowerOfTwo(size_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A new record from the heap, in use by the calling thread; null when memory
// for it cannot be had.
ThreadRecord* MakeRecord(HANDLE self) {
    ThreadRecord* const record = new (std::nothrow) ThreadRecord();
    if (record == nullptr) return nullptr;
    record->thread.store(self, std::memory_order_relaxed);
    record->state.store(kInUse, std::memory_order_relaxed);
    ThreadRecord* head = g_made.load(std::memory_order_relaxed);
    do {
        record->nextMade = head;
    } while (!g_made.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
    // Each time the pool has doubled, the records of threads that ended
    // without a detach are looked for, so that they serve later threads.
    if (IsPowerOfTwo(g_madeCount.fetch_add(1) + 1)) ReleaseRecordsOfEndedThreads(record);
    return record;
}

// A record for the calling thread, with a handle to it that waiters can wait
// on; null when the handle, the memory or the slot cannot be had.
ThreadRecord* ClaimOwnRecord(DWORD slot) {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE,
                         0) ||
        self == nullptr) {
        return nullptr;
    }
    ThreadRecord* mine = nullptr;
    for (ThreadRecord* record = FirstRecord(); record != nullptr && mine == nullptr; record = NextRecord(record)) {
        if (ClaimRecord(record, self)) mine = record;
    }
    if (mine == nullptr) mine = MakeRecord(self);
    if (mine == nullptr) {
        CloseHandle(self);
        return nullptr;
    }
    if (!TlsSetValue(slot, mine)) {
        Retire(mine);
        FreeIfUnwatched(mine);
        return nullptr;
    }
    return mine;
}

// The slot, the event that waiters wait on, each made by the first caller; a
// thread that loses the race to publish its own frees it and uses the winner's.
DWORD RecordSlot() {
    DWORD current = g_slot.load(std::memory_order_acquire);
    if (current != TLS_OUT_OF_INDEXES) return current;
    const DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) return made;
    if (g_slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
    TlsFree(made);
    return current;
}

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
// the slot, the event and the thread's record are made.
ThreadRecord* Prepare() {
    const DWORD error = GetLastError();
    ThreadRecord* mine = nullptr;
    const DWORD slot = RecordSlot();
    if (slot != TLS_OUT_OF_INDEXES && WakeEvent() != nullptr) mine = ClaimOwnRecord(slot);
    SetLastError(error);
    return mine;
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
    g_owner.exchange(nullptr);  // sequentially consistent: pairs with the waiter's count before its take
    WakeOneWaiter();
}

enum class WaitOutcome { kTaken, kAgain, kGiveUp };

// One wait for the lock that `holder` holds: on the event, which a change of
// hands sets, and on the holder's thread, whose end hands the lock over.
WaitOutcome WaitForHolder(ThreadRecord* mine, ThreadRecord* holder, DWORD timeoutMs) {
    WaitOutcome outcome = WaitOutcome::kAgain;  // the holder changed meanwhile: look again
    if (WatchHolder(mine, holder)) {
        const HANDLE handles[2] = {g_wake.load(std::memory_order_acquire),
                                   holder->thread.load(std::memory_order_acquire)};
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
        if (result == WAIT_OBJECT_0 + 1) {
            ThreadRecord* expected = holder;
            if (g_owner.compare_exchange_strong(expected, mine)) outcome = WaitOutcome::kTaken;
            Retire(holder);  // its thread has ended; still watched, so not yet freed
        } else if (result != WAIT_OBJECT_0) {
            outcome = WaitOutcome::kGiveUp;  // the time is up, or the wait failed
        }
    }
    StopWatching(mine, holder);
    return outcome;
}

// A take while another thread holds the lock: wait until it is given back or
// its holder has ended, at most kLockTimeoutMs in all.
bool TakeContended(ThreadRecord* mine) {
    const DWORD error = GetLastError();
    // Counted before it is marked: a thread ended between the two stays
    // counted, which costs a needless wake, never a missed one.
    g_waiters.fetch_add(1);  // before the next look at the lock word, which the holder clears first
    mine->waiting.store(true);
    const DWORD start = GetTickCount();
    bool taken = false;
    for (;;) {
        ThreadRecord* holder = nullptr;
        if (g_owner.compare_exchange_strong(holder, mine)) {
            taken = true;
            break;
        }
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= kLockTimeoutMs) break;
        const WaitOutcome outcome = WaitForHolder(mine, holder, kLockTimeoutMs - elapsed);
        if (outcome == WaitOutcome::kTaken) {
            taken = true;
            break;
        }
        if (outcome == WaitOutcome::kGiveUp) break;
    }
    if (!taken) {
        // The wake that would have told of a give-back may have gone to a
        // waiter that was ended before it looked: one last look at the word.
        ThreadRecord* none = nullptr;
        taken = g_owner.compare_exchange_strong(none, mine);
    }
    if (mine->waiting.exchange(false)) g_waiters.fetch_sub(1);
    if (taken) g_holds.store(1, std::memory_order_relaxed);
    // This thread may have been the one waiter that watched the holder, or the
    // one that the event woke: another waiter looks at the lock anew.
    WakeOneWaiter();
    SetLastError(error);
    return taken;
}

}  // namespace

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeoutMs) {
    return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
}

bool LockStore() {
    ThreadRecord* mine = OwnRecord();
    // Only this thread ever writes its own record into the word.
    if (mine != nullptr && g_owner.load(std::memory_order_relaxed) == mine) {
        g_holds.store(g_holds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }
    if (mine == nullptr) {
        mine = Prepare();
        if (mine == nullptr) return false;
    }
    ThreadRecord* expected = nullptr;
    if (g_owner.compare_exchange_strong(expected, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
        g_holds.store(1, std::memory_order_relaxed);
        return true;
    }
    return TakeContended(mine);
}

void UnlockStore() {
    ThreadRecord* const mine = OwnRecord();
    if (mine == nullptr || g_owner.load(std::memory_order_relaxed) != mine) return;  // not this thread's to give
    const unsigned holds = g_holds.load(std::memory_order_relaxed);
    if (holds > 1) {
        g_holds.store(holds - 1, std::memory_order_relaxed);
        return;
    }
    GiveBack();
}

void ReleaseStoreLockThread() {
    ThreadRecord* const mine = OwnRecord();
    if (mine == nullptr) return;
    const DWORD error = GetLastError();
    if (g_owner.load() == mine) GiveBack();  // it ends holding: the lock passes on as if abandoned
    TlsSetValue(g_slot.load(std::memory_order_acquire), nullptr);
    Retire(mine);
    FreeIfUnwatched(mine);
    SetLastError(error);
}

void ReleaseStoreLockEndedThreads() {
    ThreadRecord* mine = OwnRecord();
    if (mine == nullptr) mine = Prepare();
    if (mine == nullptr) return;
    const DWORD error = GetLastError();
    ReleaseRecordsOfEndedThreads(mine);
    SetLastError(error);
}

size_t StoreLockRecordsInUse() {
    size_t inUse = 0;
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        if (record->state.load() != kFree) ++inUse;
    }
    return inUse;
}

size_t StoreLockRecordsMade() { return kStoreLockReservedRecords + g_madeCount.load(); }

void CloseStoreLock() {
    const HANDLE wake = g_wake.exchange(nullptr, std::memory_order_acq_rel);
    if (wake != nullptr) CloseHandle(wake);
    const DWORD slot = g_slot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);  // every thread's value in it is gone with it
    g_owner.store(nullptr);
    g_holds.store(0, std::memory_order_relaxed);
    g_waiters.store(0);
    for (ThreadRecord& record : g_reserve) {
        const HANDLE thread = record.thread.exchange(nullptr);
        if (thread != nullptr) CloseHandle(thread);
        record.watching.store(nullptr, std::memory_order_relaxed);
        record.waiting.store(false, std::memory_order_relaxed);
        record.state.store(kFree, std::memory_order_release);
    }
    ThreadRecord* made = g_made.exchange(nullptr, std::memory_order_acq_rel);
    g_madeCount.store(0);
    while (made != nullptr) {
        ThreadRecord* const next = made->nextMade;
        const HANDLE thread = made->thread.exchange(nullptr);
        if (thread != nullptr) CloseHandle(thread);
        delete made;
        made = next;
    }
}
