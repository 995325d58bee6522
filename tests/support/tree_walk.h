// Walks of the node store through the Configuration Manager calls, as the
// library's own callers make them; for tests and fuzzers alike.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace tree {

// The device ID of a node; empty when it is not in the store.
std::string IdOf(DEVINST node);
// The children of a node in their chain order, through CM_Get_Child and
// CM_Get_Sibling.
std::vector<DEVINST> ChildrenOf(DEVINST node);
// The device IDs of those children.
std::vector<std::string> ChildIdsOf(DEVINST node);
// The root through CM_Locate_DevNodeA with no text; 0 when there is none.
DEVINST Root();
// The hub, the root's first child; 0 when there is none.
DEVINST Hub();
// The members of a device information set in index order, through
// SetupDiEnumDeviceInfo until it answers no more.
std::vector<DEVINST> MembersOf(HDEVINFO set);

}  // namespace tree
