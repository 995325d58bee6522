// The two exports.  One registration is in place at a time: the first builds
// the store and starts the monitor, a second one while it is in place only
// makes its window the recipient, and the unregistration tears the store down
// and stops the monitor.
#include <atomic>
#include <cstring>

#include "../common/exports.h"
#include "../store/discovery.h"
#include "../store/store.h"
#include "notify.h"

namespace {

// Registration and unregistration run one at a time, whichever threads call
// them.  The gate is a flag rather than a kernel object: it can never fail to
// exist, and only calls of these two exports ever wait for it.  Its holder
// may enter it again: while an unregistration on the recipient's thread waits
// for the monitor, the window's handler of the message let through may
// register or unregister in turn.  Like the store lock, it is waited for at
// most kLockTimeoutMs; a call that does not get it in time gives its failure
// result, so a holder that never leaves (a thread ended inside the call, or a
// window procedure of the holder's that waits for the caller) stalls no one
// for good.
std::atomic<DWORD> g_gateOwner{0};
unsigned g_gateDepth = 0;  // the owner's alone

class RegistrationGate {
public:
    RegistrationGate() : held_(Enter()) {}
    ~RegistrationGate() {
        if (held_ && --g_gateDepth == 0) g_gateOwner.store(0, std::memory_order_release);
    }
    RegistrationGate(const RegistrationGate&) = delete;
    RegistrationGate& operator=(const RegistrationGate&) = delete;
    bool held() const { return held_; }

private:
    static bool Enter() {
        const DWORD self = GetCurrentThreadId();
        if (g_gateOwner.load(std::memory_order_acquire) != self) {
            const DWORD start = GetTickCount();
            DWORD expected = 0;
            while (!g_gateOwner.compare_exchange_weak(expected, self, std::memory_order_acquire)) {
                if (GetTickCount() - start >= kLockTimeoutMs) return false;
                expected = 0;
                Sleep(1);
            }
        }
        ++g_gateDepth;
        return true;
    }

    bool held_;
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

}  // namespace

VX_EXPORT HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    (void)Flags;  // the recipient is always a window
    if (!IsDeviceInterfaceFilter(NotificationFilter)) return nullptr;
    const HWND window = static_cast<HWND>(hRecipient);

    RegistrationGate gate;
    if (!gate.held()) return nullptr;
    if (g_registration != nullptr) {
        MonitorContext* monitor = ActiveMonitor();
        if (monitor != nullptr) monitor->recipient.store(window, std::memory_order_release);
        return g_registration;
    }
    StartMonitor(window);  // without the device there is no monitor, and no message ever
    const HANDLE handle = BuildStore();
    if (handle == nullptr) {
        // The caller sees a failed registration and will not unregister, so
        // the monitor that was started for it must not outlive the call.
        StopMonitor();
        return nullptr;
    }
    g_registration = handle;
    return handle;
}

VX_EXPORT BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    (void)Handle;  // any value ends the one registration
    RegistrationGate gate;
    if (!gate.held()) return FALSE;  // nothing changed; a later call can still end the registration
    // The registration is ended before the monitor is waited for: the monitor
    // changes no store and sends nothing from the stop's beginning on, and a
    // registration made while the stop waits (by the window's handler of a
    // message let through) gets a store and a monitor of its own.
    MonitorContext* monitor = ActiveMonitor();
    SetActiveMonitor(nullptr);
    BeginStop(monitor);
    const BOOL result = DestroyStore();
    g_registration = nullptr;
    FinishStop(monitor);
    return result;
}
