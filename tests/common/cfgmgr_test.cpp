// The Configuration Manager functions over a store built from real registry
// keys: walks, identity, status, the prefix lookup, the order of their
// results, null outputs, and the registry key of a node.
#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/cfgmgr.h"
#include "store/discovery.h"
#include "support/store_fixture.h"
#ifndef _WIN32
#include <hostwin/control.h>
#endif

namespace {

// Both readers get this same hardware ID, so they differ in instance number and device path alone.
const char kHardwareId[] = "USB\\VID_1A2B&PID_0001";
// Stands for a handle value that the store did not give out, used beside 0 and the stale handle.
constexpr DEVINST kMadeUp = 0x7FFF0001;
// Preset into outputs before a call. It differs from 0, so a test can tell an output that was
// cleared (0) from one that was not written (still this pattern).
constexpr ULONG kUntouched = 0xA5A5A5A5;

// A built store with two readers, and a third node made and deleted so that
// its handle is stale.
class CfgMgr : public ReaderStoreTest {
protected:
    // The order matters: the reader instances must be in the registry before BuildStore, because
    // the store is built from those keys. A failed ASSERT here keeps the test body from running,
    // so the tests may rely on the handles below.
    void SetUp() override {
        ReaderStoreTest::SetUp();
        ASSERT_TRUE(readers::AddReaderInstance("0001", "\\\\.\\vxUsbScan0", kHardwareId));
        ASSERT_TRUE(readers::AddReaderInstance("0002", "\\\\.\\vxUsbScan1", kHardwareId));
        ASSERT_NE(BuildStore(), nullptr);
        root = tree::Root();
        hub = tree::Hub();
        const std::vector<DEVINST> found = tree::ChildrenOf(hub);
        ASSERT_EQ(found.size(), 2u);
        first = found[0];
        second = found[1];
        // Added after the two children were read, so it is not among them, and removed again at
        // once. The hub is left with two children, while the variable keeps the value of a handle
        // that was once good.
        ASSERT_TRUE(AddReaderNode(&stale, "USB\\VID_1A2B&PID_0001\\9"));
        ASSERT_TRUE(RemoveNode(stale));
    }

    // The value 0 is no node's handle; the tests below use it both as "none" and as a null handle.
    DEVINST root = 0, hub = 0, first = 0, second = 0, stale = 0;
};

// Every node's links, as CM_Get_Parent, CM_Get_Child and CM_Get_Sibling give
// them; 0 stands for "none", which the last two report as CR_NO_SUCH_DEVNODE.
TEST_F(CfgMgr, WalksFollowTheTree) {
    // One node and what its three links should be. The row for `first`, for example, expects the
    // hub as parent, no child and `second` as sibling, so the child call must fail and still store
    // 0.
    struct Links {
        DEVINST node, parent, child, sibling;
    };
    const Links expected[] = {
        {root, 0, hub, 0},
        {hub, root, first, 0},
        {first, hub, 0, second},
        {second, hub, 0, 0},
    };
    for (const Links& e : expected) {
        SCOPED_TRACE(tree::IdOf(e.node));
        // Set again before each of the three calls, so that an expected 0 shows a write by that
        // call and not a value left by the one before.
        DEVINST out = kUntouched;
        EXPECT_EQ(CM_Get_Parent(&out, e.node, 0), CR_SUCCESS) << "the root's parent is 0, with success";
        EXPECT_EQ(out, e.parent);
        out = kUntouched;
        EXPECT_EQ(CM_Get_Child(&out, e.node, 0), e.child != 0 ? CR_SUCCESS : CR_NO_SUCH_DEVNODE);
        EXPECT_EQ(out, e.child);
        out = kUntouched;
        EXPECT_EQ(CM_Get_Sibling(&out, e.node, 0), e.sibling != 0 ? CR_SUCCESS : CR_NO_SUCH_DEVNODE);
        EXPECT_EQ(out, e.sibling);
    }
    // The table takes `first` and `second` from the order of the hub's children and would also
    // pass with the two readers swapped. These lines tie the order to the instance numbers.
    EXPECT_EQ(tree::IdOf(first), readers::ReaderDeviceId("0001"));
    EXPECT_EQ(tree::IdOf(second), readers::ReaderDeviceId("0002"));
}

TEST_F(CfgMgr, DeviceIdNeedsRoomForItsTerminator) {
    // "USB\ROOT_HUB" has 12 characters and needs 13 bytes with its zero. The remaining 7 of the 20
    // bytes show whether the call writes past the terminator.
    char buffer[20];
    std::memset(buffer, 'Q', sizeof buffer);
    // Room for the 12 characters but not for the zero: the call must refuse rather than give an
    // unterminated or shortened ID.
    EXPECT_EQ(CM_Get_Device_IDA(hub, buffer, 12, 0), CR_BUFFER_SMALL);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'Q')) << "nothing written";
    EXPECT_EQ(CM_Get_Device_IDA(hub, buffer, 0, 0), CR_BUFFER_SMALL);

    EXPECT_EQ(CM_Get_Device_IDA(hub, buffer, 13, 0), CR_SUCCESS);
    EXPECT_STREQ(buffer, "USB\\ROOT_HUB");
    std::memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(CM_Get_Device_IDA(hub, buffer, sizeof buffer, 0), CR_SUCCESS);
    // The explicit length of 20 is needed because the text has a zero inside; without it the
    // string would end after 12 characters and the seven Q's would not be compared.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("USB\\ROOT_HUB\0QQQQQQQ", 20))
        << "only the ID and its zero are written";
}

TEST_F(CfgMgr, EveryNodeReportsStatusAndProblemZero) {
    // Both outputs start with the pattern, so the zeros must come from the call.
    for (DEVINST node : {root, hub, first, second}) {
        ULONG status = kUntouched, problem = kUntouched;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, node, 0), CR_SUCCESS);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(problem, 0u);
    }
}

// The order in which each function examines its handle and its flags, for a
// handle in the store and for handles that are not: null, stale, made up.
TEST_F(CfgMgr, ResultOrderOfHandlesAndFlags) {
    // What the functions give for one combination. `links` holds for the parent, child and sibling
    // calls alike, and `valid` chooses between the hub and the three bad handles.
    struct Row {
        bool valid;
        ULONG flags;
        CONFIGRET deviceId, links, status;
    };
    // The third row tells the orders apart: with a bad handle and bad flags together, the device
    // ID call reports the handle, while the link and status calls report the flags. The second row
    // shows that the highest flag bit is refused like the lowest.
    const Row rows[] = {
        {true, 1, CR_INVALID_FLAG, CR_INVALID_FLAG, CR_INVALID_FLAG},
        {true, 0x80000000u, CR_INVALID_FLAG, CR_INVALID_FLAG, CR_INVALID_FLAG},
        {false, 1, CR_INVALID_DEVNODE, CR_INVALID_FLAG, CR_INVALID_FLAG},
        {false, 0, CR_INVALID_DEVNODE, CR_NO_SUCH_DEVNODE, CR_NO_SUCH_DEVNODE},
    };
    // WINAPI has to be part of the type, since on 32-bit Windows a pointer with another calling
    // convention would not accept these functions.
    typedef CONFIGRET(WINAPI * LinkFn)(PDEVINST, DEVINST, ULONG);
    const LinkFn links[] = {CM_Get_Parent, CM_Get_Child, CM_Get_Sibling};
    for (const Row& row : rows) {
        const std::vector<DEVINST> handles =
            row.valid ? std::vector<DEVINST>{hub} : std::vector<DEVINST>{0, stale, kMadeUp};
        for (DEVINST handle : handles) {
            SCOPED_TRACE(testing::Message() << "handle " << handle << " flags " << row.flags);
            // No row of the table succeeds, so this text must survive each call.
            char buffer[kDeviceIdSize] = "untouched";
            EXPECT_EQ(CM_Get_Device_IDA(handle, buffer, sizeof buffer, row.flags), row.deviceId);
            EXPECT_STREQ(buffer, "untouched");
            for (LinkFn link : links) {
                DEVINST out = kUntouched;
                EXPECT_EQ(link(&out, handle, row.flags), row.links);
                EXPECT_EQ(out, 0u) << "cleared before anything is examined";
            }
            ULONG status = kUntouched, problem = kUntouched;
            EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, handle, row.flags), row.status);
            // Unlike the link functions, the status call does not clear its outputs when it fails.
            EXPECT_EQ(status, kUntouched);
            EXPECT_EQ(problem, kUntouched);
        }
    }
    // A null text with flags 0 finds the root, so the flags alone explain this refusal. The output
    // is not cleared here either.
    DEVINST out = kUntouched;
    EXPECT_EQ(CM_Locate_DevNodeA(&out, nullptr, 1), CR_INVALID_FLAG);
    EXPECT_EQ(out, kUntouched);
}

// Null outputs are tested before use: the steps before the write decide as
// usual, and the write itself gives CR_NO_SUCH_DEVNODE.
TEST_F(CfgMgr, NullOutputsGiveTheResultOfTheirStep) {
    typedef CONFIGRET(WINAPI * LinkFn)(PDEVINST, DEVINST, ULONG);
    // The link functions clear their output as their first step, so a missing output is met before
    // the flags and the handle. That is why flags of 1 give CR_NO_SUCH_DEVNODE here and not
    // CR_INVALID_FLAG.
    for (LinkFn link : {CM_Get_Parent, CM_Get_Child, CM_Get_Sibling}) {
        for (DEVINST handle : {hub, first, stale}) {
            for (ULONG flags : {0u, 1u}) EXPECT_EQ(link(nullptr, handle, flags), CR_NO_SUCH_DEVNODE);
        }
    }
    // These four calls go through the steps in turn: the handle, the flags, the room (12 is one
    // too few), and last the write, which is the first step to meet the null buffer.
    EXPECT_EQ(CM_Get_Device_IDA(stale, nullptr, 100, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(CM_Get_Device_IDA(hub, nullptr, 100, 1), CR_INVALID_FLAG);
    EXPECT_EQ(CM_Get_Device_IDA(hub, nullptr, 12, 0), CR_BUFFER_SMALL);
    EXPECT_EQ(CM_Get_Device_IDA(hub, nullptr, 13, 0), CR_NO_SUCH_DEVNODE);

    ULONG status = kUntouched;
    EXPECT_EQ(CM_Get_DevNode_Status(nullptr, nullptr, hub, 1), CR_INVALID_FLAG);
    EXPECT_EQ(CM_Get_DevNode_Status(nullptr, nullptr, stale, 0), CR_NO_SUCH_DEVNODE);
    // The variable is passed as the problem output here. It stays untouched because the missing
    // status output ends the call first.
    EXPECT_EQ(CM_Get_DevNode_Status(nullptr, &status, hub, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(status, kUntouched);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, nullptr, hub, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(status, 0u) << "the status is stored before the missing problem number is met";

    EXPECT_EQ(CM_Locate_DevNodeA(nullptr, nullptr, 1), CR_INVALID_FLAG);
    // A null text matches the root, so this failure comes from the write. The next call finds no
    // match and gives the same code.
    EXPECT_EQ(CM_Locate_DevNodeA(nullptr, nullptr, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(CM_Locate_DevNodeA(nullptr, "nothing begins so", 0), CR_NO_SUCH_DEVNODE);
}

// The first node in creation order whose ID begins with the text, ASCII
// letters without regard to case.
TEST_F(CfgMgr, LocateMatchesTheFirstIdThatBeginsWithTheText) {
    // Created last, so that the hub, whose whole ID is the beginning of this one, must win for the
    // shorter text.
    DEVINST added = 0;
    ASSERT_TRUE(AddReaderNode(&added, "USB\\ROOT_HUB\\child"));
    struct Case {
        const char* text;
        DEVINST expected;  // 0: no match
    };
    // "USB" begins the IDs of both the root and the hub, and the root wins as the older node.
    // "USB\" differs from "USB_CTRL" in its fourth character and so passes on to the hub. A text
    // that goes on beyond an ID, such as "USB_CTRLX", does not match it.
    const Case cases[] = {
        {nullptr, root},
        {"", root},
        {"USB_CTRL", root},
        {"usb_ctrl", root},
        {"USB", root},
        {"USB\\", hub},
        {"usb\\root_hub", hub},
        {"USB\\ROOT_HUB\\child", added},
        {"root\\legacy_usbvxfp\\", first},
        {"Root\\LEGACY_USBvxFP\\0002", second},
        {"USB_CTRLX", 0},
        {"USB/ROOT_HUB", 0},
        {"Root\\LEGACY_USBvxFP\\0002\\", 0},
        {"nothing begins so", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        DEVINST out = kUntouched;
        EXPECT_EQ(CM_Locate_DevNodeA(&out, c.text, 0), c.expected != 0 ? CR_SUCCESS : CR_NO_SUCH_DEVNODE);
        // Without a match the output keeps its old value, whereas the link functions would have
        // stored 0.
        EXPECT_EQ(out, c.expected != 0 ? c.expected : kUntouched);
    }
    // A text longer than any device ID is compared only as far as an ID goes.
    const std::string longText = "USB_CTRL" + std::string(400, 'x');
    DEVINST out = kUntouched;
    EXPECT_EQ(CM_Locate_DevNodeA(&out, longText.c_str(), 0), CR_NO_SUCH_DEVNODE);
}

TEST_F(CfgMgr, RemovedReaderIsNotInTheStoreAnyMore) {
    ASSERT_TRUE(RemoveNode(first));
    // Taking out the first child must leave the hub linked to the second one, not to nothing.
    EXPECT_EQ(tree::ChildrenOf(hub), std::vector<DEVINST>{second});
    char buffer[kDeviceIdSize];
    EXPECT_EQ(CM_Get_Device_IDA(first, buffer, sizeof buffer, 0), CR_INVALID_DEVNODE);
    DEVINST out = kUntouched;
    EXPECT_EQ(CM_Get_Sibling(&out, first, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(out, 0u);
}

// ---- CM_Open_DevNode_Key ----

constexpr REGDISPOSITION kOpenExisting = 1;

// Reads "CreateFileName" through a key that CM_Open_DevNode_Key gave.
std::string DevicePathThrough(HKEY key) {
    // The buffer is zeroed and the call is offered 127 of its 128 bytes, so the last byte stays
    // zero and the result ends properly even when the stored data has no terminator.
    char buffer[128] = {};
    DWORD size = sizeof buffer - 1;
    if (RegQueryValueExA(key, "CreateFileName", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS) {
        // A text that equals no device path, so a failed read shows up as a failed comparison in
        // the calling test.
        return "(unreadable)";
    }
    return buffer;
}

// Disposition and profile are checked first, then the flags, then the node.
TEST_F(CfgMgr, OpenKeyChecksItsArgumentsInOrder) {
    struct Row {
        REGDISPOSITION disposition;
        ULONG profile, flags;
        bool validNode;
        CONFIGRET expected;
    };
    // The rows combine errors to show which is met first. {0, 0, 2, false} is wrong in three ways
    // and gives the disposition's result; {1, 0, 2, false} gives that of the flags. Flags of 1 are
    // accepted, so in the last row the node decides.
    const Row rows[] = {
        {0, 0, 0, true, CR_ACCESS_DENIED},          {2, 0, 0, true, CR_ACCESS_DENIED},
        {1, 1, 0, true, CR_ACCESS_DENIED},          {0, 0, 2, false, CR_ACCESS_DENIED},
        {1, 0, 2, true, CR_INVALID_FLAG},           {1, 0, 2, false, CR_INVALID_FLAG},
        {1, 0, 0xFFFFFFFFu, true, CR_INVALID_FLAG}, {1, 0, 0, false, CR_NO_SUCH_DEVNODE},
        {1, 0, 1, false, CR_NO_SUCH_DEVNODE},
    };
    for (const Row& row : rows) {
        for (DEVINST node : row.validNode ? std::vector<DEVINST>{first} : std::vector<DEVINST>{0, stale, kMadeUp}) {
            SCOPED_TRACE(testing::Message() << "disposition " << row.disposition << " profile " << row.profile
                                            << " flags " << row.flags << " node " << node);
            // Any non-null value would do. It is not a key and serves to show that a failed call
            // sets the output to null.
            HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
            EXPECT_EQ(CM_Open_DevNode_Key(node, KEY_READ, row.profile, row.disposition, &key, row.flags),
                      row.expected);
            EXPECT_EQ(key, nullptr);
        }
    }
    // RegDisposition_OpenAlways did not create the root's key.
    HKEY key = nullptr;
    EXPECT_EQ(CM_Open_DevNode_Key(root, KEY_READ, 0, 0, &key, 0), CR_ACCESS_DENIED);
    // Asked of the registry directly, because a refusal by itself does not prove that no key was
    // made on the way.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\USB_CTRL", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(CfgMgr, HardwareAndSoftwareBranchOpenTheSameInstanceKey) {
    // These are the two flag values that are accepted. Reading the second reader's path through
    // the key shows that it belongs to this node and not to its sibling.
    for (ULONG flags : {0u, 1u}) {
        HKEY key = nullptr;
        ASSERT_EQ(CM_Open_DevNode_Key(second, KEY_READ, 0, kOpenExisting, &key, flags), CR_SUCCESS) << flags;
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(DevicePathThrough(key), "\\\\.\\vxUsbScan1") << flags;
        // The key belongs to the caller, who has to close it.
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
}

// The root and the hub have no key of their own, and a reader whose instance
// key went away while its node stayed has none either.
TEST_F(CfgMgr, NodeWithoutAKeyIsAnInvalidDevnode) {
    // Removes the registry key alone; the store is not built again, so `first` is still a node.
    // Its result is therefore CR_INVALID_DEVNODE, not the CR_NO_SUCH_DEVNODE of a handle that is
    // not in the store.
    ASSERT_TRUE(readers::RemoveReaderInstance("0001"));
    for (DEVINST node : {root, hub, first}) {
        HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
        EXPECT_EQ(CM_Open_DevNode_Key(node, KEY_READ, 0, kOpenExisting, &key, 0), CR_INVALID_DEVNODE);
        EXPECT_EQ(key, nullptr);
    }
}

// The access mask is handed to the registry unchanged: a key opened for
// setting values only cannot be read through.
TEST_F(CfgMgr, OpenKeyPassesTheAccessMaskOn) {
    HKEY key = nullptr;
    // The open itself must succeed. KEY_SET_VALUE carries no right to query, so a mask widened on
    // the way would let the read below succeed.
    ASSERT_EQ(CM_Open_DevNode_Key(first, KEY_SET_VALUE, 0, kOpenExisting, &key, 1), CR_SUCCESS);
    BYTE buffer[16];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(key, "CreateFileName", nullptr, nullptr, buffer, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

TEST_F(CfgMgr, OpenKeyWithANullPlaceOpensNothing) {
#ifndef _WIN32
    // The host layer counts open keys, which shows that a key opened before the null place was
    // noticed did not stay open. Windows builds leave this check out.
    const size_t before = hostwin::OpenKeyCount();
#endif
    EXPECT_EQ(CM_Open_DevNode_Key(first, KEY_READ, 0, kOpenExisting, nullptr, 0), CR_NO_SUCH_DEVNODE);
    // Disposition 0 would give CR_ACCESS_DENIED with a proper place for the key, so the null place
    // is examined even before the disposition.
    EXPECT_EQ(CM_Open_DevNode_Key(first, KEY_READ, 0, 0, nullptr, 0), CR_NO_SUCH_DEVNODE);
#ifndef _WIN32
    EXPECT_EQ(hostwin::OpenKeyCount(), before);
#endif
}

// The key path is "System\CurrentControlSet\Enum\" and the device ID in 260
// bytes: an ID of 229 characters fits; one of 230 is refused rather than cut
// to a path that names another key.
TEST_F(CfgMgr, KeyPathThatDoesNotFitIsRefusedNotCut) {
    // The prefix has 30 characters, so 30 + 229 + 1 for the zero makes exactly 260.
    const std::string fits(229, 'F');
    // One character longer, and the same up to there: a path cut to 260 bytes would name the key
    // of `fits`, which exists, and the open would wrongly succeed.
    const std::string tooLong = fits + "G";
    for (const std::string& id : {fits, tooLong}) {
        // Clears what an interrupted run may have left, since a leftover key for the long ID would
        // blur the result.
        ASSERT_TRUE(readers::DeleteKeyTree(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + id));
    }
    HKEY made = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("System\\CurrentControlSet\\Enum\\" + fits).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &made, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(made);

    // The nodes are made directly under the hub and not by discovery, so the test controls the
    // exact length of their IDs.
    const DEVINST fitting = CreateNode(hub, fits.c_str());
    const DEVINST overlong = CreateNode(hub, tooLong.c_str());
    ASSERT_NE(fitting, 0u);
    ASSERT_NE(overlong, 0u);
    HKEY key = nullptr;
    EXPECT_EQ(CM_Open_DevNode_Key(fitting, KEY_READ, 0, kOpenExisting, &key, 0), CR_SUCCESS);
    // The key is closed only when one was given, so a failed open does not lead to closing null.
    if (key != nullptr) RegCloseKey(key);
    key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(CM_Open_DevNode_Key(overlong, KEY_READ, 0, kOpenExisting, &key, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(key, nullptr);
    EXPECT_TRUE(readers::DeleteKeyTree(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + fits));
}

// ---- the empty store ----

using EmptyStore = ReaderStoreTest;

// No reader is added and BuildStore is not called, so even a null text, which finds the root in a
// built store, finds nothing.
TEST_F(EmptyStore, NothingIsFound) {
    DEVINST out = kUntouched;
    EXPECT_EQ(CM_Locate_DevNodeA(&out, nullptr, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(CM_Locate_DevNodeA(&out, "", 0), CR_NO_SUCH_DEVNODE);
    // The braces give the three elements one type, which the list needs for its deduction. The
    // value 1 is there as a small number that could pass for a real handle.
    for (DEVINST handle : {DEVINST{0}, DEVINST{1}, kMadeUp}) {
        char buffer[kDeviceIdSize];
        EXPECT_EQ(CM_Get_Device_IDA(handle, buffer, sizeof buffer, 0), CR_INVALID_DEVNODE);
        EXPECT_EQ(CM_Get_Parent(&out, handle, 0), CR_NO_SUCH_DEVNODE);
        EXPECT_EQ(CM_Get_Child(&out, handle, 0), CR_NO_SUCH_DEVNODE);
        EXPECT_EQ(CM_Get_Sibling(&out, handle, 0), CR_NO_SUCH_DEVNODE);
        ULONG status = 0, problem = 0;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, handle, 0), CR_NO_SUCH_DEVNODE);
        HKEY key = nullptr;
        // Disposition, profile and flags are acceptable here, so the missing node is what decides.
        EXPECT_EQ(CM_Open_DevNode_Key(handle, KEY_READ, 0, kOpenExisting, &key, 0), CR_NO_SUCH_DEVNODE);
    }
}

}  // namespace
