// The store lock's per-thread records: a reserve, then records from the heap,
// as many as there are threads at once.  A thread finds its own through a
// thread-local slot (TlsAlloc; the DLL has no static thread-local data) or,
// when the process has no slot left (NT 4.0 gives a process 64), by its
// thread id among the records: slower, and as sound, because a thread's id is
// not given to another thread while a handle to it is open, and a record's id
// is cleared before its handle is closed.
//
// One place gives records back: the sweep, run by a thread that holds the
// lock, so there is one at a time.  It frees a record whose thread has ended
// (its handle is signalled) or retired at its detach, unless the lock word
// names it or a waiter watches it.  A thread ended at any step leaves a record
// that the next sweep can free: the claim is one compare-and-swap that puts
// the thread's handle in, and the free takes it out in one exchange before
// closing it.
#include <new>

#include "lock_records.h"
#include "store.h"

namespace {

ThreadRecord g_reserve[kStoreLockReservedRecords];
std::atomic<ThreadRecord*> g_made{nullptr};  // records from the heap, kept until CloseRecords
std::atomic<size_t> g_madeCount{0};
std::atomic<DWORD> g_slot{TLS_OUT_OF_INDEXES};  // the thread-local slot that points at a thread's record

ThreadRecord* FindRecordById(DWORD id) {
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        if (record->threadId.load() == id && record->thread.load() != nullptr) return record;
    }
    return nullptr;
}

// The slot, made by the first caller; a thread that loses the race to publish
// its own frees it and uses the winner's.  TLS_OUT_OF_INDEXES when the
// process has none left: records are then found by thread id.
DWORD RecordSlot() {
    DWORD current = g_slot.load(std::memory_order_acquire);
    if (current != TLS_OUT_OF_INDEXES) return current;
    const DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) return made;
    if (g_slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
    TlsFree(made);
    return current;
}

bool IsPowerOfTwo(size_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A new record from the heap, claimed for `self`; null when memory for it
// cannot be had.
ThreadRecord* MakeRecord(HANDLE self) {
    ThreadRecord* const record = new (std::nothrow) ThreadRecord();
    if (record == nullptr) return nullptr;
    record->thread.store(self, std::memory_order_relaxed);
    ThreadRecord* head = g_made.load(std::memory_order_relaxed);
    do {
        record->nextMade = head;
    } while (!g_made.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
    g_madeCount.fetch_add(1);
    return record;
}

// model: claim.  The first free record, or one from the heap.
ThreadRecord* ClaimRecord(bool* sweepDue) {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE,
                         0) ||
        self == nullptr) {
        return nullptr;
    }
    bool sawRetired = false;
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        HANDLE free = nullptr;
        if (record->thread.compare_exchange_strong(free, self)) return record;
        sawRetired = sawRetired || record->retired.load();
    }
    ThreadRecord* const made = MakeRecord(self);
    if (made == nullptr) {
        CloseHandle(self);
        return nullptr;
    }
    // The pool grew: records of ended threads are looked for when some were
    // seen retired, and each time the pool has doubled (threads ended by
    // force show only to a look at their handles).
    *sweepDue = sawRetired || IsPowerOfTwo(g_madeCount.load());
    return made;
}

bool ThreadHasEnded(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// model: sweep_watchers.  Whether a record other than a free one watches it.
bool IsWatched(const ThreadRecord* record) {
    for (ThreadRecord* other = FirstRecord(); other != nullptr; other = NextRecord(other)) {
        if (other->watching.load() == record) return true;
    }
    return false;
}

}  // namespace

ThreadRecord* FirstRecord() { return &g_reserve[0]; }

ThreadRecord* NextRecord(ThreadRecord* record) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(record);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&g_reserve[0]);
    const uintptr_t last = reinterpret_cast<uintptr_t>(&g_reserve[kStoreLockReservedRecords - 1]);
    if (at >= first && at < last) return record + 1;
    if (at == last) return g_made.load(std::memory_order_acquire);
    return record->nextMade;
}

// TlsGetValue clears the last error, which the callers of store operations
// may still be about to read.
ThreadRecord* OwnRecord() {
    const DWORD slot = g_slot.load(std::memory_order_acquire);
    if (slot != TLS_OUT_OF_INDEXES) {
        KeepLastError keep;
        void* const value = TlsGetValue(slot);
        if (value != nullptr) return static_cast<ThreadRecord*>(value);
    }
    return FindRecordById(GetCurrentThreadId());
}

ThreadRecord* PrepareOwnRecord(bool* sweepDue) {
    KeepLastError keep;
    ThreadRecord* mine = OwnRecord();
    if (mine == nullptr) {
        mine = ClaimRecord(sweepDue);
        if (mine == nullptr) return nullptr;
        mine->threadId.store(GetCurrentThreadId());
        const DWORD slot = RecordSlot();
        if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, mine);  // on failure it is found by its id
    }
    if (mine->wake.load(std::memory_order_acquire) == nullptr) {
        const HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (made == nullptr) return nullptr;  // the record stays this thread's; the next take tries again
        HANDLE none = nullptr;
        if (!mine->wake.compare_exchange_strong(none, made)) CloseHandle(made);
    }
    return mine;
}

void RetireOwnRecord(ThreadRecord* mine) {
    const DWORD slot = g_slot.load(std::memory_order_acquire);
    if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, nullptr);
    mine->threadId.store(0);
    mine->retired.store(true);  // model: detach
}

void SweepEndedRecords(ThreadRecord* mine, const std::atomic<uintptr_t>& word) {
    KeepLastError keep;
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        const HANDLE thread = record->thread.load();  // model: sweep_look
        if (record == mine || thread == nullptr) continue;
        // model: sweep_ended.  Ended first, then not the holder: a thread seen
        // ended can no longer take the lock, so a record that the word does
        // not name then is never named again.
        if (!record->retired.load() && ThreadHasEnded(thread) && HolderOf(word.load()) != record) {
            record->retired.store(true);
        }
        if (record->retired.load()) {  // model: sweep_clear.  Its thread waits for nothing now.
            record->watching.store(nullptr);
            record->waiting.store(false);
        }
    }
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        if (record == mine || record->thread.load() == nullptr || !record->retired.load()) continue;
        if (HolderOf(word.load()) == record || IsWatched(record)) continue;  // a later sweep frees it
        // model: sweep_free, sweep_release, sweep_close.  A watcher that names
        // it from here on finds the word naming the sweeper, not it.
        record->retired.store(false);
        record->threadId.store(0);
        const HANDLE wake = record->wake.exchange(nullptr);  // its next thread makes its own
        if (wake != nullptr) CloseHandle(wake);
        const HANDLE thread = record->thread.exchange(nullptr);
        if (thread != nullptr) CloseHandle(thread);
    }
}

size_t StoreLockRecordsInUse() {
    size_t inUse = 0;
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        if (record->thread.load() != nullptr) ++inUse;
    }
    return inUse;
}

size_t StoreLockWakeEvents() {
    size_t events = 0;
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        if (record->wake.load() != nullptr) ++events;
    }
    return events;
}

size_t StoreLockRecordsMade() { return kStoreLockReservedRecords + g_madeCount.load(); }

void CloseRecords() {
    const DWORD slot = g_slot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);  // every thread's value in it is gone with it
    auto close = [](ThreadRecord& record) {
        const HANDLE thread = record.thread.exchange(nullptr);
        if (thread != nullptr) CloseHandle(thread);
        const HANDLE wake = record.wake.exchange(nullptr);
        if (wake != nullptr) CloseHandle(wake);
        record.threadId.store(0, std::memory_order_relaxed);
        record.retired.store(false, std::memory_order_relaxed);
        record.watching.store(nullptr, std::memory_order_relaxed);
        record.waiting.store(false, std::memory_order_relaxed);
    };
    for (ThreadRecord& record : g_reserve) close(record);
    ThreadRecord* made = g_made.exchange(nullptr, std::memory_order_acq_rel);
    g_madeCount.store(0);
    while (made != nullptr) {
        ThreadRecord* const next = made->nextMade;
        close(*made);
        delete made;
        made = next;
    }
}
