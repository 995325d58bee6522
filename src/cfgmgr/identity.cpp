// A node's device ID and status.  Both functions look the node up and copy
// what they answer with under the store lock, and write to the caller's
// memory only after giving it back, each write a guarded step: a write that
// faults ends the call with CR_NO_SUCH_DEVNODE.  A null output is tested
// before the step that would write through it and gives CR_NO_SUCH_DEVNODE
// there; the steps before it decide as usual.
#include <cstring>

#include "../common/exports.h"
#include "../common/guard.h"
#include "../common/text.h"
#include "../store/store.h"

// The handle is looked up before the flags are examined, so a handle not in
// the store gives CR_INVALID_DEVNODE whatever the flags.  The buffer is
// written only when it is large enough, with the ID and its terminator and
// nothing more.
CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST dnDevInst, char* Buffer, ULONG BufferLen, ULONG ulFlags) {
    char id[kDeviceIdSize];
    size_t length = 0;
    {
        StoreLock lock;
        if (!lock.held()) return CR_NO_SUCH_DEVNODE;
        const DeviceNode* node = LookupNode(dnDevInst);
        if (node == nullptr) return CR_INVALID_DEVNODE;
        if (ulFlags != 0) return CR_INVALID_FLAG;
        length = text::BoundedLength(node->deviceId, kDeviceIdSize - 1);
        std::memcpy(id, node->deviceId, length);
        id[length] = 0;
    }
    if (BufferLen < length + 1) return CR_BUFFER_SMALL;
    if (Buffer == nullptr) return CR_NO_SUCH_DEVNODE;
    return guard::Copy(Buffer, id, length + 1) ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
}

// The flags are examined before the handle; neither output is written unless
// the node is found.  The status is stored before the problem number, and
// stays stored when the problem number's place is null or faults.
CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                       ULONG ulFlags) {
    ULONG status = 0;
    ULONG problem = 0;
    {
        StoreLock lock;
        if (!lock.held()) return CR_NO_SUCH_DEVNODE;
        if (ulFlags != 0) return CR_INVALID_FLAG;
        const DeviceNode* node = LookupNode(dnDevInst);
        if (node == nullptr) return CR_NO_SUCH_DEVNODE;
        status = node->status;
        problem = node->problemNumber;
    }
    if (pulStatus == nullptr || !guard::StoreWord(pulStatus, status)) return CR_NO_SUCH_DEVNODE;
    if (pulProblemNumber == nullptr || !guard::StoreWord(pulProblemNumber, problem)) return CR_NO_SUCH_DEVNODE;
    return CR_SUCCESS;
}
