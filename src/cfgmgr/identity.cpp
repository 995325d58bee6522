// A node's device ID and status.  Both functions hold the store lock for their
// whole body.  A null output is tested before the step that would write
// through it and gives CR_NO_SUCH_DEVNODE there; the steps before it decide as
// usual.
#include <cstring>

#include "../common/exports.h"
#include "../common/text.h"
#include "../store/store.h"

// The handle is looked up before the flags are examined, so a handle not in
// the store gives CR_INVALID_DEVNODE whatever the flags.  The buffer is
// written only on success, with the ID and its terminator and nothing more.
CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST dnDevInst, char* Buffer, ULONG BufferLen, ULONG ulFlags) {
    try {
        StoreLock lock;
        if (!lock.held()) return CR_NO_SUCH_DEVNODE;
        if (FindNode(dnDevInst) == 0) return CR_INVALID_DEVNODE;
        if (ulFlags != 0) return CR_INVALID_FLAG;
        const DeviceNode* node = LookupNode(dnDevInst);
        const size_t length = text::BoundedLength(node->deviceId, kDeviceIdSize - 1);
        if (BufferLen < length + 1) return CR_BUFFER_SMALL;
        if (Buffer == nullptr) return CR_NO_SUCH_DEVNODE;
        std::memcpy(Buffer, node->deviceId, length);
        Buffer[length] = 0;
        return CR_SUCCESS;
    } catch (...) {
        return CR_NO_SUCH_DEVNODE;
    }
}

// The flags are examined before the handle; neither output is written unless
// the node is found.  A null problem-number pointer leaves the status stored.
CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                       ULONG ulFlags) {
    try {
        StoreLock lock;
        if (!lock.held()) return CR_NO_SUCH_DEVNODE;
        if (ulFlags != 0) return CR_INVALID_FLAG;
        const DeviceNode* node = LookupNode(dnDevInst);
        if (node == nullptr) return CR_NO_SUCH_DEVNODE;
        if (pulStatus == nullptr) return CR_NO_SUCH_DEVNODE;
        *pulStatus = node->status;
        if (pulProblemNumber == nullptr) return CR_NO_SUCH_DEVNODE;
        *pulProblemNumber = node->problemNumber;
        return CR_SUCCESS;
    } catch (...) {
        return CR_NO_SUCH_DEVNODE;
    }
}
