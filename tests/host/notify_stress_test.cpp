// Registration, events and unregistration under load: application threads
// walk the tree all the while (and the window walks it inside its handler),
// a driver thread completes requests as fast as the monitor issues them, and
// the main thread registers, takes over the recipient and unregisters again.
// Run under ThreadSanitizer in the tsan variant; every variant checks that
// the store stays consistent and that nothing is left behind.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notify_support.h"
#include "support/reader_registry.h"

namespace {

using namespace notify_test;
namespace device = hostwin::device;
namespace window = hostwin::window;

// One walk of the whole tree with the Configuration Manager functions, as an
// application enumerates; nodes may vanish under it, which ends that branch.
size_t WalkTree() {
    size_t seen = 0;
    DEVINST node = 0;
    if (CM_Locate_DevNodeA(&node, nullptr, 0) != CR_SUCCESS) return 0;
    std::vector<DEVINST> pending{node};
    while (!pending.empty()) {
        const DEVINST current = pending.back();
        pending.pop_back();
        char id[kDeviceIdSize];
        if (CM_Get_Device_IDA(current, id, sizeof id, 0) != CR_SUCCESS) continue;
        ++seen;
        DEVINST child = 0;
        if (CM_Get_Child(&child, current, 0) != CR_SUCCESS) continue;
        do {
            pending.push_back(child);
        } while (CM_Get_Sibling(&child, child, 0) == CR_SUCCESS);
    }
    return seen;
}

TEST(NotifyStress, RegistrationsAndEventsWhileApplicationThreadsEnumerate) {
    hostwin::ResetControls();
    device::Reset();
    device::SetPresent(true);
    for (const char* name : {"0000", "0001", "0002"}) {
        ASSERT_TRUE(readers::AddReaderInstance(name, "\\\\.\\vxUsbScan0", "USB\\VID_1234&PID_0001"));
    }
    FindNode(1);                            // the store lock exists from its first use on
    UnregisterDeviceNotification(nullptr);  // and so does the registration's gate
    const size_t handles = OpenHandlesBesideTheLock();

    std::atomic<bool> stop{false};
    std::atomic<size_t> walks{0};
    std::atomic<size_t> handledInWindow{0};
    const auto enumerating = [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        WalkTree();
        ++handledInWindow;
        return TRUE;
    };
    const HWND first = window::Create();
    const HWND second = window::Create();
    window::SetHandler(first, enumerating);
    window::SetHandler(second, enumerating);

    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                WalkTree();
                ++walks;
            }
        });
    }
    // The driver: arrivals and removals of a few readers, into whatever
    // request is pending, at alternating positions.
    threads.emplace_back([&] {
        unsigned n = 0;
        while (!stop) {
            const std::string id = "Root\\LEGACY_USBvxFP\\000" + std::to_string(n % 5);
            const Record record = (n / 5) % 2 == 0 ? Arrival(id, "\\\\.\\vxUsbScan" + std::to_string(n % 5))
                                                   : Removal(id, "\\\\.\\vxUsbScan" + std::to_string(n % 5));
            if (device::CompleteAt(n % 2, record.data(), record.size(), kDriverEventRecordSize)) {
                ++n;
            } else {
                std::this_thread::yield();
            }
        }
    });

    for (int round = 0; round < 20; ++round) {
        VxBroadcastDeviceInterface filter = InterfaceFilter();
        const HDEVNOTIFY handle = RegisterDeviceNotificationA(first, &filter, 0);
        ASSERT_NE(handle, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(RegisterDeviceNotificationA(second, &filter, 0), handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(UnregisterDeviceNotification(round % 2 ? handle : nullptr), TRUE);
        EXPECT_EQ(ActiveMonitor(), nullptr);
    }
    stop = true;
    for (std::thread& t : threads) t.join();

    EXPECT_GT(walks.load(), 0u);
    EXPECT_GT(handledInWindow.load(), 0u) << "events reached the windows";
    EXPECT_TRUE(StoreInvariantsHold());
    EXPECT_EQ(Root(), 0u);
    EXPECT_EQ(device::PendingCount(), 0u);
    // The windows' threads enumerated too and still run until the windows go.
    window::DestroyAll();
    EXPECT_TRUE(HandlesBackTo(handles));
    device::Reset();
    readers::RemoveAllReaderInstances();
}

}  // namespace
