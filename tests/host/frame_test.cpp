// The module frame as the host build sees it: the entry point called with each
// reason code as the loader would, the teardown on detach, and the version
// query.  (The DLL itself, loaded by the platform's loader, is tested under
// Wine.)
#include <gtest/gtest.h>
#include <hostwin/control.h>

#include "common/exports.h"
#include "frame/module.h"
#include "store/store.h"

// Declared by hand so that the tests can call the entry point as an ordinary function.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

HINSTANCE__ g_instance{};

TEST(Frame, EveryReasonCodeReturnsTrue) {
    // A store lock handle left open by an earlier test would be counted here and then closed by
    // the detach, making the final count one too low, so it is closed before the baseline is
    // taken.
    CloseStoreLock();
    const size_t handlesBefore = hostwin::OpenHandleCount();
    struct Case {
        DWORD reason;
        HINSTANCE moduleAfter;
    };
    // The cases run in order on one module state: attach sets the handle, the thread codes and the
    // unlisted code 7 must leave it alone, and process detach clears it. Reordering them changes
    // what moduleAfter has to be.
    const Case cases[] = {
        {DLL_PROCESS_ATTACH, &g_instance}, {DLL_THREAD_ATTACH, &g_instance}, {DLL_THREAD_DETACH, &g_instance},
        {7, &g_instance},                  {DLL_PROCESS_DETACH, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(DllMain(&g_instance, c.reason, nullptr)) << c.reason;
        EXPECT_EQ(LibraryModule(), c.moduleAfter) << c.reason;
    }
    EXPECT_EQ(hostwin::OpenHandleCount(), handlesBefore) << "load and unload without a build leave nothing open";
}

TEST(Frame, DetachAfterABuildTearsTheStoreDown) {
    CloseStoreLock();
    const size_t handlesBefore = hostwin::OpenHandleCount();
    const long allocationsBefore = hostwin::LiveAllocationCount();
    ASSERT_TRUE(DllMain(&g_instance, DLL_PROCESS_ATTACH, nullptr));

    HANDLE registration = CreateMutexA(nullptr, FALSE, nullptr);
    DEVINST root = 0;
    {
        // The scope ends this lock before the detach below takes the store down.
        StoreLock lock;
        ASSERT_TRUE(lock.held());
        SetRegistrationHandle(registration);
        root = CreateNode(0, "USB_CTRL");
        const DEVINST hub = CreateNode(root, "USB\\ROOT_HUB");
        // The same parent and id are used three times, so duplicates must be accepted. With the
        // root and the hub that makes five nodes for the detach to free.
        for (int i = 0; i < 3; ++i) ASSERT_NE(CreateNode(hub, "Root\\LEGACY_USBvxFP\\0000"), 0u);
    }

    EXPECT_TRUE(DllMain(&g_instance, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(hostwin::OpenHandleCount(), handlesBefore) << "registration mutex and store lock closed";
    EXPECT_EQ(hostwin::LiveAllocationCount(), allocationsBefore) << "every node freed";
    // The detach has already closed this handle for the store, so closing it again must fail.
    EXPECT_FALSE(CloseHandle(registration));
    EXPECT_EQ(FindNode(root), 0u);
    StoreLock lock;
    EXPECT_EQ(NodeCount(), 0u);
    EXPECT_EQ(RegistrationHandle(), nullptr);
}

TEST(Frame, VersionQuery) {
    // The fill makes an untouched word recognisable: the fifth must still hold 0xAA after the
    // query.
    DWORD version[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(FD_DllGetVersion(version), 0u);
    EXPECT_EQ(version[0], 2u);
    EXPECT_EQ(version[1], 2u);
    EXPECT_EQ(version[2], 4u);
    EXPECT_EQ(version[3], 97u);
    EXPECT_EQ(version[4], 0xAAu) << "four words only";
    EXPECT_EQ(FD_DllGetVersion(nullptr), LIB_E_NULL_ARGUMENT);
}

}  // namespace
