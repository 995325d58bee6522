// White-box views of the node store for tests, each read under the store lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "store/store.h"

namespace storeview {

// parent, firstChild, nextSibling, prevSibling of a node as handles; empty
// when the node is not in the store.
std::vector<DEVINST> LinksOf(DEVINST handle);
// The node's children along its sibling chain, first to last.
std::vector<DEVINST> ChildrenOf(DEVINST parent);
// The node list, oldest first.
std::vector<DEVINST> ListOrder();
// The node list's count; (size_t)-1 when the lock is not had.
size_t Count();
// The node's device ID, or "<not in the store>".
std::string IdOf(DEVINST handle);

}  // namespace storeview
