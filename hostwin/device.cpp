// The host layer's reader PnP device: CreateFileA, DeviceIoControl,
// GetOverlappedResult and CancelIo over a queue of pending requests that tests
// complete (hostwin/device.h).
//
// A request's state lives where the platform keeps it, in the caller's
// OVERLAPPED: Internal is kStatusPending while it is pending and the Win32
// error (0 for success) once it has ended, InternalHigh the byte count.  An
// ended request's event is set after the layer lock is given back (SetEvent
// takes it); until then the request stays queued as "ending", so that a
// waiting GetOverlappedResult returns only once the event is set.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include <hostwin/device.h>

#include "internal.h"

namespace hostwin {
namespace {

constexpr ULONG_PTR kStatusPending = 0x103;
constexpr char kDeviceName[] = "\\\\.\\vxUsbScanPnP";

// An open handle of the device.  Waiting on it is not supported: it is never
// signalled.
struct DeviceHandle : detail::Object {
    bool Signalled(DWORD) const override { return false; }
    bool Acquire(DWORD) override { return false; }
};

struct Request {
    uint64_t id;
    HANDLE handle;
    OVERLAPPED* overlapped;
    uint8_t* out;
    DWORD outSize;
    DWORD code;
    DWORD thread;
    bool ended;  // outcome written, event not yet set
};

struct DeviceState {
    bool present = false;
    std::deque<Request> requests;  // in the order of issue; pending ones and ending ones
    uint64_t nextId = 1;
    size_t issued = 0;
};

// Under LayerLock().
DeviceState& State() {
    static DeviceState* state = new DeviceState();  // outlives every thread that may still call in
    return *state;
}

bool IsEnding(const OVERLAPPED* overlapped) {
    for (const Request& request : State().requests) {
        if (request.ended && request.overlapped == overlapped) return true;
    }
    return false;
}

size_t CountPending() {
    size_t count = 0;
    for (const Request& request : State().requests) count += request.ended ? 0 : 1;
    return count;
}

// The pending request at `position` among the pending ones, or null.
Request* PendingAt(size_t position) {
    for (Request& request : State().requests) {
        if (request.ended) continue;
        if (position == 0) return &request;
        --position;
    }
    return nullptr;
}

// Writes the outcome into the caller's OVERLAPPED, then sets its event with
// the layer lock given back (SetEvent takes it), then drops the request.
// Nothing here allocates, so that an injected allocation failure never loses
// a completion.  Called with `lock` holding LayerLock().
void EndRequest(std::unique_lock<std::mutex>& lock, Request& request, DWORD error, DWORD bytes) {
    request.overlapped->InternalHigh = bytes;
    request.overlapped->Internal = error;
    request.ended = true;
    const uint64_t id = request.id;
    const HANDLE event = request.overlapped->hEvent;
    lock.unlock();
    if (event != nullptr) SetEvent(event);
    lock.lock();
    auto& requests = State().requests;
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (it->id == id) {
            requests.erase(it);
            break;
        }
    }
    detail::LayerChanged().notify_all();
}

// Ends the first pending request that `match` accepts; false when none does.
template <class Match>
bool EndFirst(std::unique_lock<std::mutex>& lock, Match match, DWORD error) {
    for (Request& request : State().requests) {
        if (!request.ended && match(request)) {
            EndRequest(lock, request, error, 0);
            return true;
        }
    }
    return false;
}

// Ends as cancelled every pending request whose handle has been closed, as
// the platform does when a handle's last reference goes.
void ReapClosed(std::unique_lock<std::mutex>& lock) {
    while (EndFirst(lock, [](const Request& r) { return detail::Lookup(r.handle) == nullptr; },
                    ERROR_OPERATION_ABORTED)) {
    }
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
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    ReapClosed(lock);
    return CountPending();
}

bool WaitForPending(size_t count, unsigned milliseconds) {
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    bool finite = false;
    const auto deadline = detail::Deadline(milliseconds, &finite);
    for (;;) {
        ReapClosed(lock);
        if (CountPending() == count) return true;
        if (!finite) {
            detail::LayerChanged().wait(lock);
        } else if (detail::LayerChanged().wait_until(lock, deadline) == std::cv_status::timeout) {
            ReapClosed(lock);
            return CountPending() == count;
        }
    }
}

bool PendingRequest(size_t position, DWORD* code, DWORD* outSize, DWORD* thread) {
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    ReapClosed(lock);
    const Request* request = PendingAt(position);
    if (request == nullptr) return false;
    if (code != nullptr) *code = request->code;
    if (outSize != nullptr) *outSize = request->outSize;
    if (thread != nullptr) *thread = request->thread;
    return true;
}

bool CompleteAt(size_t position, const void* bytes, size_t size, DWORD reportedBytes) {
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    ReapClosed(lock);
    Request* request = PendingAt(position);
    if (request == nullptr) return false;
    const size_t written = std::min(size, static_cast<size_t>(request->outSize));
    if (written > 0) std::memcpy(request->out, bytes, written);
    EndRequest(lock, *request, ERROR_SUCCESS, reportedBytes);
    return true;
}

bool FailAt(size_t position, DWORD error) {
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    ReapClosed(lock);
    Request* request = PendingAt(position);
    if (request == nullptr) return false;
    EndRequest(lock, *request, error, 0);
    return true;
}

size_t IssuedCount() {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    return State().issued;
}

void Reset() {
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    while (EndFirst(lock, [](const Request&) { return true; }, ERROR_OPERATION_ABORTED)) {
    }
    State().present = false;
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
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    const bool found = fileName != nullptr && CompareNoCase(fileName, kDeviceName) == 0 && State().present &&
                       creation == OPEN_EXISTING;
    DWORD error = found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (found) {
        try {
            handle = detail::Insert(std::make_shared<DeviceHandle>());
        } catch (const std::bad_alloc&) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    lock.unlock();
    if (error != ERROR_SUCCESS) SetLastError(error);
    return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    (void)in, (void)inSize, (void)bytesReturned;  // the result arrives through the OVERLAPPED
    if (detail::CallFails("DeviceIoControl")) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    ReapClosed(lock);
    DWORD error = ERROR_IO_PENDING;
    if (!IsDevice(device)) {
        error = ERROR_INVALID_HANDLE;
    } else if (overlapped == nullptr || (out == nullptr && outSize != 0)) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        try {
            State().requests.push_back(Request{State().nextId++, device, overlapped, static_cast<uint8_t*>(out),
                                               outSize, code, detail::CurrentThread(), false});
            overlapped->Internal = kStatusPending;
            overlapped->InternalHigh = 0;
            ++State().issued;
            detail::LayerChanged().notify_all();
        } catch (const std::bad_alloc&) {
            error = ERROR_NOT_ENOUGH_MEMORY;  // as the platform fails a request it has no memory for
        }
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
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    ReapClosed(lock);
    DWORD error = ERROR_SUCCESS;
    if (!IsDevice(device) || overlapped == nullptr) {
        error = ERROR_INVALID_HANDLE;
    } else if (overlapped->Internal == kStatusPending && !wait) {
        error = ERROR_IO_INCOMPLETE;
    } else {
        if (wait) {
            detail::BlockUntil(
                lock, [overlapped] { return overlapped->Internal != kStatusPending && !IsEnding(overlapped); },
                INFINITE);
        }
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
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    detail::TerminationPoint(lock);
    ReapClosed(lock);
    if (!IsDevice(device)) {
        lock.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const DWORD thread = detail::CurrentThread();
    while (EndFirst(lock, [device, thread](const Request& r) { return r.handle == device && r.thread == thread; },
                    ERROR_OPERATION_ABORTED)) {
    }
    return TRUE;
}
