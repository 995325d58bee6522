// The DLL as an application meets it: loaded and unloaded by the loader, its
// exports found by name and by ordinal, its version resource read back, and
// used by more threads at once than any fixed table would hold, each giving
// back what the library kept for it when the loader detaches it.
#include <windows.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"
#include "support/process_handles.h"

namespace {

typedef DWORD(WINAPI* GetVersionFn)(DWORD*);

TEST(Dll, LoadsAndUnloadsRepeatedly) {
    // Repeating the pair lets something left behind by one unload show up as a failure in a later
    // load.
    for (int i = 0; i < 20; ++i) {
        HMODULE module = LoadLibraryA("vxCfgMgr.dll");
        ASSERT_NE(module, nullptr) << "load " << i << " failed, error " << GetLastError();
        ASSERT_TRUE(FreeLibrary(module));
    }
}

TEST(Dll, VersionByNameAndByOrdinal) {
    HMODULE module = LoadLibraryA("vxCfgMgr.dll");
    ASSERT_NE(module, nullptr);
    auto byName = reinterpret_cast<GetVersionFn>(GetProcAddress(module, "FD_DllGetVersion"));
    // An ordinal is passed as a pointer whose high bits are zero; that is how GetProcAddress tells
    // it from the address of a name.
    auto byOrdinal = reinterpret_cast<GetVersionFn>(GetProcAddress(module, MAKEINTRESOURCEA(1)));
    // This has to stop the test before the comparison, since two missing exports would both be
    // null and compare equal.
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, byOrdinal);
    // The 32-bit stdcall decoration is an underscore, the name, and the bytes of arguments: one
    // pointer makes @4.
    EXPECT_EQ(GetProcAddress(module, "_FD_DllGetVersion@4"), nullptr) << "exports are undecorated";

    // The fill differs from the four expected numbers, so an element the call leaves untouched
    // cannot pass for a written one.
    DWORD version[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(byName(version), 0u);
    EXPECT_EQ(version[0], 2u);
    EXPECT_EQ(version[1], 2u);
    EXPECT_EQ(version[2], 4u);
    EXPECT_EQ(version[3], 97u);
    // A null array is answered with an error value, not with a fault.
    EXPECT_EQ(byOrdinal(nullptr), 0x20000010u);
    FreeLibrary(module);
}

// Applications resolve the exports by their plain names, and some by ordinal:
// both must lead to the same function, for each of the nineteen.
TEST(Dll, EveryExportAtItsNameAndOrdinal) {
    static const struct {
        const char* name;
        WORD ordinal;
    } kExports[] = {
        {"FD_DllGetVersion", 1},
        {"CM_Get_DevNode_Status", 2},
        {"CM_Get_Device_IDA", 3},
        {"CM_Get_Parent", 4},
        {"CM_Open_DevNode_Key", 5},
        {"RegisterDeviceNotificationA", 6},
        {"SetupDiCallClassInstaller", 7},
        {"SetupDiCreateDevRegKeyA", 8},
        {"SetupDiCreateDeviceInfoList", 9},
        {"SetupDiDestroyDeviceInfoList", 10},
        {"SetupDiEnumDeviceInfo", 11},
        {"SetupDiEnumDeviceInterfaces", 12},
        {"SetupDiGetClassDevsA", 13},
        {"SetupDiGetDeviceInterfaceDetailA", 14},
        {"SetupDiGetDeviceRegistryPropertyA", 15},
        {"SetupDiGetSelectedDevice", 16},
        {"SetupDiOpenDevRegKey", 17},
        {"SetupDiOpenDeviceInterfaceA", 18},
        {"UnregisterDeviceNotification", 19},
    };
    HMODULE module = LoadLibraryA("vxCfgMgr.dll");
    ASSERT_NE(module, nullptr);
    for (const auto& entry : kExports) {
        const FARPROC byName = GetProcAddress(module, entry.name);
        // The loop goes on after a mismatch, so one run reports each export that is wrong.
        EXPECT_NE(byName, nullptr) << entry.name;
        EXPECT_EQ(byName, GetProcAddress(module, MAKEINTRESOURCEA(entry.ordinal))) << entry.name;
    }
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(20)), nullptr) << "no export beyond the nineteen";
    FreeLibrary(module);
}

TEST(Dll, VersionResourceStates2_2_4_97) {
    char path[MAX_PATH];
    HMODULE module = LoadLibraryA("vxCfgMgr.dll");
    ASSERT_NE(module, nullptr);
    ASSERT_GT(GetModuleFileNameA(module, path, sizeof path), 0u);
    // The path has been copied out by now, and the version calls below work from the file, so the
    // module need not stay loaded.
    FreeLibrary(module);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u);
    // The pointers that VerQueryValueA returns lead into this buffer, so it has to outlive fixed
    // and value.
    std::string data(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, &data[0]));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueA(&data[0], "\\", reinterpret_cast<void**>(&fixed), &fixedSize));
    ASSERT_GE(fixedSize, sizeof(VS_FIXEDFILEINFO));
    // Each half packs two 16-bit parts, the earlier one on top: 2.2 is 0x00020002 and 4.97 is
    // 0x00040061.
    EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 2u);
    EXPECT_EQ(fixed->dwFileVersionLS, (4u << 16) | 97u);
    EXPECT_EQ(fixed->dwProductVersionMS, (2u << 16) | 2u);
    EXPECT_EQ(fixed->dwProductVersionLS, (4u << 16) | 97u);

    for (const char* name : {"FileVersion", "ProductVersion"}) {
        char* value = nullptr;
        UINT length = 0;
        const std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
        ASSERT_TRUE(VerQueryValueA(&data[0], query.c_str(), reinterpret_cast<void**>(&value), &length)) << name;
        EXPECT_STREQ(value, "2.2.4.97") << name;
    }
}

typedef void*(WINAPI* GetClassDevsFn)(const GUID*, const char*, HWND, DWORD);
typedef BOOL(WINAPI* DestroyListFn)(void*);

// Each thread makes a set (the store lock is taken to publish it and again to
// destroy it) while all the others live, and again once all have made theirs.
struct Crowd {
    GetClassDevsFn getClassDevs = nullptr;
    DestroyListFn destroy = nullptr;
    // Counts threads that are through their first set, whether or not it worked; answered counts
    // those for which both sets worked.
    std::atomic<unsigned> arrived{0};
    std::atomic<unsigned> answered{0};
    // Manual reset, so that a single SetEvent lets all the waiting threads go; an auto-reset event
    // would release just one.
    HANDLE allArrived = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Crowd() { CloseHandle(allArrived); }
    bool MakeAndDestroyASet() {
        void* set = getClassDevs(nullptr, nullptr, nullptr, 0);
        return set != nullptr && destroy(set);
    }
};

DWORD WINAPI JoinTheCrowd(void* context) {
    auto* crowd = static_cast<Crowd*>(context);
    const bool first = crowd->MakeAndDestroyASet();
    // Counted even when the first set failed, so the test is not left waiting for this thread; the
    // failure shows in answered instead.
    ++crowd->arrived;
    WaitForSingleObject(crowd->allArrived, 120000);
    // The second set is made before first is looked at, so a thread that failed once still takes
    // part in the second round.
    if (crowd->MakeAndDestroyASet() && first) ++crowd->answered;
    return 0;
}

// A registration and its teardown through the exports: the teardown sweeps
// the store lock's records of ended threads and closes their handles.
void RegisterAndTearDown(HMODULE module) {
    typedef HANDLE(WINAPI * RegisterFn)(HANDLE, LPVOID, DWORD);
    typedef BOOL(WINAPI * UnregisterFn)(HANDLE);
    const auto registerFn =
        reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(module, "RegisterDeviceNotificationA")));
    const auto unregisterFn =
        reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(GetProcAddress(module, "UnregisterDeviceNotification")));
    ASSERT_NE(registerFn, nullptr);
    ASSERT_NE(unregisterFn, nullptr);
    VxBroadcastDeviceInterface filter = {};
    filter.size = sizeof filter;
    filter.deviceType = kDbtDevtypDeviceInterface;
    const HANDLE handle = registerFn(nullptr, &filter, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(unregisterFn(handle));
}

// Two crowds of threads alive at once, one after the other: every call is
// answered, and after the sweep of a teardown the second crowd leaves the
// process with the handles that the first left (the lock keeps one event per
// record for the threads that use it later, and no more).
TEST(Dll, ManyThreadsAtOnceAreAllAnsweredAndGiveBackTheirHandlesAtTheSweep) {
    constexpr unsigned kThreads = 320;
    HMODULE module = LoadLibraryA("vxCfgMgr.dll");
    ASSERT_NE(module, nullptr);
    Crowd crowd;
    crowd.getClassDevs = reinterpret_cast<GetClassDevsFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "SetupDiGetClassDevsA")));
    crowd.destroy = reinterpret_cast<DestroyListFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "SetupDiDestroyDeviceInfoList")));
    ASSERT_NE(crowd.getClassDevs, nullptr);
    ASSERT_NE(crowd.destroy, nullptr);
    ASSERT_TRUE(crowd.MakeAndDestroyASet()) << "what lives as long as the library is made";
    RegisterAndTearDown(module);
    const size_t handlesBefore = handles::OpenInThisProcess();
    ASSERT_GT(handlesBefore, 0u);
    size_t afterFirst = 0;
    for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    crowd.arrived = 0;
    crowd.answered = 0;
    ResetEvent(crowd.allArrived);
    std::vector<HANDLE> threads;
    for (unsigned i = 0; i < kThreads; ++i) {
        HANDLE thread = CreateThread(nullptr, 64 * 1024, JoinTheCrowd, &crowd, 0, nullptr);
        ASSERT_NE(thread, nullptr) << "thread " << i;
        threads.push_back(thread);
    }
    const DWORD start = GetTickCount();
    while (crowd.arrived.load() < kThreads && GetTickCount() - start < 120000) Sleep(10);
    EXPECT_EQ(crowd.arrived.load(), kThreads);
    SetEvent(crowd.allArrived);
    for (HANDLE thread : threads) {
        EXPECT_EQ(WaitForSingleObject(thread, 120000), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    EXPECT_EQ(crowd.answered.load(), kThreads) << "both sets made in every thread";
    RegisterAndTearDown(module);
    const size_t handles = handles::OpenInThisProcess();
    if (round == 0) {
        afterFirst = handles;
        EXPECT_LE(handles, handlesBefore + kThreads) << "at most one event for each thread's record";
    } else {
        EXPECT_EQ(handles, afterFirst) << "each thread's handle closed, the records and their events used again";
    }
    }
    EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
