// The library as an application built with the SDK meets it: the functions are
// called through the SDK's own declarations and resolved through vxCfgMgr's
// import library, so a wrong name, argument size or calling convention shows
// up here as a link error or a corrupted stack.  The readers are real registry
// keys; the store inside the DLL is built by registering a hidden window.
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reader_registry.h"

namespace {

// Any class: the library serves one kind of device whatever class is asked for.
const GUID kAnyClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// The instance becomes the last part of the device ID, so "SdkReader0" is expected back as
// "Root\LEGACY_USBvxFP\SdkReader0"; the path is what the reader's CreateFileName value must hold.
struct Reader {
    std::string instance;
    std::string path;
};

// The order matters: the tests compare member i of a set with entry i here.
const std::vector<Reader> kReaders = {
    {"SdkReader0", "\\\\.\\vxUsbScan0"},
    {"SdkReader1", "\\\\.\\VXUSBSCAN1"},  // the prefix in other letter case is still a reader
};

// ASSERT_TRUE only leaves this function, so a caller has to wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void InstallReader(const Reader& reader) {
    ASSERT_TRUE(readers::AddReaderInstance(reader.instance, reader.path.c_str(), "USB\\VID_1234&PID_5678"));
}

// STATIC is a system window class, so none has to be registered first; without WS_VISIBLE the
// window never shows and serves only as the notification's recipient.
HWND MakeHiddenWindow() {
    return CreateWindowExA(0, "STATIC", "sdk client", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr),
                           nullptr);
}

HDEVNOTIFY RegisterForInterfaces(HWND window) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;  // 5
    filter.dbcc_classguid = kAnyClass;
    return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

std::string DeviceIdOf(DEVINST node) {
    char id[MAX_DEVICE_ID_LEN] = {};
    if (CM_Get_Device_IDA(node, id, sizeof id, 0) != CR_SUCCESS) return "<none>";
    return id;
}

// One member of a set as the usual flow finds it.
struct Member {
    DEVINST devInst;
    std::string path;
};

// The usual enumeration: class devices, then for each member its interface and
// the two-call detail query, checked on the way.
std::vector<Member> Enumerate() {
    std::vector<Member> members;
    HDEVINFO set = SetupDiGetClassDevsA(&kAnyClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, nullptr);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    if (set == nullptr || set == INVALID_HANDLE_VALUE) return members;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof info;
        // The first refused index ends the walk, so an empty set gives an empty result without a
        // test failure.
        if (!SetupDiEnumDeviceInfo(set, index, &info)) break;

        SP_DEVICE_INTERFACE_DATA iface = {};
        iface.cbSize = sizeof iface;
        // Passing &info limits the search to this member's interfaces, which is why the interface
        // index stays 0 while the member index grows.
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &kAnyClass, 0, &iface)) << index;

        DWORD required = 0;
        // Cleared so that the error checked below can only come from the sizing call.
        SetLastError(0);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // The size is not fitted to the path: a 4-byte cbSize and a 14-character path with its
        // terminator would need only 19 bytes.
        EXPECT_EQ(required, 265u);

        // Filled with a nonzero character so that a path returned without its terminator shows up
        // as trailing x's instead of passing by luck.
        std::vector<char> buffer(required, 'x');
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // This is the size of the declared structure, not of the buffer; the buffer's size goes in
        // separately as required.
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof device;
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, nullptr, &device)) << index;
        EXPECT_EQ(device.DevInst, info.DevInst);

        DEVINST parent = 0;
        EXPECT_EQ(CM_Get_Parent(&parent, info.DevInst, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        EXPECT_EQ(DeviceIdOf(parent), "USB\\ROOT_HUB");
        // The path is copied into a string here because detail points into a buffer that ends with
        // this pass of the loop.
        members.push_back(Member{info.DevInst, detail->DevicePath});
    }
    // The returned DEVINST values outlive the set: callers go on using them in CM_ calls after
    // this.
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return members;
}

// Opening by device path into a new set.
bool OpenByPath(const std::string& path, DEVINST* opened) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    EXPECT_NE(set, nullptr);
    if (set == nullptr) return false;
    SP_DEVICE_INTERFACE_DATA iface = {};
    iface.cbSize = sizeof iface;
    const bool found = SetupDiOpenDeviceInterfaceA(set, path.c_str(), 0, &iface) != FALSE;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    // A successful open must have added a member to the new set and a failed one must have left it
    // empty, so both answers have to agree.
    const bool member = SetupDiEnumDeviceInfo(set, 0, &info) != FALSE;
    EXPECT_EQ(member, found);
    *opened = member ? info.DevInst : 0;
    // Index 1 must be refused in either case: one open adds at most one member.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return found;
}

TEST(SdkClient, BeforeAnyRegistrationEverySetIsEmpty) {
    EXPECT_TRUE(Enumerate().empty());
    DEVINST opened = 0;
    EXPECT_FALSE(OpenByPath("\\\\.\\vxUsbScan0", &opened));
}

TEST(SdkClient, TheFailureStubsAnswerThroughTheirDeclarations) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &info));
    // The expected failure answer of both key functions is a null key, not INVALID_HANDLE_VALUE.
    EXPECT_EQ(SetupDiCreateDevRegKeyA(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr), nullptr);
    EXPECT_EQ(SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ), nullptr);
    DWORD type = 0;
    DWORD required = 0;
    BYTE buffer[16] = {};
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, buffer, sizeof buffer,
                                                   &required));
    EXPECT_FALSE(SetupDiGetSelectedDevice(set, &info));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

class SdkClientWithReaders : public ::testing::Test {
protected:
    // The readers must be in the registry before the window is registered, because registration is
    // what builds the store from them.
    void SetUp() override {
        // Only this program's readers are there (the reader tests of this
        // build take turns on the key).
        readers::RemoveAllReaderInstances();
        for (const Reader& reader : kReaders) ASSERT_NO_FATAL_FAILURE(InstallReader(reader));
        window_ = MakeHiddenWindow();
        ASSERT_NE(window_, nullptr);
        notification_ = RegisterForInterfaces(window_);
        ASSERT_NE(notification_, nullptr);
    }
    // This also runs after a fatal failure in SetUp, so each handle is checked before it is
    // released; the registration goes before the window it refers to.
    void TearDown() override {
        if (notification_ != nullptr) {
            EXPECT_TRUE(UnregisterDeviceNotification(notification_));
        }
        if (window_ != nullptr) DestroyWindow(window_);
        readers::RemoveAllReaderInstances();
    }

    HWND window_ = nullptr;
    HDEVNOTIFY notification_ = nullptr;
};

TEST_F(SdkClientWithReaders, TheUsualFlowListsBothReadersInOrder) {
    const std::vector<Member> members = Enumerate();
    ASSERT_EQ(members.size(), kReaders.size());
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].path, kReaders[i].path);
        EXPECT_EQ(DeviceIdOf(members[i].devInst), "Root\\LEGACY_USBvxFP\\" + kReaders[i].instance);

        // Preset to a nonzero value so that the zero expected in problem proves the call wrote it.
        ULONG status = 0xAA;
        ULONG problem = 0xAA;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, members[i].devInst, 0),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        EXPECT_EQ(problem, 0u);

        HKEY key = nullptr;
        ASSERT_EQ(CM_Open_DevNode_Key(members[i].devInst, KEY_READ, 0, RegDisposition_OpenExisting, &key,
                                      CM_REGISTRY_SOFTWARE),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        char value[MAX_PATH] = {};
        DWORD size = sizeof value;
        EXPECT_EQ(RegQueryValueExA(key, "CreateFileName", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::string(value), kReaders[i].path);
        RegCloseKey(key);
    }
}

TEST_F(SdkClientWithReaders, OpeningByPathFindsTheReaderOfThatExactPath) {
    const std::vector<Member> members = Enumerate();
    ASSERT_EQ(members.size(), kReaders.size());
    for (size_t i = 0; i < members.size(); ++i) {
        DEVINST opened = 0;
        EXPECT_TRUE(OpenByPath(kReaders[i].path, &opened)) << kReaders[i].path;
        // The same reader must have the same node in a set opened by path as in the enumerated
        // one.
        EXPECT_EQ(opened, members[i].devInst);
    }
    DEVINST opened = 0;
    // Differs from the first reader's path in letter case alone, and the second reader ends in 1,
    // so no exact match exists.
    EXPECT_FALSE(OpenByPath("\\\\.\\VXUSBSCAN0", &opened)) << "letter case counts when opening by path";
    EXPECT_FALSE(OpenByPath("\\\\.\\vxUsbScan9", &opened));
}

TEST_F(SdkClientWithReaders, AfterUnregistrationTheSetsAreEmptyAgain) {
    ASSERT_EQ(Enumerate().size(), kReaders.size());
    ASSERT_TRUE(UnregisterDeviceNotification(notification_));
    // Cleared so that TearDown does not unregister the same handle twice.
    notification_ = nullptr;
    EXPECT_TRUE(Enumerate().empty());
    DEVINST opened = 0;
    // The reader's registry key is still there until TearDown, so this shows that sets follow the
    // registration and not the registry.
    EXPECT_FALSE(OpenByPath(kReaders[0].path, &opened));
}

}  // namespace
