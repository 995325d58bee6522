// Test controls of the host layer: what Wine cannot give a test.  Faults at the
// Nth call of a named platform function or at the Nth allocation, counts of
// open handles and live allocations, and a reset between tests.
#pragma once

#include <cstddef>

namespace hostwin {

// From the next call on, the nth call (1-based) of the named function fails
// with the result and last error that its contract in win32.h names.  With
// `persistent`, that call and every later one fail until ClearFaults().
void FailCall(const char* function, unsigned nth, bool persistent = false);

// The nth allocation made through operator new from now on throws
// std::bad_alloc (or returns null for the nothrow forms); with `persistent`,
// every later one too.
void FailAllocation(unsigned nth, bool persistent = false);

// True once an armed fault (call or allocation) has been delivered since it
// was armed; tests loop "fail at N" until a run hits no fault.
bool FaultHit();

// Drops every armed fault.
void ClearFaults();

// How often the named function has been called since the last ResetCounts().
unsigned CallCount(const char* function);
void ResetCounts();

// Kernel objects, devices and threads that are open (not yet closed), and
// registry keys that are open.
size_t OpenHandleCount();
size_t OpenKeyCount();

// Allocations made through operator new that have not been freed.
long LiveAllocationCount();

}  // namespace hostwin

namespace hostwin {

// Divides every finite wait time-out of the layer (waits, message sends,
// Sleep) by `divisor`, so that a test of a 10000 ms time-out runs in 10000 /
// divisor ms of real time.  1 restores real time.
void SetTimeScale(unsigned divisor);

// References to the module that LoadLibraryA took and that FreeLibrary or
// FreeLibraryAndExitThread have not given back.
long ModuleReferenceCount();

// The loader's thread detach: from now on every thread that ends normally
// (returns from its start routine, or leaves through FreeLibraryAndExitThread)
// calls `entry` on itself before its handle is signalled, as the platform's
// loader calls a loaded DLL's entry point with DLL_THREAD_DETACH; a thread
// ended forcibly does not.  Null stops the calls.  Returns the entry before.
using ThreadDetachEntry = void (*)();
ThreadDetachEntry SetThreadDetachEntry(ThreadDetachEntry entry);

// The loader's lock, for calls that the platform makes under it (a module's
// process detach): while the calling thread holds it, every other thread's
// LoadLibraryA, FreeLibrary, FreeLibraryAndExitThread, start (its thread
// attach) and normal end (its thread detach) wait until it is given back.  A
// thread ended while it holds the lock holds it for good, as on the platform.
void HoldLoaderLock(bool hold);

// While held, every wait with a non-zero time-out (WaitForMultipleObjects,
// WaitForSingleObject, MsgWaitForMultipleObjects) of the thread with that
// layer id stops before it looks at its objects, until the hold is lifted;
// zero-time waits go on as usual.  Lets a test complete several requests
// before a thread's next wait sees them.
void HoldWaits(unsigned thread, bool hold);
// Waits until that thread stands held at the beginning of a wait; false after
// `milliseconds` (scaled).
bool WaitForHeldWait(unsigned thread, unsigned milliseconds);

// The exit code of the thread with that layer id (GetCurrentThreadId, or the
// id that _beginthreadex gave), waiting up to `milliseconds` (scaled) for its
// end: for a thread whose handles are all closed too.  STILL_ACTIVE (259)
// when it has not ended by then or the id is unknown.
unsigned ThreadExitCode(unsigned thread, unsigned milliseconds = 5000);

// Named sections (CreateFileMappingA) are offered only while this is on, so
// that a test which does not turn it on sees the library as a process alone
// on the PC.  Off at the start and after ResetControls().
void SetNamedSections(bool available);

// Drops every fault, count and time scale and turns named sections off; registry contents, devices and
// windows are reset by their own controls.
void ResetControls();

}  // namespace hostwin
