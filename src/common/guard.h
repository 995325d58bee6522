// The guard for caller memory: one step that reads or writes memory the
// caller handed in runs with a handler on the thread's exception chain, so
// that an access violation, an in-page error or a misaligned access inside it
// becomes a failure result instead of ending the process.
//
// Every other exception (a breakpoint, a guard page, a stack overflow, a C++
// or any foreign exception) is passed on to the handlers further out.  The
// frames that a contained fault leaves behind run no destructors, so a guarded
// step holds no lock and owns nothing: results are gathered under the store
// lock, the lock is given back, and only then is the copy made.
//
// The target build's guard is written in assembly (guard.S).  The host build
// runs the step as a plain call: there a fault in caller memory is a fault of
// the test, found by the sanitizers.
#pragma once

#include <cstddef>

#include "platform.h"

extern "C" {
typedef void (*GuardedStep)(void* context);
// Runs step(context) with the guard in place: 1 when it ran to its end, 0
// when a fault in memory ended it.  The thread's exception chain is as it was
// on both ways out.
int VxRunGuarded(GuardedStep step, void* context);
}

namespace guard {

// Copies `size` bytes; false when the copy faulted (part of it may be done).
bool Copy(void* to, const void* from, size_t size);

// Stores one word of the caller's.
bool StoreWord(DWORD* to, DWORD value);
bool StoreKey(HKEY* to, HKEY value);

// Reads one word of the caller's into *value; false when it faulted.
bool LoadWord(const DWORD* from, DWORD* value);

// Copies zero-terminated text of the caller's into `to`, reading no byte past
// its terminator and at most `capacity` bytes.  True when the text and its
// terminator fit; false when it faulted or has no terminator within
// `capacity` (`to` is then not terminated).
bool CopyText(char* to, const char* from, size_t capacity);

}  // namespace guard
