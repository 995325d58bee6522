// The store lock: one word that names the record of the thread holding it
// (lock_records.cpp), taken and given back with one interlocked operation
// while no other thread wants it.  The word's low bit says that threads wait;
// only a give-back that finds it set calls the platform.  Nested takes by the
// holder only count.
//
// A waiter sets the bit, names the holder in its own record ("watching"),
// checks that the word is unchanged, and waits on the holder's thread handle
// and on its own auto-reset event together.  A give-back clears the word with
// the bit and, when the bit was set, sets the event of every record marked
// waiting: each waiter looks at the word again, takes the lock or sets the bit
// anew on the new holder's word.  So no single wake can be lost with a waiter
// that is ended before it acts on it, and a waiter ended while it waits costs
// the give-backs after the next one nothing: it never sets the bit again.  A
// holder that ends while it holds (ended forcibly, or returning with a take
// outstanding) signals its handle: its watchers wake and one takes the lock
// over, as the next waiter takes over an abandoned mutex.
//
// The protocol is checked exhaustively by the model in lock.pml: three threads
// and a sweeper, any one of them ended at any step; two threads and a sweeper,
// any two ended, with every step as the code has it; and a thread that ends
// and a later one that gets its record again.  Each step below names its label
// there; where the model takes two of them as one step, lock.pml says why that
// loses no interleaving that matters.
//
// Every wait is bounded: a take that has not got the lock within
// kLockTimeoutMs looks at the word once more and then fails, and the
// operation that asked gives its failure result.  Taking and giving back leave
// the thread's last error as it was.
#include <atomic>
#include <cstdint>

#include "lock_records.h"
#include "store.h"

namespace {

std::atomic<uintptr_t> g_word{0};  // the holder's record and the waiters bit; 0 while the lock is free
std::atomic<unsigned> g_holds{0};  // the holder's takes; touched by the holder alone

// model: give, give_walk.  The lock is free from here on; every waiter looks
// at it again.  `mine` names each record in its watch before it touches the
// record's event (model: give_pin): the sweep frees no watched record and
// clears a freed record's waiting mark first, so an event is never set after
// it was closed.
void GiveBack(ThreadRecord* mine) {
    g_holds.store(0, std::memory_order_relaxed);
    const uintptr_t word = g_word.exchange(0);  // sequentially consistent: pairs with the waiter's mark and bit
    if ((word & kWaitersBit) == 0) return;
    KeepLastError keep;
    for (ThreadRecord* record = FirstRecord(); record != nullptr; record = NextRecord(record)) {
        mine->watching.store(record);  // model: give_pin
        if (!record->waiting.load()) continue;    // model: give_set, with the next load
        const HANDLE wake = record->wake.load();  // (SetEvent is the model's next step)
        if (wake != nullptr) SetEvent(wake);
    }
    mine->watching.store(nullptr);
}

// model: wait_takeover.  The word still names the ended holder: this thread
// takes its place, the waiters bit set, since others may be waiting too.
bool TakeOver(ThreadRecord* holder, ThreadRecord* mine) {
    uintptr_t word = g_word.load();
    while (HolderOf(word) == holder) {
        if (g_word.compare_exchange_weak(word, WordOf(mine) | kWaitersBit)) return true;
    }
    return false;
}

enum class Look { kTaken, kAgain, kGiveUp };

// One look at the word, and a wait when it is held: at most `timeoutMs`.
Look LookAndWait(ThreadRecord* mine, DWORD timeoutMs, bool* tookOver) {
    uintptr_t word = g_word.load();  // model: wait_look
    if (word == 0) {
        return g_word.compare_exchange_strong(word, WordOf(mine)) ? Look::kTaken : Look::kAgain;  // model: wait_take
    }
    if ((word & kWaitersBit) == 0) {  // model: wait_announce
        if (!g_word.compare_exchange_strong(word, word | kWaitersBit)) return Look::kAgain;
        word |= kWaitersBit;
    }
    ThreadRecord* const holder = HolderOf(word);
    Look look = Look::kAgain;
    mine->watching.store(holder);  // model: wait_watch.  A sweep from here on keeps its handle open.
    // model: wait_recheck and wait_handle (one step there).  Named by the
    // word after the watch, the record is the holder's of the moment and stays
    // so while watched: the handle read after the check is that holder's, and
    // open.
    const HANDLE thread = g_word.load() == word ? holder->thread.load() : nullptr;
    if (thread != nullptr) {
        const HANDLE handles[2] = {thread, mine->wake.load(std::memory_order_acquire)};
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);  // model: wait_sleep
        if (result == WAIT_OBJECT_0) {
            if (TakeOver(holder, mine)) {
                look = Look::kTaken;
                *tookOver = true;
            }
        } else if (result != WAIT_OBJECT_0 + 1 && result != WAIT_TIMEOUT) {
            look = Look::kGiveUp;  // the wait failed
        }
    }
    mine->watching.store(nullptr);  // model: wait_unwatch
    return look;
}

// A take while another thread holds the lock: wait until it is given back or
// its holder has ended, at most kLockTimeoutMs in all.
bool TakeContended(ThreadRecord* mine) {
    KeepLastError keep;
    mine->waiting.store(true);  // model: wait_mark.  Before the bit: a give-back that sees the bit sees this.
    const DWORD start = GetTickCount();
    bool taken = false;
    bool tookOver = false;
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= kLockTimeoutMs) break;
        const Look look = LookAndWait(mine, kLockTimeoutMs - elapsed, &tookOver);
        if (look == Look::kTaken) taken = true;
        if (look != Look::kAgain) break;
    }
    if (!taken) {  // a last look before giving up: the lock may be free by now
        uintptr_t free = 0;
        taken = g_word.compare_exchange_strong(free, WordOf(mine));
    }
    mine->waiting.store(false);  // model: wait_done
    if (taken) g_holds.store(1, std::memory_order_relaxed);
    // A holder ended by force may have left more records behind.
    if (taken && tookOver) SweepEndedRecords(mine, g_word);
    return taken;
}

}  // namespace

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeoutMs) {
    return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
}

bool LockStore() {
    ThreadRecord* mine = OwnRecord();
    // Only this thread ever writes its own record into the word.
    if (mine != nullptr && HolderOf(g_word.load(std::memory_order_relaxed)) == mine) {
        g_holds.store(g_holds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return true;
    }
    bool sweepDue = false;
    if (mine == nullptr || mine->wake.load(std::memory_order_relaxed) == nullptr) {
        mine = PrepareOwnRecord(&sweepDue);
        if (mine == nullptr) return false;
    }
    uintptr_t free = 0;
    // model: take_fast.  Sequentially consistent like every other change of
    // the word: a waiter that reads the word reads the record it names.
    bool taken = g_word.compare_exchange_strong(free, WordOf(mine));
    if (taken) {
        g_holds.store(1, std::memory_order_relaxed);
    } else {
        taken = TakeContended(mine);
    }
    if (taken && sweepDue) SweepEndedRecords(mine, g_word);
    return taken;
}

void UnlockStore() {
    ThreadRecord* const mine = OwnRecord();
    if (mine == nullptr || HolderOf(g_word.load(std::memory_order_relaxed)) != mine) return;  // not this thread's
    const unsigned holds = g_holds.load(std::memory_order_relaxed);
    if (holds > 1) {
        g_holds.store(holds - 1, std::memory_order_relaxed);
        return;
    }
    GiveBack(mine);
}

void ReleaseStoreLockThread() {
    ThreadRecord* const mine = OwnRecord();
    if (mine == nullptr) return;
    KeepLastError keep;
    if (HolderOf(g_word.load()) == mine) GiveBack(mine);  // it ends holding: the lock passes on as if abandoned
    RetireOwnRecord(mine);
}

void ReleaseStoreLockEndedThreads() {
    if (!LockStore()) return;
    SweepEndedRecords(OwnRecord(), g_word);
    UnlockStore();
}

void CloseStoreLock() {
    g_word.store(0);
    g_holds.store(0, std::memory_order_relaxed);
    CloseRecords();
}
