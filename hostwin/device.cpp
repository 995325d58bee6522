// The host layer's reader PnP device: CreateFileA, DeviceIoControl,
// GetOverlappedResult and CancelIo over a queue of pending requests that tests
// complete (hostwin/device.h).
//
// A request's state lives where the platform keeps it, in the caller's
// OVERLAPPED: Internal is kStatusPending while it is pending and the Win32
// error (0 for success) once it has ended, InternalHigh the byte count.  A
// request ends in one step under the layer lock: outcome written, event set.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include <hostwin/device.h>

#include "internal.h"

namespace hostwin {
namespace {

constexpr ULONG_PTR kStatusPending = 0x103;
constexpr char kDeviceName[] = "\\\\.\\vxUsbScanPnP";

struct Request {
    HANDLE handle;
    OVERLAPPED* overlapped;
    uint8_t* out;
    DWORD outSize;
    DWORD code;
    DWORD thread;
    bool cancelRequested;
};

struct DeviceState {
    bool present = false;
    bool cancelDeferred = false;
    std::deque<Request> pending;  // in the order of issue
    size_t issued = 0;
};

// Under LayerLock().
DeviceState& State() {
    // Never destroyed: threads may still call in while the process exits.
    // Made as the platform's memory, like everything the queue allocates.
    static DeviceState* state = [] {
        detail::PlatformAllocations platform;
        return new DeviceState();
    }();
    return *state;
}

// Writes the outcome into the caller's OVERLAPPED and sets its event.  Under
// LayerLock().
void EndRequest(const Request& request, DWORD error, DWORD bytes) {
    request.overlapped->InternalHigh = bytes;
    request.overlapped->Internal = error;
    if (request.overlapped->hEvent != nullptr) detail::SignalEventLocked(request.overlapped->hEvent);
    detail::LayerChanged().notify_all();
}

// Ends every pending request that `match` accepts as cancelled.  Under
// LayerLock().
template <class Match>
void CancelWhere(Match match) {
    auto& pending = State().pending;
    for (auto it = pending.begin(); it != pending.end();) {
        if (match(*it)) {
            EndRequest(*it, ERROR_OPERATION_ABORTED, 0);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
}

// An open handle of the device.  Waiting on it is not supported: it is never
// signalled.  Closing it cancels its pending requests, as the platform does
// when a handle's last reference goes, and so does the end of the thread that
// issued them (with cancels deferred, the thread's end only marks them).
struct DeviceHandle : detail::Object {
    bool Signalled(DWORD) const override { return false; }
    bool Acquire(DWORD) override { return false; }
    void Closed() override {
        CancelWhere([this](const Request& request) { return IsMine(request); });
    }
    void ThreadEnded(DWORD thread) override {
        const auto issuedBy = [this, thread](const Request& request) { return IsMine(request) && request.thread == thread; };
        if (State().cancelDeferred) {
            for (Request& request : State().pending) request.cancelRequested |= issuedBy(request);
        } else {
            CancelWhere(issuedBy);
        }
    }
    bool IsMine(const Request& request) const { return detail::Lookup(request.handle).get() == this; }
};

// Takes the request at `position` off the queue; false when there is none.
// Under LayerLock().
bool TakeAt(size_t position, Request* request) {
    auto& pending = State().pending;
    if (position >= pending.size()) return false;
    *request = pending[position];
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(position));
    return true;
}

bool IsDevice(HANDLE handle) { return detail::LookupAs<DeviceHandle>(handle) != nullptr; }

int CompareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int ca = (*a >= 'A' && *a <= 'Z') ? *a - 'A' + 'a' : *a;
        const int cb = (*b >= 'A' && *b <= 'Z') ? *b - 'A' + 'a' : *b;
        if (ca != cb || ca == 0) return ca - cb;
    }
}

}  // namespace

namespace device {

void SetPresent(bool present) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    State().present = present;
}

size_t PendingCount() {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    return State().pending.size();
}

bool WaitForPending(size_t count, unsigned milliseconds) {
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    bool finite = false;
    const auto deadline = detail::Deadline(milliseconds, &finite);
    const auto ready = [count] { return State().pending.size() == count; };
    if (!finite) {
        detail::LayerChanged().wait(lock, ready);
        return true;
    }
    return detail::LayerChanged().wait_until(lock, deadline, ready);
}

bool PendingRequest(size_t position, DWORD* code, DWORD* outSize, DWORD* thread) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    const auto& pending = State().pending;
    if (position >= pending.size()) return false;
    if (code != nullptr) *code = pending[position].code;
    if (outSize != nullptr) *outSize = pending[position].outSize;
    if (thread != nullptr) *thread = pending[position].thread;
    return true;
}

bool CompleteAt(size_t position, const void* bytes, size_t size, DWORD reportedBytes) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    Request request;
    if (!TakeAt(position, &request)) return false;
    const size_t written = std::min(size, static_cast<size_t>(request.outSize));
    if (written > 0) std::memcpy(request.out, bytes, written);
    EndRequest(request, ERROR_SUCCESS, reportedBytes);
    return true;
}

bool FailAt(size_t position, DWORD error) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    Request request;
    if (!TakeAt(position, &request)) return false;
    EndRequest(request, error, 0);
    return true;
}

void SetCancelDeferred(bool deferred) {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    State().cancelDeferred = deferred;
}

size_t CancelRequestedCount() {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    size_t count = 0;
    for (const Request& request : State().pending) count += request.cancelRequested ? 1 : 0;
    return count;
}

void EndCancelled() {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    CancelWhere([](const Request& request) { return request.cancelRequested; });
}

size_t IssuedCount() {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    return State().issued;
}

void Reset() {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    CancelWhere([](const Request&) { return true; });
    State().present = false;
    State().cancelDeferred = false;
    State().issued = 0;
}

}  // namespace device
}  // namespace hostwin

using namespace hostwin;

HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes, DWORD creation,
                   DWORD flags, HANDLE templateFile) {
    (void)access, (void)shareMode, (void)attributes, (void)flags, (void)templateFile;
    if (detail::CallFails("CreateFileA")) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    detail::CurrentThread();  // the thread's record exists before the lock is taken
    detail::PlatformAllocations platform;
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    const bool found = fileName != nullptr && CompareNoCase(fileName, kDeviceName) == 0 && State().present &&
                       creation == OPEN_EXISTING;
    const HANDLE handle = found ? detail::Insert(std::make_shared<DeviceHandle>()) : INVALID_HANDLE_VALUE;
    lock.unlock();
    if (!found) SetLastError(ERROR_FILE_NOT_FOUND);
    return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    (void)in, (void)inSize, (void)bytesReturned;  // the outcome arrives through the OVERLAPPED
    if (detail::CallFails("DeviceIoControl")) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    const DWORD thread = detail::CurrentThread();
    detail::PlatformAllocations platform;
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    DWORD error = ERROR_IO_PENDING;
    if (!IsDevice(device)) {
        error = ERROR_INVALID_HANDLE;
    } else if (overlapped == nullptr || (out == nullptr && outSize != 0)) {
        error = ERROR_INVALID_PARAMETER;  // only overlapped requests are served
    } else {
        State().pending.push_back(Request{device, overlapped, static_cast<uint8_t*>(out), outSize, code, thread, false});
        overlapped->Internal = kStatusPending;
        overlapped->InternalHigh = 0;
        ++State().issued;
        detail::LayerChanged().notify_all();
    }
    lock.unlock();
    SetLastError(error);
    return FALSE;
}

BOOL GetOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
    if (detail::CallFails("GetOverlappedResult")) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    detail::CurrentThread();
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    DWORD error = ERROR_SUCCESS;
    if (!IsDevice(device) || overlapped == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (overlapped->Internal == kStatusPending && !wait) {
        error = ERROR_IO_INCOMPLETE;
    } else {
        detail::BlockUntil(lock, [overlapped] { return overlapped->Internal != kStatusPending; }, INFINITE);
        if (bytes != nullptr) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
        error = static_cast<DWORD>(overlapped->Internal);
    }
    lock.unlock();
    if (error != ERROR_SUCCESS) SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL CancelIo(HANDLE device) {
    if (detail::CallFails("CancelIo")) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    const DWORD thread = detail::CurrentThread();
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    if (!IsDevice(device)) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto mine = [device, thread](const Request& request) {
        return request.handle == device && request.thread == thread;
    };
    if (State().cancelDeferred) {
        for (Request& request : State().pending) request.cancelRequested |= mine(request);
    } else {
        CancelWhere(mine);
    }
    return TRUE;
}
