// Walking the device tree: a node's parent, first child and next sibling, and
// the first node whose device ID begins with a text.  Each function holds the
// store lock for its whole body and looks its handle up in the node list
// before it follows a link, so a stale or made-up handle is simply not found.
// An output pointer that is null is tested before use and gives the result
// that stands at that point, CR_NO_SUCH_DEVNODE.
#include <cstring>

#include "../common/exports.h"
#include "../common/guard.h"
#include "../common/text.h"
#include "../store/discovery.h"
#include "../store/store.h"
#include "cfgmgr.h"

namespace {

enum class Link { parent, firstChild, nextSibling };

const DeviceNode* Follow(const DeviceNode& node, Link link) {
    switch (link) {
        case Link::parent:
            return node.parent;
        case Link::firstChild:
            return node.firstChild;
        case Link::nextSibling:
            return node.nextSibling;
    }
    return nullptr;
}

// The common form of CM_Get_Parent, CM_Get_Child and CM_Get_Sibling.  The
// output is cleared first, so that every result but success leaves 0 there,
// also when the lock is not had.  `whenNone` is the result for a node that has
// no such link.  Both writes are guarded steps made without the lock; one
// that faults gives CR_NO_SUCH_DEVNODE.
CONFIGRET GetLinked(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags, Link link, CONFIGRET whenNone) {
    if (pdnDevInst == nullptr || !guard::StoreWord(pdnDevInst, 0)) return CR_NO_SUCH_DEVNODE;
    DEVINST found = 0;
    {
        StoreLock lock;
        if (!lock.held()) return CR_NO_SUCH_DEVNODE;
        if (ulFlags != 0) return CR_INVALID_FLAG;
        const DeviceNode* node = LookupNode(dnDevInst);
        if (node == nullptr) return CR_NO_SUCH_DEVNODE;
        const DeviceNode* linked = Follow(*node, link);
        if (linked == nullptr) return whenNone;
        found = linked->handle;
    }
    return guard::StoreWord(pdnDevInst, found) ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
}

}  // namespace

// The root's parent is reported as the null handle, with success.
CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return GetLinked(pdnDevInst, dnDevInst, ulFlags, Link::parent, CR_SUCCESS);
}

CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return GetLinked(pdnDevInst, dnDevInst, ulFlags, Link::firstChild, CR_NO_SUCH_DEVNODE);
}

CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return GetLinked(pdnDevInst, dnDevInst, ulFlags, Link::nextSibling, CR_NO_SUCH_DEVNODE);
}

// A prefix match in the order of creation: the first node whose device ID
// begins with the text (ASCII case ignored) wins, so a null text, which stands
// for the root's ID, finds the root.  The comparison stops at the node's
// terminator at the latest, so no more than a device ID's length of the
// caller's text is read.  Only the library calls it, with its own text and
// output, so it needs no guard.
CONFIGRET WINAPI CM_Locate_DevNodeA(PDEVINST pdnDevInst, const char* pDeviceID, ULONG ulFlags) {
    StoreLock lock;
    if (!lock.held()) return CR_NO_SUCH_DEVNODE;
    if (ulFlags != 0) return CR_INVALID_FLAG;
    const char* wanted = pDeviceID != nullptr ? pDeviceID : kRootId;
    for (const DeviceNode* node = FirstNode(); node != nullptr; node = node->listNext) {
        if (!text::StartsWithIgnoreCase(node->deviceId, wanted)) continue;
        if (pdnDevInst == nullptr) return CR_NO_SUCH_DEVNODE;
        *pdnDevInst = node->handle;
        return CR_SUCCESS;
    }
    return CR_NO_SUCH_DEVNODE;
}
