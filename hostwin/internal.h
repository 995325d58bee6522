// Shared machinery of the host layer's parts (sync, threads, registry, device,
// windows): the fault check, the handle table, the one lock and condition on
// which every blocking call waits, scaled time-outs and the points where a
// terminated thread stops.  Not for tests or the library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <hostwin/win32.h>

namespace hostwin::detail {

// Counts a call of `function` and reports whether an armed fault makes this
// call fail.  Every fallible function of the layer calls it first.
bool CallFails(const char* function);

// Anything a HANDLE can name: mutex, event, thread, device.
struct Object {
    virtual ~Object() = default;
    // Whether a wait on it would end now; for a mutex, whether `thread` may take it.
    virtual bool Signalled(DWORD thread) const = 0;
    // Called under LayerLock() when a wait ends on it (takes a mutex, resets
    // an auto-reset event).  Returns true when the object was an abandoned
    // mutex.
    virtual bool Acquire(DWORD thread) = 0;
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

}  // namespace hostwin::detail

#include "internal_block.h"
