// The store lock: one re-entrant mutex, made on first use and kept until the
// module is unloaded.  A mutex rather than a critical section because a holder
// may be ended while it holds it (the monitor thread at process exit), and a
// mutex then passes to the next waiter as abandoned instead of hanging it.
//
// Each thread counts its own holds in a thread-local slot: the first take
// waits on the mutex and the last give-back releases it, while the nested
// takes of the store's operations cost no call to the platform's object
// manager (each is a round trip to the server under Wine).  A thread that
// ends while holding the lock takes its count with it, so a thread that comes
// later with the same id starts at zero and waits like any other.
#include <atomic>

#include "store.h"

namespace {

std::atomic<HANDLE> g_lock{nullptr};
std::atomic<DWORD> g_holdSlot{TLS_OUT_OF_INDEXES};

// The slot of the per-thread hold counts, made by the first caller; without
// one every take waits on the mutex, which is correct, only slower.
DWORD HoldSlot() {
    DWORD current = g_holdSlot.load(std::memory_order_acquire);
    if (current != TLS_OUT_OF_INDEXES) return current;
    const DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) return made;
    if (g_holdSlot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
    TlsFree(made);
    return current;
}

// The calling thread's holds.  TlsGetValue clears the last error, which the
// callers of store operations may still be about to read.
uintptr_t HoldsOfThisThread(DWORD slot) {
    if (slot == TLS_OUT_OF_INDEXES) return 0;
    const DWORD error = GetLastError();
    const uintptr_t holds = reinterpret_cast<uintptr_t>(TlsGetValue(slot));
    SetLastError(error);
    return holds;
}

void SetHolds(DWORD slot, uintptr_t holds) {
    if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, reinterpret_cast<LPVOID>(holds));
}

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
    return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
}

bool LockStore() {
    const DWORD slot = HoldSlot();
    const uintptr_t holds = HoldsOfThisThread(slot);
    if (holds > 0) {  // this thread holds the mutex already
        SetHolds(slot, holds + 1);
        return true;
    }
    HANDLE lock = LockHandle();
    if (lock == nullptr) return false;
    const DWORD result = WaitForMultipleObjects(1, &lock, FALSE, kLockTimeoutMs);
    // An abandoned lock is ours now: its last holder ended without giving it back.
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED_0) return false;
    SetHolds(slot, 1);
    return true;
}

void UnlockStore() {
    const DWORD slot = g_holdSlot.load(std::memory_order_acquire);
    const uintptr_t holds = HoldsOfThisThread(slot);
    if (holds > 1) {
        SetHolds(slot, holds - 1);
        return;
    }
    if (holds == 1) SetHolds(slot, 0);
    HANDLE lock = g_lock.load(std::memory_order_acquire);
    if (lock != nullptr) ReleaseMutex(lock);
}

void CloseStoreLock() {
    HANDLE lock = g_lock.exchange(nullptr, std::memory_order_acq_rel);
    if (lock != nullptr) CloseHandle(lock);
    const DWORD slot = g_holdSlot.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
}
