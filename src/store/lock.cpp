// The store lock: one re-entrant mutex, made on first use and kept until the
// module is unloaded.  A mutex rather than a critical section because a holder
// may be ended while it holds it (the monitor thread at process exit), and a
// mutex then passes to the next waiter as abandoned instead of hanging it.
#include <atomic>

#include "store.h"

namespace {

std::atomic<HANDLE> g_lock{nullptr};

// The lock's mutex, made by the first caller; a thread that loses the race to
// publish its own closes it and uses the winner's.
HANDLE LockHandle() {
    HANDLE current = g_lock.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    HANDLE made = CreateMutexA(nullptr, FALSE, nullptr);
    if (made == nullptr) return nullptr;
    HANDLE expected = nullptr;
    if (g_lock.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    CloseHandle(made);
    return expected;
}

}  // namespace

DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeoutMs) {
    try {
        return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    } catch (...) {
        return 0;
    }
}

// The wait is WaitAny's, but not through it: WaitAny answers a failure raised
// inside the wait with 0, which reads as WAIT_OBJECT_0, and a lock must never
// count as taken when it was not.
bool LockStore() {
    try {
        HANDLE lock = LockHandle();
        if (lock == nullptr) return false;
        const DWORD result = WaitForMultipleObjects(1, &lock, FALSE, kLockTimeoutMs);
        // An abandoned lock is ours now: its last holder ended without giving it back.
        return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
    } catch (...) {
        return false;
    }
}

// Runs in StoreLock's destructor: nothing may escape it.
void UnlockStore() {
    try {
        HANDLE lock = g_lock.load(std::memory_order_acquire);
        if (lock != nullptr) ReleaseMutex(lock);
    } catch (...) {
    }
}

void CloseStoreLock() {
    HANDLE lock = g_lock.exchange(nullptr, std::memory_order_acq_rel);
    if (lock != nullptr) CloseHandle(lock);
}
