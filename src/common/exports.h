// The library's exported functions, with the names, argument lists and stdcall
// convention of their Windows declarations.  Pointer arguments are typed with
// the library's own record types (types.h); each is the same size and layout
// as the SDK's.
#pragma once

#include "types.h"

// extern "C" leaves the parameter types out of the symbol name, so two functions declared with it
// cannot share a name. The macro holds no dllexport and by itself exports nothing. On 32-bit x86 a
// WINAPI function takes its own arguments off the stack, 12 bytes for the three of CM_Get_Parent,
// so an argument list of another size unbalances the stack of a client built against the Windows
// declaration.
#define VX_EXPORT extern "C"

// Module frame: FD_DllGetVersion, declared in include/vxCfgMgr.h (through types.h).

// Configuration Manager.
VX_EXPORT CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                                 ULONG ulFlags);
VX_EXPORT CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST dnDevInst, char* Buffer, ULONG BufferLen, ULONG ulFlags);
// A loop that climbs the tree must test the handle as well as the result: at the root the call
// gives CR_SUCCESS and stores 0, so the result alone does not show the top.
VX_EXPORT CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
VX_EXPORT CONFIGRET WINAPI CM_Open_DevNode_Key(DEVINST dnDevNode, REGSAM samDesired, ULONG ulHardwareProfile,
                                               REGDISPOSITION Disposition, PHKEY phkDevice, ULONG ulFlags);

// Notification.
VX_EXPORT HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
VX_EXPORT BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);

// SetupDi.
VX_EXPORT BOOL WINAPI SetupDiCallClassInstaller(DWORD InstallFunction, HDEVINFO DeviceInfoSet,
                                                VxDevInfoData* DeviceInfoData);
VX_EXPORT HKEY WINAPI SetupDiCreateDevRegKeyA(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData, DWORD Scope,
                                              DWORD HwProfile, DWORD KeyType, PVOID InfHandle, PCSTR InfSectionName);
// HDEVINFO is a typedef of PVOID, so the compiler accepts any object pointer as a device set and
// catches no mix-up.
VX_EXPORT HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
VX_EXPORT BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
VX_EXPORT BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, VxDevInfoData* DeviceInfoData);
// The record's reserved field holds the reader's DEVINST for later calls, so a caller must pass
// the filled record on unchanged; one rebuilt from its GUID alone has lost the reader.
VX_EXPORT BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData,
                                                  const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                  VxDeviceInterfaceData* DeviceInterfaceData);
VX_EXPORT HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
// The path starts at byte 4 of the detail record and runs past its one-byte array, so a path of 20
// characters needs 4 + 20 + 1 = 25 bytes.
VX_EXPORT BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                       VxDeviceInterfaceData* DeviceInterfaceData,
                                                       VxDeviceInterfaceDetailData* DeviceInterfaceDetailData,
                                                       DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                       VxDevInfoData* DeviceInfoData);
VX_EXPORT BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData,
                                                        DWORD Property, PDWORD PropertyRegDataType,
                                                        BYTE* PropertyBuffer, DWORD PropertyBufferSize,
                                                        PDWORD RequiredSize);
VX_EXPORT BOOL WINAPI SetupDiGetSelectedDevice(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData);
// The key is the return value itself, whereas CM_Open_DevNode_Key returns a CONFIGRET and has
// phkDevice for the key.
VX_EXPORT HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData, DWORD Scope,
                                           DWORD HwProfile, DWORD KeyType, REGSAM samDesired);
VX_EXPORT BOOL WINAPI SetupDiOpenDeviceInterfaceA(HDEVINFO DeviceInfoSet, PCSTR DevicePath, DWORD OpenFlags,
                                                  VxDeviceInterfaceData* DeviceInterfaceData);
