// One registration ends and another begins: every event that the driver
// delivers after a registration has returned reaches that registration, in
// the driver's order, whichever monitor's request it lands in; no call waits
// for a thread that cannot move (a monitor that is only leaving, a window
// that waits for the caller, a caller that was ended inside its call).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/module.h"
#include "notify_support.h"

namespace {

using namespace notify_test;
namespace device = hostwin::device;
namespace window = hostwin::window;

class NotifyStop : public LoadedLibraryTest {
protected:
    void TearDown() override {
        hostwin::HoldLoaderLock(false);
        LoadedLibraryTest::TearDown();
    }

    // Every monitor has ended by itself and given back what it held.
    void ExpectNothingLeft(const char* what) {
        EXPECT_TRUE(Eventually([&] { return OpenHandlesBesideTheLock() == handles_; }))
            << what << ": " << OpenHandlesBesideTheLock() << " handles open, " << handles_ << " before";
        EXPECT_TRUE(Eventually([&] { return hostwin::ModuleReferenceCount() == references_; })) << what;
        EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u) << what;
        EXPECT_EQ(SetAsideBroadcastCount(), 0u) << what << ": every broadcast record is given back";
    }
};

// ---- the registration in place owns every event ----

// The window's handler unregisters and registers again, on its own thread or
// through another thread, while the monitor waits in its send with two
// requests outstanding.  The driver completes the oldest requests first: the
// events that come after the registration has returned land in those two,
// and still reach the new registration's tree and window, in order.
TEST_F(NotifyStop, EventsAfterARegistrationMadeInsideTheHandlerReachIt) {
    for (const bool fromAnotherThread : {false, true}) {
        const char* what = fromAnotherThread ? "registered from another thread" : "registered in the handler";
        const HWND recipient = window::Create();
        std::atomic<int> handled{0};
        std::atomic<bool> reregistered{false};
        window::SetHandler(recipient, [&](HWND window, UINT, WPARAM, LPARAM) -> LRESULT {
            if (handled++ != 0) return 0;
            EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
            if (fromAnotherThread) {
                std::thread other([&] { reregistered = Register(window) != nullptr; });
                other.join();
            } else {
                reregistered = Register(window) != nullptr;
            }
            // The registration has returned: these are its events.
            Complete(0, Arrival("ROOT\\LATE", "late arrival"));
            Complete(0, Arrival("ROOT\\LATER", "later arrival"));
            return 0;
        });
        ASSERT_NE(Register(recipient), nullptr) << what;
        ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << what;
        hostwin::ResetCounts();
        Complete(0, Arrival("ROOT\\FIRST", "first"));
        ASSERT_TRUE(Eventually([&] { return reregistered.load(); })) << what;
        ASSERT_TRUE(window::WaitForMessages(recipient, 3, kWaitMs)) << what;
        ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << what << ": three requests, of one monitor";
        Complete(0, Removal("root\\late", "late removal"));
        ASSERT_TRUE(window::WaitForMessages(recipient, 4, kWaitMs)) << what;
        EXPECT_EQ(Names(recipient),
                  (std::vector<std::string>{"first", "late arrival", "later arrival", "late removal"}))
            << what;
        EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\LATER"})) << what;
        ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << what;
        EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE) << what;
        EXPECT_EQ(device::PendingCount(), 0u) << what;
        window::Destroy(recipient);
        ExpectNothingLeft(what);
    }
}

// ---- no call waits for a thread that cannot move ----

// An application's module unregisters in its detach, under the loader's lock:
// the monitor does its last work and then waits for that lock to leave.  The
// unregistration, and the stop of a registration whose build failed, answer
// at once; the monitor ends by itself once the lock is free.
TEST_F(NotifyStop, StopUnderTheLoaderLockDoesNotWaitForTheLeavingMonitor) {
    hostwin::SetTimeScale(10);  // a stop that waited for the leaving thread would take 2 s
    for (const bool failedBuild : {false, true}) {
        const char* what = failedBuild ? "a failed registration's stop" : "an unregistration";
        hostwin::ResetCounts();
        DWORD monitor = 0;
        HDEVNOTIFY handle = nullptr;
        if (!failedBuild) {
            // Registered earlier, unregistered in the detach.
            handle = Register(window_);
            ASSERT_NE(handle, nullptr);
            ASSERT_TRUE(device::WaitForPending(3, kWaitMs * 10));
            monitor = ActiveMonitor()->threadId;
        }
        hostwin::HoldLoaderLock(true);
        const auto start = Clock::now();
        BOOL result = TRUE;
        if (failedBuild) {
            // Registered in the detach: the new monitor cannot even begin.
            hostwin::FailCall("CreateMutexA", 1);  // the build's registration mutex
            EXPECT_EQ(Register(window_), nullptr) << what;
        } else {
            result = UnregisterDeviceNotification(handle);
        }
        const long long elapsed = MillisecondsSince(start);
        EXPECT_EQ(result, TRUE) << what;
        EXPECT_LT(elapsed, 150) << what << " waited for a thread that waits for the loader's lock";
        EXPECT_EQ(device::PendingCount(), 0u) << what << ": no request is left";
        hostwin::HoldLoaderLock(false);
        hostwin::ClearFaults();
        if (monitor != 0) {
            EXPECT_EQ(hostwin::ThreadExitCode(monitor), 0u) << what;
        }
        ExpectNothingLeft(what);
    }
}

// Thread X unregisters while the monitor sends to the window, whose handler
// unregisters or registers too.  X does not hold the gate while it waits for
// the monitor, so the handler's call answers at once, the handler returns, and
// the monitor ends by itself (or goes on for the handler's registration).
TEST_F(NotifyStop, UnregistrationBesideACallFromTheHandlerDoNotBlockEachOther) {
    hostwin::SetTimeScale(10);  // the gate's and the stop's 10 s are 1 s
    for (const bool handlerRegisters : {false, true}) {
        const char* what = handlerRegisters ? "the handler registers" : "the handler unregisters";
        const HWND recipient = window::Create();
        std::atomic<bool> inHandler{false}, xStarted{false};
        std::atomic<long long> handlerMs{-1};
        std::atomic<bool> handlerResult{false};
        window::SetHandler(recipient, [&](HWND window, UINT, WPARAM, LPARAM) -> LRESULT {
            if (inHandler.exchange(true)) return 0;
            Eventually([&] { return xStarted.load(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // X is in its stop by now
            const auto start = Clock::now();
            handlerResult = handlerRegisters ? Register(window) != nullptr : UnregisterDeviceNotification(nullptr) == TRUE;
            handlerMs = MillisecondsSince(start);
            return 0;
        });
        ASSERT_NE(Register(recipient), nullptr) << what;
        ASSERT_TRUE(device::WaitForPending(3, kWaitMs * 10)) << what;
        const DWORD monitor = ActiveMonitor()->threadId;
        hostwin::ResetCounts();
        Complete(0, Arrival("ROOT\\A", "in flight"));
        ASSERT_TRUE(Eventually([&] { return inHandler.load(); })) << what;
        std::atomic<long long> xMs{-1};
        std::atomic<BOOL> xResult{-1};
        std::thread x([&] {
            xStarted = true;
            const auto start = Clock::now();
            xResult = UnregisterDeviceNotification(nullptr);
            xMs = MillisecondsSince(start);
        });
        x.join();
        ASSERT_TRUE(Eventually([&] { return handlerMs.load() >= 0; }, 20000)) << what;
        EXPECT_EQ(xResult.load(), TRUE) << what;
        EXPECT_TRUE(handlerResult.load()) << what;
        EXPECT_LT(xMs.load(), 500) << what << ": X's wait";
        EXPECT_LT(handlerMs.load(), 50) << what << ": the handler's call";
        EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u) << what;
        if (handlerRegisters) {
            // One monitor all along: the handler's registration has it.
            ASSERT_NE(ActiveMonitor(), nullptr) << what;
            EXPECT_EQ(ActiveMonitor()->threadId, monitor) << what;
            ASSERT_TRUE(device::WaitForPending(3, kWaitMs * 10)) << what;
            Complete(0, Arrival("ROOT\\B", "after"));
            ASSERT_TRUE(window::WaitForMessages(recipient, 2, kWaitMs * 10)) << what;
            EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\B"})) << what;
            EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE) << what;
        }
        EXPECT_EQ(hostwin::ThreadExitCode(monitor), 0u) << what << ": it ended by itself";
        window::Destroy(recipient);
        ExpectNothingLeft(what);
    }
}

// A thread ended inside its registration or unregistration (waiting there
// for the store lock) leaves the gate; the next call takes it over at once.
struct GateHolder {
    bool unregister = false;
    HWND window = nullptr;
    std::atomic<bool> calling{false};
};

unsigned WINAPI CallAndWait(void* argument) {
    auto* holder = static_cast<GateHolder*>(argument);
    holder->calling = true;
    if (holder->unregister) {
        UnregisterDeviceNotification(nullptr);
    } else {
        VxBroadcastDeviceInterface filter = InterfaceFilter();
        RegisterDeviceNotificationA(holder->window, &filter, 0);
    }
    return 0;
}

TEST_F(NotifyStop, CallerEndedInsideItsCallDoesNotBlockTheNextOne) {
    for (const bool unregister : {false, true}) {
        const char* what = unregister ? "ended inside the unregistration" : "ended inside the registration";
        if (unregister) {
            ASSERT_NE(Register(window_), nullptr);
        }
        GateHolder holder;
        holder.unregister = unregister;
        holder.window = window_;
        ASSERT_TRUE(LockStore()) << what;  // the call waits for it behind the gate
        unsigned id = 0;
        const HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CallAndWait, &holder, 0, &id));
        ASSERT_NE(thread, nullptr) << what;
        ASSERT_TRUE(Eventually([&] { return holder.calling.load(); })) << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits for the store lock now
        ASSERT_TRUE(TerminateThread(thread, 9)) << what;
        ASSERT_EQ(WaitForSingleObject(thread, kWaitMs), WAIT_OBJECT_0) << what;
        CloseHandle(thread);
        UnlockStore();

        const auto start = Clock::now();
        EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE) << what;
        const HDEVNOTIFY handle = Register(window_);
        EXPECT_NE(handle, nullptr) << what;
        EXPECT_LT(MillisecondsSince(start), 1000) << what << ": the gate of the ended holder is taken over";
        EXPECT_EQ(UnregisterDeviceNotification(handle), TRUE) << what;
        ReleaseStoreLockEndedThreads();
    }
}

}  // namespace
