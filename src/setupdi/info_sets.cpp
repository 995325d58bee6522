// Device information sets: making them, filling them with the readers present,
// and handing out their members.  The walk goes through the Configuration
// Manager calls, each of which takes and gives back the store lock, so the
// tree may change between two steps; a node that leaves the tree while the
// walk stands on it is stepped past to the nodes that followed it.
#include <cstring>
#include <new>

#include "../cfgmgr/cfgmgr.h"
#include "../common/exports.h"
#include "../common/handle_stack.h"
#include "../common/text.h"
#include "../store/store.h"
#include "setupdi.h"

namespace {

// The visit of one node: an entry when it is a present reader.  A node whose
// entry cannot be made is left out and the walk goes on.
void VisitNode(DeviceInfoSet* set, DEVINST node) {
    char path[kDevicePathSize] = {};
    if (GetReaderPath(node, path)) AppendEntry(set, node, path);
}

// Room for at least one more entry; false when it cannot be had, the set
// then unchanged.
bool MakeRoom(DeviceInfoSet* set) {
    if (set->count < set->capacity) return true;
    const size_t larger = set->capacity == 0 ? 4 : set->capacity * 2;
    if (larger < set->capacity || larger > static_cast<size_t>(-1) / sizeof(DeviceInfoEntry)) return false;
    DeviceInfoEntry* entries = new (std::nothrow) DeviceInfoEntry[larger];
    if (entries == nullptr) return false;
    if (set->count > 0) std::memcpy(entries, set->entries, set->count * sizeof(DeviceInfoEntry));
    delete[] set->entries;
    set->entries = entries;
    set->capacity = larger;
    return true;
}

DEVINST ChildOf(DEVINST node) {
    DEVINST child = 0;
    return CM_Get_Child(&child, node, 0) == CR_SUCCESS ? child : 0;
}

DEVINST NextSiblingOf(DEVINST node) {
    DEVINST sibling = 0;
    return CM_Get_Sibling(&sibling, node, 0) == CR_SUCCESS ? sibling : 0;
}

enum class Presence { kInStore, kGone, kUnknown };

// Whether the node is still in the store; kUnknown when the lock cannot be had.
Presence PresenceOf(DEVINST node) {
    StoreLock lock;
    if (!lock.held()) return Presence::kUnknown;
    return LookupNode(node) != nullptr ? Presence::kInStore : Presence::kGone;
}

// The first child of `parent` made after `gone`, a child that has left the
// tree: the node that followed `gone` among its siblings, since children are
// only ever added at the end.  0 when there is none (or the parent is gone).
// A child that leaves while it is asked for its sibling sends the search back
// to the first child.
DEVINST FollowerAmongChildren(DEVINST parent, DEVINST gone) {
    DEVINST child = ChildOf(parent);
    while (child != 0) {
        if (MadeAfter(child, gone)) return child;
        const DEVINST next = NextSiblingOf(child);
        child = next == 0 && PresenceOf(child) == Presence::kGone ? ChildOf(parent) : next;
    }
    return 0;
}

// The node that follows `node` and its subtree in pre-order: its next sibling,
// or else the next sibling of the nearest ancestor on `pending` that has one.
// A node that has left the tree meanwhile has no sibling to ask: the walk goes
// on with the node that followed it under its parent.  0 ends the walk: at the
// tree's end, or when the store lock cannot be had to tell a node that has
// left from one that has no sibling.
DEVINST NextAfterSubtree(HandleStack& pending, DEVINST node) {
    for (;;) {
        const DEVINST sibling = NextSiblingOf(node);
        if (sibling != 0) return sibling;
        const Presence presence = PresenceOf(node);
        if (presence == Presence::kUnknown) return 0;
        if (pending.Empty()) return 0;
        if (presence == Presence::kGone) {
            const DEVINST follower = FollowerAmongChildren(pending.Top(), node);
            if (follower != 0) return follower;
        }
        node = pending.Pop();
    }
}

}  // namespace

bool AppendEntry(DeviceInfoSet* set, DEVINST node, const char* path) {
    if (!MakeRoom(set)) return false;  // unchanged when this fails
    DeviceInfoEntry& entry = set->entries[set->count];
    std::memset(&entry, 0, sizeof entry);  // zero-filled, so the path is zero-filled after its text
    entry.devInst = node;
    const size_t length = text::BoundedLength(path, kDevicePathSize - 1);
    std::memcpy(entry.devicePath, path, length);
    ++set->count;
    return true;
}

// Pre-order: a node, then its first child's subtree and that child's following
// siblings, then the node's own following siblings.  The stack holds the nodes
// whose next sibling is still to be asked once their children are done; a
// node without children asks for its sibling at once, so readers side by side
// never deepen the stack.  The calls to CM_Get_Child and CM_Get_Sibling come in
// the order of the recursive form of the walk; a sibling step that finds
// nothing is followed by a look at whether the node is still in the store.
void CollectReaders(DeviceInfoSet* set, DEVINST start) {
    HandleStack pending;
    DEVINST node = start;
    while (node != 0) {
        VisitNode(set, node);
        const DEVINST child = ChildOf(node);
        // Without room to come back, the children are not visited.
        if (child != 0 && pending.Push(node)) {
            node = child;
            continue;
        }
        node = NextAfterSubtree(pending, node);
    }
}

void CollectPresentReaders(DeviceInfoSet* set) {
    DEVINST root = 0;
    if (CM_Locate_DevNodeA(&root, nullptr, 0) == CR_SUCCESS) CollectReaders(set, root);
}

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent) {
    (void)ClassGuid;
    (void)hwndParent;
    return PublishSet(new (std::nothrow) DeviceInfoSet());
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags) {
    (void)ClassGuid;
    (void)Enumerator;
    (void)hwndParent;
    (void)Flags;
    DeviceInfoSet* set = new (std::nothrow) DeviceInfoSet();
    if (set == nullptr) return nullptr;
    CollectPresentReaders(set);
    return PublishSet(set);  // handed out only once it is complete
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, VxDevInfoData* DeviceInfoData) {
    DEVINST member = 0;
    {
        StoreLock lock;
        if (!lock.held()) return FALSE;
        const ::DeviceInfoSet* set = LookupLiveSet(DeviceInfoSet);
        if (set == nullptr || MemberIndex >= set->count) return FALSE;
        member = set->entries[MemberIndex].devInst;
    }
    if (DeviceInfoData == nullptr) return FALSE;
    DeviceInfoData->devInst = member;
    return TRUE;
}
