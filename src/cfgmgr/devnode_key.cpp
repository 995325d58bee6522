// The registry key of a device node: "System\CurrentControlSet\Enum\" and the
// node's device ID, under HKEY_LOCAL_MACHINE.  Only existing keys are opened;
// the hardware and the software branch are the same key.
#include <cstring>

#include "../common/exports.h"
#include "../common/guard.h"
#include "../common/text.h"
#include "../store/store.h"

namespace {

constexpr char kEnumKey[] = "System\\CurrentControlSet\\Enum\\";
constexpr size_t kKeyPathSize = MAX_PATH;  // bytes, terminator included
constexpr REGDISPOSITION kOpenExisting = 1;
constexpr ULONG kRegistrySoftware = 1;  // CM_REGISTRY_SOFTWARE; 0 is CM_REGISTRY_HARDWARE

// The node's key path in `path`; false when it would not fit the buffer, in
// which case nothing is opened rather than a shortened path that could name
// another key.
bool BuildKeyPath(const DeviceNode& node, char (&path)[kKeyPathSize]) {
    const size_t prefix = sizeof kEnumKey - 1;
    const size_t id = text::BoundedLength(node.deviceId, kDeviceIdSize);
    if (id >= kDeviceIdSize || prefix + id + 1 > kKeyPathSize) return false;
    std::memcpy(path, kEnumKey, prefix);
    std::memcpy(path + prefix, node.deviceId, id);
    path[prefix + id] = 0;
    return true;
}

}  // namespace

// The arguments are checked before the node is looked up, the disposition and
// the profile before the flags, and the registry is asked only when every
// check has passed.  *phkDevice is null on every result but success; a null
// phkDevice gives CR_NO_SUCH_DEVNODE and nothing is opened.  The two writes
// to *phkDevice are guarded steps made without the store lock: when clearing
// it faults nothing is opened, and when storing the opened key faults the key
// is closed again; both give CR_NO_SUCH_DEVNODE.
CONFIGRET WINAPI CM_Open_DevNode_Key(DEVINST dnDevNode, REGSAM samDesired, ULONG ulHardwareProfile,
                                     REGDISPOSITION Disposition, PHKEY phkDevice, ULONG ulFlags) {
    if (phkDevice == nullptr || !guard::StoreKey(phkDevice, nullptr)) return CR_NO_SUCH_DEVNODE;
    HKEY opened = nullptr;
    {
        StoreLock lock;
        if (!lock.held()) return CR_NO_SUCH_DEVNODE;
        if (Disposition != kOpenExisting || ulHardwareProfile != 0) return CR_ACCESS_DENIED;
        if (ulFlags > kRegistrySoftware) return CR_INVALID_FLAG;
        const DeviceNode* node = LookupNode(dnDevNode);
        if (node == nullptr) return CR_NO_SUCH_DEVNODE;
        char path[kKeyPathSize];
        if (!BuildKeyPath(*node, path)) return CR_INVALID_DEVNODE;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, samDesired, &opened) != ERROR_SUCCESS) return CR_INVALID_DEVNODE;
        if (opened == nullptr) return CR_INVALID_DEVNODE;
    }
    if (!guard::StoreKey(phkDevice, opened)) {
        RegCloseKey(opened);
        return CR_NO_SUCH_DEVNODE;
    }
    return CR_SUCCESS;
}
