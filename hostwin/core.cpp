// The layer's core: its one lock and condition, the handle table, scaled
// time-outs, CloseHandle and the per-thread last error.
#include <cstdint>
#include <unordered_map>

#include <hostwin/control.h>

#include "internal.h"

namespace hostwin::detail {

namespace {

// Handle values grow by four from here, as the platform's do; they are never
// reused while the process lives, so a stale handle never names a newer object.
constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleStep = 4;

struct HandleTable {
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
    uintptr_t next = kFirstHandle;
};

HandleTable& Table() {
    static Immortal<HandleTable> table;
    return table.get();
}

std::atomic<unsigned> g_timeScale{1};

thread_local DWORD t_lastError = 0;

}  // namespace

std::mutex& LayerLock() {
    static Immortal<std::mutex> lock;
    return lock.get();
}

std::condition_variable& LayerChanged() {
    static Immortal<std::condition_variable> changed;
    return changed.get();
}

HANDLE Insert(std::shared_ptr<Object> object) {
    PlatformAllocations platform;
    HandleTable& table = Table();
    const uintptr_t value = table.next;
    table.next += kHandleStep;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> Lookup(HANDLE handle) {
    HandleTable& table = Table();
    const auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return found != table.objects.end() ? found->second : nullptr;
}

void NotifyThreadEnded(DWORD thread) {
    for (auto& entry : Table().objects) entry.second->ThreadEnded(thread);
}

bool Erase(HANDLE handle) {
    return Table().objects.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

std::chrono::steady_clock::time_point Deadline(DWORD milliseconds, bool* finite) {
    const auto now = std::chrono::steady_clock::now();
    *finite = milliseconds != INFINITE;
    if (!*finite) return now;
    const unsigned scale = g_timeScale.load(std::memory_order_relaxed);
    const auto micros = static_cast<int64_t>(milliseconds) * 1000 / (scale != 0 ? scale : 1);
    return now + std::chrono::microseconds(micros);
}

}  // namespace hostwin::detail

namespace {

// The tick count runs at the time scale in force while it advances, so that a
// change of scale does not make it jump.
struct TickClock {
    std::mutex lock;
    bool started = false;
    std::chrono::steady_clock::time_point last;
    double ticks = 0;
};

}  // namespace

DWORD GetTickCount() {
    static hostwin::detail::Immortal<TickClock> clock;
    TickClock& c = clock.get();
    std::lock_guard<std::mutex> lock(c.lock);
    const auto now = std::chrono::steady_clock::now();
    if (!c.started) {
        c.started = true;
        c.last = now;
    }
    const unsigned scale = hostwin::detail::g_timeScale.load(std::memory_order_relaxed);
    c.ticks += std::chrono::duration<double, std::milli>(now - c.last).count() * (scale != 0 ? scale : 1);
    c.last = now;
    return static_cast<DWORD>(static_cast<uint64_t>(c.ticks));
}

namespace hostwin {

void SetTimeScale(unsigned divisor) { detail::g_timeScale.store(divisor != 0 ? divisor : 1); }

size_t OpenHandleCount() {
    std::lock_guard<std::mutex> lock(detail::LayerLock());
    return detail::Table().objects.size();
}

}  // namespace hostwin

using namespace hostwin::detail;

void SetLastError(DWORD code) { t_lastError = code; }

DWORD GetLastError() { return t_lastError; }

BOOL CloseHandle(HANDLE handle) {
    if (CallFails("CloseHandle")) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::shared_ptr<Object> object;  // released after the lock, below
    {
        std::lock_guard<std::mutex> lock(LayerLock());
        object = Lookup(handle);
        if (object == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object->Closed();
        Erase(handle);
        LayerChanged().notify_all();
    }
    return TRUE;
}
