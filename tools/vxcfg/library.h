// vxCfgMgr.dll as the client uses it: loaded by name with LoadLibraryA and
// every function it needs resolved by name with GetProcAddress.  The client
// never links the library, so it starts only against a DLL that has every
// one of these exports.
#pragma once

#include "sdk.h"

struct VxLibrary {
    HMODULE module;
    DWORD(WINAPI* FD_DllGetVersion)(DWORD* version);
    decltype(&::CM_Get_Device_IDA) CM_Get_Device_IDA;
    decltype(&::CM_Get_DevNode_Status) CM_Get_DevNode_Status;
    decltype(&::CM_Get_Parent) CM_Get_Parent;
    decltype(&::RegisterDeviceNotificationA) RegisterDeviceNotificationA;
    decltype(&::UnregisterDeviceNotification) UnregisterDeviceNotification;
    decltype(&::SetupDiGetClassDevsA) SetupDiGetClassDevsA;
    decltype(&::SetupDiEnumDeviceInfo) SetupDiEnumDeviceInfo;
    decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailA) SetupDiGetDeviceInterfaceDetailA;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
};

extern const char kLibraryName[];

// Loads the DLL and resolves every function above.  On failure it has
// printed the one-line reason, holds nothing and answers false.
bool LoadVxLibrary(VxLibrary* library);
void UnloadVxLibrary(VxLibrary* library);
