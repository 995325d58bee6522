#include "watch.h"

#include <stddef.h>
#include <string.h>

#include "common/platform_flags.h"
#include "device.h"
#include "output.h"
#include "readers.h"
#include "session.h"

namespace {

// Set by Ctrl+C, Ctrl+Break or the console's closing.
HANDLE g_stop = nullptr;
// The library the window procedure lists readers with.
const VxLibrary* g_library = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
    SetEvent(g_stop);
    return TRUE;
}

// The interface name from a DEV_BROADCAST_DEVICEINTERFACE_A, read no further
// than the record's own size says.
void CopyInterfaceName(LPARAM parameter, char* name, size_t size) {
    strcpy(name, "(no interface name)");
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(parameter);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
    const size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    if (header->dbch_size <= nameOffset) return;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(parameter);
    const size_t available = header->dbch_size - nameOffset;
    size_t length = 0;
    while (length < available && length + 1 < size && record->dbcc_name[length] != '\0') ++length;
    memcpy(name, record->dbcc_name, length);
    name[length] = '\0';
}

void ReportChange(WPARAM event, LPARAM parameter) {
    const char* kind = event == DBT_DEVICEARRIVAL          ? "arrival"
                       : event == DBT_DEVICEREMOVECOMPLETE ? "removal"
                                                           : nullptr;
    if (kind == nullptr) return;
    char name[1024];
    CopyInterfaceName(parameter, name, sizeof name);
    SYSTEMTIME now;
    GetLocalTime(&now);
    Print("%02u:%02u:%02u.%03u %s %s\n", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, kind, name);
    // The library changes its tree before it sends the message, so the list
    // made here already shows the change.
    PrintReaders(*g_library);
}

LRESULT CALLBACK WatchWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        ReportChange(wParam, lParam);
        return TRUE;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Takes every message waiting for the thread, the library's sent ones
// included.  False once WM_QUIT has come.
bool PumpMessages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, platform::kPeekRemove)) {
        if (message.message == WM_QUIT) return false;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return true;
}

// Serves the window until the stop event, the time limit or WM_QUIT.
bool ServeWindow(DWORD seconds, const char** reason) {
    const DWORD limit = seconds * 1000;
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD timeout = INFINITE;
        if (seconds != 0) {
            const DWORD elapsed = GetTickCount() - start;
            if (elapsed >= limit) break;
            timeout = limit - elapsed;
        }
        const DWORD woken = MsgWaitForMultipleObjects(1, &g_stop, FALSE, timeout, platform::kWakeAllInput);
        if (woken == WAIT_OBJECT_0) {
            *reason = "Ctrl+C";
            return true;
        }
        if (woken == WAIT_TIMEOUT) break;
        if (woken != WAIT_OBJECT_0 + 1) {
            PrintError("waiting for messages failed (error %lu)", GetLastError());
            return false;
        }
        if (!PumpMessages()) {
            *reason = "WM_QUIT";
            return true;
        }
    }
    *reason = "time limit";
    return true;
}

}  // namespace

bool Watch(const VxLibrary& library, DWORD seconds) {
    g_library = &library;
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_stop == nullptr) {
        PrintError("cannot create the stop event (error %lu)", GetLastError());
        return false;
    }
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        PrintError("cannot install the Ctrl+C handler (error %lu)", GetLastError());
        CloseHandle(g_stop);
        return false;
    }
    // Probed before the registration, while the library does not hold the
    // device: the library's monitor fails the same open without a word.
    const DWORD driverError = ProbeDriverDevice();
    if (driverError != ERROR_SUCCESS) PrintError("warning: %s", NoNotificationWarning(driverError).text);
    Session session;
    bool ok = OpenSession(library, WatchWindowProcedure, &session);
    if (ok) {
        if (seconds != 0) {
            Print("watching reader arrivals and removals for %lu s (Ctrl+C ends)\n", seconds);
        } else {
            Print("watching reader arrivals and removals until Ctrl+C\n");
        }
        const char* reason = "";
        ok = PrintReaders(library) && ServeWindow(seconds, &reason);
        if (ok) Print("watch ended (%s)\n", reason);
        ok = CloseSession(library, &session) && ok;
    }
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    CloseHandle(g_stop);
    g_stop = nullptr;
    return ok;
}
