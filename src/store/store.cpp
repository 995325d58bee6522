// Node operations over the process-wide node list.  Links between nodes are
// pointers inside the store; callers only ever see the issued handle numbers,
// and every handle from outside is looked up in the node list under the lock
// before a node is touched.
#include "store.h"

#include <cstring>
#include <new>

#include "../common/text.h"

namespace {

// The node list: every node, oldest first, linked through the nodes
// themselves, so that adding and removing a node can never fail.  It is
// empty from the moment the module is mapped; the nodes are freed by
// DestroyStore.
DeviceNode* g_firstNode = nullptr;
DeviceNode* g_lastNode = nullptr;
size_t g_nodeCount = 0;
DEVINST g_nextHandle = 1;
HANDLE g_registration = nullptr;

// A number never 0 and not held by a node in the store, so that a stale
// handle never names a newer node until the counter wraps, and not even then
// while its old node lives.
DEVINST IssueHandle() {
    for (;;) {
        const DEVINST candidate = g_nextHandle++;
        if (candidate != 0 && LookupNode(candidate) == nullptr) return candidate;
    }
}

void AppendChild(DeviceNode* parent, DeviceNode* child) {
    if (parent->firstChild == nullptr) {
        parent->firstChild = child;
        return;
    }
    DeviceNode* last = parent->firstChild;
    while (last->nextSibling != nullptr) last = last->nextSibling;
    last->nextSibling = child;
    child->prevSibling = last;
}

void AppendToList(DeviceNode* node) {
    node->listPrev = g_lastNode;
    if (g_lastNode != nullptr) {
        g_lastNode->listNext = node;
    } else {
        g_firstNode = node;
    }
    g_lastNode = node;
    ++g_nodeCount;
}

void RemoveFromList(DeviceNode* node) {
    if (node->listPrev != nullptr) {
        node->listPrev->listNext = node->listNext;
    } else {
        g_firstNode = node->listNext;
    }
    if (node->listNext != nullptr) {
        node->listNext->listPrev = node->listPrev;
    } else {
        g_lastNode = node->listPrev;
    }
    --g_nodeCount;
}

void Unlink(DeviceNode* node) {
    if (node->nextSibling != nullptr) node->nextSibling->prevSibling = node->prevSibling;
    if (node->prevSibling != nullptr) node->prevSibling->nextSibling = node->nextSibling;
    if (node->parent != nullptr && node->parent->firstChild == node) node->parent->firstChild = node->nextSibling;
}

}  // namespace

DeviceNode* LookupNode(DEVINST handle) {
    if (handle == 0) return nullptr;
    for (DeviceNode* node = g_firstNode; node != nullptr; node = node->listNext) {
        if (node->handle == handle) return node;
    }
    return nullptr;
}

DeviceNode* FirstNode() { return g_firstNode; }

size_t NodeCount() { return g_nodeCount; }

DeviceNode* NodeAt(size_t index) {
    DeviceNode* node = g_firstNode;
    for (size_t i = 0; i < index && node != nullptr; ++i) node = node->listNext;
    return node;
}

HANDLE RegistrationHandle() { return g_registration; }

void SetRegistrationHandle(HANDLE handle) { g_registration = handle; }

DEVINST CreateNode(DEVINST parent, const char* deviceId) {
    StoreLock lock;
    if (!lock.held()) return 0;
    DeviceNode* parentNode = nullptr;
    if (parent != 0) {
        parentNode = LookupNode(parent);
        if (parentNode == nullptr) return 0;
    }
    const size_t idLength = deviceId != nullptr ? text::BoundedLength(deviceId, kDeviceIdSize) : 0;
    if (idLength >= kDeviceIdSize) return 0;  // refused rather than cut

    DeviceNode* node = new (std::nothrow) DeviceNode();  // value-initialised: all zero
    if (node == nullptr) return 0;                        // the only step that can fail
    node->handle = IssueHandle();
    node->parent = parentNode;
    if (idLength > 0) std::memcpy(node->deviceId, deviceId, idLength);
    AppendToList(node);
    if (parentNode != nullptr) AppendChild(parentNode, node);
    return node->handle;
}

BOOL DeleteNode(DEVINST handle) {
    StoreLock lock;
    if (!lock.held()) return FALSE;
    DeviceNode* node = LookupNode(handle);
    if (node == nullptr) return FALSE;
    // Children first, oldest first; each deletion makes the next child the first.
    while (node->firstChild != nullptr) {
        if (!DeleteNode(node->firstChild->handle)) return FALSE;
    }
    Unlink(node);
    RemoveFromList(node);
    delete node;
    return TRUE;
}

DEVINST FindNode(DEVINST value) {
    StoreLock lock;
    if (!lock.held()) return 0;
    return LookupNode(value) != nullptr ? value : 0;
}

BOOL NodeIdEquals(DEVINST value, const char* text) {
    StoreLock lock;
    if (!lock.held() || text == nullptr) return FALSE;
    const DeviceNode* node = LookupNode(value);
    if (node == nullptr) return FALSE;
    return text::CompareIgnoreCase(text, node->deviceId, kDeviceIdSize) == 0 ? TRUE : FALSE;
}

BOOL RemoveNode(DEVINST handle) {
    if (handle == 0) {
        SetLastError(LIB_E_NULL_ARGUMENT);
        return FALSE;
    }
    return DeleteNode(handle);
}

BOOL DestroyStore() {
    ReleaseStoreLockEndedThreads();  // the monitor, say, if it was ended forcibly
    StoreLock lock;
    if (!lock.held()) return FALSE;  // unchanged; a later teardown can still run
    if (g_registration == nullptr) return TRUE;
    // The oldest node is the root, so the first pass takes the whole tree.
    while (g_firstNode != nullptr) {
        if (!DeleteNode(g_firstNode->handle)) break;
    }
    HANDLE registration = g_registration;
    g_registration = nullptr;
    return CloseHandle(registration);
}

bool StoreInvariantsHold() {
    StoreLock lock;
    if (!lock.held()) return false;
    size_t counted = 0;
    const DeviceNode* previous = nullptr;
    for (const DeviceNode* node = g_firstNode; node != nullptr; previous = node, node = node->listNext) {
        ++counted;
        if (node->listPrev != previous) return false;
        if (node->handle == 0) return false;
        for (const DeviceNode* later = node->listNext; later != nullptr; later = later->listNext) {
            if (later->handle == node->handle) return false;
        }
        if (node->parent != nullptr && LookupNode(node->parent->handle) != node->parent) return false;
        if (node->parent == nullptr && (node->nextSibling != nullptr || node->prevSibling != nullptr)) return false;
        if (node->prevSibling == nullptr && node->parent != nullptr && node->parent->firstChild != node) return false;
        for (const DeviceNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
            if (child->parent != node || LookupNode(child->handle) != child) return false;
            if (child->nextSibling != nullptr && child->nextSibling->prevSibling != child) return false;
        }
    }
    return counted == g_nodeCount && previous == g_lastNode;
}

void SetNextHandleForTesting(DEVINST next) {
    StoreLock lock;
    if (lock.held()) g_nextHandle = next;
}
