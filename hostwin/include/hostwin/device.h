// Test controls of the host layer's reader PnP device "\\.\vxUsbScanPnP".
//
// While a test has made the device present, CreateFileA opens it.  Each
// overlapped DeviceIoControl on an open handle queues one pending request
// (FALSE with ERROR_IO_PENDING); the queue keeps the order of issue, and a
// test completes the request at a position in it: the bytes are written into
// the caller's buffer (never more than its size), the byte count and status go
// into the caller's OVERLAPPED, and then the request's event is set.  CancelIo
// ends the calling thread's requests on that handle with
// ERROR_OPERATION_ABORTED, setting their events.  Requests of a handle that
// has been closed are ended as cancelled at the next call into the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hostwin/win32.h>

namespace hostwin::device {

// Whether CreateFileA finds the device; handles already open stay usable.
void SetPresent(bool present);

// Requests pending on open handles, in the order of issue.
size_t PendingCount();
// Waits until PendingCount() == count; false after `milliseconds` (scaled by
// SetTimeScale).
bool WaitForPending(size_t count, unsigned milliseconds);
// The control code, output size and issuing thread of the pending request at
// `position`; false when there is none there.
bool PendingRequest(size_t position, DWORD* code, DWORD* outSize, DWORD* thread);

// Completes the request at `position` with success: min(size, its output
// size) bytes of `bytes` are written to its buffer and `reportedBytes` is the
// byte count that GetOverlappedResult gives (which may differ from what was
// written, to stand for a driver that reports a short or long length).
bool CompleteAt(size_t position, const void* bytes, size_t size, DWORD reportedBytes);
// Completes the request at `position` with the Win32 error `error`, no bytes.
bool FailAt(size_t position, DWORD error);

// With `deferred`, CancelIo only marks the calling thread's requests for
// cancellation and returns, as a driver whose cancel routine completes them
// later; EndCancelled() then ends the marked ones with
// ERROR_OPERATION_ABORTED.  Marked requests stay pending (and can still be
// completed) until then.
void SetCancelDeferred(bool deferred);
size_t CancelRequestedCount();
void EndCancelled();

// How many DeviceIoControl requests have been accepted since the last Reset.
size_t IssuedCount();

// Not present, no pending requests, cancels not deferred, counts zero.  Handles that are still open
// stay valid but see an absent-device queue.
void Reset();

}  // namespace hostwin::device
