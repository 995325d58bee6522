// Discovery against real registry keys: the tree that a build leaves, which
// instances it accepts, and the reader node that an arrival adds.
#include <cstring>
#include <string>
#include <vector>

#include "store/discovery.h"
#include "support/store_fixture.h"

namespace {

// Writes instance keys under the legacy readers key, builds the store, and compares the device IDs
// of the hub's children with those expected. Control runs from the registry through BuildStore to
// a tree of root, hub and readers; DestroyStore empties it again. Keys have to be written before
// the build, because a build on a built store does not look at the registry again, and so the
// table-driven tests tear down after each case. The tests at the end leave the registry path and
// add single reader nodes with AddReaderNode, which needs a hub to hang them on.
const char kPath[] = "\\\\.\\vxUsbScan0";
const char kHardwareId[] = "USB\\VID_1A2B&PID_0001";

using Discovery = ReaderStoreTest;

TEST_F(Discovery, WithoutLegacyKeyTheTreeIsRootAndHub) {
    const HANDLE registration = BuildStore();
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration, RegistrationHandle());
    ASSERT_NE(tree::Root(), 0u);
    EXPECT_EQ(tree::IdOf(tree::Root()), "USB_CTRL");
    EXPECT_EQ(tree::ChildIdsOf(tree::Root()), std::vector<std::string>{"USB\\ROOT_HUB"});
    EXPECT_TRUE(tree::ChildrenOf(tree::Hub()).empty());
    // The two nodes are the root and the hub: with no legacy key the build still succeeds, and
    // simply has no readers.
    EXPECT_EQ(NodeCount(), 2u);
}

TEST_F(Discovery, LegacyKeyWithoutInstancesGivesNoReader) {
    ASSERT_TRUE(readers::AddLegacyKey());
    ASSERT_NE(BuildStore(), nullptr);
    EXPECT_TRUE(tree::ChildrenOf(tree::Hub()).empty());
    EXPECT_EQ(NodeCount(), 2u);
}

// Readers come in the registry's enumeration order, which is by name.
TEST_F(Discovery, InstancesBecomeReadersInEnumerationOrder) {
    // Added in reverse, so that the order in which the keys were made cannot pass for the order by
    // name that is expected below.
    ASSERT_TRUE(readers::AddReaderInstance("0002", kPath, kHardwareId));
    ASSERT_TRUE(readers::AddReaderInstance("0001", "\\\\.\\vxUsbScan1", kHardwareId));
    ASSERT_NE(BuildStore(), nullptr);
    EXPECT_EQ(tree::ChildIdsOf(tree::Hub()),
              (std::vector<std::string>{"Root\\LEGACY_USBvxFP\\0001", "Root\\LEGACY_USBvxFP\\0002"}));
    EXPECT_TRUE(StoreInvariantsHold());
    // Called on a built store with two good instances present, so a result of 0 comes from the
    // zero hub and not from an empty registry. The count of 4 after it, root, hub and two readers,
    // shows that no node was added.
    EXPECT_EQ(EnumLegacyReaders(0), 0u) << "no hub, nothing read";
    EXPECT_EQ(NodeCount(), 4u);
}

// One registry value to write. An absent value and a present one of zero bytes are different
// cases: kMissing leaves the name out of the key, while Bin("") writes it with no data.
struct Value {
    bool present;
    DWORD type;
    std::string bytes;  // written exactly, terminator only where it is part of the text
};

const Value kMissing = {false, REG_NONE, ""};

// The zero is appended as a counted string, since a plain "\0" literal would be read as empty text
// and add nothing. Sz("") is therefore one byte long, not zero.
Value Sz(const std::string& text) { return {true, REG_SZ, text + std::string(1, '\0')}; }
// Adds no terminator, which lets a case set the exact byte count, such as the seven bytes of
// USB\VID alone.
Value Bin(const std::string& bytes) { return {true, REG_BINARY, bytes}; }
Value Typed(DWORD type, const std::string& bytes) { return {true, type, bytes}; }

struct InstanceCase {
    const char* what;
    Value createFileName;
    Value hardwareId;
    bool accepted;
};

// A failed ASSERT here returns from this helper only; the test is marked as failed, but its loop
// goes on.
void Write(const std::string& instance, const char* name, const Value& value) {
    if (!value.present) return;
    ASSERT_TRUE(readers::SetInstanceValue(instance, name, value.type, value.bytes.data(),
                                          static_cast<DWORD>(value.bytes.size())));
}

// Each case is the first instance of two; the second is a good one, which is
// found whatever became of the first.
TEST_F(Discovery, InstanceAcceptanceByItsValues) {
    const std::string path127 = "\\\\.\\" + std::string(123, 'p');  // 127 characters, 128 bytes with the zero
    // Seven characters of prefix and 120 more make 127, so that with its zero the text fills 128
    // bytes exactly.
    const std::string id127 = "USB\\VID" + std::string(120, 'h');
    // The cases sit on both sides of each limit. A path needs at least 6 bytes, so the
    // four-character prefix with its zero (5) is refused and one more character (6) is accepted. A
    // hardware ID needs 7 bytes, with or without a zero. At the upper end 128 bytes pass only if
    // the last is the zero: the same length without one is refused, as is anything longer. The
    // prefix of the hardware ID is compared without regard to case, and the registry type of
    // either value plays no part.
    const InstanceCase cases[] = {
        {"a good instance", Sz(kPath), Sz(kHardwareId), true},
        {"device path of five characters (6 bytes)", Sz("\\\\.\\x"), Sz(kHardwareId), true},
        {"device path prefix alone (5 bytes)", Sz("\\\\.\\"), Sz(kHardwareId), false},
        {"five characters without the zero (5 bytes)", Bin("\\\\.\\x"), Sz(kHardwareId), false},
        {"device path not beginning \\\\.\\", Sz("C:\\vxUsbScan0"), Sz(kHardwareId), false},
        {"device path of one slash short", Sz("\\.\\vxUsbScan0"), Sz(kHardwareId), false},
        {"no device path", kMissing, Sz(kHardwareId), false},
        {"empty device path", Bin(""), Sz(kHardwareId), false},
        {"hardware ID in lower case", Sz(kPath), Sz("usb\\vid_1a2b&pid_0001"), true},
        {"hardware ID of exactly USB\\VID without zero", Sz(kPath), Bin("USB\\VID"), true},
        {"hardware ID of one letter short", Sz(kPath), Bin("USB\\VI"), false},
        {"hardware ID beginning otherwise", Sz(kPath), Sz("PCI\\VEN_1234"), false},
        {"hardware ID of a near miss", Sz(kPath), Sz("USB\\VIX_1234"), false},
        {"no hardware ID", Sz(kPath), kMissing, false},
        {"empty hardware ID", Sz(kPath), Sz(""), false},
        {"values of other types, read as bytes", Typed(REG_BINARY, std::string("\\\\.\\x", 6)),
         Typed(REG_DWORD, "USB\\VID"), true},
        {"device path of 128 bytes with its zero", Sz(path127), Sz(kHardwareId), true},
        {"device path filling 128 bytes without a zero", Bin(path127 + "q"), Sz(kHardwareId), false},
        {"device path of 129 bytes", Sz(path127 + "q"), Sz(kHardwareId), false},
        {"hardware ID of 128 bytes with its zero", Sz(kPath), Sz(id127), true},
        {"hardware ID filling 128 bytes without a zero", Sz(kPath), Bin(id127 + "h"), false},
        {"hardware ID far longer than the buffer", Sz(kPath), Sz(id127 + std::string(200, 'h')), false},
    };
    for (const InstanceCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(readers::RemoveAllReaderInstances());
        // Null for both values makes a bare key, so that what instance 0000 holds is decided by
        // the two writes that follow.
        ASSERT_TRUE(readers::AddReaderInstance("0000", nullptr, nullptr));
        Write("0000", "CreateFileName", c.createFileName);
        Write("0000", "HardwareID", c.hardwareId);
        ASSERT_TRUE(readers::AddReaderInstance("0001", kPath, kHardwareId));

        ASSERT_NE(BuildStore(), nullptr);
        std::vector<std::string> expected;
        // Pushed before 0001 because the comparison is of ordered lists and 0000 sorts first.
        if (c.accepted) expected.push_back(readers::ReaderDeviceId("0000"));
        expected.push_back(readers::ReaderDeviceId("0001"));
        EXPECT_EQ(tree::ChildIdsOf(tree::Hub()), expected);
        // Without this teardown the next case's build would find a built store and leave this
        // case's readers in the tree.
        EXPECT_TRUE(DestroyStore());
    }
}

// The instance key's name is read into 128 characters: 127 fit and become the
// end of the device ID; a longer name is no reader's and is skipped, and the
// instances after it in the registry's order are still found.
TEST_F(Discovery, InstanceNameThatDoesNotFitIsSkipped) {
    // 127 characters leave room for the terminating zero in a buffer of 128.
    const std::string longest(127, 'A');
    struct NameCase {
        const char* what;
        std::vector<std::string> names;   // every one a good instance
        std::vector<std::string> listed;  // the readers found, in order
    };
    // The names that do not fit are placed first, in the middle, and alone, to show that a skipped
    // one neither ends the enumeration nor leaves a gap. In the second case three long names in a
    // row lie between 0001 and ZZZZ, and both of those are still listed.
    const NameCase cases[] = {
        {"a name of 128 characters that sorts first", {"0000" + std::string(124, 'L'), "0001", "0002"}, {"0001", "0002"}},
        {"names of 128, 160 and 200 characters between readers",
         {"0001", std::string(128, 'M'), std::string(200, 'N'), std::string(160, 'P'), "ZZZZ"},
         {"0001", "ZZZZ"}},
        {"the longest name that fits, then one that does not", {longest, std::string(128, 'M'), "ZZZZ"},
         {longest, "ZZZZ"}},
        {"only a name that does not fit", {std::string(128, 'B')}, {}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(readers::RemoveAllReaderInstances());
        for (const std::string& name : c.names) ASSERT_TRUE(readers::AddReaderInstance(name, kPath, kHardwareId));
        ASSERT_NE(BuildStore(), nullptr);
        std::vector<std::string> expected;
        for (const std::string& name : c.listed) expected.push_back(readers::ReaderDeviceId(name));
        EXPECT_EQ(tree::ChildIdsOf(tree::Hub()), expected);
        // In the second case this is 2 although the registry holds five instances. The call comes
        // after the children were compared, so a second enumeration cannot disturb that check.
        EXPECT_EQ(EnumLegacyReaders(tree::Hub()), c.listed.size()) << "the count is of the instances accepted";
        EXPECT_TRUE(DestroyStore());
    }
}

TEST_F(Discovery, IsReaderInstanceRefusesAMissingKeyAndNullArguments) {
    ASSERT_TRUE(readers::AddReaderInstance("0001", kPath, kHardwareId));
    HKEY legacy = nullptr;
    // The legacy key exists by now because the instance was added beneath it.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, KEY_READ, &legacy), ERROR_SUCCESS);
    EXPECT_TRUE(IsReaderInstance(legacy, "0001"));
    EXPECT_TRUE(IsReaderInstance(legacy, "0001\\")) << "the key path with a final backslash";
    EXPECT_FALSE(IsReaderInstance(legacy, "0002"));
    EXPECT_FALSE(IsReaderInstance(legacy, nullptr));
    EXPECT_FALSE(IsReaderInstance(nullptr, "0001"));
    RegCloseKey(legacy);
}

TEST_F(Discovery, BuildOnABuiltStoreChangesNothing) {
    ASSERT_TRUE(readers::AddReaderInstance("0001", kPath, kHardwareId));
    const HANDLE first = BuildStore();
    ASSERT_NE(first, nullptr);
    const DEVINST root = tree::Root();
    // Added between the two builds: if the second build read the registry, the count would be 4
    // and the hub would have a second child.
    ASSERT_TRUE(readers::AddReaderInstance("0002", kPath, kHardwareId));

    EXPECT_EQ(BuildStore(), first);
    EXPECT_EQ(NodeCount(), 3u);
    EXPECT_EQ(tree::Root(), root);
    EXPECT_EQ(tree::ChildIdsOf(tree::Hub()), std::vector<std::string>{readers::ReaderDeviceId("0001")});
}

// After a teardown the next build reads the registry afresh.
TEST_F(Discovery, RebuildAfterTeardownSeesTheRegistryAnew) {
    ASSERT_TRUE(readers::AddReaderInstance("0001", kPath, kHardwareId));
    ASSERT_NE(BuildStore(), nullptr);
    ASSERT_TRUE(DestroyStore());
    EXPECT_EQ(NodeCount(), 0u);
    EXPECT_EQ(RegistrationHandle(), nullptr);

    // Replacing 0001 by 0003 tells a fresh read from a leftover: a reader kept from the first
    // build would show as 0001.
    ASSERT_TRUE(readers::RemoveReaderInstance("0001"));
    ASSERT_TRUE(readers::AddReaderInstance("0003", kPath, kHardwareId));
    ASSERT_NE(BuildStore(), nullptr);
    EXPECT_EQ(tree::ChildIdsOf(tree::Hub()), std::vector<std::string>{readers::ReaderDeviceId("0003")});
}

TEST_F(Discovery, AddReaderNodeOnAnUnbuiltStoreFindsNoHub) {
    // A nonzero start value makes it visible that the failing call sets the caller's node to 0
    // instead of leaving it untouched.
    DEVINST node = 0xDEAD;
    EXPECT_FALSE(AddReaderNode(&node, "USB\\VID_1A2B&PID_0001\\7"));
    EXPECT_EQ(node, 0u);
    EXPECT_EQ(NodeCount(), 0u);
    // Here both the hub and the place for the result are missing; a null place with a hub present
    // is tried in the append test.
    EXPECT_FALSE(AddReaderNode(nullptr, "USB\\VID_1A2B&PID_0001\\7"));
}

// An arrival's node goes behind the readers that discovery found, which keep
// their places.
TEST_F(Discovery, AddReaderNodeAppendsUnderTheHub) {
    ASSERT_TRUE(readers::AddReaderInstance("0001", kPath, kHardwareId));
    ASSERT_TRUE(readers::AddReaderInstance("0002", kPath, kHardwareId));
    ASSERT_NE(BuildStore(), nullptr);
    // The handles are taken before the arrival, so the checks below compare the nodes themselves
    // and not just their IDs.
    const std::vector<DEVINST> found = tree::ChildrenOf(tree::Hub());

    DEVINST added = 0;
    ASSERT_TRUE(AddReaderNode(&added, "USB\\VID_1A2B&PID_0001\\7"));
    ASSERT_NE(added, 0u);
    DEVINST parent = 0;
    EXPECT_EQ(CM_Get_Parent(&parent, added, 0), CR_SUCCESS);
    EXPECT_EQ(parent, tree::Hub());
    const std::vector<DEVINST> now = tree::ChildrenOf(tree::Hub());
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0], found[0]);
    EXPECT_EQ(now[1], found[1]);
    EXPECT_EQ(now[2], added);
    EXPECT_EQ(tree::IdOf(added), "USB\\VID_1A2B&PID_0001\\7");

    // The store is built and the ID is new, so the null place alone is the reason for the refusal.
    EXPECT_FALSE(AddReaderNode(nullptr, "USB\\VID_1A2B&PID_0001\\8"));
    EXPECT_EQ(tree::ChildrenOf(tree::Hub()).size(), 3u) << "a null place creates nothing";
}

// Differs from the unbuilt case in that a hub did exist: a handle to it kept past the teardown
// would let this call succeed.
TEST_F(Discovery, TeardownLeavesNoHubForArrivals) {
    ASSERT_NE(BuildStore(), nullptr);
    ASSERT_TRUE(DestroyStore());
    DEVINST node = 0xDEAD;
    EXPECT_FALSE(AddReaderNode(&node, "USB\\VID_1\\1"));
    EXPECT_EQ(node, 0u);
}

}  // namespace
