// Helpers of the host notification tests: driver records built byte by byte,
// the broadcast record read back from a window's copy, and the tree as the
// Configuration Manager functions show it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hostwin/control.h>
#include <hostwin/device.h>
#include <hostwin/window.h>

#include "cfgmgr/cfgmgr.h"
#include "common/exports.h"
#include "frame/module.h"
#include "notify/notify.h"
#include "store/store.h"

namespace notify_test {

using Record = std::array<uint8_t, kDriverEventRecordSize>;

// Writes `text` as UTF-16LE code units into the field at `offset`, at most
// `units` of them, with a null unit when there is room for one.
inline void PutUtf16(Record& record, size_t offset, size_t units, const std::u16string& text) {
    for (size_t i = 0; i < units && i <= text.size(); ++i) {
        const char16_t unit = i < text.size() ? text[i] : u'\0';
        record[offset + 2 * i] = static_cast<uint8_t>(unit & 0xFF);
        record[offset + 2 * i + 1] = static_cast<uint8_t>(unit >> 8);
    }
}

inline Record MakeRecord(uint32_t kind, const std::u16string& deviceId, const std::u16string& interfaceName) {
    Record record{};
    for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(kind >> (8 * i));
    PutUtf16(record, kRecordDeviceIdOffset, kRecordDeviceIdUnits, deviceId);
    PutUtf16(record, kRecordInterfaceNameOffset, kRecordInterfaceNameUnits, interfaceName);
    return record;
}

inline std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline Record Arrival(const std::string& id, const std::string& name) {
    return MakeRecord(kDbtDeviceArrival, Widen(id), Widen(name));
}
inline Record Removal(const std::string& id, const std::string& name) {
    return MakeRecord(kDbtDeviceRemoveComplete, Widen(id), Widen(name));
}

// The fields of a window's copy of the broadcast record.
struct Broadcast {
    DWORD size;
    DWORD deviceType;
    DWORD reserved;
    uint8_t classGuid[16];
    std::string name;  // dbcc_name up to its null, within the record
};

inline Broadcast ReadBroadcast(const hostwin::window::Message& message) {
    Broadcast b{};
    const uint8_t* r = message.record;
    std::memcpy(&b.size, r, 4);
    std::memcpy(&b.deviceType, r + 4, 4);
    std::memcpy(&b.reserved, r + 8, 4);
    std::memcpy(b.classGuid, r + 12, 16);
    const char* name = reinterpret_cast<const char*>(r + 28);
    b.name.assign(name, strnlen(name, hostwin::window::kRecordCopySize - 28));
    return b;
}

inline bool AllZero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

inline DEVINST Root() {
    DEVINST root = 0;
    return CM_Locate_DevNodeA(&root, nullptr, 0) == CR_SUCCESS ? root : 0;
}

inline DEVINST Hub() {
    DEVINST hub = 0;
    return CM_Locate_DevNodeA(&hub, "USB\\ROOT_HUB", 0) == CR_SUCCESS ? hub : 0;
}

// The children of `parent` in order, as CM_Get_Child and CM_Get_Sibling walk them.
inline std::vector<DEVINST> Children(DEVINST parent) {
    std::vector<DEVINST> children;
    DEVINST node = 0;
    if (parent == 0 || CM_Get_Child(&node, parent, 0) != CR_SUCCESS) return children;
    do {
        children.push_back(node);
    } while (CM_Get_Sibling(&node, node, 0) == CR_SUCCESS);
    return children;
}

inline std::string IdOf(DEVINST node) {
    char id[kDeviceIdSize] = {};
    return CM_Get_Device_IDA(node, id, sizeof id, 0) == CR_SUCCESS ? std::string(id) : std::string("<none>");
}

inline std::vector<std::string> ReaderIds() {
    std::vector<std::string> ids;
    for (DEVINST node : Children(Hub())) ids.push_back(IdOf(node));
    return ids;
}

// A filter for device-interface notifications (DEV_BROADCAST_DEVICEINTERFACE_A).
inline VxBroadcastDeviceInterface InterfaceFilter(DWORD deviceType = kDbtDevtypDeviceInterface) {
    VxBroadcastDeviceInterface filter{};
    filter.size = sizeof filter;
    filter.deviceType = deviceType;
    return filter;
}

// Waits until `ready()` holds, for at most `milliseconds` of real time; false
// after that.
template <class Ready>
bool Eventually(Ready ready, unsigned milliseconds = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The open handles apart from what the store lock keeps: the handles of
// threads that ended since its last sweep (a monitor ends after the stop has
// returned; the sweep, run here, closes them) and the wake event that each of
// its records keeps until the unload.
inline size_t OpenHandlesBesideTheLock() {
    ReleaseStoreLockEndedThreads();
    return hostwin::OpenHandleCount() - StoreLockWakeEvents();
}

// Whether the open handles come back to `count` (as OpenHandlesBesideTheLock
// counts them).
inline bool HandlesBackTo(size_t count) {
    return Eventually([count] { return OpenHandlesBesideTheLock() == count; });
}

using Clock = std::chrono::steady_clock;

// How long the tests wait for the monitor, the device or a window by default.
constexpr unsigned kWaitMs = 5000;

inline long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A fixture with the library loaded as the DLL, one window, and the handles
// and module references counted once the store lock and the registration's
// gate exist and the store lock has been taken on the window's thread.
class LoadedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostwin::ResetControls();
        hostwin::device::Reset();
        hostwin::device::SetPresent(true);
        module_ = LoadLibraryA("vxCfgMgr.dll");
        SetLibraryModule(module_);
        window_ = hostwin::window::Create();
        FindNode(1);                            // the store lock exists from its first use on
        UnregisterDeviceNotification(nullptr);  // and so does the registration's gate
        // The handlers of the tests call the library on the window's thread:
        // the handle that the store lock keeps for each thread that takes it
        // is made here, before the count, and lives as long as that thread.
        std::atomic<bool> taken{false};
        ASSERT_TRUE(hostwin::window::RunOnThread(window_, [&] {
            FindNode(1);
            taken = true;
        }));
        ASSERT_TRUE(Eventually([&] { return taken.load(); }));
        handles_ = OpenHandlesBesideTheLock();
        references_ = hostwin::ModuleReferenceCount();
    }
    void TearDown() override {
        hostwin::ClearFaults();
        UnregisterDeviceNotification(nullptr);
        hostwin::window::DestroyAll();
        hostwin::device::Reset();
        ReleaseSetAsideBroadcasts();
        hostwin::ResetControls();
        SetLibraryModule(nullptr);
        FreeLibrary(module_);
    }

    // A registration of `window` for device-interface notifications.
    static HDEVNOTIFY Register(HWND window) {
        VxBroadcastDeviceInterface filter = InterfaceFilter();
        return RegisterDeviceNotificationA(window, &filter, 0);
    }
    // Completes the driver's request at `position` with `record`.
    static void Complete(size_t position, const Record& record) {
        ASSERT_TRUE(hostwin::device::CompleteAt(position, record.data(), record.size(), kDriverEventRecordSize));
    }
    // The interface names of the broadcasts that `window` has received, in order.
    static std::vector<std::string> Names(HWND window) {
        std::vector<std::string> names;
        for (const auto& m : hostwin::window::Messages(window)) names.push_back(ReadBroadcast(m).name);
        return names;
    }

    HMODULE module_ = nullptr;
    HWND window_ = nullptr;
    size_t handles_ = 0;
    long references_ = 0;
};

}  // namespace notify_test
