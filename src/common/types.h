// Types and records that cross the library's boundary, in their 32-bit Windows
// layouts.  They are defined here rather than taken from the SDK's setup and
// configuration-manager headers, which declare the very functions that this
// library defines; an SDK-built client test proves that the layouts agree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"
// The library's public declarations: FD_DllGetVersion, LIB_E_NULL_ARGUMENT and
// the reader layout's texts.  The library defines FD_DllGetVersion rather than
// importing it.
#define VXCFGMGR_API
#include "../../include/vxCfgMgr.h"

typedef DWORD DEVINST;
typedef DEVINST* PDEVINST;
typedef DWORD CONFIGRET;
typedef PVOID HDEVINFO;
typedef ULONG REGDISPOSITION;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_ACCESS_DENIED = 0x33;

// Device-change values of the platform.
constexpr DWORD kDbtDeviceArrival = 0x8000;
constexpr DWORD kDbtDeviceRemoveComplete = 0x8004;
constexpr DWORD kDbtDevtypDeviceInterface = 5;

#pragma pack(push, 1)
struct GuidBytes {
    uint8_t bytes[16];
};

struct VxDevInfoData {  // SP_DEVINFO_DATA
    DWORD cbSize;
    GuidBytes classGuid;
    DEVINST devInst;
    DWORD reserved;
};

struct VxDeviceInterfaceData {  // SP_DEVICE_INTERFACE_DATA
    DWORD cbSize;
    GuidBytes interfaceClassGuid;
    DWORD flags;
    DWORD reserved;  // carries the reader's DEVINST between calls
};

struct VxDeviceInterfaceDetailData {  // SP_DEVICE_INTERFACE_DETAIL_DATA_A
    DWORD cbSize;
    char devicePath[1];
};

struct VxBroadcastHeader {  // DEV_BROADCAST_HDR
    DWORD size;
    DWORD deviceType;
    DWORD reserved;
};

struct VxBroadcastDeviceInterface {  // DEV_BROADCAST_DEVICEINTERFACE_A, 32 bytes
    DWORD size;
    DWORD deviceType;
    DWORD reserved;
    GuidBytes classGuid;
    char name[4];
};
#pragma pack(pop)

static_assert(sizeof(VxDevInfoData) == 28, "SP_DEVINFO_DATA is 28 bytes");
static_assert(offsetof(VxDevInfoData, devInst) == 20, "DevInst at byte 20");
static_assert(sizeof(VxDeviceInterfaceData) == 28, "SP_DEVICE_INTERFACE_DATA is 28 bytes");
static_assert(offsetof(VxDeviceInterfaceData, reserved) == 24, "Reserved at byte 24");
static_assert(offsetof(VxDeviceInterfaceDetailData, devicePath) == 4, "DevicePath at byte 4");
static_assert(sizeof(VxBroadcastDeviceInterface) == 32, "DEV_BROADCAST_DEVICEINTERFACE_A is 32 bytes");
static_assert(offsetof(VxBroadcastDeviceInterface, name) == 28, "dbcc_name at byte 28");
