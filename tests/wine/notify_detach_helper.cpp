// An application's DLL that registers for notifications when asked and
// unregisters in its process detach, where the loader's lock is held: what a
// module does that ends its registration in its detach or in a destructor of
// its static objects.  notify_e2e_tests loads and frees it.
#include <windows.h>
#include <dbt.h>

#include "common/types.h"

namespace {
HDEVNOTIFY g_registration = nullptr;
}

extern "C" __declspec(dllexport) BOOL HelperRegister(HWND window) {
    VxBroadcastDeviceInterface filter = {};
    filter.size = sizeof filter;
    filter.deviceType = kDbtDevtypDeviceInterface;
    g_registration = RegisterDeviceNotificationA(window, &filter, 0);
    return g_registration != nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr && g_registration != nullptr) {
        UnregisterDeviceNotification(g_registration);
        g_registration = nullptr;
    }
    return TRUE;
}
