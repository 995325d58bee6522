// The two exports.  One registration is in place at a time: the first builds
// the store and starts the monitor, a second one while it is in place only
// makes its window the recipient, and the unregistration tears the store down
// and stops the monitor.
#include <atomic>
#include <cstring>
#include <initializer_list>

#include "../common/exports.h"
#include "../store/discovery.h"
#include "../store/store.h"
#include "notify.h"

namespace {

// Registration and unregistration run one at a time, whichever threads call
// them.  The gate is a mutex, made at its first use and kept until the
// module's unload: a holder that ends inside a call (ended forcibly, say)
// leaves it abandoned, and the next caller takes it over at once, whatever
// thread later gets the ended holder's id.  Nothing behind the gate waits for
// a monitor or for the loader's lock, so it is held only briefly; like the
// store lock it is waited for at most kLockTimeoutMs, and a call that does not
// get it in time gives its failure result.
std::atomic<HANDLE> g_gate{nullptr};
std::atomic<HANDLE> g_progress{nullptr};

// The object in `slot`, made by the first caller; a thread that loses the
// race to publish its own closes it and uses the winner's.
template <class Make>
HANDLE MadeOnce(std::atomic<HANDLE>& slot, Make make) {
    HANDLE current = slot.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    const HANDLE made = make();
    if (made == nullptr) return nullptr;
    if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made;
    CloseHandle(made);
    return current;
}

class RegistrationGate {
public:
    RegistrationGate() : gate_(Enter()) {}
    ~RegistrationGate() {
        if (gate_ != nullptr) ReleaseMutex(gate_);
    }
    RegistrationGate(const RegistrationGate&) = delete;
    RegistrationGate& operator=(const RegistrationGate&) = delete;
    bool held() const { return gate_ != nullptr; }

private:
    static HANDLE Enter() {
        const HANDLE gate = MadeOnce(g_gate, [] { return CreateMutexA(nullptr, FALSE, nullptr); });
        if (gate == nullptr) return nullptr;
        MonitorProgressEvent();  // made before any stop waits on it
        const DWORD result = WaitAny(1, &gate, kLockTimeoutMs);
        // An abandoned gate: its holder ended inside its call; taken over.
        return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0 ? gate : nullptr;
    }

    HANDLE gate_;
};

// The handle of the registration in place; null when there is none.  Read and
// written behind the gate.
HDEVNOTIFY g_registration = nullptr;

bool IsDeviceInterfaceFilter(const void* filter) {
    if (filter == nullptr) return false;
    DWORD deviceType = 0;
    std::memcpy(&deviceType, static_cast<const uint8_t*>(filter) + offsetof(VxBroadcastHeader, deviceType),
                sizeof deviceType);
    return deviceType == kDbtDevtypDeviceInterface;
}

// The registration's work behind the gate.  A failed build leaves its
// monitor's stop in *failedStop, for the caller to finish without the gate.
HDEVNOTIFY RegisterBehindGate(HWND window, const HMODULE* moduleReference, bool* referenceUsed,
                              MonitorStop* failedStop) {
    // A caller ended inside its call leaves its steps half done, and the gate
    // passes to the next caller: a registration ended after its monitor
    // became the active one (that monitor serves this registration), or an
    // unregistration ended after its stop's beginning (the registration is
    // still in place, and gets a monitor again).
    MonitorContext* monitor = ActiveMonitor();
    if (g_registration != nullptr && monitor == nullptr) {
        if (!TakeBackMonitor(window)) StartMonitor(window, moduleReference, referenceUsed);
        return g_registration;
    }
    if (monitor != nullptr) {
        monitor->recipient.store(window, std::memory_order_release);
        if (g_registration != nullptr) return g_registration;
    } else if (!TakeBackMonitor(window)) {
        // A monitor still winding down from the last unregistration goes on
        // for this one; otherwise a new one starts.  Without the device there
        // is no monitor, and no message ever.
        StartMonitor(window, moduleReference, referenceUsed);
    }
    const HANDLE handle = BuildStore();
    if (handle == nullptr) {
        // The caller sees a failed registration and will not unregister, so
        // the monitor that was started for it must not outlive the call.
        *failedStop = BeginStop();
        return nullptr;
    }
    g_registration = handle;
    return handle;
}

}  // namespace

HANDLE MonitorProgressEvent() {
    return MadeOnce(g_progress, [] { return CreateEventA(nullptr, FALSE, FALSE, nullptr); });
}

void SignalMonitorProgress() {
    const HANDLE progress = g_progress.load(std::memory_order_acquire);
    if (progress != nullptr) SetEvent(progress);
}

void CloseRegistrationGate() {
    for (std::atomic<HANDLE>* slot : {&g_gate, &g_progress}) {
        const HANDLE handle = slot->exchange(nullptr, std::memory_order_acq_rel);
        if (handle != nullptr) CloseHandle(handle);
    }
}

VX_EXPORT HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    (void)Flags;  // the recipient is always a window
    if (!IsDeviceInterfaceFilter(NotificationFilter)) return nullptr;
    const HWND window = static_cast<HWND>(hRecipient);

    // The monitor's module reference is taken before the gate and, when no
    // monitor starts, released after it: the loader's lock that these need
    // may be held by a thread that waits for the gate (an unregistration in
    // a module's detach).
    HMODULE reference = nullptr;
    const bool referenced = TakeModuleReference(&reference);
    bool referenceUsed = false;
    MonitorStop failedStop = {};
    HDEVNOTIFY handle = nullptr;
    {
        RegistrationGate gate;
        if (gate.held()) handle = RegisterBehindGate(window, referenced ? &reference : nullptr, &referenceUsed, &failedStop);
    }
    FinishStop(failedStop);
    if (!referenceUsed) ReleaseModuleReference(reference);
    return handle;
}

VX_EXPORT BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    (void)Handle;  // any value ends the one registration
    MonitorStop stop = {};
    BOOL result = FALSE;
    {
        RegistrationGate gate;
        if (!gate.held()) return FALSE;  // nothing changed; a later call can still end the registration
        // The monitor changes no store and sends nothing from the stop's
        // beginning on; the store is torn down after that.
        stop = BeginStop();
        result = DestroyStore();
        g_registration = nullptr;
    }
    // The wait for the monitor is made without the gate: calls from the
    // window's handler, which the monitor may be waiting for, and from other
    // threads go on meanwhile.
    FinishStop(stop);
    return result;
}
