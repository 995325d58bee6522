// Faults in caller memory, through the DLL as an application meets them: each
// export that contains such a fault, handed each kind of bad memory, answers
// its documented result and the process lives on; right afterwards another
// thread gets the store lock at once and the store still answers.
#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "bad_memory.h"
#include "common/types.h"
#include "support/reader_registry.h"

namespace {

using badmem::Kind;

typedef DWORD(WINAPI* GetVersionFn)(DWORD*);
typedef CONFIGRET(WINAPI* GetDevNodeStatusFn)(ULONG*, ULONG*, DEVINST, ULONG);
typedef CONFIGRET(WINAPI* GetDeviceIdFn)(DEVINST, char*, ULONG, ULONG);
typedef CONFIGRET(WINAPI* GetParentFn)(DEVINST*, DEVINST, ULONG);
typedef CONFIGRET(WINAPI* OpenDevNodeKeyFn)(DEVINST, REGSAM, ULONG, ULONG, HKEY*, ULONG);
typedef HANDLE(WINAPI* RegisterFn)(HANDLE, LPVOID, DWORD);
typedef BOOL(WINAPI* UnregisterFn)(HANDLE);
typedef HDEVINFO(WINAPI* GetClassDevsFn)(const GUID*, PCSTR, HWND, DWORD);
typedef BOOL(WINAPI* DestroyListFn)(HDEVINFO);
typedef BOOL(WINAPI* EnumDeviceInfoFn)(HDEVINFO, DWORD, VxDevInfoData*);
typedef BOOL(WINAPI* EnumInterfacesFn)(HDEVINFO, VxDevInfoData*, const GUID*, DWORD, VxDeviceInterfaceData*);
typedef BOOL(WINAPI* GetDetailFn)(HDEVINFO, VxDeviceInterfaceData*, VxDeviceInterfaceDetailData*, DWORD, PDWORD,
                                  VxDevInfoData*);
typedef BOOL(WINAPI* OpenInterfaceFn)(HDEVINFO, PCSTR, DWORD, VxDeviceInterfaceData*);

constexpr char kInstance[] = "Contained0";
constexpr char kReaderPath[] = "\\\\.\\vxUsbScanContained0";

template <class Fn>
Fn Resolve(HMODULE module, const char* name) {
    // Gives null when the DLL has no export of that name.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The DLL's exports and a built store with one reader, its set and interface.
struct Library {
    HMODULE module = nullptr;
    GetVersionFn getVersion = nullptr;
    GetDevNodeStatusFn status = nullptr;
    GetDeviceIdFn deviceId = nullptr;
    GetParentFn parent = nullptr;
    OpenDevNodeKeyFn openKey = nullptr;
    RegisterFn registerNotification = nullptr;
    UnregisterFn unregisterNotification = nullptr;
    GetClassDevsFn classDevs = nullptr;
    DestroyListFn destroyList = nullptr;
    EnumDeviceInfoFn enumInfo = nullptr;
    EnumInterfacesFn enumInterfaces = nullptr;
    GetDetailFn detail = nullptr;
    OpenInterfaceFn openInterface = nullptr;

    HANDLE registration = nullptr;
    DEVINST root = 0, hub = 0, reader = 0;
    HDEVINFO set = nullptr;
    VxDevInfoData member = {};
    VxDeviceInterfaceData interfaceData = {};
};

// Global because the calls in the case table are lambdas without captures, turned into plain
// function pointers, and the second thread has only its one argument; neither could carry a
// fixture with it.
Library g_lib;

// The store is built once for the suite and shared by its tests, so a case that changed it would
// show in the cases after it.
class Containment : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The reader has to be in the registry before the registration below, as the store is
        // empty until then and the reader is looked up right after it.
        ASSERT_TRUE(readers::AddReaderInstance(kInstance, kReaderPath, "USB\\VID_1234&PID_5678"));
        Library& lib = g_lib;
        lib.module = LoadLibraryA("vxCfgMgr.dll");
        ASSERT_NE(lib.module, nullptr);
        lib.getVersion = Resolve<GetVersionFn>(lib.module, "FD_DllGetVersion");
        lib.status = Resolve<GetDevNodeStatusFn>(lib.module, "CM_Get_DevNode_Status");
        lib.deviceId = Resolve<GetDeviceIdFn>(lib.module, "CM_Get_Device_IDA");
        lib.parent = Resolve<GetParentFn>(lib.module, "CM_Get_Parent");
        lib.openKey = Resolve<OpenDevNodeKeyFn>(lib.module, "CM_Open_DevNode_Key");
        lib.registerNotification = Resolve<RegisterFn>(lib.module, "RegisterDeviceNotificationA");
        lib.unregisterNotification = Resolve<UnregisterFn>(lib.module, "UnregisterDeviceNotification");
        lib.classDevs = Resolve<GetClassDevsFn>(lib.module, "SetupDiGetClassDevsA");
        lib.destroyList = Resolve<DestroyListFn>(lib.module, "SetupDiDestroyDeviceInfoList");
        lib.enumInfo = Resolve<EnumDeviceInfoFn>(lib.module, "SetupDiEnumDeviceInfo");
        lib.enumInterfaces = Resolve<EnumInterfacesFn>(lib.module, "SetupDiEnumDeviceInterfaces");
        lib.detail = Resolve<GetDetailFn>(lib.module, "SetupDiGetDeviceInterfaceDetailA");
        lib.openInterface = Resolve<OpenInterfaceFn>(lib.module, "SetupDiOpenDeviceInterfaceA");

        VxBroadcastDeviceInterface filter = {};
        filter.size = sizeof filter;
        filter.deviceType = kDbtDevtypDeviceInterface;
        // The recipient is null, so no window takes part in this suite; the registration is held
        // until the suite ends.
        lib.registration = lib.registerNotification(nullptr, &filter, 0);
        ASSERT_NE(lib.registration, nullptr);

        lib.set = lib.classDevs(nullptr, nullptr, nullptr, 0);
        ASSERT_NE(lib.set, nullptr);
        lib.member.cbSize = sizeof lib.member;
        // The member at index 0 is taken to be the reader added above. Another reader listed ahead
        // of it would make the device ID check in ExpectStoreAnswersFromAnotherThread fail.
        ASSERT_TRUE(lib.enumInfo(lib.set, 0, &lib.member));
        lib.reader = lib.member.devInst;
        // Climbs from the reader to the hub and from the hub to the root; each call needs the
        // handle that the one before it stored.
        ASSERT_EQ(lib.parent(&lib.hub, lib.reader, 0), CR_SUCCESS);
        ASSERT_EQ(lib.parent(&lib.root, lib.hub, 0), CR_SUCCESS);
        lib.interfaceData.cbSize = sizeof lib.interfaceData;
        // Kept as a pattern: cases that need a valid interface copy this record instead of passing
        // it, so no call can alter it for the next.
        ASSERT_TRUE(lib.enumInterfaces(lib.set, &lib.member, nullptr, 0, &lib.interfaceData));
    }
    static void TearDownTestSuite() {
        Library& lib = g_lib;
        // Undone in reverse order, with the DLL freed only after the last call into it. The null
        // checks cover a set-up that stopped half way, since GoogleTest runs this after a failed
        // set-up too.
        if (lib.set != nullptr) lib.destroyList(lib.set);
        if (lib.registration != nullptr) lib.unregisterNotification(lib.registration);
        if (lib.module != nullptr) FreeLibrary(lib.module);
        readers::RemoveReaderInstance(kInstance);
    }
};

// What another thread finds right after the call: the lock is had at once
// (well within the lock's 10 s wait) and the tree answers as it did.
struct Afterwards {
    // Neither result starts as CR_SUCCESS, so an answer that was never stored cannot pass for a
    // good one.
    CONFIGRET parentResult = 0xFFFFFFFF;
    DEVINST parent = 0;
    CONFIGRET idResult = 0xFFFFFFFF;
    char id[260] = {};
    DWORD elapsedMs = 0;
};

// Asks from a thread that does not hold the lock. If the lock can be taken again by its owner, the
// thread that met the fault would get it even when it was left held, and the test would see
// nothing.
DWORD WINAPI AskFromAnotherThread(void* argument) {
    Afterwards& after = *static_cast<Afterwards*>(argument);
    const DWORD start = GetTickCount();
    after.parentResult = g_lib.parent(&after.parent, g_lib.reader, 0);
    after.idResult = g_lib.deviceId(g_lib.reader, after.id, sizeof after.id, 0);
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, or 32 ms.
    after.elapsedMs = GetTickCount() - start;
    return 0;
}

// A failed ASSERT in here returns from this helper only, so the caller's loop goes on to its next
// case.
void ExpectStoreAnswersFromAnotherThread() {
    Afterwards after;
    HANDLE thread = CreateThread(nullptr, 0, AskFromAnotherThread, &after, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Two calls that each wait out the lock's 10 s take about 20 s, which still fits in these 30
    // s. A lock left held therefore shows in the elapsed time below rather than as a thread that
    // never ended.
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_LT(after.elapsedMs, 2000u) << "the store lock was not free";
    EXPECT_EQ(after.parentResult, CR_SUCCESS);
    EXPECT_EQ(after.parent, g_lib.hub);
    EXPECT_EQ(after.idResult, CR_SUCCESS);
    EXPECT_EQ(std::string(after.id), std::string("Root\\LEGACY_USBvxFP\\") + kInstance);
}

// One call with the bad memory in one argument; `content` is what a read of
// that memory would find where it is readable.
struct Case {
    const char* name;
    DWORD (*call)(void* bad);
    // The documented result for each kind, in the order of badmem::kKinds.
    DWORD expected[4];
    // Null for arguments that the call only fills in; set where it reads them, so that the
    // read-only page holds a valid value.
    const void* content;
    size_t contentSize;
};

constexpr DWORD kNullArgument = LIB_E_NULL_ARGUMENT;
constexpr DWORD kNoSuch = CR_NO_SUCH_DEVNODE;

VxDevInfoData MemberRecord() { return g_lib.member; }

TEST_F(Containment, EveryContainedExportAnswersItsResultForEveryKindOfBadMemory) {
    // Copied when the test body first runs, after the suite's set-up has filled g_lib.member. A
    // copy made at namespace scope would hold the empty record.
    static const VxDevInfoData member = MemberRecord();
    // The last two columns depend on the argument. A read-only page fails a call that writes to it
    // but serves one that only reads. The 4 bytes before the unmapped page are enough for a ULONG
    // or a node handle, so those calls succeed, but not for the device ID, which is 30 characters
    // and a null here.
    const Case cases[] = {
        {"FD_DllGetVersion(version)",
         [](void* bad) -> DWORD { return g_lib.getVersion(static_cast<DWORD*>(bad)); },
         {kNullArgument, kNullArgument, kNullArgument, kNullArgument}, nullptr, 0},
        {"CM_Get_DevNode_Status(status)",
         [](void* bad) -> DWORD {
             ULONG problem = 0xA5A5A5A5;
             const DWORD result = g_lib.status(static_cast<ULONG*>(bad), &problem, g_lib.reader, 0);
             // The status is stored before the problem number, so a fault on the first must leave
             // the second as it was. With 4 usable bytes the status fits and the call succeeds.
             if (result != CR_SUCCESS) {
                 EXPECT_EQ(problem, 0xA5A5A5A5u) << "nothing after the failed write";
             }
             return result;
         },
         {kNoSuch, kNoSuch, kNoSuch, CR_SUCCESS}, nullptr, 0},
        {"CM_Get_DevNode_Status(problem number)",
         [](void* bad) -> DWORD {
             ULONG status = 0xA5A5A5A5;
             const DWORD result = g_lib.status(&status, static_cast<ULONG*>(bad), g_lib.reader, 0);
             // Holds for each kind of memory: the fault comes at the second write, after the
             // status has been stored, and that first write is not taken back.
             EXPECT_EQ(status, 0u) << "the status stays stored";
             return result;
         },
         {kNoSuch, kNoSuch, kNoSuch, CR_SUCCESS}, nullptr, 0},
        {"CM_Get_Device_IDA(buffer)",
         [](void* bad) -> DWORD { return g_lib.deviceId(g_lib.reader, static_cast<char*>(bad), 260, 0); },
         {kNoSuch, kNoSuch, kNoSuch, kNoSuch}, nullptr, 0},
        {"CM_Get_Parent(parent)",
         [](void* bad) -> DWORD { return g_lib.parent(static_cast<DEVINST*>(bad), g_lib.reader, 0); },
         {kNoSuch, kNoSuch, kNoSuch, CR_SUCCESS}, nullptr, 0},
        {"CM_Open_DevNode_Key(key)",
         [](void* bad) -> DWORD {
             const DWORD result = g_lib.openKey(g_lib.reader, KEY_READ, 0, 1, static_cast<HKEY*>(bad), 1);
             // On success the open key lies in the region itself and has to be closed, or each run
             // would leak it. Reading it back is possible because the call has just written there.
             // A key handle is 4 bytes in a 32-bit process, so it fits before the unmapped page.
             if (result == CR_SUCCESS) RegCloseKey(*static_cast<HKEY*>(bad));
             return result;
         },
         {kNoSuch, kNoSuch, kNoSuch, CR_SUCCESS}, nullptr, 0},
        {"SetupDiEnumDeviceInterfaces(device info)",
         [](void* bad) -> DWORD {
             // The device info is the input under test, so the interface record is an ordinary
             // local one. The read-only page holds the whole member and gives TRUE, while the
             // 4-byte tail holds only its start and gives FALSE.
             VxDeviceInterfaceData data = {sizeof data, {}, 0, 0};
             return g_lib.enumInterfaces(g_lib.set, static_cast<VxDevInfoData*>(bad), nullptr, 0, &data);
         },
         {FALSE, FALSE, TRUE, FALSE}, &member, sizeof member},
        {"SetupDiEnumDeviceInterfaces(interface)",
         [](void* bad) -> DWORD {
             // Here the member is good and the interface record is the bad memory.
             VxDevInfoData info = g_lib.member;
             return g_lib.enumInterfaces(g_lib.set, &info, nullptr, 0, static_cast<VxDeviceInterfaceData*>(bad));
         },
         {FALSE, FALSE, FALSE, FALSE}, nullptr, 0},
        {"SetupDiGetDeviceInterfaceDetailA(detail)",
         [](void* bad) -> DWORD {
             // The call is told of 265 bytes, but the region offers 4 writable ones at most, so
             // each kind fails.
             VxDeviceInterfaceData data = g_lib.interfaceData;
             DWORD required = 0;
             return g_lib.detail(g_lib.set, &data, static_cast<VxDeviceInterfaceDetailData*>(bad), 265, &required,
                                 nullptr);
         },
         {FALSE, FALSE, FALSE, FALSE}, nullptr, 0},
        {"SetupDiOpenDeviceInterfaceA(device path)",
         [](void* bad) -> DWORD {
             VxDeviceInterfaceData data = {sizeof data, {}, 0, 0};
             return g_lib.openInterface(g_lib.set, static_cast<const char*>(bad), 0, &data);
         },
         {FALSE, FALSE, TRUE, FALSE}, kReaderPath, sizeof kReaderPath},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < 4; ++k) {
            // expected[k] belongs to kKinds[k], so a new or moved kind needs the same change in
            // each row of the table.
            const Kind kind = badmem::kKinds[k];
            SCOPED_TRACE(testing::Message() << c.name << " with " << badmem::NameOf(kind));
            // A new region for each call, so nothing that one call wrote can reach the next. It is
            // released at the end of the round.
            badmem::Region region(kind, c.content, c.contentSize);
            // A null pointer would test the null argument instead of bad memory.
            ASSERT_NE(region.get(), nullptr);
            EXPECT_EQ(c.call(region.get()), c.expected[k]);
            // Asked after each single call, so that a lock left held is reported under the case
            // and kind that caused it.
            ExpectStoreAnswersFromAnotherThread();
        }
    }
}

// The good-memory answers that the table's failures are measured against.
TEST_F(Containment, GoodMemoryGivesTheOrdinaryResults) {
    // Four DWORDs, 16 bytes, which is why the 4-byte tail is too short for this call in the table.
    DWORD version[4] = {};
    EXPECT_EQ(g_lib.getVersion(version), 0u);
    EXPECT_EQ(version[3], 97u);
    char path[300] = {};
    VxDeviceInterfaceData data = g_lib.interfaceData;
    // Lays the detail record over the start of a 300-byte buffer, which leaves room for the 265
    // bytes passed below.
    VxDeviceInterfaceDetailData* detail = reinterpret_cast<VxDeviceInterfaceDetailData*>(path);
    detail->cbSize = 5;
    DWORD required = 0;
    EXPECT_TRUE(g_lib.detail(g_lib.set, &data, detail, 265, &required, nullptr));
    EXPECT_STREQ(detail->devicePath, kReaderPath);
    VxDeviceInterfaceData opened = {sizeof opened, {}, 0, 0};
    EXPECT_TRUE(g_lib.openInterface(g_lib.set, kReaderPath, 0, &opened));
    // The interface opened by its path leads back to the same node: its reserved field holds the
    // reader's handle.
    EXPECT_EQ(opened.reserved, g_lib.reader);
}

}  // namespace

namespace {

// The tests run on the oldest platform served: the prefix reports NT 4.0.
TEST(Platform, PrefixReportsWindowsNt40) {
    OSVERSIONINFOA info = {};
    // GetVersionExA fails unless the size is filled in first.
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(info.dwMajorVersion, 4u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
}

}  // namespace
