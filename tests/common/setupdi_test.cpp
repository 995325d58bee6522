// Device information sets and device interfaces, against real registry keys
// and a store built from them, through the static library: the same cases in
// the host build and under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cfgmgr/cfgmgr.h"
#include "common/exports.h"
#include "setupdi/setupdi.h"
#include "store/discovery.h"
#include "store/store.h"
#include "support/reader_registry.h"
#include "support/store_fixture.h"
#include "support/tree_walk.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

// Install gives this to each reader, so readers set up through it differ only in instance name and
// device path.
const char kHardwareId[] = "USB\\VID_1234&PID_5678";

bool Install(const std::string& instance, const std::string& path) {
    return readers::AddReaderInstance(instance, path.c_str(), kHardwareId);
}

// The device path value as zero-terminated text, or as bytes without a zero.
bool SetPathText(const std::string& instance, const std::string& text) {
    // The extra byte counts the zero that c_str() provides, so an empty text is stored as one
    // byte.
    return readers::SetInstanceValue(instance, "CreateFileName", REG_SZ, text.c_str(),
                                     static_cast<DWORD>(text.size() + 1));
}
// Only the characters themselves are stored, so whoever reads the value has to terminate it. The
// 259-byte and 260-byte cases depend on this.
bool SetPathBytes(const std::string& instance, const std::string& bytes) {
    return readers::SetInstanceValue(instance, "CreateFileName", REG_BINARY, bytes.data(),
                                     static_cast<DWORD>(bytes.size()));
}
// False when the instance key cannot be opened or the value was not there, so a case that expects
// to remove the value cannot pass without having done so.
bool DeletePathValue(const std::string& instance) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, readers::InstanceKeyPath(instance).c_str(), 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    const bool deleted = RegDeleteValueA(key, "CreateFileName") == ERROR_SUCCESS;
    RegCloseKey(key);
    return deleted;
}

// A number far from those the tests cause to be issued: the wrap-around test moves the counter
// only to 0xFFFFFFFE and to 1. Going through uintptr_t widens it without a sign on 64-bit hosts.
HDEVINFO const kNeverIssued = reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(0x7FFFFFF0u));

// A node without an ID gives a text that matches no real ID, so a failed lookup shows up as a
// readable mismatch in the comparison that uses it.
std::string DeviceIdOf(DEVINST node) {
    char id[260] = {};
    if (CM_Get_Device_IDA(node, id, sizeof id, 0) != CR_SUCCESS) return "<none>";
    return id;
}

using tree::MembersOf;

// The device IDs of the readers present, as a fresh set lists them.
std::vector<std::string> PresentReaderIds() {
    std::vector<std::string> ids;
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    EXPECT_NE(set, nullptr);
    // The order of the set is kept, because callers compare the result with an ordered list. The
    // IDs are copied out before the set is destroyed.
    for (DEVINST member : MembersOf(set)) ids.push_back(DeviceIdOf(member));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return ids;
}

std::string IdOf(const std::string& instance) { return std::string(kReaderIdPrefix) + instance; }

class SetupDi : public ReaderStoreTest {
protected:
    void SetUp() override {
        ReaderStoreTest::SetUp();
        // The count is taken after the base fixture is ready and compared with its own earlier
        // value rather than with zero, so sets that were alive before the test do not count
        // against it.
        liveSets_ = LiveSetCount();
    }
    void TearDown() override {
        // Checked before the base fixture tears down, so only the test's own calls can have
        // balanced the count. A test that returns early from a failed ASSERT may report its
        // undestroyed set here as well.
        EXPECT_EQ(LiveSetCount(), liveSets_) << "a test left a set undestroyed";
        ReaderStoreTest::TearDown();
    }

    // Installs readers R0, R1, ... with device paths \\.\vxUsbScan0, ... and
    // builds the store from them.
    void BuildWithReaders(unsigned count) {
        // All readers are installed before the store is built, because the store takes its nodes
        // from the registry keys present at that time.
        for (unsigned i = 0; i < count; ++i) {
            ASSERT_TRUE(Install(Instance(i), Path(i)));
        }
        ASSERT_NE(BuildStore(), nullptr);
    }
    static std::string Instance(unsigned i) { return "R" + std::to_string(i); }
    static std::string Path(unsigned i) { return "\\\\.\\vxUsbScan" + std::to_string(i); }

    // The reader node of instance i, found through a fresh set.
    DEVINST ReaderNode(unsigned i) {
        // Stays 0 when no member has the wanted ID; a caller that needs a real node checks for
        // that.
        DEVINST node = 0;
        HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
        for (DEVINST member : MembersOf(set)) {
            if (DeviceIdOf(member) == IdOf(Instance(i))) node = member;
        }
        // This set is destroyed here, so the lookup leaves the count that TearDown compares
        // unchanged. The node number outlives the set because it belongs to the store.
        SetupDiDestroyDeviceInfoList(set);
        return node;
    }

    size_t liveSets_ = 0;
};

// ---- sets ----

TEST_F(SetupDi, BeforeTheStoreIsBuiltEverySetIsEmpty) {
    // The installed reader shows that registry keys alone do not make members: without a store
    // there is no node to list.
    ASSERT_TRUE(Install("R0", "\\\\.\\vxUsbScan0"));  // installed, but no store built from it

    HDEVINFO classDevs = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    HDEVINFO created = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    for (HDEVINFO set : {classDevs, created}) {
        ASSERT_NE(set, nullptr);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        VxDevInfoData info = {};
        info.devInst = 0xAAAA;
        // A marker value set right before the call: if it is still there afterwards, the call set
        // no last error. The 0xAAAA in devInst shows in the same way that nothing was written.
        SetLastError(0x4321);
        EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
        EXPECT_EQ(GetLastError(), 0x4321u) << "no last error of its own";
        EXPECT_EQ(info.devInst, 0xAAAAu) << "nothing written";
    }
    VxDeviceInterfaceData iface = {};
    // Opening by path also needs a node, so it fails although the registry holds exactly this
    // path, and the set stays empty.
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceA(created, "\\\\.\\vxUsbScan0", 0, &iface));
    EXPECT_TRUE(MembersOf(created).empty());
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(classDevs));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(created));
}

TEST_F(SetupDi, MembersComeInCreationOrderWithinTheirIndexes) {
    BuildWithReaders(2);
    const GUID someClass = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    int dummyWindow = 0;
    // The selecting arguments are not examined: null and any other values give the same set.
    HDEVINFO plain = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    // None of these arguments describes the readers, so a set that filtered by class, enumerator
    // or flags would come out different from the plain one.
    HDEVINFO chosen = SetupDiGetClassDevsA(&someClass, "PCI", reinterpret_cast<HWND>(&dummyWindow), 0x12);
    for (HDEVINFO set : {plain, chosen}) {
        ASSERT_NE(set, nullptr);
        const std::vector<DEVINST> members = MembersOf(set);
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(DeviceIdOf(members[0]), IdOf("R0"));
        EXPECT_EQ(DeviceIdOf(members[1]), IdOf("R1"));

        VxDevInfoData info;
        // Filling the whole record with 0x5A makes each untouched field read 0x5A5A5A5A, so a
        // write to cbSize or reserved would be seen.
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &info));
        EXPECT_EQ(info.devInst, members[1]);
        EXPECT_EQ(info.cbSize, 0x5A5A5A5Au) << "only DevInst is written";
        EXPECT_EQ(info.reserved, 0x5A5A5A5Au);
        // With two members, index 2 is the first one outside. 0xFFFFFFFF would pass a bounds check
        // done with signed numbers, where it is -1.
        for (DWORD beyond : {2u, 3u, 0xFFFFFFFFu}) {
            std::memset(&info, 0x5A, sizeof info);
            EXPECT_FALSE(SetupDiEnumDeviceInfo(set, beyond, &info)) << beyond;
            EXPECT_EQ(info.devInst, 0x5A5A5A5Au) << beyond;
        }
        EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, nullptr)) << "a member, but nowhere to put it";
    }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(plain));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(chosen));
}

TEST_F(SetupDi, AMemberIsANodeOfTheStoreWithItsInstanceKey) {
    BuildWithReaders(1);
    const DEVINST node = ReaderNode(0);
    ASSERT_NE(node, 0u);
    DEVINST parent = 0;
    // The reader hangs below the hub node, which shows that the member is part of the store's tree
    // and not a record made up for the set.
    ASSERT_EQ(CM_Get_Parent(&parent, node, 0), CR_SUCCESS);
    EXPECT_EQ(DeviceIdOf(parent), kHubId);
    HKEY key = nullptr;
    ASSERT_EQ(CM_Open_DevNode_Key(node, KEY_READ, 0, 1, &key, 0), CR_SUCCESS);
    char value[260] = {};
    // In: the room in value. Out: the bytes stored. The zeroed buffer keeps the text terminated
    // for the comparison below.
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, "CreateFileName", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(value, "\\\\.\\vxUsbScan0");
    // CM_Open_DevNode_Key hands out an ordinary registry key, which the caller has to close.
    RegCloseKey(key);
}

// What makes a node a member.  Each case's reader is installed as a reader so
// that the store holds its node; then its path value is changed as the case
// says before the set is made.
struct MembershipCase {
    const char* name;
    // Runs after the store is built and returns whether the registry edit worked. The test asserts
    // on it, so a failed edit is not mistaken for a membership result.
    std::function<bool(const std::string& instance)> change;
    bool member;
};

TEST_F(SetupDi, MembershipFollowsTheDevicePathValue) {
    // The prefix \\.\vxUsbScan has 13 characters, so 246 letters complete a path of 259, which
    // with its zero takes 260 bytes. One letter more makes 260 characters, and the zero no longer
    // fits into 260 bytes.
    const std::string fill259(259 - 13, 'A');
    const std::string fill260(260 - 13, 'A');
    const std::vector<MembershipCase> cases = {
        {"unchanged", [](const std::string&) { return true; }, true},
        {"prefix in other letter case",
         [](const std::string& i) { return SetPathText(i, "\\\\.\\VXUSBSCAN7"); }, true},
        {"the prefix alone",
         [](const std::string& i) { return SetPathText(i, "\\\\.\\vxUsbScan"); }, true},
        {"another name behind \\\\.\\",
         [](const std::string& i) { return SetPathText(i, "\\\\.\\OtherDev0"); }, false},
        {"no value", [](const std::string& i) { return DeletePathValue(i); }, false},
        {"instance key deleted", [](const std::string& i) { return readers::RemoveReaderInstance(i); }, false},
        {"259 characters and the zero fill the buffer exactly",
         [fill259](const std::string& i) {
             return SetPathText(i, "\\\\.\\vxUsbScan" + fill259);
         },
         true},
        {"260 characters do not fit",
         [fill260](const std::string& i) {
             return SetPathText(i, "\\\\.\\vxUsbScan" + fill260);
         },
         false},
        {"260 bytes without a zero fill the buffer and do not fit",
         [fill260](const std::string& i) {
             return SetPathBytes(i, "\\\\.\\vxUsbScan" + fill260);
         },
         false},
        {"259 bytes without a zero are terminated behind the data",
         [fill259](const std::string& i) {
             return SetPathBytes(i, "\\\\.\\vxUsbScan" + fill259);
         },
         true},
    };
    // Each reader starts with a valid path, so its node gets into the store and only the later
    // change decides membership.
    for (size_t c = 0; c < cases.size(); ++c) {
        ASSERT_TRUE(Install("C" + std::to_string(c), "\\\\.\\vxUsbScan" + std::to_string(c)));
    }
    ASSERT_NE(BuildStore(), nullptr);
    std::vector<std::string> expected;
    // The expected IDs are collected in case order and compared in that order. The names C0 to C9
    // sort the same as text and as numbers; an eleventh case would be C10, which sorts before C2.
    for (size_t c = 0; c < cases.size(); ++c) {
        const std::string instance = "C" + std::to_string(c);
        ASSERT_TRUE(cases[c].change(instance)) << cases[c].name;
        if (cases[c].member) expected.push_back(IdOf(instance));
    }
    EXPECT_EQ(PresentReaderIds(), expected);
}

TEST_F(SetupDi, AMemberKeepsItsPathAsReadAndEveryPathIsTerminated) {
    const std::string fill259(259 - 13, 'B');
    ASSERT_TRUE(Install("R0", "\\\\.\\vxUsbScan0"));
    ASSERT_NE(BuildStore(), nullptr);
    // Changed after the build: the node exists already, and the set made next reads the new value.
    // Its 259 bytes leave one byte of a 260-byte buffer for the terminator.
    ASSERT_TRUE(SetPathBytes("R0", "\\\\.\\vxUsbScan" + fill259));
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    // Opening by the full 259-character path finds the member whose unterminated
    // value was cut at the end of its data.
    const std::string path = "\\\\.\\vxUsbScan" + fill259;
    VxDeviceInterfaceData iface = {};
    EXPECT_TRUE(SetupDiOpenDeviceInterfaceA(set, path.c_str(), 0, &iface));
    // One letter more must not match, which shows that the stored path ends where its data ends.
    // The single member counted next comes from the successful open.
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceA(set, (path + "B").c_str(), 0, &iface));
    EXPECT_EQ(MembersOf(set).size(), 1u);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupDi, ASetIsASnapshotOfItsMoment) {
    BuildWithReaders(2);
    // Taken before the store changes, and checked again after the removal and after the addition.
    HDEVINFO before = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    const std::vector<DEVINST> members = MembersOf(before);
    ASSERT_EQ(members.size(), 2u);
    ASSERT_TRUE(RemoveNode(members[0]));
    EXPECT_EQ(MembersOf(before), members) << "the removed reader stays in the earlier set";
    EXPECT_EQ(PresentReaderIds(), std::vector<std::string>{IdOf("R1")});
    DEVINST added = 0;
    // The reader is not installed again: its instance key and path value outlive the removed node,
    // so the new node with the same ID qualifies at once. It is a new node, though, and so it is
    // listed behind R1.
    ASSERT_TRUE(AddReaderNode(&added, IdOf("R0").c_str()));
    EXPECT_EQ(MembersOf(before), members);
    EXPECT_EQ(PresentReaderIds(), (std::vector<std::string>{IdOf("R1"), IdOf("R0")})) << "the newcomer comes last";
    SetupDiDestroyDeviceInfoList(before);
}

// ---- handles that callers get wrong ----

TEST_F(SetupDi, BadSetHandlesAreRefusedByEveryFunction) {
    BuildWithReaders(1);
    HDEVINFO destroyed = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    VxDevInfoData member = {};
    // A real member is kept from the set while it is valid, so in the calls below the handle is
    // the only wrong argument.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(destroyed, 0, &member));
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(destroyed));

    // The loop creates no set, so the destroyed handle's number cannot be issued again while it is
    // being tried.
    for (HDEVINFO bad : {HDEVINFO(nullptr), HDEVINFO(INVALID_HANDLE_VALUE), destroyed, kNeverIssued}) {
        VxDevInfoData info;
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_FALSE(SetupDiEnumDeviceInfo(bad, 0, &info));
        EXPECT_EQ(info.devInst, 0x5A5A5A5Au);

        VxDeviceInterfaceData iface;
        std::memset(&iface, 0x5A, sizeof iface);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(bad, &member, nullptr, 0, &iface));
        EXPECT_EQ(iface.reserved, 0x5A5A5A5Au);

        // Now holds a real reader node, so the detail query would have a path to return if it
        // accepted the handle.
        iface.reserved = member.devInst;
        DWORD required = 0xAAAA;
        char record[265];
        std::memset(record, 0x5A, sizeof record);
        SetLastError(0x4321);
        auto* detail = reinterpret_cast<VxDeviceInterfaceDetailData*>(record);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(bad, &iface, detail, sizeof record, &required, nullptr));
        EXPECT_EQ(required, 0xAAAAu);
        EXPECT_EQ(GetLastError(), 0x4321u);
        // Offset 4 is the first byte of the path, behind the 4-byte cbSize. A failed read with a
        // good handle puts a zero there, but a refused handle must leave it alone.
        EXPECT_EQ(record[4], 0x5A);

        EXPECT_FALSE(SetupDiOpenDeviceInterfaceA(bad, "\\\\.\\vxUsbScan0", 0, &iface));
        // Compared around the call because destroying a bad handle reports success, so the return
        // value cannot show whether a live set was lost.
        const size_t live = LiveSetCount();
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(bad)) << "nothing to destroy is not a failure";
        EXPECT_EQ(LiveSetCount(), live);
    }
}

TEST_F(SetupDi, HandleNumbersSkipZeroInvalidAndLiveOnWrapAround) {
    // The first set takes 0xFFFFFFFE. The next number, 0xFFFFFFFF, is INVALID_HANDLE_VALUE in 32
    // bits, and 0 would look like a null handle, so the second set gets 1.
    SetNextSetHandleForTesting(0xFFFFFFFEu);
    HDEVINFO last = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    HDEVINFO wrapped = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(last), 0xFFFFFFFEu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wrapped), 1u) << "0xFFFFFFFF and 0 are never handles";
    // Puts the counter back on a number in use: 1 belongs to the wrapped set, so the search moves
    // on to 2.
    SetNextSetHandleForTesting(1);
    HDEVINFO next = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next), 2u) << "a live set's number is not issued again";
    for (HDEVINFO set : {last, wrapped, next}) EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(next)) << "a second destroy does nothing";
}

// ---- interfaces ----

TEST_F(SetupDi, EveryInterfaceIndexGivesTheReadersOneInterface) {
    BuildWithReaders(2);
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    const std::vector<DEVINST> members = MembersOf(set);
    ASSERT_EQ(members.size(), 2u);
    VxDevInfoData info = {};
    // Only devInst is filled in. cbSize stays 0 and the calls succeed all the same, so the size
    // field is not checked.
    info.devInst = members[1];
    // The index is not examined, so success at index 1 or 5 does not mean that there is a second
    // interface; each answer names the same node.
    for (DWORD index : {0u, 1u, 5u, 0xFFFFFFFFu}) {
        VxDeviceInterfaceData iface;
        std::memset(&iface, 0x5A, sizeof iface);
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, nullptr, index, &iface)) << index;
        EXPECT_EQ(iface.reserved, members[1]) << index;
        EXPECT_EQ(iface.cbSize, 0x5A5A5A5Au) << "only Reserved is written";
        EXPECT_EQ(iface.flags, 0x5A5A5A5Au);
    }
    VxDeviceInterfaceData iface = {};
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, nullptr, 0, &iface));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &info, nullptr, 0, nullptr));
    EXPECT_EQ(iface.reserved, 0u) << "nothing written for a null DeviceInfoData";

    ASSERT_TRUE(RemoveNode(members[1]));
    // The fill replaces the 0 left from before, so the check on Reserved can tell a write made by
    // this failing call from an old value.
    std::memset(&iface, 0x5A, sizeof iface);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &info, nullptr, 0, &iface)) << "a removed reader";
    EXPECT_EQ(iface.reserved, members[1]) << "Reserved is written all the same";
    SetupDiDestroyDeviceInfoList(set);
}

// The detail record as a caller lays it out, with guard bytes behind the
// size it states.
struct DetailBuffer {
    // The 16 guard bytes also keep the buffer non-empty for a stated size of 0, so record() is a
    // real pointer even then. 0x5A is below 0x80 and compares equal whether char is signed or not.
    explicit DetailBuffer(DWORD size) : bytes(size + 16, 0x5A), stated(size) {}
    VxDeviceInterfaceDetailData* record() { return reinterpret_cast<VxDeviceInterfaceDetailData*>(bytes.data()); }
    // The path begins right behind the 4-byte cbSize.
    const char* path() const { return bytes.data() + 4; }
    // Checks from the stated size to the end. For a stated size of 3 the last byte of cbSize
    // already belongs to the guard area.
    bool TailUntouched() const {
        for (size_t i = stated; i < bytes.size(); ++i) {
            if (bytes[i] != 0x5A) return false;
        }
        return true;
    }
    std::vector<char> bytes;
    DWORD stated;
};

TEST_F(SetupDi, DetailSizesFromNothingToTheRequiredSize) {
    BuildWithReaders(1);
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    VxDevInfoData info = {};
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    VxDeviceInterfaceData iface = {};
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, nullptr, 0, &iface));

    const std::string path = "\\\\.\\vxUsbScan0";
    // cbSize takes 4 bytes, the path 14 and its zero 1, which makes 19. The case one below, 18,
    // has room for the characters but not for the zero.
    const DWORD exact = static_cast<DWORD>(4 + path.size() + 1);
    struct Case {
        DWORD size;
        bool result;
        DWORD lastError;  // 0x4321: left as it was
    };
    // Up to size 4 there is no room for any path byte, and the last error becomes 122,
    // ERROR_INSUFFICIENT_BUFFER. From 5 up the path is tried: if it does not fit, the call fails
    // without touching the last error. The required size reported is 265 in each case, although 19
    // is enough for this path.
    const std::vector<Case> cases = {
        {0, false, 122}, {1, false, 122}, {2, false, 122}, {3, false, 122}, {4, false, 122},
        {5, false, 0x4321}, {exact - 1, false, 0x4321}, {exact, true, 0x4321}, {265, true, 0x4321},
    };
    for (const Case& c : cases) {
        DetailBuffer detail(c.size);
        // With a smaller stated size this write would reach into the guard bytes and make
        // TailUntouched fail through the test's own doing.
        if (c.size >= 4) detail.record()->cbSize = 0x12345678;  // the caller's own bytes only
        DWORD required = 0;
        VxDevInfoData device = {};
        SetLastError(0x4321);
        EXPECT_EQ(SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.record(), c.size, &required, &device) != FALSE,
                  c.result)
            << c.size;
        EXPECT_EQ(GetLastError(), c.lastError) << c.size;
        EXPECT_EQ(required, 265u) << c.size;
        EXPECT_EQ(device.devInst, info.devInst) << c.size;
        EXPECT_TRUE(detail.TailUntouched()) << "written beyond the stated size " << c.size;
        if (c.size >= 4) {
            EXPECT_EQ(detail.record()->cbSize, 0x12345678u) << "cbSize is not written";
        }
        if (c.result) {
            EXPECT_EQ(std::string(detail.path()), path) << c.size;
        } else if (c.size >= 5) {
            EXPECT_EQ(detail.path()[0], 0) << "a failed read leaves the path empty, size " << c.size;
        }
    }

    DWORD required = 0;
    SetLastError(0x4321);
    // The usual first call of a caller that asks for the size: no record and size 0 fail with 122
    // but still report the required size.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(required, 265u);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 265, nullptr, nullptr))
        << "no record to write into";
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, nullptr, nullptr, 0, &required, nullptr));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupDi, APathWithoutTheReaderPrefixIsHandedOutEmpty) {
    BuildWithReaders(1);
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    VxDevInfoData info = {};
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    VxDeviceInterfaceData iface = {};
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, nullptr, 0, &iface));
    // The interface was obtained while the path was valid. Changing the value now shows that the
    // detail query reads the registry again and applies the prefix check to what it finds.
    ASSERT_TRUE(SetPathText("R0", "\\\\.\\OtherDev0"));

    DetailBuffer detail(265);
    SetLastError(0x4321);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.record(), 265, nullptr, nullptr));
    EXPECT_EQ(detail.path()[0], 0);
    EXPECT_EQ(GetLastError(), 0x4321u);

    ASSERT_TRUE(RemoveNode(info.devInst));
    // With the valid path back in the registry, only the missing node can make the next query
    // fail.
    ASSERT_TRUE(SetPathText("R0", "\\\\.\\vxUsbScan0"));
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.record(), 265, nullptr, nullptr))
        << "the node is gone, so its key is not opened";
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupDi, OpeningByPathAppendsTheReaderOfThatExactPath) {
    BuildWithReaders(2);
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    // Found through a set of its own, so the empty set under test gains no member from the lookup.
    const DEVINST second = ReaderNode(1);

    VxDeviceInterfaceData iface = {};
    EXPECT_TRUE(SetupDiOpenDeviceInterfaceA(set, "\\\\.\\vxUsbScan1", 0, &iface));
    EXPECT_EQ(iface.reserved, second);
    EXPECT_EQ(MembersOf(set), std::vector<DEVINST>{second});

    // One fill serves the four failing calls that follow; the check after them holds only if none
    // of them wrote to the record.
    std::memset(&iface, 0x5A, sizeof iface);
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceA(set, "\\\\.\\VXUSBSCAN1", 0, &iface)) << "letter case counts";
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceA(set, "\\\\.\\vxUsbScan1x", 0, &iface));
    // The prefix alone makes a reader a member of a class set, but opening needs the whole path to
    // match.
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceA(set, "\\\\.\\vxUsbScan", 0, &iface));
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceA(set, nullptr, 0, &iface));
    EXPECT_EQ(iface.reserved, 0x5A5A5A5Au);
    EXPECT_EQ(MembersOf(set), std::vector<DEVINST>{second}) << "failures leave the set unchanged";

    EXPECT_TRUE(SetupDiOpenDeviceInterfaceA(set, "\\\\.\\vxUsbScan1", 0, nullptr)) << "no interface record needed";
    // Members are not made unique: each successful open appends one entry, even for a reader
    // already in the set.
    EXPECT_EQ(MembersOf(set), (std::vector<DEVINST>{second, second})) << "the same reader twice";

    // The detail query on an opened interface reads the same path.
    iface.reserved = second;
    DetailBuffer detail(265);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.record(), 265, nullptr, nullptr));
    EXPECT_STREQ(detail.path(), "\\\\.\\vxUsbScan1");
    SetupDiDestroyDeviceInfoList(set);

    HDEVINFO classDevs = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(SetupDiOpenDeviceInterfaceA(classDevs, "\\\\.\\vxUsbScan0", 0, nullptr));
    const std::vector<DEVINST> members = MembersOf(classDevs);
    ASSERT_EQ(members.size(), 3u);
    // The class set held R0 and R1, so opening R0 by its path gives R0, R1, R0.
    EXPECT_EQ(members[2], members[0]) << "appended behind the members of the class set";
    SetupDiDestroyDeviceInfoList(classDevs);
}

TEST_F(SetupDi, TheFailureStubsAnswerForAnyArguments) {
    BuildWithReaders(1);
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    VxDevInfoData info;
    std::memset(&info, 0x5A, sizeof info);
    DWORD words[2] = {0x5A5A5A5Au, 0x5A5A5A5Au};
    BYTE buffer[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    // First with nothing but nulls, then with a live set and writable buffers, so the answers
    // depend neither on a bad handle nor on missing room.
    for (HDEVINFO h : {HDEVINFO(nullptr), set}) {
        VxDevInfoData* data = h == nullptr ? nullptr : &info;
        // Set once for the five calls; the check at the end of the round fails if any of them
        // changes the last error.
        SetLastError(0x4321);
        EXPECT_FALSE(SetupDiCallClassInstaller(0, h, data));
        EXPECT_EQ(SetupDiCreateDevRegKeyA(h, data, 0, 0, 0, nullptr, nullptr), nullptr);
        EXPECT_EQ(SetupDiOpenDevRegKey(h, data, 0, 0, 0, 0), nullptr);
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(h, data, 0, h == nullptr ? nullptr : &words[0],
                                                       h == nullptr ? nullptr : buffer, sizeof buffer,
                                                       h == nullptr ? nullptr : &words[1]));
        EXPECT_FALSE(SetupDiGetSelectedDevice(h, data));
        EXPECT_EQ(GetLastError(), 0x4321u);
    }
    // Only the second round passed these buffers, so their pattern shows that the stubs wrote
    // nothing even where they could have.
    EXPECT_EQ(info.devInst, 0x5A5A5A5Au);
    EXPECT_EQ(words[0], 0x5A5A5A5Au);
    EXPECT_EQ(words[1], 0x5A5A5A5Au);
    EXPECT_EQ(buffer[0], 0x5A);
    SetupDiDestroyDeviceInfoList(set);
}

// ---- many readers ----

// How deep a piece of work goes into the stack: the stack below the caller is
// painted with a pattern first, and after the work the lowest byte that no
// longer holds the pattern marks the deepest point reached.  The work runs on
// a thread of its own with room enough for the painting.
constexpr size_t kPaintedBytes = 1024 * 1024;
// The pattern is compared byte by byte, so a byte that the work itself leaves at 0xA5 counts as
// untouched. That matters only at the deepest edge, where it makes the depth slightly too small.
constexpr unsigned char kPaint = 0xA5;

#if defined(__GNUC__)
// Inlined, the painted array would become part of the frame of ProbeStack, and the work would run
// below the paint instead of over it.
#define VX_NOINLINE __attribute__((noinline))
#else
#define VX_NOINLINE
#endif
#if defined(__SANITIZE_ADDRESS__)
// DepthReached reads stack that no live frame owns, which the address sanitizer would report as an
// error.
#define VX_NO_ASAN __attribute__((no_sanitize_address))
#else
#define VX_NO_ASAN
#endif

// Paints the stack below the caller; `low` receives the lowest painted byte.
VX_NOINLINE void PaintStackBelow(uintptr_t* low) {
    // Volatile, because nothing reads the array before the function returns and a compiler could
    // otherwise drop the writes.
    volatile unsigned char area[kPaintedBytes];
    for (size_t i = 0; i < kPaintedBytes; ++i) area[i] = kPaint;
    *low = reinterpret_cast<uintptr_t>(&area[0]);
}

// Scans upwards from the lowest painted byte, since the stack grows downwards and the untouched
// part lies at the bottom. If 1,040,000 of the 1,048,576 bytes still hold the paint, the depth is
// 8,576. Work that goes deeper than the paint gives 1,048,576, the largest result possible.
VX_NOINLINE VX_NO_ASAN size_t DepthReached(uintptr_t low) {
    const volatile unsigned char* area = reinterpret_cast<const volatile unsigned char*>(low);
    size_t untouched = 0;
    while (untouched < kPaintedBytes && area[untouched] == kPaint) ++untouched;
    return kPaintedBytes - untouched;
}

// Carries the work into the thread and the depth back out. It lives on the starting thread's
// stack, so that thread has to wait for the end before it returns or reads depth.
struct StackProbe {
    std::function<void()> work;
    size_t depth = 0;
};

// Painting, work and measuring are called from the same frame, so the work runs over the area just
// painted. Any other call between these steps would leave its own traces in the paint and be
// measured too.
void ProbeStack(StackProbe* probe) {
    uintptr_t low = 0;
    PaintStackBelow(&low);
    probe->work();
    probe->depth = DepthReached(low);
}

#if defined(_WIN32)
DWORD WINAPI RunProbe(LPVOID argument) {
    ProbeStack(static_cast<StackProbe*>(argument));
    return 0;
}
#endif

// The deepest stack that `work` uses, in bytes.
size_t StackDepthOf(std::function<void()> work) {
    StackProbe probe{std::move(work)};
    // Four times the painted area, so that painting fits and work going beyond the paint still has
    // stack to run on.
    constexpr size_t kStack = 4 * kPaintedBytes;
#if defined(_WIN32)
    // Without the reservation flag, Windows takes the size as the amount to commit at the start
    // and not as the size of the stack.
    HANDLE thread = CreateThread(nullptr, kStack, RunProbe, &probe, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    EXPECT_NE(thread, nullptr);
    // EXPECT and a return value are used because a fatal gtest assertion needs a function
    // returning void. The 0 returned here also fails the caller's check that some stack was seen
    // in use.
    if (thread == nullptr) return 0;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStack);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            ProbeStack(static_cast<StackProbe*>(argument));
            return nullptr;
        },
        &probe);
    // The attributes are only read while the thread is created, so they can go at once, whether
    // that worked or not.
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(started, 0);
    if (started != 0) return 0;
    // The join makes the depth written by the thread visible here and keeps probe alive until the
    // thread is done with it.
    pthread_join(thread, nullptr);
#endif
    return probe.depth;
}

// Padded with zeros to four digits: M0002 sorts before M0010, while M2 would sort behind M10. This
// holds up to 9999.
std::string ManyName(unsigned i) {
    char name[16];
    std::snprintf(name, sizeof name, "M%04u", i);  // registry order and creation order agree
    return name;
}

TEST_F(SetupDi, AThousandReadersAreListedWholeAndInOrderWithoutADeepStack) {
    // The stack that listing a few readers takes, then a thousand: a walk that
    // nested once per reader would need tens of kilobytes more for the latter.
    constexpr unsigned kFew = 4;
    constexpr unsigned kMany = 1000;
    // Spread over the 996 additional readers this allows about 4 bytes each, less than any stack
    // frame needs, while small differences between the two runs still pass.
    constexpr size_t kSlack = 4096;
    size_t depth[2] = {};
    unsigned installed = 0;
    for (unsigned pass = 0; pass < 2; ++pass) {
        const unsigned readers = pass == 0 ? kFew : kMany;
        // The counter runs on across the passes: the first installs 0 to 3, the second adds 4 to
        // 999.
        for (; installed < readers; ++installed) {
            ASSERT_TRUE(Install(ManyName(installed), "\\\\.\\vxUsbScan" + std::to_string(installed)));
        }
        // The store does not pick up the new keys by itself, so it is taken down and built again
        // for each pass.
        DestroyStore();
        ASSERT_NE(BuildStore(), nullptr);
        std::vector<std::string> ids;
        // The thread has ended when StackDepthOf returns, so ids can be captured by reference and
        // read right after. Only the listing is measured, not the building of the store.
        depth[pass] = StackDepthOf([&ids] { ids = PresentReaderIds(); });
        ASSERT_EQ(ids.size(), readers);
        for (unsigned i = 0; i < readers; ++i) ASSERT_EQ(ids[i], IdOf(ManyName(i))) << i;
    }
    // Guards the comparison that follows: a probe that failed and returned 0 would otherwise
    // distort it.
    EXPECT_GT(depth[0], 0u) << "the probe saw no stack in use";
    EXPECT_LT(depth[1], depth[0] + kSlack) << "listing " << kFew << " readers took " << depth[0] << " bytes of stack, "
                                           << kMany << " took " << depth[1];
}

}  // namespace
