#include "session.h"

#include <string.h>

#include "common/platform_flags.h"
#include "common/text.h"
#include "output.h"

namespace {

const char kWindowClass[] = "vxcfgNotificationWindow";

// Under Wine, a window cannot be created when the prefix's display driver
// finds no display; the "null" driver gives windows without one.  True when
// running under Wine with any other driver chosen (or none, which means the
// default, a real display).
bool WineLacksHeadlessDriver() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
    HKEY drivers = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\Drivers", 0, KEY_READ, &drivers) != ERROR_SUCCESS) {
        return true;
    }
    char graphics[64] = "";
    DWORD size = sizeof graphics - 1;
    DWORD type = 0;
    const LONG result =
        RegQueryValueExA(drivers, "Graphics", nullptr, &type, reinterpret_cast<BYTE*>(graphics), &size);
    RegCloseKey(drivers);
    graphics[size < sizeof graphics ? size : sizeof graphics - 1] = '\0';
    return result != ERROR_SUCCESS || text::CompareIgnoreCase(graphics, "null", sizeof "null") != 0;
}

void ReportWindowFailure(DWORD error) {
    // Some failures of CreateWindowExA leave no error code (Wine's, without
    // a display, among them).
    char cause[48] = "the system gave no error code";
    if (error != 0) FormatText(cause, sizeof cause, "error %lu", error);
    if (WineLacksHeadlessDriver()) {
        PrintError("cannot create the notification window (%s): under Wine without a display, set "
                   "HKCU\\Software\\Wine\\Drivers value Graphics to null (wine reg add "
                   "'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f) and restart the wineserver "
                   "(wineserver -k, then wineserver -p in the background if the simulated driver is to run)",
                   cause);
    } else {
        PrintError("cannot create the notification window (%s)", cause);
    }
}

bool RegisterWindowClass(WNDPROC procedure) {
    WNDCLASSA windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kWindowClass;
    return RegisterClassA(&windowClass) != 0;
}

}  // namespace

bool OpenSession(const VxLibrary& library, WNDPROC procedure, Session* session) {
    session->window = nullptr;
    session->notification = nullptr;
    if (!RegisterWindowClass(procedure)) {
        PrintError("cannot register the window class (error %lu)", GetLastError());
        return false;
    }
    // A top-level window that is never shown: it exists only to receive
    // WM_DEVICECHANGE.
    session->window = CreateWindowExA(0, kWindowClass, "vxcfg", platform::kWindowOverlapped, 0, 0, 0, 0, nullptr, nullptr,
                                      GetModuleHandleA(nullptr), nullptr);
    if (session->window == nullptr) {
        ReportWindowFailure(GetLastError());
        UnregisterClassA(kWindowClass, GetModuleHandleA(nullptr));
        return false;
    }
    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    session->notification =
        library.RegisterDeviceNotificationA(session->window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (session->notification == nullptr) {
        PrintError("RegisterDeviceNotificationA failed: the library could not register the window");
        DestroyWindow(session->window);
        UnregisterClassA(kWindowClass, GetModuleHandleA(nullptr));
        session->window = nullptr;
        return false;
    }
    return true;
}

bool CloseSession(const VxLibrary& library, Session* session) {
    // Messages already sent to the window are taken first, so that the
    // library's monitor is not left waiting on a window that no longer reads.
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, platform::kPeekRemove)) DispatchMessageA(&message);

    const BOOL unregistered = library.UnregisterDeviceNotification(session->notification);
    DestroyWindow(session->window);
    UnregisterClassA(kWindowClass, GetModuleHandleA(nullptr));
    session->window = nullptr;
    session->notification = nullptr;
    if (!unregistered) {
        PrintError("UnregisterDeviceNotification failed");
        return false;
    }
    return true;
}
