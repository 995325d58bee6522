// Node operations over the process-wide node list.  Links between nodes are
// pointers inside the store; callers only ever see the issued handle numbers,
// and every handle from outside is looked up in the node list under the lock
// before a node is touched.
#include "store.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "../common/text.h"

namespace {

// Owns every node, oldest first.  Constructed before the module entry point
// runs and destroyed after its detach handling; its destruction frees only the
// entries, the nodes having been freed by DestroyStore.
std::vector<DeviceNode*> g_nodes;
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

void Unlink(DeviceNode* node) {
    if (node->nextSibling != nullptr) node->nextSibling->prevSibling = node->prevSibling;
    if (node->prevSibling != nullptr) node->prevSibling->nextSibling = node->nextSibling;
    if (node->parent != nullptr && node->parent->firstChild == node) node->parent->firstChild = node->nextSibling;
}

}  // namespace

DeviceNode* LookupNode(DEVINST handle) {
    if (handle == 0) return nullptr;
    for (DeviceNode* node : g_nodes) {
        if (node->handle == handle) return node;
    }
    return nullptr;
}

size_t NodeCount() { return g_nodes.size(); }

DeviceNode* NodeAt(size_t index) { return index < g_nodes.size() ? g_nodes[index] : nullptr; }

HANDLE RegistrationHandle() { return g_registration; }

void SetRegistrationHandle(HANDLE handle) { g_registration = handle; }

DEVINST CreateNode(DEVINST parent, const char* deviceId) {
    StoreLock lock;
    if (!lock.held()) return 0;
    try {
        DeviceNode* parentNode = nullptr;
        if (parent != 0) {
            parentNode = LookupNode(parent);
            if (parentNode == nullptr) return 0;
        }
        const size_t idLength = deviceId != nullptr ? text::BoundedLength(deviceId, kDeviceIdSize) : 0;
        if (idLength >= kDeviceIdSize) return 0;  // refused rather than cut

        std::unique_ptr<DeviceNode> node(new DeviceNode());  // value-initialised: all zero
        node->handle = IssueHandle();
        node->parent = parentNode;
        std::copy(deviceId, deviceId + idLength, node->deviceId);
        g_nodes.push_back(node.get());  // the only step that can fail; nothing is linked yet
        DeviceNode* created = node.release();
        if (parentNode != nullptr) AppendChild(parentNode, created);
        return created->handle;
    } catch (...) {
        return 0;
    }
}

BOOL DeleteNode(DEVINST handle) {
    StoreLock lock;
    if (!lock.held()) return FALSE;
    try {
        DeviceNode* node = LookupNode(handle);
        if (node == nullptr) return FALSE;
        // Children first, oldest first; each deletion makes the next child the first.
        while (node->firstChild != nullptr) {
            if (!DeleteNode(node->firstChild->handle)) return FALSE;
        }
        Unlink(node);
        g_nodes.erase(std::find(g_nodes.begin(), g_nodes.end(), node));
        delete node;
        return TRUE;
    } catch (...) {
        return FALSE;
    }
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
    try {
        // The oldest node is the root, so the first pass takes the whole tree.
        while (!g_nodes.empty()) {
            if (!DeleteNode(g_nodes.front()->handle)) break;
        }
        // A torn-down store holds no memory: the list gives back its storage too.
        if (g_nodes.empty()) std::vector<DeviceNode*>().swap(g_nodes);
    } catch (...) {
    }
    HANDLE registration = g_registration;
    g_registration = nullptr;
    return CloseHandle(registration);
}

bool StoreInvariantsHold() {
    StoreLock lock;
    if (!lock.held()) return false;
    for (size_t i = 0; i < g_nodes.size(); ++i) {
        const DeviceNode* node = g_nodes[i];
        if (node->handle == 0) return false;
        for (size_t j = i + 1; j < g_nodes.size(); ++j) {
            if (g_nodes[j]->handle == node->handle) return false;
        }
        if (node->parent != nullptr && LookupNode(node->parent->handle) != node->parent) return false;
        if (node->parent == nullptr && (node->nextSibling != nullptr || node->prevSibling != nullptr)) return false;
        if (node->prevSibling == nullptr && node->parent != nullptr && node->parent->firstChild != node) return false;
        for (const DeviceNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
            if (child->parent != node || LookupNode(child->handle) != child) return false;
            if (child->nextSibling != nullptr && child->nextSibling->prevSibling != child) return false;
        }
    }
    return true;
}

void SetNextHandleForTesting(DEVINST next) {
    StoreLock lock;
    if (lock.held()) g_nextHandle = next;
}
