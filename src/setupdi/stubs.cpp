// The SetupDi functions that applications may call but that have no meaning
// for a reader: each answers with failure, examines no argument, writes
// nothing and leaves the last error alone.  Each is a function of its own so
// that every export has its own address and argument count.
#include "../common/exports.h"

BOOL WINAPI SetupDiCallClassInstaller(DWORD InstallFunction, HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData) {
    (void)InstallFunction;
    (void)DeviceInfoSet;
    (void)DeviceInfoData;
    return FALSE;
}

HKEY WINAPI SetupDiCreateDevRegKeyA(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData, DWORD Scope, DWORD HwProfile,
                                    DWORD KeyType, PVOID InfHandle, PCSTR InfSectionName) {
    (void)DeviceInfoSet;
    (void)DeviceInfoData;
    (void)Scope;
    (void)HwProfile;
    (void)KeyType;
    (void)InfHandle;
    (void)InfSectionName;
    return nullptr;  // a null key, not INVALID_HANDLE_VALUE
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData, DWORD Scope, DWORD HwProfile,
                                 DWORD KeyType, REGSAM samDesired) {
    (void)DeviceInfoSet;
    (void)DeviceInfoData;
    (void)Scope;
    (void)HwProfile;
    (void)KeyType;
    (void)samDesired;
    return nullptr;  // a null key, not INVALID_HANDLE_VALUE
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, BYTE* PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    (void)DeviceInfoSet;
    (void)DeviceInfoData;
    (void)Property;
    (void)PropertyRegDataType;
    (void)PropertyBuffer;
    (void)PropertyBufferSize;
    (void)RequiredSize;
    return FALSE;
}

BOOL WINAPI SetupDiGetSelectedDevice(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData) {
    (void)DeviceInfoSet;
    (void)DeviceInfoData;
    return FALSE;
}
