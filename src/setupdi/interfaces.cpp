// Device interfaces.  A reader has one interface, its device path; the
// interface record's Reserved word carries the reader's node handle from the
// call that names the interface to the call that reads its path.
#include <cstring>

#include "../common/exports.h"
#include "../common/guard.h"
#include "../common/text.h"
#include "../store/store.h"
#include "setupdi.h"

namespace {

// The first member of `set` whose device path equals `path` exactly (letter
// case significant); 0 when there is none.
DEVINST FindMemberByPath(const DeviceInfoSet& set, const char* path) {
    for (size_t i = 0; i < set.count; ++i) {
        if (std::strncmp(set.entries[i].devicePath, path, kDevicePathSize) == 0) return set.entries[i].devInst;
    }
    return 0;
}

// Appends the opened reader to the caller's set, if that set is still live.
bool AppendToLiveSet(HDEVINFO handle, DEVINST node, const char* path) {
    StoreLock lock;
    if (!lock.held()) return false;
    DeviceInfoSet* set = LookupLiveSet(handle);
    return set != nullptr && AppendEntry(set, node, path);
}

}  // namespace

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, VxDevInfoData* DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        VxDeviceInterfaceData* DeviceInterfaceData) {
    (void)InterfaceClassGuid;
    (void)MemberIndex;  // a reader has one interface, whatever index is asked for
    if (DeviceInfoData == nullptr || DeviceInterfaceData == nullptr) return FALSE;
    if (!IsLiveSet(DeviceInfoSet)) return FALSE;
    // The two records are the caller's: each is read or written in a guarded
    // step, and one that faults gives FALSE.
    DEVINST node = 0;
    if (!guard::LoadWord(&DeviceInfoData->devInst, &node)) return FALSE;
    // Written whether or not the reader is still there.
    if (!guard::StoreWord(&DeviceInterfaceData->reserved, node)) return FALSE;
    return IsNodePresent(node);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, VxDeviceInterfaceData* DeviceInterfaceData,
                                             VxDeviceInterfaceDetailData* DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             VxDevInfoData* DeviceInfoData) {
    if (DeviceInterfaceData == nullptr) return FALSE;
    if (!IsLiveSet(DeviceInfoSet)) return FALSE;
    const DEVINST node = DeviceInterfaceData->reserved;
    // The size and the device are reported before the size test, so that the
    // first call of the usual two learns both.
    if (RequiredSize != nullptr) *RequiredSize = kDetailRequiredSize;
    if (DeviceInfoData != nullptr) DeviceInfoData->devInst = node;
    if (DeviceInterfaceDetailDataSize < kDetailMinimumSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailData == nullptr) return FALSE;
    // The path may be read only after the cbSize word and within the record.
    return ReadDevicePath(node, DeviceInterfaceDetailData->devicePath,
                          DeviceInterfaceDetailDataSize -
                              static_cast<DWORD>(offsetof(VxDeviceInterfaceDetailData, devicePath)));
}

BOOL WINAPI SetupDiOpenDeviceInterfaceA(HDEVINFO DeviceInfoSet, PCSTR DevicePath, DWORD OpenFlags,
                                        VxDeviceInterfaceData* DeviceInterfaceData) {
    (void)OpenFlags;
    if (DeviceInfoSet == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE || DevicePath == nullptr) return FALSE;
    if (!IsLiveSet(DeviceInfoSet)) return FALSE;  // refused before any walk

    // The caller's path is read once, in a guarded step, up to its zero: a
    // read that faults, and a text too long to be a device path, give FALSE.
    char path[kDevicePathSize] = {};
    if (!guard::CopyText(path, DevicePath, sizeof path)) return FALSE;

    // A snapshot of the readers present now; its handles are those written below.
    ::DeviceInfoSet present;
    CollectPresentReaders(&present);
    const DEVINST node = FindMemberByPath(present, path);
    if (node == 0) return FALSE;

    if (!AppendToLiveSet(DeviceInfoSet, node, path)) return FALSE;  // the caller's set unchanged
    if (DeviceInterfaceData != nullptr) DeviceInterfaceData->reserved = node;
    return TRUE;
}
