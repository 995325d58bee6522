/*
 * Turns calls that answer with a status and an out parameter into plain return values. A failed
 * call becomes an empty string, handle 0 or the end of a list, so the reason for it is lost. No
 * lock is taken here across the calls of one walk, so a walk is not a single snapshot of the
 * store.
 */
#include "cfgmgr/cfgmgr.h"
#include "common/exports.h"
#include "store/store.h"
#include "support/tree_walk.h"

namespace tree {

std::string IdOf(DEVINST node) {
    char buffer[kDeviceIdSize];
    if (CM_Get_Device_IDA(node, buffer, sizeof buffer, 0) != CR_SUCCESS) return std::string();
    return buffer;
}

std::vector<DEVINST> ChildrenOf(DEVINST node) {
    std::vector<DEVINST> children;
    DEVINST child = 0;
    if (CM_Get_Child(&child, node, 0) != CR_SUCCESS) return children;
    do {
        // Each sibling step starts from the handle that the last one stored.
        children.push_back(child);
    } while (CM_Get_Sibling(&child, child, 0) == CR_SUCCESS);
    return children;
}

std::vector<std::string> ChildIdsOf(DEVINST node) {
    std::vector<std::string> ids;
    for (DEVINST child : ChildrenOf(node)) ids.push_back(IdOf(child));
    return ids;
}

DEVINST Root() {
    DEVINST root = 0;
    return CM_Locate_DevNodeA(&root, nullptr, 0) == CR_SUCCESS ? root : 0;
}

DEVINST Hub() {
    DEVINST hub = 0;
    return CM_Get_Child(&hub, Root(), 0) == CR_SUCCESS ? hub : 0;
}

std::vector<DEVINST> MembersOf(HDEVINFO set) {
    std::vector<DEVINST> members;
    for (DWORD index = 0;; ++index) {
        VxDevInfoData info = {};
        if (!SetupDiEnumDeviceInfo(set, index, &info)) break;
        members.push_back(info.devInst);
    }
    return members;
}

}  // namespace tree
