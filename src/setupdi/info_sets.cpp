// Device information sets: making them, filling them with the readers present,
// and handing out their members.  The walk goes through the Configuration
// Manager calls, each of which takes and gives back the store lock, so a
// reader removed meanwhile simply fails its next lookup and ends that branch.
#include <algorithm>
#include <new>

#include "../cfgmgr/cfgmgr.h"
#include "../common/exports.h"
#include "../common/text.h"
#include "../store/store.h"
#include "setupdi.h"

namespace {

// Room for the nodes that wait for their next sibling to be asked; the tree
// is three levels deep, so this is never outgrown in practice.
constexpr size_t kWalkStackReserve = 8;

// The visit of one node: an entry when it is a present reader.  A node whose
// entry cannot be made is left out and the walk goes on.
void VisitNode(DeviceInfoSet* set, DEVINST node) {
    try {
        char path[kDevicePathSize] = {};
        if (GetReaderPath(node, path)) AppendEntry(set, node, path);
    } catch (...) {
    }
}

DEVINST ChildOf(DEVINST node) {
    DEVINST child = 0;
    return CM_Get_Child(&child, node, 0) == CR_SUCCESS ? child : 0;
}

DEVINST NextSiblingOf(DEVINST node) {
    DEVINST sibling = 0;
    return CM_Get_Sibling(&sibling, node, 0) == CR_SUCCESS ? sibling : 0;
}

}  // namespace

bool AppendEntry(DeviceInfoSet* set, DEVINST node, const char* path) {
    try {
        DeviceInfoEntry entry{};  // zero-filled, so the path is zero-filled after its text
        entry.devInst = node;
        const size_t length = text::BoundedLength(path, kDevicePathSize - 1);
        std::copy(path, path + length, entry.devicePath);
        set->entries.push_back(entry);  // unchanged when this fails
        return true;
    } catch (...) {
        return false;
    }
}

// Pre-order: a node, then its first child's subtree and that child's following
// siblings, then the node's own following siblings.  The stack holds the nodes
// whose next sibling is still to be asked once their children are done; a
// node without children asks for its sibling at once, so readers side by side
// never deepen the stack.  The calls to CM_Get_Child and CM_Get_Sibling come in
// the order of the recursive form of the walk.
void CollectReaders(DeviceInfoSet* set, DEVINST start) {
    std::vector<DEVINST> pending;
    try {
        pending.reserve(kWalkStackReserve);
    } catch (...) {
        // Pushes below allocate as they go; a failed push skips only that subtree.
    }
    DEVINST node = start;
    while (node != 0) {
        VisitNode(set, node);
        const DEVINST child = ChildOf(node);
        if (child != 0) {
            try {
                pending.push_back(node);
                node = child;
                continue;
            } catch (...) {
                // Without room to come back, the children are not visited.
            }
        }
        node = NextSiblingOf(node);
        while (node == 0 && !pending.empty()) {
            const DEVINST parent = pending.back();
            pending.pop_back();
            node = NextSiblingOf(parent);
        }
    }
}

void CollectPresentReaders(DeviceInfoSet* set) {
    try {
        DEVINST root = 0;
        if (CM_Locate_DevNodeA(&root, nullptr, 0) == CR_SUCCESS) CollectReaders(set, root);
    } catch (...) {
        // The set keeps the entries collected so far.
    }
}

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent) {
    (void)ClassGuid;
    (void)hwndParent;
    std::unique_ptr<DeviceInfoSet> set(new (std::nothrow) DeviceInfoSet());
    return PublishSet(std::move(set));
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags) {
    (void)ClassGuid;
    (void)Enumerator;
    (void)hwndParent;
    (void)Flags;
    try {
        std::unique_ptr<DeviceInfoSet> set(new DeviceInfoSet());
        CollectPresentReaders(set.get());
        return PublishSet(std::move(set));  // handed out only once it is complete
    } catch (...) {
        return nullptr;
    }
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, VxDevInfoData* DeviceInfoData) {
    DEVINST member = 0;
    {
        StoreLock lock;
        if (!lock.held()) return FALSE;
        const ::DeviceInfoSet* set = LookupLiveSet(DeviceInfoSet);
        if (set == nullptr || MemberIndex >= set->entries.size()) return FALSE;
        member = set->entries[MemberIndex].devInst;
    }
    if (DeviceInfoData == nullptr) return FALSE;
    DeviceInfoData->devInst = member;
    return TRUE;
}
