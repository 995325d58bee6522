// The two exports.  One registration is in place at a time: the first builds
// the store and starts the monitor, a second one while it is in place only
// makes its window the recipient, and the unregistration stops the monitor
// and tears the store down.
#include <atomic>
#include <cstring>

#include "../common/exports.h"
#include "../store/discovery.h"
#include "../store/store.h"
#include "notify.h"

namespace {

// Registration and unregistration run one at a time, whichever threads call
// them.  The gate is a flag rather than a kernel object: it can never fail to
// exist, and only calls of these two exports ever wait for it.
std::atomic<bool> g_gateClosed{false};

class RegistrationGate {
public:
    RegistrationGate() {
        while (g_gateClosed.exchange(true, std::memory_order_acquire)) Sleep(1);
    }
    ~RegistrationGate() { g_gateClosed.store(false, std::memory_order_release); }
    RegistrationGate(const RegistrationGate&) = delete;
    RegistrationGate& operator=(const RegistrationGate&) = delete;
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
    if (g_registration != nullptr) {
        Monitor().recipient.store(window, std::memory_order_release);
        return g_registration;
    }
    StartMonitor(window);  // without the device there is no monitor, and no message ever
    HANDLE handle = BuildStore();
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
    // The monitor stops first: no event is then handled across the
    // teardown, and no message about it reaches the window afterwards.
    StopMonitor();
    const BOOL result = DestroyStore();
    g_registration = nullptr;
    return result;
}
