// The device node store: the process-wide tree of device nodes, the node list
// that owns every node in the order of creation, and the store lock that guards
// both at every moment.
//
// The store lock exists from its first use until the module is unloaded, so
// that the spans before the first build and after a teardown are guarded as
// well.  It is re-entrant, taken without a call to the platform while no other
// thread holds it, and passes on when its holder ends while holding it.  A
// build creates a mutex, the registration mutex, whose handle is the
// notification handle that the application receives; its existence marks the
// store as built, and closing it is the teardown's result.
//
// Every operation takes the lock (waiting at most kLockTimeoutMs) before it
// touches the list or a node, and gives it back on every path.  An operation
// that does not get the lock in time returns its ordinary failure result and
// changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../common/types.h"

constexpr size_t kDeviceIdSize = 260;  // bytes, zero included
constexpr DWORD kLockTimeoutMs = 10000;

struct DeviceNode {
    DeviceNode* parent;
    DeviceNode* firstChild;
    DeviceNode* nextSibling;
    DeviceNode* prevSibling;
    char deviceId[kDeviceIdSize];
    ULONG status;
    ULONG problemNumber;
    DEVINST handle;  // the number issued to callers for this node
    DeviceNode* listNext;  // the node list, in the order of creation
    DeviceNode* listPrev;
};

// ---- the lock ----
// Takes one hold of the store lock for the calling thread.  False when the lock
// could not be had (not within kLockTimeoutMs, or what it needs to wait could
// not be made: the thread's record, its handle, its event); a lock whose
// holder ended holding it is taken over and counts as held.  A process with
// no thread-local slot left is served all the same (see lock_records.cpp).
bool LockStore();
// Gives back one hold taken by LockStore.
void UnlockStore();

// Holds the store lock for a scope; test held() before touching the store.
class StoreLock {
public:
    StoreLock() : held_(LockStore()) {}
    ~StoreLock() {
        if (held_) UnlockStore();
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// The platform's wait-any, its result unchanged.
DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD timeoutMs);

// ---- node operations ----
// A new node as the last child of `parent` (or a root when 0), with a copy of
// `deviceId` (empty when null).  0 when the parent is not in the store, the ID
// has 260 characters or more, memory runs out or the lock is not had; the
// store is then unchanged.
DEVINST CreateNode(DEVINST parent, const char* deviceId);
// Deletes the node and its whole subtree; FALSE when it is not in the store.
BOOL DeleteNode(DEVINST handle);
// `value` when a node with that handle is in the store, else 0.
DEVINST FindNode(DEVINST value);
// TRUE when `value` names a node whose device ID equals `text`, ASCII case
// ignored.
BOOL NodeIdEquals(DEVINST value, const char* text);
// FALSE with last error LIB_E_NULL_ARGUMENT for 0; otherwise DeleteNode.
BOOL RemoveNode(DEVINST handle);
// Deletes every node and closes the registration mutex: TRUE when the store
// was not built, else the result of that close; FALSE when the lock was not had.
BOOL DestroyStore();

// Whether the node numbered `later` was made after the node numbered
// `earlier`.  Numbers are issued in increasing order, wrapping at 2^32 (and
// skipping those in use), so the comparison is circular: it holds for any two
// nodes made fewer than 2^31 creations apart.  It needs neither node to be in
// the store, nor the lock.
inline bool MadeAfter(DEVINST later, DEVINST earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier)) > 0;
}

// ---- for the subsystems that work under the lock ----
// The node with that handle, or null.  The caller holds the store lock and
// uses the pointer only while it does.
DeviceNode* LookupNode(DEVINST handle);
// The node list in creation order; the caller holds the store lock.  Walk it
// from FirstNode() along listNext.
DeviceNode* FirstNode();
size_t NodeCount();
DeviceNode* NodeAt(size_t index);

// The registration mutex, null while the store is not built.  The caller holds
// the store lock.
HANDLE RegistrationHandle();
void SetRegistrationHandle(HANDLE handle);

// The calling thread is ending (the module's thread detach): a lock it still
// holds passes on, and its record is no longer its own; the next sweep gives
// the record back.
void ReleaseStoreLockThread();
// The sweep: takes the lock and gives back the records of threads that ended
// (a thread ended forcibly, a waiter among them, one that detached, or any
// thread where the library is linked in statically), apart from a holder's,
// which the next waiter takes over.  The teardown calls it; a take that made
// the pool grow or took a lock over from an ended holder sweeps too.
void ReleaseStoreLockEndedThreads();
// The lock's per-thread records that are not free, the calling thread's
// included once it has taken the lock, and all the records there are; for
// tests.  The first kStoreLockReservedRecords come without an allocation, the
// others from the heap when no record is free.  A record in use holds its
// thread's handle and its wake event; the sweep closes both.
constexpr size_t kStoreLockReservedRecords = 64;
size_t StoreLockRecordsInUse();
size_t StoreLockRecordsMade();
size_t StoreLockWakeEvents();

// Closes what the store lock keeps (the records' events, the handles of the
// threads that took it, its thread-local slot); only the module's unload
// calls it, after the last operation.
void CloseStoreLock();

// Where handle numbering continues; tests use it to exercise the wrap-around.
void SetNextHandleForTesting(DEVINST next);

// True when the links and the node list agree: every node that the links
// reach is in the list, every child's parent is right, sibling links agree
// both ways and every handle is unique and non-zero.  Takes the lock; for tests
// and debug checks.
bool StoreInvariantsHold();
