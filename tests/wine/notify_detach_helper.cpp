// An application's DLL that registers for notifications when asked and ends
// its registration where an application's module may: in its process detach
// (at FreeLibrary, or at process exit, where every other thread has already
// been ended) or in a destructor of its static objects, which the module's
// start-up runs from that same detach.  notify_e2e_tests loads and frees it;
// notify_exit_helper.exe loads it and exits.
#include <windows.h>
#include <dbt.h>

#include <cstdio>

#include "common/types.h"

namespace {

// Where the unregistration is made.
enum Place { kAtFreeLibrary = 0, kDetachAtExit = 1, kDestructorAtExit = 2 };

HDEVNOTIFY g_registration = nullptr;
int g_place = kAtFreeLibrary;
char g_report[MAX_PATH] = {};

// Unregisters, timed; the result and the time go to the report file when one
// was named, as "RESULT MS".
void Unregister() {
    const DWORD start = GetTickCount();
    const BOOL result = UnregisterDeviceNotification(g_registration);
    const DWORD elapsed = GetTickCount() - start;
    g_registration = nullptr;
    if (g_report[0] == '\0') return;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%d %lu\n", result ? 1 : 0, static_cast<unsigned long>(elapsed));
    const HANDLE file = CreateFileA(g_report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

struct UnregistersWhenDestroyed {
    ~UnregistersWhenDestroyed() {
        if (g_place == kDestructorAtExit && g_registration != nullptr) Unregister();
    }
};
UnregistersWhenDestroyed g_static;

}  // namespace

extern "C" __declspec(dllexport) BOOL HelperRegister(HWND window) {
    VxBroadcastDeviceInterface filter = {};
    filter.size = sizeof filter;
    filter.deviceType = kDbtDevtypDeviceInterface;
    g_registration = RegisterDeviceNotificationA(window, &filter, 0);
    return g_registration != nullptr;
}

// Where the registration is to end (a Place), and the file that receives the
// unregistration's result and time (null: none).
extern "C" __declspec(dllexport) void HelperUnregisterAt(int place, const char* report) {
    g_place = place;
    g_report[0] = '\0';
    if (report != nullptr) lstrcpynA(g_report, report, sizeof g_report);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH || g_registration == nullptr) return TRUE;
    const bool atExit = reserved != nullptr;
    if ((g_place == kAtFreeLibrary && !atExit) || (g_place == kDetachAtExit && atExit)) Unregister();
    return TRUE;
}
