// An application that ends while it is busy with the library: a registration
// in place, its window enumerating on each message, four threads enumerating
// without pause, and whatever events the driver delivers meanwhile.  After
// RUN_MS it calls ExitProcess(EXIT_CODE), which ends every other thread
// wherever it is before the library's detach runs.  With "heap-held", a
// thread holds the C runtime's heap lock when the process exits, as a thread
// ended inside an allocation would.
// Usage: notify_exit_helper.exe EXIT_CODE RUN_MS [heap-held]
#include <windows.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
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

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const bool heapHeld = argc == 4 && std::strcmp(argv[3], "heap-held") == 0;
    const UINT exitCode = static_cast<UINT>(std::atoi(argv[1]));
    const DWORD runMs = static_cast<DWORD>(std::atoi(argv[2]));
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
    if (heapHeld) {
        const HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::thread([taken] {
            HeapLock(reinterpret_cast<HANDLE>(_get_heap_handle()));
            SetEvent(taken);
            Sleep(INFINITE);
        }).detach();
        WaitForSingleObject(taken, INFINITE);
    }
    ExitProcess(exitCode);
}
