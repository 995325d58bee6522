// The Configuration Manager exports as an application meets them: found in
// the DLL by name and by ordinal, with their stdcall argument sizes, and
// answering from the empty store that a DLL has before any registration.
#include <windows.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

typedef DWORD CONFIGRET;
typedef DWORD DEVINST;
// On 32-bit x86 a stdcall function removes its own arguments from the stack, so a wrong count or
// size in these types would unbalance the caller's stack.
typedef CONFIGRET(WINAPI* GetDevNodeStatusFn)(ULONG*, ULONG*, DEVINST, ULONG);
typedef CONFIGRET(WINAPI* GetDeviceIdFn)(DEVINST, char*, ULONG, ULONG);
typedef CONFIGRET(WINAPI* GetParentFn)(DEVINST*, DEVINST, ULONG);
typedef CONFIGRET(WINAPI* OpenDevNodeKeyFn)(DEVINST, REGSAM, ULONG, ULONG, HKEY*, ULONG);

// Written out as numbers, so a change to the library's own constants cannot change these
// expectations with it.
constexpr CONFIGRET kInvalidFlag = 4, kInvalidDevnode = 5, kNoSuchDevnode = 13, kAccessDenied = 51;
// A filler value: finding it again after a call shows that the call stored nothing there.
constexpr ULONG kUntouched = 0xA5A5A5A5;

template <class Fn>
Fn Resolve(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class CfgMgrDll : public ::testing::Test {
protected:
    void SetUp() override {
        // No test of this fixture registers anything, so the store stays empty throughout.
        module_ = LoadLibraryA("vxCfgMgr.dll");
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
        status_ = Resolve<GetDevNodeStatusFn>(module_, "CM_Get_DevNode_Status");
        deviceId_ = Resolve<GetDeviceIdFn>(module_, "CM_Get_Device_IDA");
        parent_ = Resolve<GetParentFn>(module_, "CM_Get_Parent");
        openKey_ = Resolve<OpenDevNodeKeyFn>(module_, "CM_Open_DevNode_Key");
        ASSERT_NE(status_, nullptr);
        ASSERT_NE(deviceId_, nullptr);
        ASSERT_NE(parent_, nullptr);
        ASSERT_NE(openKey_, nullptr);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT ended SetUp early, so the module may still
        // be null.
        if (module_ != nullptr) FreeLibrary(module_);
    }

    HMODULE module_ = nullptr;
    GetDevNodeStatusFn status_ = nullptr;
    GetDeviceIdFn deviceId_ = nullptr;
    GetParentFn parent_ = nullptr;
    OpenDevNodeKeyFn openKey_ = nullptr;
};

TEST_F(CfgMgrDll, ExportsAreAtTheirOrdinalsUndecorated) {
    // The number after the @ is the size of the arguments in bytes: CM_Get_Parent takes three of 4
    // bytes, hence 12, and CM_Open_DevNode_Key takes six, hence 24.
    const struct {
        const char* name;
        const char* decorated;
        WORD ordinal;
    } exports[] = {
        {"CM_Get_DevNode_Status", "_CM_Get_DevNode_Status@16", 2},
        {"CM_Get_Device_IDA", "_CM_Get_Device_IDA@16", 3},
        {"CM_Get_Parent", "_CM_Get_Parent@12", 4},
        {"CM_Open_DevNode_Key", "_CM_Open_DevNode_Key@24", 5},
    };
    for (const auto& e : exports) {
        FARPROC byName = GetProcAddress(module_, e.name);
        ASSERT_NE(byName, nullptr) << e.name;
        // MAKEINTRESOURCEA puts the ordinal where the name pointer would go; the same address both
        // ways ties the name to its ordinal.
        EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(e.ordinal)), byName) << e.name;
        EXPECT_EQ(GetProcAddress(module_, e.decorated), nullptr) << e.name;
    }
    // The walking functions are the library's own, not exports.
    for (const char* internal : {"CM_Locate_DevNodeA", "CM_Get_Child", "CM_Get_Sibling"}) {
        EXPECT_EQ(GetProcAddress(module_, internal), nullptr) << internal;
    }
}

// Before any registration the store is empty: no handle names a node.
TEST_F(CfgMgrDll, EmptyStoreFindsNoNode) {
    for (DEVINST handle : {DEVINST{0}, DEVINST{1}, DEVINST{2}, DEVINST{0x7FFF0001}}) {
        SCOPED_TRACE(handle);
        ULONG status = kUntouched, problem = kUntouched;
        EXPECT_EQ(status_(&status, &problem, handle, 0), kNoSuchDevnode);
        EXPECT_EQ(status, kUntouched);
        EXPECT_EQ(problem, kUntouched);
        // The flags are examined before the handle here: the same unknown handle now gives 4
        // instead of 13.
        EXPECT_EQ(status_(&status, &problem, handle, 1), kInvalidFlag);

        char buffer[260] = "untouched";
        EXPECT_EQ(deviceId_(handle, buffer, sizeof buffer, 0), kInvalidDevnode);
        EXPECT_EQ(deviceId_(handle, buffer, sizeof buffer, 1), kInvalidDevnode) << "the handle is examined first";
        EXPECT_EQ(deviceId_(handle, nullptr, 0, 0), kInvalidDevnode);
        EXPECT_STREQ(buffer, "untouched");

        DEVINST parent = kUntouched;
        EXPECT_EQ(parent_(&parent, handle, 0), kNoSuchDevnode);
        // Unlike the status call, which leaves its outputs alone, this one clears the parent even
        // when it fails, for a bad flag as well.
        EXPECT_EQ(parent, 0u);
        parent = kUntouched;
        EXPECT_EQ(parent_(&parent, handle, 1), kInvalidFlag);
        EXPECT_EQ(parent, 0u);
        // The null place wins over the bad flag, or the answer would be kInvalidFlag.
        EXPECT_EQ(parent_(nullptr, handle, 1), kNoSuchDevnode);
    }
}

TEST_F(CfgMgrDll, OpenDevNodeKeyChecksArgumentsBeforeTheNode) {
    // Handle 1 names no node, so kNoSuchDevnode means that a row passed the argument checks. The
    // row {0, 0, 2} has both a refused disposition and a bad flag and gives kAccessDenied, so the
    // flags are examined after the disposition; {0, 1, 2} then shows the flag refused alone.
    const struct {
        ULONG profile, disposition;
        ULONG flags;
        CONFIGRET expected;
    } rows[] = {
        {0, 0, 0, kAccessDenied}, {1, 1, 0, kAccessDenied},  {0, 0, 2, kAccessDenied},
        {0, 1, 2, kInvalidFlag},  {0, 1, 0, kNoSuchDevnode}, {0, 1, 1, kNoSuchDevnode},
    };
    for (const auto& row : rows) {
        // Starts as something other than null, so that the check below proves the call cleared it.
        HKEY key = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
        EXPECT_EQ(openKey_(1, KEY_READ, row.profile, row.disposition, &key, row.flags), row.expected)
            << row.profile << " " << row.disposition << " " << row.flags;
        EXPECT_EQ(key, nullptr);
    }
    EXPECT_EQ(openKey_(1, KEY_READ, 0, 1, nullptr, 0), kNoSuchDevnode);
    // Disposition 0 gives kAccessDenied in the rows above, but not when there is no place for the
    // key.
    EXPECT_EQ(openKey_(1, KEY_READ, 0, 0, nullptr, 0), kNoSuchDevnode) << "a null place is met first";
}

}  // namespace
