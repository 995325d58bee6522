// Registration and the monitor thread against the host layer's reader device
// and windows.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "frame/module.h"
#include "notify_support.h"

namespace {

using namespace notify_test;
namespace device = hostwin::device;
namespace window = hostwin::window;

class NotifyMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        hostwin::ResetControls();
        device::Reset();
        device::SetPresent(true);
        window_ = window::Create();
        FindNode(1);                            // the store lock exists from its first use on
        UnregisterDeviceNotification(nullptr);  // and so does the registration's gate
        handles_ = OpenHandlesBesideTheLock();
    }
    void TearDown() override {
        hostwin::ClearFaults();
        UnregisterDeviceNotification(nullptr);
        window::DestroyAll();
        device::Reset();
        hostwin::ResetControls();
        SetLibraryModule(nullptr);
    }

    // Does not wait for the monitor's requests, so it also serves the test without a device, where
    // none ever becomes pending.
    static HDEVNOTIFY Register(HWND window) {
        VxBroadcastDeviceInterface filter = InterfaceFilter();
        return RegisterDeviceNotificationA(window, &filter, 0);
    }
    // Registers and waits until the three requests are outstanding.
    HDEVNOTIFY RegisterAndWait(HWND window) {
        const HDEVNOTIFY handle = Register(window);
        // A non-fatal check, because gtest's ASSERT macros work only in functions that return
        // void.
        EXPECT_TRUE(device::WaitForPending(3, kWaitMs));
        return handle;
    }
    // `position` counts in the queue of pending requests, oldest first, and is not a slot number:
    // once position 0 completes, the former position 1 becomes 0. `bytes` is only the count the
    // driver reports; the whole record is supplied whatever it says. A failed ASSERT in here
    // leaves this helper, not the calling test.
    static void Complete(size_t position, const Record& record, DWORD bytes = kDriverEventRecordSize) {
        ASSERT_TRUE(device::CompleteAt(position, record.data(), record.size(), bytes));
    }
    // Needs the registration to be still in place, since the thread handle is read from the active
    // monitor. Gives false for no monitor, for a monitor without a thread and for a wait that
    // timed out.
    static bool MonitorEnded(unsigned milliseconds = kWaitMs) {
        const MonitorContext* monitor = ActiveMonitor();
        return monitor != nullptr && monitor->thread != nullptr &&
               WaitForSingleObject(monitor->thread, milliseconds) == WAIT_OBJECT_0;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& m : window::Messages(window_)) names.push_back(ReadBroadcast(m).name);
        return names;
    }

    HWND window_ = nullptr;
    size_t handles_ = 0;
};

TEST_F(NotifyMonitor, ReportsArrivalAndRemovalThroughThreeOutstandingRequests) {
    const HDEVNOTIFY handle = RegisterAndWait(window_);
    ASSERT_NE(handle, nullptr);
    for (size_t i = 0; i < 3; ++i) {
        DWORD code = 0, outSize = 0, thread = 0;
        ASSERT_TRUE(device::PendingRequest(i, &code, &outSize, &thread));
        EXPECT_EQ(code, 0x80002020u);
        EXPECT_EQ(outSize, 268u);
        // The monitor thread issues the requests itself. Windows ties outstanding I/O to the
        // issuing thread, so the registering thread may come and go without affecting them.
        EXPECT_EQ(thread, ActiveMonitor()->threadId);
    }

    Complete(0, Arrival("USB\\VID_1&PID_2\\3", "\\\\.\\vxUsbScan3"));
    ASSERT_TRUE(window::WaitForMessages(window_, 1, kWaitMs));
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"USB\\VID_1&PID_2\\3"}));
    EXPECT_TRUE(device::WaitForPending(3, kWaitMs)) << "the handled slot is issued again";

    // Slot 0 was issued again at the back, so the queue is now slots 1, 2, 0 and position 2 is the
    // slot that has already been used once. The id is in lower case here, and the reader must
    // still be found and removed.
    Complete(2, Removal("usb\\vid_1&pid_2\\3", "\\\\.\\vxUsbScan3"));
    ASSERT_TRUE(window::WaitForMessages(window_, 2, kWaitMs));
    EXPECT_EQ(window::Messages(window_)[1].wParam, 0x8004u);
    EXPECT_TRUE(ReaderIds().empty());

    EXPECT_EQ(UnregisterDeviceNotification(handle), TRUE);
    // Checked without waiting: unregistration from another thread returns only after the monitor
    // has ended its requests.
    EXPECT_EQ(device::PendingCount(), 0u) << "the requests are cancelled";
    EXPECT_EQ(ActiveMonitor(), nullptr);
    EXPECT_EQ(Root(), 0u) << "the store is torn down";
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, LowerSlotIsHandledFirstWhateverOrderTheDriverCompletedThem) {
    RegisterAndWait(window_);
    // Holds the monitor inside its send for slot 0, so that both later completions are in place
    // before it looks at its slots again. Without this it could take slot 2 before slot 1 had
    // completed.
    window::SetHolding(window_, true);
    Complete(0, Arrival("ROOT\\A", "slot0"));
    ASSERT_TRUE(window::WaitForWaitingSends(window_, 1, kWaitMs)) << "the monitor waits in its send";
    // Pending now: slot 1, slot 2.  The driver completes slot 2 before slot 1.
    Complete(1, Arrival("ROOT\\B", "slot2"));
    // Slot 2 left the queue from position 1, so slot 1 is still at position 0.
    Complete(0, Arrival("ROOT\\C", "slot1"));
    window::SetHolding(window_, false);
    ASSERT_TRUE(window::WaitForMessages(window_, 3, kWaitMs));
    // Slot 1 comes before slot 2 although it completed later. The slots were also issued in this
    // order, so the lower slot here is the one with the older request.
    EXPECT_EQ(Names(), (std::vector<std::string>{"slot0", "slot1", "slot2"}));
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\A", "ROOT\\C", "ROOT\\B"}));
}

TEST_F(NotifyMonitor, CompletedSlotIsHandledBeforeTheStopEvent) {
    RegisterAndWait(window_);
    window::SetHolding(window_, true);
    Complete(0, Arrival("ROOT\\A", "first"));
    ASSERT_TRUE(window::WaitForWaitingSends(window_, 1, kWaitMs));
    // This is slot 1: slot 0 is not issued again while the monitor is still in its send.
    Complete(0, Arrival("ROOT\\B", "completed before the stop"));
    // Signals the event directly instead of unregistering, so that the stop and the completed slot
    // are both waiting when the send returns, and the context stays available for the checks that
    // follow.
    ASSERT_TRUE(SetEvent(ActiveMonitor()->stopEvent));
    window::SetHolding(window_, false);
    ASSERT_TRUE(MonitorEnded());
    EXPECT_EQ(Names(), (std::vector<std::string>{"first", "completed before the stop"}));
    EXPECT_EQ(device::PendingCount(), 0u);
    // The thread has already ended by itself; the registration and its handles still have to be
    // given back.
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

struct BadCompletion {
    const char* what;
    DWORD bytes;  // reported byte count; 0 with `fail`
    bool fail;
};

// A record is 268 bytes, so 267 and 269 miss it by one on either side. Each round registers anew,
// because the monitor of the round before has ended.
TEST_F(NotifyMonitor, RequestThatFailsOrIsNotOneRecordEndsTheMonitor) {
    const BadCompletion cases[] = {
        {"267 bytes", 267, false},
        {"269 bytes", 269, false},
        {"0 bytes", 0, false},
        {"failed request", 0, true},
    };
    for (const BadCompletion& c : cases) {
        // Read before registering, so that the comparison at the end of the round covers the
        // context, the store and the request buffers together.
        const long allocations = hostwin::LiveAllocationCount();
        const HDEVNOTIFY handle = RegisterAndWait(window_);
        ASSERT_NE(handle, nullptr) << c.what;
        if (c.fail) {
            ASSERT_TRUE(device::FailAt(0, ERROR_GEN_FAILURE));
        } else {
            Complete(0, Arrival("ROOT\\A", "a"), c.bytes);
        }
        ASSERT_TRUE(MonitorEnded()) << c.what;
        // The bad completion is at position 0; the two requests behind it must be gone by the time
        // the thread has exited.
        EXPECT_EQ(device::PendingCount(), 0u) << c.what << ": the other requests are cancelled";
        EXPECT_TRUE(ReaderIds().empty()) << c.what << ": the record is not handled";
        EXPECT_TRUE(window::Messages(window_).empty()) << c.what;
        EXPECT_NE(Root(), 0u) << c.what << ": the registration stays in place";
        EXPECT_EQ(UnregisterDeviceNotification(handle), TRUE) << c.what;
        EXPECT_TRUE(HandlesBackTo(handles_)) << c.what;
        EXPECT_EQ(hostwin::LiveAllocationCount(), allocations) << c.what;
    }
}

// Without a device there is nothing to watch, so no thread is started, yet the caller gets a valid
// handle and a store it can enumerate.
TEST_F(NotifyMonitor, RegistrationWithoutTheDeviceGivesAHandleAndNoMessage) {
    device::SetPresent(false);
    const HDEVNOTIFY handle = Register(window_);
    EXPECT_NE(handle, nullptr);
    ASSERT_NE(ActiveMonitor(), nullptr) << "it holds what the start opened";
    EXPECT_EQ(ActiveMonitor()->thread, nullptr);
    EXPECT_EQ(device::PendingCount(), 0u);
    EXPECT_NE(Hub(), 0u) << "the store is built all the same";
    EXPECT_EQ(UnregisterDeviceNotification(handle), TRUE);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, FilterOfAnotherTypeOrNoFilterGivesNullAndChangesNothing) {
    // The accepted type, 5, is left out. 0x105 has the same low byte, so a comparison of that byte
    // alone would wrongly let it through.
    for (DWORD type : {0u, 1u, 2u, 3u, 4u, 6u, 0x105u}) {
        VxBroadcastDeviceInterface filter = InterfaceFilter(type);
        EXPECT_EQ(RegisterDeviceNotificationA(window_, &filter, 0), nullptr) << type;
    }
    EXPECT_EQ(RegisterDeviceNotificationA(window_, nullptr, 0), nullptr);
    EXPECT_EQ(Root(), 0u);
    EXPECT_EQ(ActiveMonitor(), nullptr);
    EXPECT_EQ(device::IssuedCount(), 0u);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, FilterIsReadForItsTypeAlone) {
    // Only the second word counts: size, reserved word and class GUID are not looked at.
    DWORD words[3] = {0xDEADBEEF, kDbtDevtypDeviceInterface, 0xFFFFFFFF};
    const HDEVNOTIFY handle = RegisterDeviceNotificationA(window_, words, 0xFFFF);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(UnregisterDeviceNotification(handle), TRUE);
}

TEST_F(NotifyMonitor, UnregistrationWithoutRegistrationClosesNothing) {
    // SetUp has itself called the unregistration, so the counts start afresh here.
    hostwin::ResetCounts();
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_EQ(UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(0x1234)), TRUE);
    EXPECT_EQ(hostwin::CallCount("CloseHandle"), 0u);
    EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, UnregistrationWithNullEndsTheRegistration) {
    RegisterAndWait(window_);
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_EQ(Root(), 0u);
    EXPECT_EQ(ActiveMonitor(), nullptr);
    EXPECT_EQ(device::PendingCount(), 0u);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, RegisterUnregisterRegisterStartsANewMonitorAndBuildsAnew) {
    RegisterAndWait(window_);
    Complete(0, Arrival("ROOT\\OLD", "old"));
    ASSERT_TRUE(window::WaitForMessages(window_, 1, kWaitMs));
    // Copied now, because the unregistration takes away both the active monitor and the root they
    // are read from.
    const unsigned firstThread = ActiveMonitor()->threadId;
    const DEVINST firstRoot = Root();
    ASSERT_EQ(UnregisterDeviceNotification(nullptr), TRUE);

    const HDEVNOTIFY second = RegisterAndWait(window_);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(ActiveMonitor()->threadId, firstThread);
    EXPECT_NE(Root(), firstRoot);
    EXPECT_TRUE(ReaderIds().empty()) << "the arrival of the first registration is gone with its store";
    Complete(1, Arrival("ROOT\\NEW", "new"));
    // The window keeps the message from the first registration, so the new arrival is its second.
    ASSERT_TRUE(window::WaitForMessages(window_, 2, kWaitMs));
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\NEW"}));
    EXPECT_EQ(UnregisterDeviceNotification(second), TRUE);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, SecondRegistrationTakesOverTheRecipientWithoutASecondMonitor) {
    const HDEVNOTIFY first = RegisterAndWait(window_);
    Complete(0, Arrival("ROOT\\A", "to the first"));
    ASSERT_TRUE(window::WaitForMessages(window_, 1, kWaitMs));
    // Waits until the handled slot is issued again, which makes four requests issued in all: three
    // at the start and one more. Read earlier, the count could still rise by itself and look like
    // a second monitor.
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs));
    const HANDLE thread = ActiveMonitor()->thread;
    const size_t issued = device::IssuedCount();

    const HWND second = window::Create();
    EXPECT_EQ(Register(second), first) << "the handle already in place";
    EXPECT_EQ(ActiveMonitor()->thread, thread);
    EXPECT_EQ(device::IssuedCount(), issued);
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\A"})) << "not rebuilt";

    Complete(0, Arrival("ROOT\\B", "to the second"));
    ASSERT_TRUE(window::WaitForMessages(second, 1, kWaitMs));
    EXPECT_EQ(window::Messages(window_).size(), 1u);
    EXPECT_EQ(UnregisterDeviceNotification(first), TRUE);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, ThreadHoldsAModuleReferenceWhileItRuns) {
    const HMODULE module = LoadLibraryA("vxCfgMgr.dll");
    SetLibraryModule(module);
    // Read after the load, so that the one reference expected on top can only be the thread's own.
    const long references = hostwin::ModuleReferenceCount();
    RegisterAndWait(window_);
    EXPECT_EQ(hostwin::ModuleReferenceCount(), references + 1);
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_TRUE(Eventually([&] { return hostwin::ModuleReferenceCount() == references; }))
        << "released as the thread exits";
    FreeLibrary(module);
}

TEST_F(NotifyMonitor, StopWaitsUntilCancelledRequestsHaveEndedBeforeReleasingTheirBuffers) {
    RegisterAndWait(window_);
    device::SetCancelDeferred(true);
    // -1 is neither TRUE nor FALSE and stands for a call that has not returned.
    std::atomic<BOOL> result{-1};
    std::thread unregister([&] { result = UnregisterDeviceNotification(nullptr); });
    while (device::CancelRequestedCount() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives an unregistration that wrongly did not wait the time to return and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1) << "the thread waits for its cancelled requests";
    // The driver still owns the buffers: a late completion writes into them.
    Complete(1, Arrival("ROOT\\LATE", "late"));
    // Only now do the cancelled requests end, which lets the monitor release its buffers and the
    // unregistration return.
    device::EndCancelled();
    unregister.join();
    EXPECT_EQ(result.load(), TRUE);
    EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u);
    EXPECT_TRUE(window::Messages(window_).empty());
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, ForcedStopOfAMonitorWhoseWindowDoesNotAnswer) {
    const HMODULE module = LoadLibraryA("vxCfgMgr.dll");
    SetLibraryModule(module);
    const long references = hostwin::ModuleReferenceCount();
    // Set before the registration; the stop's 10000 ms become 100 ms. The lower bound of 90
    // further down leaves room for timer granularity.
    hostwin::SetTimeScale(100);
    RegisterAndWait(window_);
    window::SetHolding(window_, true);  // it never takes the message
    Complete(0, Arrival("ROOT\\A", "never answered"));
    ASSERT_TRUE(window::WaitForWaitingSends(window_, 1, kWaitMs));

    // The unregistration closes the registration mutex, then the stop event,
    // then the thread handle; that one is kept open here so that the
    // thread's exit code can be read afterwards.
    const HANDLE thread = ActiveMonitor()->thread;
    // Relies on the order of closing described above: with another order the third call would hit
    // a different handle and the exit code could not be read.
    hostwin::FailCall("CloseHandle", 3);
    const auto start = Clock::now();
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    hostwin::ClearFaults();
    EXPECT_GE(elapsed, 90) << "10000 ms at a time scale of 100";
    EXPECT_LT(elapsed, 3000);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, kForcedExitCode);
    // Closes the handle that the injected failure kept open, so that the count can return to the
    // baseline.
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(hostwin::CallCount("TerminateThread"), 1u);
    EXPECT_EQ(hostwin::ModuleReferenceCount(), references + 1) << "a thread ended forcibly keeps the module mapped";
    // A thread ended forcibly gets no thread detach: the handle that the store
    // lock keeps for it is given back by the next sweep of ended threads.
    ReleaseStoreLockEndedThreads();
    EXPECT_TRUE(HandlesBackTo(handles_));
    EXPECT_EQ(Root(), 0u);

    // The process goes on: the store lock is free and a new registration works.
    hostwin::SetTimeScale(1);
    // The first window is still holding its messages, so the new registration needs one that
    // answers.
    const HWND second = window::Create();
    const auto lockStart = Clock::now();
    ASSERT_NE(RegisterAndWait(second), nullptr);
    EXPECT_LT(Clock::now() - lockStart, std::chrono::seconds(2));
    Complete(0, Arrival("ROOT\\B", "after"));
    ASSERT_TRUE(window::WaitForMessages(second, 1, kWaitMs));
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_TRUE(HandlesBackTo(handles_));
    FreeLibrary(module);
}

TEST_F(NotifyMonitor, ForcedStopAfterACancelThatNeverEndsLeavesTheBuffersToTheDriver) {
    hostwin::SetTimeScale(100);
    RegisterAndWait(window_);
    device::SetCancelDeferred(true);  // and the driver never ends them
    // Still answers TRUE: the registration is gone even though its thread had to be ended by
    // force.
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_EQ(hostwin::CallCount("TerminateThread"), 1u) << "ended in its wait for the cancelled requests";
    // Closing the device ended the requests, writing into their buffers,
    // which were therefore never released.
    EXPECT_EQ(device::PendingCount(), 0u);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

// ---- the forced end honours the thread's safe spans ----

struct BusyScript {
    std::atomic<bool> leaveBusy{false};
    std::atomic<bool> busyDone{false};
    std::atomic<bool> ended{false};
    std::atomic<unsigned> terminationsWhileBusy{0};
    HANDLE never = nullptr;
    MonitorContext* context = nullptr;
};

// Stands in for the monitor thread: busy (as in a store operation) until told
// otherwise, then in a safe span that never ends by itself.
unsigned WINAPI BusyThenSafe(void* argument) {
    auto* script = static_cast<BusyScript*>(argument);
    while (!script->leaveBusy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read at the very end of the busy part and before the safe span is entered: from then on the
    // thread may be ended at any moment and could not report anything.
    script->terminationsWhileBusy = hostwin::CallCount("TerminateThread");
    script->busyDone = true;
    EnterSafeSpan(*script->context);
    WaitForSingleObject(script->never, INFINITE);
    LeaveSafeSpan(*script->context);
    return 0;
}

// Busy until told otherwise, then ends by itself through its stop event, as
// the monitor thread ends.
unsigned WINAPI BusyThenEnd(void* argument) {
    auto* script = static_cast<BusyScript*>(argument);
    while (!script->leaveBusy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    script->busyDone = true;
    MonitorContext* context = script->context;
    EnterSafeSpan(*context);
    WaitForSingleObject(context->stopEvent, INFINITE);
    LeaveSafeSpan(*context);
    while (!DecideToEnd(*context, context->phase.load())) {
    }
    // Gives back the thread's own hold, after which the context may be freed. Nothing below may
    // touch it, so the end is reported through the script instead.
    EndMonitorThread(context, 0);
    script->ended = true;
    return 0;
}

// Puts a stand-in thread into a new monitor context, as StartMonitor would.
void StartStandIn(ThreadStartRoutine body, BusyScript* script) {
    MonitorContext* context = NewMonitorContext();
    ASSERT_NE(context, nullptr);
    // Stored before the thread is started, since the thread bodies read it without any further
    // synchronisation.
    script->context = context;
    // No device means no driver requests, so a stop has only the thread itself to deal with.
    context->device = nullptr;
    context->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Taken before the thread exists; otherwise a quick thread could give back a hold that had not
    // been taken yet.
    context->holds.fetch_add(1);  // the thread's own hold, given back by EndMonitorThread
    context->begun = true;
    SetActiveMonitor(context);
    context->thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, script, 0, &context->threadId));
    ASSERT_NE(context->thread, nullptr);
}

TEST_F(NotifyMonitor, ForcedEndWaitsForTheThreadToReachASafeSpan) {
    hostwin::SetTimeScale(10);  // 1 s for the stop's wait, 1 s more for a safe span
    BusyScript script;
    script.never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    StartStandIn(BusyThenSafe, &script);
    // Counts from zero after the start, as the releaser below waits for the third
    // WaitForMultipleObjects call made by the stop.
    hostwin::ResetCounts();

    // Lets the releaser finish if the stop returns before its third wait; otherwise the join would
    // never end.
    std::atomic<bool> stopReturned{false};
    std::thread releaser([&] {
        // Once the stop has waited its time and begun to look for a safe span,
        // the thread finishes its busy work.
        while (hostwin::CallCount("WaitForMultipleObjects") < 3 && !stopReturned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        script.leaveBusy = true;
    });
    EXPECT_NE(StopMonitor(), FALSE);
    stopReturned = true;
    releaser.join();
    EXPECT_TRUE(script.busyDone);
    EXPECT_EQ(script.terminationsWhileBusy.load(), 0u);
    EXPECT_EQ(hostwin::CallCount("TerminateThread"), 1u);
    EXPECT_EQ(ActiveMonitor(), nullptr);
    CloseHandle(script.never);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

TEST_F(NotifyMonitor, ThreadThatNeverReachesASafeSpanIsLeftToFinishByItself) {
    hostwin::SetTimeScale(100);
    BusyScript script;
    StartStandIn(BusyThenEnd, &script);
    hostwin::ResetCounts();
    // FALSE tells that the thread is still running. At this scale the stop's waits last about 100
    // ms each, and the thread stays busy throughout because `leaveBusy` is not yet set.
    EXPECT_EQ(StopMonitor(), FALSE);
    EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u);
    EXPECT_EQ(hostwin::CallCount("CloseHandle"), 0u) << "its handles stay with it";
    EXPECT_EQ(ActiveMonitor(), nullptr);

    // Once it can, the old thread closes its own handles and frees its context.
    hostwin::SetTimeScale(1);
    // Released only after the checks above, because the thread closes its handles as it ends and
    // would change the count of CloseHandle calls.
    script.leaveBusy = true;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!script.ended && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(script.ended);
    EXPECT_TRUE(HandlesBackTo(handles_));
}

}  // namespace
