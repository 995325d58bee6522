/*
 * Takes the store lock in each query and copies handles or text out of the nodes, so callers keep
 * plain values rather than node pointers once the lock is released. Apart from the count, a lock
 * that is not had looks the same as an absent node or an empty store.
 */
#include "support/store_view.h"

namespace storeview {

namespace {
// 0 marks a missing link, so a node that is found gives LinksOf four entries whatever its place in
// the tree.
DEVINST HandleOf(const DeviceNode* node) { return node != nullptr ? node->handle : 0; }
}  // namespace

std::vector<DEVINST> LinksOf(DEVINST handle) {
    StoreLock lock;
    const DeviceNode* node = lock.held() ? LookupNode(handle) : nullptr;
    if (node == nullptr) return {};
    return {HandleOf(node->parent), HandleOf(node->firstChild), HandleOf(node->nextSibling),
            HandleOf(node->prevSibling)};
}

std::vector<DEVINST> ChildrenOf(DEVINST parent) {
    StoreLock lock;
    std::vector<DEVINST> children;
    const DeviceNode* node = lock.held() ? LookupNode(parent) : nullptr;
    for (const DeviceNode* c = node != nullptr ? node->firstChild : nullptr; c != nullptr; c = c->nextSibling) {
        children.push_back(c->handle);
    }
    return children;
}

std::vector<DEVINST> ListOrder() {
    StoreLock lock;
    std::vector<DEVINST> order;
    for (size_t i = 0; lock.held() && i < NodeCount(); ++i) order.push_back(NodeAt(i)->handle);
    return order;
}

size_t Count() {
    StoreLock lock;
    return lock.held() ? NodeCount() : static_cast<size_t>(-1);
}

std::string IdOf(DEVINST handle) {
    StoreLock lock;
    const DeviceNode* node = lock.held() ? LookupNode(handle) : nullptr;
    return node != nullptr ? std::string(node->deviceId) : std::string("<not in the store>");
}

}  // namespace storeview
