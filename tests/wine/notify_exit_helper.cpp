// An application that ends while it is busy with the library: a registration
// in place, its window enumerating on each message, four threads enumerating
// without pause, and whatever events the driver delivers meanwhile.  After
// RUN_MS it calls ExitProcess(EXIT_CODE), which ends every other thread
// wherever it is before the library's detach runs.
// With PLACE (1: its process detach, 2: a static destructor) the registration
// is made instead through notify_detach_helper.dll, which ends it there at
// the exit and writes the unregistration's result and time to REPORT; the
// window then only takes its messages, and no thread enumerates.
// Usage: notify_exit_helper.exe EXIT_CODE RUN_MS [PLACE REPORT]
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "common/types.h"
#include "wine/device_window.h"

namespace {

typedef HANDLE(WINAPI* RegisterFn)(HANDLE, LPVOID, DWORD);
typedef HDEVINFO(WINAPI* GetClassDevsFn)(const GUID*, PCSTR, HWND, DWORD);
typedef BOOL(WINAPI* EnumDeviceInfoFn)(HDEVINFO, DWORD, VxDevInfoData*);
typedef BOOL(WINAPI* DestroyListFn)(HDEVINFO);
typedef CONFIGRET(WINAPI* GetDeviceIdFn)(DEVINST, char*, ULONG, ULONG);

GetClassDevsFn g_getClassDevs;
EnumDeviceInfoFn g_enumDeviceInfo;
DestroyListFn g_destroyList;
GetDeviceIdFn g_getDeviceId;

template <class Fn>
Fn Resolve(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

void EnumerateOnce() {
    const HDEVINFO set = g_getClassDevs(nullptr, nullptr, nullptr, 0x12);
    if (set == nullptr || set == INVALID_HANDLE_VALUE) return;
    VxDevInfoData data = {};
    data.cbSize = sizeof data;
    for (DWORD i = 0; g_enumDeviceInfo(set, i, &data); ++i) {
        char id[260];
        g_getDeviceId(data.devInst, id, sizeof id, 0);
    }
    g_destroyList(set);
}

}  // namespace

typedef BOOL (*HelperRegisterFn)(HWND);
typedef void (*HelperUnregisterAtFn)(int, const char*);

// Registers through the helper DLL, which unregisters at `place` during the
// exit.  Returns the exit code for a step that failed, 0 on success.
int RegisterThroughHelper(int place, const char* report, DeviceWindow* window) {
    const HMODULE helper = LoadLibraryA("notify_detach_helper.dll");
    if (helper == nullptr) return 93;
    const auto helperRegister = Resolve<HelperRegisterFn>(helper, "HelperRegister");
    const auto unregisterAt = Resolve<HelperUnregisterAtFn>(helper, "HelperUnregisterAt");
    if (helperRegister == nullptr || unregisterAt == nullptr) return 94;
    unregisterAt(place, report);
    return helperRegister(window->hwnd()) ? 0 : 95;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return 2;
    const UINT exitCode = static_cast<UINT>(std::atoi(argv[1]));
    const DWORD runMs = static_cast<DWORD>(std::atoi(argv[2]));
    if (argc == 5) {
        DeviceWindow* window = new DeviceWindow();  // never destroyed, as below
        const int failed = RegisterThroughHelper(std::atoi(argv[3]), argv[4], window);
        if (failed != 0) return failed;
        Sleep(runMs);
        ExitProcess(exitCode);
    }
    const HMODULE library = LoadLibraryA("vxCfgMgr.dll");
    if (library == nullptr) return 90;
    const RegisterFn registerNotification = Resolve<RegisterFn>(library, "RegisterDeviceNotificationA");
    g_getClassDevs = Resolve<GetClassDevsFn>(library, "SetupDiGetClassDevsA");
    g_enumDeviceInfo = Resolve<EnumDeviceInfoFn>(library, "SetupDiEnumDeviceInfo");
    g_destroyList = Resolve<DestroyListFn>(library, "SetupDiDestroyDeviceInfoList");
    g_getDeviceId = Resolve<GetDeviceIdFn>(library, "CM_Get_Device_IDA");
    if (!registerNotification || !g_getClassDevs || !g_enumDeviceInfo || !g_destroyList || !g_getDeviceId) return 91;

    // Never destroyed: the process ends with it in use.
    DeviceWindow* window = new DeviceWindow();
    window->SetHandler([](const DeviceWindow::Message&) { EnumerateOnce(); });
    VxBroadcastDeviceInterface filter = {};
    filter.size = sizeof filter;
    filter.deviceType = kDbtDevtypDeviceInterface;
    if (registerNotification(window->hwnd(), &filter, 0) == nullptr) return 92;
    for (int i = 0; i < 4; ++i) {
        std::thread([] {
            for (;;) EnumerateOnce();
        }).detach();
    }
    Sleep(runMs);
    ExitProcess(exitCode);
}
