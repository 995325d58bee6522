// The DLL as an application meets it: loaded by name, its exports found by
// name, and the usual enumeration of readers (class devices, each member's
// device ID, its interface and the interface's device path).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/types.h"

class DllClient {
public:
    typedef HANDLE(WINAPI* RegisterFn)(HANDLE, LPVOID, DWORD);
    typedef BOOL(WINAPI* UnregisterFn)(HANDLE);
    typedef HDEVINFO(WINAPI* GetClassDevsFn)(const GUID*, PCSTR, HWND, DWORD);
    typedef BOOL(WINAPI* EnumDeviceInfoFn)(HDEVINFO, DWORD, VxDevInfoData*);
    typedef BOOL(WINAPI* EnumInterfacesFn)(HDEVINFO, VxDevInfoData*, const GUID*, DWORD, VxDeviceInterfaceData*);
    typedef BOOL(WINAPI* InterfaceDetailFn)(HDEVINFO, VxDeviceInterfaceData*, VxDeviceInterfaceDetailData*, DWORD,
                                            PDWORD, VxDevInfoData*);
    typedef BOOL(WINAPI* DestroyListFn)(HDEVINFO);
    typedef CONFIGRET(WINAPI* GetDeviceIdFn)(DEVINST, char*, ULONG, ULONG);

    // One member of a set, as far as the calls for it succeeded.
    struct Member {
        DEVINST devInst = 0;
        bool hasId = false;
        std::string id;
        bool hasInterface = false;
        bool hasPath = false;
        std::string path;
    };

    DllClient() = default;
    ~DllClient();
    DllClient(const DllClient&) = delete;
    DllClient& operator=(const DllClient&) = delete;

    // Loads vxCfgMgr.dll and finds every export used here.
    bool Load();
    HMODULE module() const { return module_; }

    // A registration for device-interface notifications to `window`.
    HANDLE Register(HWND window) const;
    BOOL Unregister(HANDLE handle) const { return unregister_(handle); }

    // The members of a fresh set of present readers, in order; false when no
    // set could be had.
    bool Enumerate(std::vector<Member>* members) const;
    // The device IDs of the members whose ID could be read, in order.
    std::vector<std::string> ReaderIds() const;

private:
    HMODULE module_ = nullptr;
    RegisterFn register_ = nullptr;
    UnregisterFn unregister_ = nullptr;
    GetClassDevsFn getClassDevs_ = nullptr;
    EnumDeviceInfoFn enumDeviceInfo_ = nullptr;
    EnumInterfacesFn enumInterfaces_ = nullptr;
    InterfaceDetailFn interfaceDetail_ = nullptr;
    DestroyListFn destroyList_ = nullptr;
    GetDeviceIdFn getDeviceId_ = nullptr;
};
