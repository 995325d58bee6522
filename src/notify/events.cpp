// Change events: each record of the driver becomes a change of the node store
// and then a WM_DEVICECHANGE message to the registered window.  The store is
// changed first, so that a window which enumerates while it handles the
// message already sees the change; the message is sent without the store lock.
#include <cstring>

#include "../cfgmgr/cfgmgr.h"
#include "../common/handle_stack.h"
#include "../common/text.h"
#include "../store/discovery.h"
#include "../store/store.h"
#include "notify.h"

namespace {

// Rewritten for each message; the recipient reads it only while it handles
// the message.  Static, so that it outlives a send that was cut short.
BroadcastRecord g_broadcast;

uint32_t ReadLittleEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A fresh head for the next message: size 32, device-interface type, no
// reserved word, no class GUID, no name.
void ResetBroadcast(BroadcastRecord& record) {
    std::memset(&record, 0, sizeof record);
    record.head.size = sizeof(VxBroadcastDeviceInterface);
    record.head.deviceType = kDbtDevtypDeviceInterface;
}

// dbcc_name from the record's interface name, cut at the end of its field;
// dbcc_size grows by the name's length.  A name that does not convert leaves
// the name empty.
void FillBroadcastName(BroadcastRecord& record, const DriverEventRecord& event) {
    char* name = reinterpret_cast<char*>(&record) + offsetof(VxBroadcastDeviceInterface, name);
    size_t length = 0;
    text::Utf16LeToSingleByte(event.interfaceName, kRecordInterfaceNameUnits, name, kBroadcastNameCapacity, &length);
    record.head.size = static_cast<DWORD>(sizeof(VxBroadcastDeviceInterface) + length);
}

// Deletes the node with that device ID.  The search and the deletion share
// one hold of the store lock, so that the node found is the node deleted and
// a removal is reported only when it changed the store.
bool RemoveNodeById(const char* idText) {
    StoreLock lock;
    if (!lock.held()) return false;
    const DEVINST node = FindNodeById(idText);
    return node != 0 && RemoveNode(node) == TRUE;
}

}  // namespace

DriverEventRecord ParseDriverEventRecord(const uint8_t (&bytes)[kDriverEventRecordSize]) {
    DriverEventRecord record;
    record.kind = ReadLittleEndian32(bytes + kRecordKindOffset);
    std::memcpy(record.deviceId, bytes + kRecordDeviceIdOffset, sizeof record.deviceId);
    std::memcpy(record.interfaceName, bytes + kRecordInterfaceNameOffset, sizeof record.interfaceName);
    return record;
}

DEVINST FindNodeById(const char* idText) {
    DEVINST root = 0;
    if (CM_Locate_DevNodeA(&root, nullptr, 0) != CR_SUCCESS || root == 0) return 0;
    return SearchSubtree(root, idText);
}

DEVINST SearchSubtree(DEVINST node, const char* idText) {
    // The nodes whose children are being searched, innermost last; the search
    // climbs back to them for their next siblings.  `node`'s own level has
    // none, which ends the search after its last sibling.
    // A node whose place cannot be kept has its children left unsearched.
    HandleStack parents;
    while (node != 0) {
        if (NodeIdEquals(node, idText)) return node;
        DEVINST next = 0;
        if (CM_Get_Child(&next, node, 0) == CR_SUCCESS && next != 0 && parents.Push(node)) {
            node = next;
            continue;
        }
        for (;;) {
            if (CM_Get_Sibling(&next, node, 0) == CR_SUCCESS && next != 0) break;
            next = 0;
            if (parents.Empty()) break;
            node = parents.Pop();
        }
        node = next;
    }
    return 0;
}

BOOL HandleDriverEvent(MonitorContext* context) {
    if (context == nullptr) return FALSE;
    const DriverEventRecord event = ParseDriverEventRecord(context->currentRecord);

    char idText[kIdTextSize];
    size_t idLength = 0;
    if (!text::Utf16LeToSingleByte(event.deviceId, kRecordDeviceIdUnits, idText, sizeof idText, &idLength) ||
        idLength == 0) {
        return FALSE;
    }

    BOOL result = TRUE;
    bool changed = false;
    ResetBroadcast(g_broadcast);
    if (event.kind == kDbtDeviceArrival) {
        DEVINST node = 0;
        changed = AddReaderNode(&node, idText) == TRUE;
        if (!changed) result = FALSE;
    } else if (event.kind == kDbtDeviceRemoveComplete) {
        changed = RemoveNodeById(idText);
    }
    if (!changed) return result;

    FillBroadcastName(g_broadcast, event);
    const HWND recipient = context->recipient.load(std::memory_order_acquire);
    SafeSpan span(*context);
    SendMessageTimeoutA(recipient, WM_DEVICECHANGE, event.kind, reinterpret_cast<LPARAM>(&g_broadcast), SMTO_NORMAL,
                        kSendTimeoutMs, nullptr);
    return result;
}
