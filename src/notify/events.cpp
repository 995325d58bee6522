// Change events: each record of the driver becomes a change of the node store
// and then a WM_DEVICECHANGE message to the registered window.  The store is
// changed first, so that a window which enumerates while it handles the
// message already sees the change; the message is sent without the store lock.
#include <atomic>
#include <cstring>
#include <new>

#include "../cfgmgr/cfgmgr.h"
#include "../common/handle_stack.h"
#include "../common/text.h"
#include "../store/discovery.h"
#include "../store/store.h"
#include "notify.h"

namespace {

// The broadcast records.  A record belongs to one message from before its
// send until the send has returned with the window's answer; the window reads
// it only while it handles the message.  A send that gave up (timed out, or
// was ended forcibly) leaves its record to a window that may still handle the
// message later: that record is set aside, never reused, and released when
// the module is unloaded.  The first record is static, so the common case
// allocates nothing; the list is short-lived work under a flag that only
// monitor threads and the unload take, never across a wait.
struct BroadcastEntry {
    BroadcastRecord record;
    BroadcastEntry* next;  // the records made on the heap, in a list after the static one
    bool inUse;
};

BroadcastEntry g_firstBroadcast;
std::atomic<bool> g_broadcastsGuard{false};

class BroadcastsGuard {
public:
    BroadcastsGuard() {
        while (g_broadcastsGuard.exchange(true, std::memory_order_acquire)) Sleep(0);
    }
    ~BroadcastsGuard() { g_broadcastsGuard.store(false, std::memory_order_release); }
    BroadcastsGuard(const BroadcastsGuard&) = delete;
    BroadcastsGuard& operator=(const BroadcastsGuard&) = delete;
};

// A record that no message uses; null when memory runs out.
BroadcastEntry* AcquireBroadcast() {
    BroadcastsGuard guard;
    for (BroadcastEntry* entry = &g_firstBroadcast; entry != nullptr; entry = entry->next) {
        if (!entry->inUse) {
            entry->inUse = true;
            return entry;
        }
    }
    BroadcastEntry* made = new (std::nothrow) BroadcastEntry();
    if (made == nullptr) return nullptr;
    made->inUse = true;
    made->next = g_firstBroadcast.next;
    g_firstBroadcast.next = made;
    return made;
}

// Gives the record back for the next message, or sets it aside for good when
// the window may still read it.
void ReturnBroadcast(BroadcastEntry* entry, bool reusable) {
    BroadcastsGuard guard;
    if (reusable) entry->inUse = false;
}

// A removal names a reader: one that names the root or the hub (which would
// take every reader with it, and every later arrival with no hub to hang on)
// is not the driver's to make.
bool NamesTheRootOrTheHub(const char* idText) {
    return text::CompareIgnoreCase(idText, kRootId, kIdTextSize) == 0 ||
           text::CompareIgnoreCase(idText, kHubId, kIdTextSize) == 0;
}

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

void ReleaseSetAsideBroadcasts() {
    BroadcastsGuard guard;
    BroadcastEntry* entry = g_firstBroadcast.next;
    g_firstBroadcast.next = nullptr;
    g_firstBroadcast.inUse = false;
    while (entry != nullptr) {
        BroadcastEntry* next = entry->next;
        delete entry;
        entry = next;
    }
}

size_t SetAsideBroadcastCount() {
    BroadcastsGuard guard;
    size_t count = 0;
    for (BroadcastEntry* entry = &g_firstBroadcast; entry != nullptr; entry = entry->next) {
        if (entry->inUse) ++count;
    }
    return count;
}

BOOL ResyncReaders(MonitorContext* context) {
    if (context == nullptr) return FALSE;
    StoreLock lock;
    if (!lock.held() || !MonitorRunning(*context)) return FALSE;
    DEVINST hub = 0;
    if (CM_Locate_DevNodeA(&hub, kHubId, 0) != CR_SUCCESS || hub == 0) return FALSE;
    // Each pass takes one reader with its subtree; the count bounds the loop
    // whatever the tree holds.
    for (size_t left = NodeCount(); left > 0; --left) {
        DEVINST child = 0;
        if (CM_Get_Child(&child, hub, 0) != CR_SUCCESS || child == 0 || !RemoveNode(child)) break;
    }
    EnumLegacyReaders(hub);
    return TRUE;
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
    // Taken before the store changes, so that a change is never left without
    // its message for want of memory.
    BroadcastEntry* entry = AcquireBroadcast();
    if (entry == nullptr) return FALSE;
    BroadcastRecord& broadcast = entry->record;
    ResetBroadcast(broadcast);

    bool changed = false;
    {
        // The change and the test of the stop share one hold of the store
        // lock: from a stop's beginning until a registration takes the
        // monitor back this monitor changes nothing.
        // The search and the deletion share it too, so that the node found is
        // the node deleted.
        StoreLock lock;
        if (lock.held() && MonitorRunning(*context)) {
            if (event.kind == kDbtDeviceArrival) {
                DEVINST node = 0;
                changed = AddReaderNode(&node, idText) == TRUE;
            } else if (event.kind == kDbtDeviceRemoveComplete && !NamesTheRootOrTheHub(idText)) {
                const DEVINST node = FindNodeById(idText);
                changed = node != 0 && RemoveNode(node) == TRUE;
            }
        }
    }
    const BOOL result = event.kind == kDbtDeviceArrival && !changed ? FALSE : TRUE;
    if (!changed) {
        ReturnBroadcast(entry, true);
        return result;
    }

    FillBroadcastName(broadcast, event);
    const HWND recipient = context->recipient.load(std::memory_order_acquire);
    // Announced before the send, so that a stop called inside the window's
    // handler of this message knows that the monitor waits for it.
    context->sendingTo.store(recipient, std::memory_order_seq_cst);
    LRESULT sent = 0;
    DWORD error = ERROR_SUCCESS;
    {
        SafeSpan span(*context);
        sent = SendMessageTimeoutA(recipient, WM_DEVICECHANGE, event.kind, reinterpret_cast<LPARAM>(&broadcast),
                                   SMTO_NORMAL, kSendTimeoutMs, nullptr);
        if (sent == 0) error = GetLastError();
    }
    context->sendingTo.store(nullptr, std::memory_order_seq_cst);
    // A window that was never reached cannot read the record later.
    ReturnBroadcast(entry, sent != 0 || error == ERROR_INVALID_WINDOW_HANDLE);
    return result;
}
