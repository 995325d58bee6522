// One registration ends and another begins: every event that the driver
// delivers after a registration has returned reaches that registration, in
// the driver's order, whichever monitor's request it lands in; no call waits
// for a thread that cannot move (a monitor that is only leaving, a window
// that waits for the caller, a caller that was ended inside its call).
#include <atomic>
#include <cstdio>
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

// At process exit every other thread has been ended wherever it was before
// the modules' detach runs, where an application's module may unregister (or
// register, with a failed build): the monitor never gives back its hold.  Its
// thread having ended, the stop counts it as stopped at once and frees
// nothing of it; a later registration does not take it back.
unsigned WINAPI UnregisterOnce(void*) {
    UnregisterDeviceNotification(nullptr);
    return 0;
}

TEST_F(NotifyStop, MonitorEndedFromOutsideCountsAsStopped) {
    hostwin::SetTimeScale(10);  // a stop that waited for the ended thread would take 1 s, or 2 s
    for (const bool failedBuild : {false, true}) {
        const char* what = failedBuild ? "a failed registration's stop" : "an unregistration";
        const HWND recipient = window::Create();
        ASSERT_NE(Register(recipient), nullptr) << what;
        ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << what;
        MonitorContext* monitor = ActiveMonitor();
        ASSERT_NE(monitor, nullptr) << what;
        const DWORD id = monitor->threadId;
        HANDLE caller = nullptr;
        if (failedBuild) {
            // Another thread's unregistration waits for the monitor, which
            // waits for its cancelled requests, when the process exit ends
            // both; the registration in the detach then fails its build.
            device::SetCancelDeferred(true);
            caller = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, UnregisterOnce, nullptr, 0, nullptr));
            ASSERT_NE(caller, nullptr) << what;
            ASSERT_TRUE(Eventually([] { return device::CancelRequestedCount() == 3 && Root() == 0; })) << what;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the gate, in the stop's wait
        }
        ASSERT_TRUE(TerminateThread(monitor->thread, 3)) << what;
        ASSERT_EQ(hostwin::ThreadExitCode(id), 3u) << what;
        if (caller != nullptr) {
            ASSERT_TRUE(TerminateThread(caller, 3)) << what;
            ASSERT_EQ(WaitForSingleObject(caller, kWaitMs), WAIT_OBJECT_0) << what;
            CloseHandle(caller);
            device::SetCancelDeferred(false);
            device::EndCancelled();
        }
        hostwin::HoldLoaderLock(true);
        hostwin::ResetCounts();
        const auto start = Clock::now();
        if (failedBuild) {
            hostwin::FailCall("CreateMutexA", 1);  // the build's registration mutex
            EXPECT_EQ(Register(recipient), nullptr) << what;
        } else {
            EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE) << what;
        }
        const long long elapsed = MillisecondsSince(start);
        hostwin::HoldLoaderLock(false);
        hostwin::ClearFaults();
        EXPECT_LT(elapsed, 150) << what << " waited for a thread that has ended";
        EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u) << what << ": an ended thread is not ended again";
        if (failedBuild) {
            EXPECT_NE(ActiveMonitor(), monitor) << what << ": the ended monitor is not taken back";
            EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE) << what;
        }
        // The process goes on: a new registration has a monitor of its own.
        ASSERT_NE(Register(recipient), nullptr) << what;
        ASSERT_NE(ActiveMonitor(), nullptr) << what;
        EXPECT_NE(ActiveMonitor()->threadId, id) << what;
        ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << what;
        Complete(0, Arrival("ROOT\\A", "after"));
        EXPECT_TRUE(window::WaitForMessages(recipient, 1, kWaitMs)) << what;
        EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE) << what;
        window::Destroy(recipient);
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

// No WM_DEVICECHANGE reaches the window once UnregisterDeviceNotification
// has returned, wherever the call is made: a message that the monitor sent
// before the stop is taken before the call returns (nested, on the window's
// thread), or was already being handled; none comes after.
enum class CallPlace { kMonitorsHandler, kAnotherThreadsHandler, kWindowThreadOutsideHandlers, kAnotherThread };

TEST_F(NotifyStop, NoMessageReachesTheWindowAfterTheUnregistrationHasReturned) {
    const struct {
        CallPlace place;
        const char* what;
    } cases[] = {
        {CallPlace::kMonitorsHandler, "inside the handler of the monitor's message"},
        {CallPlace::kAnotherThreadsHandler, "inside the handler of another thread's message"},
        {CallPlace::kWindowThreadOutsideHandlers, "on the window's thread outside any handler"},
        {CallPlace::kAnotherThread, "on another thread"},
    };
    hostwin::SetTimeScale(10);  // a stop that waited for its own handler would take 1 s
    constexpr UINT kOtherMessage = 0x0400;  // WM_USER
    for (const auto& c : cases) {
        const HWND recipient = window::Create();
        std::atomic<bool> returned{false};
        std::atomic<int> late{0}, deviceChanges{0};
        std::atomic<BOOL> result{-1};
        std::atomic<long long> callMs{-1};
        const auto unregister = [&] {
            const auto start = Clock::now();
            result = UnregisterDeviceNotification(nullptr);
            callMs = MillisecondsSince(start);
            returned = true;
        };
        window::SetHandler(recipient, [&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
            if (message == kOtherMessage) {
                // The monitor's message waits behind this one.
                Complete(0, Arrival("ROOT\\A", "in flight"));
                EXPECT_TRUE(window::WaitForWaitingSends(recipient, 1, kWaitMs)) << c.what;
                unregister();
                return 0;
            }
            if (returned) ++late;
            if (deviceChanges++ == 0 && c.place == CallPlace::kMonitorsHandler) {
                Complete(0, Arrival("ROOT\\B", "behind it"));  // handled, but never sent
                unregister();
            }
            return 0;
        });
        ASSERT_NE(Register(recipient), nullptr) << c.what;
        ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << c.what;
        const DWORD monitor = ActiveMonitor()->threadId;
        hostwin::ResetCounts();
        switch (c.place) {
            case CallPlace::kMonitorsHandler:
                Complete(0, Arrival("ROOT\\A", "in flight"));
                break;
            case CallPlace::kAnotherThreadsHandler:
                std::thread([&] {
                    SendMessageTimeoutA(recipient, kOtherMessage, 0, 0, SMTO_NORMAL, kWaitMs * 10, nullptr);
                }).join();
                break;
            case CallPlace::kWindowThreadOutsideHandlers:
                window::SetHolding(recipient, true);  // busy with its own work: the message waits
                Complete(0, Arrival("ROOT\\A", "in flight"));
                ASSERT_TRUE(window::WaitForWaitingSends(recipient, 1, kWaitMs)) << c.what;
                ASSERT_TRUE(window::RunOnThread(recipient, unregister)) << c.what;
                window::SetHolding(recipient, false);
                break;
            case CallPlace::kAnotherThread:
                window::SetAnswerDelay(recipient, 50);
                Complete(0, Arrival("ROOT\\A", "in flight"));
                ASSERT_TRUE(Eventually([&] { return deviceChanges.load() == 1; })) << c.what;
                unregister();
                break;
        }
        ASSERT_TRUE(Eventually([&] { return returned.load(); }, 20000)) << c.what;
        EXPECT_EQ(hostwin::ThreadExitCode(monitor), 0u) << c.what << ": it ended by itself";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(result.load(), TRUE) << c.what;
        EXPECT_LT(callMs.load(), 500) << c.what;
        EXPECT_EQ(deviceChanges.load(), 1) << c.what << ": the message sent before the stop reaches the window";
        EXPECT_EQ(late.load(), 0) << c.what << ": a message reached the window after the call had returned";
        EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u) << c.what;
        window::Destroy(recipient);
        ExpectNothingLeft(c.what);
    }
}

// A registration takes back the monitor last stopped while another thread's
// stop, having waited its time, ends that monitor forcibly: the registration
// has seen it stopping and cleared its stop event when the forced end claims
// it, and then TerminateThread fails.  The monitor must still end or go on
// for the registration; it must not linger with its requests the oldest at
// the driver, taking the next event from the registration in place.
TEST_F(NotifyStop, TakeBackBesideAForcedEndThatFails) {
    hostwin::SetTimeScale(100);  // the stop's 10 s and the search for a safe span are 100 ms each
    const HWND recipient = window::Create();
    window::SetHolding(recipient, true);
    ASSERT_NE(Register(recipient), nullptr);
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs));
    MonitorContext* old = ActiveMonitor();
    const DWORD oldId = old->threadId;
    // The monitor is held at the start of its next wait for events, in its
    // safe span, where it has not yet seen any stop.
    Complete(0, Arrival("ROOT\\A", "first"));
    ASSERT_TRUE(window::WaitForWaitingSends(recipient, 1, kWaitMs));
    hostwin::HoldWaits(oldId, true);
    window::SetHolding(recipient, false);
    ASSERT_TRUE(window::WaitForMessages(recipient, 1, kWaitMs));
    ASSERT_TRUE(hostwin::WaitForHeldWait(oldId, kWaitMs));

    hostwin::PauseCall("ResetEvent", 1);      // the take-back's
    hostwin::PauseCall("TerminateThread", 1); // the forced end's
    std::atomic<BOOL> unregistered{-1};
    std::thread x([&] { unregistered = UnregisterDeviceNotification(nullptr); });
    ASSERT_TRUE(Eventually([] { return Root() == 0; })) << "X's stop has begun";
    std::atomic<bool> registered{false};
    std::thread r([&] { registered = Register(recipient) != nullptr; });
    ASSERT_TRUE(hostwin::WaitForPausedCall("ResetEvent", kWaitMs)) << "the registration takes the monitor back";
    ASSERT_TRUE(hostwin::WaitForPausedCall("TerminateThread", kWaitMs)) << "X's stop ends it forcibly";
    hostwin::FailCall("TerminateThread", 1, true);
    hostwin::ReleaseCall("ResetEvent");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hostwin::ReleaseCall("TerminateThread");
    r.join();
    x.join();
    hostwin::ClearFaults();
    hostwin::HoldWaits(oldId, false);
    EXPECT_TRUE(registered.load());
    EXPECT_EQ(unregistered.load(), TRUE);

    // One monitor's requests are at the driver: the old one taken back, or a
    // new one once the old one has ended.
    const bool takenBack = ActiveMonitor() == old;
    if (!takenBack) {
        EXPECT_EQ(hostwin::ThreadExitCode(oldId, 2000), 0u) << "the old monitor ends by itself";
    }
    EXPECT_TRUE(device::WaitForPending(3, 2000)) << device::PendingCount() << " requests pending";
    Complete(0, Arrival("ROOT\\B", "after"));
    EXPECT_TRUE(window::WaitForMessages(recipient, 2, 2000)) << "the event reaches the registration in place";
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\B"})) << "the new registration's tree has it";
    std::printf("the registration %s the monitor\n", takenBack ? "took back" : "did not take back");
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    window::Destroy(recipient);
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

// A thread that registers (or unregisters) for `window` is ended while its
// call waits for the store lock behind the registration gate.
::testing::AssertionResult EndCallerInsideItsCall(bool unregister, HWND window) {
    GateHolder holder;
    holder.unregister = unregister;
    holder.window = window;
    if (!LockStore()) return ::testing::AssertionFailure() << "the store lock was not had";
    unsigned id = 0;
    const HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, CallAndWait, &holder, 0, &id));
    bool ended = false;
    if (thread != nullptr && Eventually([&] { return holder.calling.load(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits for the store lock now
        ended = TerminateThread(thread, 9) && WaitForSingleObject(thread, kWaitMs) == WAIT_OBJECT_0;
    }
    if (thread != nullptr) CloseHandle(thread);
    UnlockStore();
    if (!ended) return ::testing::AssertionFailure() << "the caller was not ended inside its call";
    return ::testing::AssertionSuccess();
}

TEST_F(NotifyStop, CallerEndedInsideItsCallDoesNotBlockTheNextOne) {
    for (const bool unregister : {false, true}) {
        const char* what = unregister ? "ended inside the unregistration" : "ended inside the registration";
        if (unregister) {
            ASSERT_NE(Register(window_), nullptr);
        }
        ASSERT_TRUE(EndCallerInsideItsCall(unregister, window_)) << what;

        const auto start = Clock::now();
        EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE) << what;
        EXPECT_EQ(device::PendingCount(), 0u) << what << ": no monitor is left running";
        const HDEVNOTIFY handle = Register(window_);
        EXPECT_NE(handle, nullptr) << what;
        EXPECT_LT(MillisecondsSince(start), 1000) << what << ": the gate of the ended holder is taken over";
        EXPECT_EQ(UnregisterDeviceNotification(handle), TRUE) << what;
        ReleaseStoreLockEndedThreads();
    }
}

// The same, but the next call is a registration: it finds what the ended
// caller left half done and does not start a second monitor beside a monitor
// that runs listed nowhere (the registration's), nor leave the registration
// in place without one (the unregistration's).
TEST_F(NotifyStop, RegistrationAfterACallerEndedInsideItsCallHasOneMonitor) {
    for (const bool unregister : {false, true}) {
        const char* what = unregister ? "ended inside the unregistration" : "ended inside the registration";
        const HWND first = window::Create();
        if (unregister) {
            ASSERT_NE(Register(first), nullptr) << what;
            ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << what;
        }
        ASSERT_TRUE(EndCallerInsideItsCall(unregister, first)) << what;

        const HWND second = window::Create();
        const HDEVNOTIFY handle = Register(second);
        ASSERT_NE(handle, nullptr) << what;
        EXPECT_TRUE(device::WaitForPending(3, kWaitMs)) << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(device::PendingCount(), 3u) << what << ": the requests of one monitor";
        Complete(0, Arrival("ROOT\\A", "after"));
        EXPECT_TRUE(window::WaitForMessages(second, 1, kWaitMs)) << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(window::Messages(second).size(), 1u) << what;
        EXPECT_TRUE(window::Messages(first).empty()) << what;
        EXPECT_EQ(UnregisterDeviceNotification(handle), TRUE) << what;
        EXPECT_EQ(device::PendingCount(), 0u) << what;
        ReleaseStoreLockEndedThreads();
        window::Destroy(first);
        window::Destroy(second);
    }
}

}  // namespace
