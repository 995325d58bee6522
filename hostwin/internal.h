// Shared machinery of the host layer's parts (sync, threads, registry, device,
// windows): the fault check, the handle table, the one lock and condition on
// which every blocking call waits, scaled time-outs and the points where a
// terminated thread stops.  Not for tests or the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <hostwin/win32.h>

namespace hostwin::detail {

// A process-wide object that is made on first use and never destroyed, so
// that threads still running (or parked) while the process exits, and the
// exit handlers of threads, never meet a destroyed lock or table.
template <class T>
class Immortal {
public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        new (&storage_) T(std::forward<Args>(args)...);
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(&storage_)); }

private:
    std::aligned_storage_t<sizeof(T), alignof(T)> storage_;
};

// Counts a call of `function` and reports whether an armed fault makes this
// call fail.  Every fallible function of the layer calls it first, before it
// takes any lock.
bool CallFails(const char* function);
// Counts a call of a function that has no failure result (it only shows in
// CallCount).
void CountCall(const char* function);

// Allocations made while one of these exists on the calling thread are the
// platform's own: LiveAllocationCount() does not count them and
// FailAllocation() never fails them, as the real platform's memory is not the
// program's heap.  Every part of the layer that allocates (objects, tables,
// strings) does so inside one.
class PlatformAllocations {
public:
    PlatformAllocations();
    ~PlatformAllocations();
    PlatformAllocations(const PlatformAllocations&) = delete;
    PlatformAllocations& operator=(const PlatformAllocations&) = delete;
};

// Whether an armed allocation fault makes this allocation fail; operator new
// asks it for each allocation that the program makes.
bool AllocationFails();

// Registry keys that are open: the registry part counts them here (they are
// not in the handle table), OpenKeyCount() reads it.
extern std::atomic<long> g_openKeys;

// Anything a HANDLE can name: mutex, event, thread, device.
struct Object {
    virtual ~Object() = default;
    // Whether a wait on it would end now; for a mutex, whether `thread` may take it.
    virtual bool Signalled(DWORD thread) const = 0;
    // Called under LayerLock() when a wait ends on it (takes a mutex, resets
    // an auto-reset event).  Returns true when the object was an abandoned
    // mutex.
    virtual bool Acquire(DWORD thread) = 0;
    // Called under LayerLock() when CloseHandle() takes the object's handle
    // out of the table, before the table drops its reference.
    virtual void Closed() {}
    // Called under LayerLock() for every open object when a thread ends (it
    // returned, was terminated or left through FreeLibraryAndExitThread), so
    // that an object can drop what belongs to that thread, as the platform
    // cancels the I/O that an ending thread left pending.  It must not open
    // or close handles.
    virtual void ThreadEnded(DWORD thread) { (void)thread; }
};

// The layer's lock: every object's state is read and written under it, and
// LayerChanged() is notified (notify_all) after every change that could end a
// wait.
std::mutex& LayerLock();
std::condition_variable& LayerChanged();

// The handle table.  Insert returns a new handle value (never null, never
// INVALID_HANDLE_VALUE, never reused while the process lives); Lookup gives
// null for a handle that is not open.  Call with LayerLock() held.
HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Lookup(HANDLE handle);
bool Erase(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(Lookup(handle));
}

// A time-out with the test's time scale applied; INFINITE stays infinite
// (returns false in `finite`).
std::chrono::steady_clock::time_point Deadline(DWORD milliseconds, bool* finite);

// Waits on LayerChanged() until `ready()` or the deadline; a thread that has
// been terminated while it waits never returns from here (it parks for good,
// its handle already signalled).  Call with `lock` holding LayerLock().
// Returns false on time-out.
template <class Ready>
bool BlockUntil(std::unique_lock<std::mutex>& lock, Ready ready, DWORD milliseconds);

// The calling thread's id in this layer (stable, non-zero), and the point a
// blocking call passes so that TerminateThread can end its thread there.
DWORD CurrentThread();
void TerminationPoint(std::unique_lock<std::mutex>& lock);

// Sets an event from inside the layer, as the platform's I/O completion does
// for a device request that has ended: no fault check, no call count.  Call
// with LayerLock() held; false for a handle that is not an open event.
bool SignalEventLocked(HANDLE event);

// Under LayerLock(), when a thread ends: gives up every mutex that it owns,
// marking it abandoned, and tells every open object (Object::ThreadEnded).
void AbandonMutexesOf(DWORD thread);
void NotifyThreadEnded(DWORD thread);

// Under LayerLock(): whether a send waits for a window of `thread` that takes
// messages (MsgWaitForMultipleObjects with QS_SENDMESSAGE ends on it).
bool SendWaitsForThread(DWORD thread);

// The machine's one namespace of named objects (named.cpp), under
// LayerLock(): the object that holds `name` while any handle to it is open
// (null when none), and the entry for a new one.
std::shared_ptr<Object> FindNamedLocked(const char* name);
void AddNamedLocked(const char* name, const std::shared_ptr<Object>& object);

// A new handle to the object that holds `name`, with ERROR_ALREADY_EXISTS; null
// when there is none (last error left to the caller) or, with
// ERROR_INVALID_HANDLE in *error, when it is of another type.  Under LayerLock().
template <class T>
HANDLE HandleToNamed(LPCSTR name, DWORD* error) {
    *error = ERROR_SUCCESS;
    const std::shared_ptr<Object> object = FindNamedLocked(name);
    if (object == nullptr) return nullptr;
    if (std::dynamic_pointer_cast<T>(object) == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    PlatformAllocations platform;
    *error = ERROR_ALREADY_EXISTS;
    return Insert(object);
}

// The named object of type T, opened (the Open*A functions): null with
// ERROR_FILE_NOT_FOUND when the name holds nothing, ERROR_INVALID_HANDLE when
// it holds another type, and when `function` is made to fail.
template <class T>
HANDLE OpenNamed(LPCSTR name, const char* function) {
    if (CallFails(function)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(LayerLock());
    DWORD error = ERROR_SUCCESS;
    const HANDLE handle = HandleToNamed<T>(name, &error);
    if (handle == nullptr) SetLastError(error == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : error);
    return handle;
}

// The one process of the host build.
constexpr DWORD kHostProcessId = 0x1F4;

}  // namespace hostwin::detail

#include "internal_block.h"
