// The monitor against the host layer: events handled in the order in which
// the driver completed them, calls made from the recipient's own thread while
// the monitor sends to it (inside the handler of its message, and outside),
// and the broadcast record of a send that gave up.
#include <algorithm>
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

class NotifyFromHandler : public LoadedLibraryTest {
protected:
    static HDEVNOTIFY RegisterAndWait(HWND window) {
        const HDEVNOTIFY handle = Register(window);
        EXPECT_TRUE(device::WaitForPending(3, kWaitMs));
        return handle;
    }
};

// ---- the driver's order ----

// The monitor's slots in the order in which their requests were issued,
// oldest first; the driver completes them in that order.
TEST_F(NotifyFromHandler, CompletedSlotsAreHandledInTheOrderTheirRequestsWereIssued) {
    RegisterAndWait(window_);
    const DWORD monitor = ActiveMonitor()->threadId;
    std::vector<int> issueOrder = {0, 1, 2};  // slots as the start issued them
    int serial = 0;
    size_t messages = 0;
    // The window holds the monitor's next wait while it handles the message
    // with that number (1-based), before the monitor can wait again.
    std::atomic<size_t> taken{0};
    std::atomic<size_t> holdAt{0};
    window::SetHandler(window_, [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        if (++taken == holdAt) hostwin::HoldWaits(monitor, true);
        return 0;
    });

    // Every order of issue of the three slots, each with every order in which
    // the test completes them while the monitor's next wait is held, so that
    // all three are signalled when it looks.
    std::vector<int> wantedIssueOrder = {0, 1, 2};
    do {
        // Bring the slots into the wanted order of issue: completing the
        // oldest request of a slot issues it again at the back.
        for (int slot : wantedIssueOrder) {
            // The wait after the last of these is held, so that the monitor
            // sees the three completions below all at once.
            if (slot == wantedIssueOrder.back()) holdAt = messages + 1;
            const size_t position = std::find(issueOrder.begin(), issueOrder.end(), slot) - issueOrder.begin();
            Complete(position, Arrival("ROOT\\R" + std::to_string(serial), "setup" + std::to_string(serial)));
            ++serial;
            ASSERT_TRUE(window::WaitForMessages(window_, ++messages, kWaitMs));
            ASSERT_TRUE(device::WaitForPending(3, kWaitMs));
            issueOrder.erase(issueOrder.begin() + position);
            issueOrder.push_back(slot);
        }
        ASSERT_EQ(issueOrder, wantedIssueOrder);

        std::vector<size_t> completionOrder = {0, 1, 2};  // positions in the pending queue
        do {
            ASSERT_TRUE(hostwin::WaitForHeldWait(monitor, kWaitMs));
            // Positions shift as requests leave the queue: complete by the
            // request's original position, counting those still pending.
            std::vector<size_t> pending = {0, 1, 2};
            std::vector<std::string> issuedNames(3);
            for (size_t original : completionOrder) {
                const size_t position = std::find(pending.begin(), pending.end(), original) - pending.begin();
                issuedNames[original] = "issued" + std::to_string(original) + "#" + std::to_string(serial);
                Complete(position, Arrival("ROOT\\R" + std::to_string(serial), issuedNames[original]));
                ++serial;
                pending.erase(pending.begin() + position);
            }
            // The last of the three is handled with the next wait held again.
            holdAt = messages + 3;
            hostwin::HoldWaits(monitor, false);
            messages += 3;
            ASSERT_TRUE(window::WaitForMessages(window_, messages, kWaitMs));
            ASSERT_TRUE(device::WaitForPending(3, kWaitMs));
            const std::vector<std::string> names = Names(window_);
            const std::vector<std::string> last(names.end() - 3, names.end());
            std::string what = "slots issued";
            for (int slot : wantedIssueOrder) what += " " + std::to_string(slot);
            what += ", completed at";
            for (size_t p : completionOrder) what += " " + std::to_string(p);
            EXPECT_EQ(last, issuedNames) << what;
            // Handled in the order of issue, each slot is issued again in it.
        } while (std::next_permutation(completionOrder.begin(), completionOrder.end()));
        ASSERT_TRUE(hostwin::WaitForHeldWait(monitor, kWaitMs));
        hostwin::HoldWaits(monitor, false);
    } while (std::next_permutation(wantedIssueOrder.begin(), wantedIssueOrder.end()));
}

TEST_F(NotifyFromHandler, ArrivalAndRemovalOfOneReaderAgainstASlowWindowKeepTheirOrder) {
    // While the window answers slowly, the driver's completions land in the
    // slots out of number order; the reader's last event is a removal.
    window::SetAnswerDelay(window_, 30);
    RegisterAndWait(window_);
    const std::string id = "ROOT\\LEGACY_USBvxFP\\PAIR";
    const int pairs = 4;
    for (int i = 0; i < pairs; ++i) {
        ASSERT_TRUE(Eventually([] { return device::PendingCount() > 0; }));
        Complete(0, Arrival(id, "arrival" + std::to_string(i)));
        ASSERT_TRUE(Eventually([] { return device::PendingCount() > 0; }));
        Complete(0, Removal(id, "removal" + std::to_string(i)));
    }
    ASSERT_TRUE(window::WaitForMessages(window_, 2 * pairs, kWaitMs));
    std::vector<std::string> expected;
    for (int i = 0; i < pairs; ++i) {
        expected.push_back("arrival" + std::to_string(i));
        expected.push_back("removal" + std::to_string(i));
    }
    EXPECT_EQ(Names(window_), expected);
    EXPECT_TRUE(ReaderIds().empty()) << "the driver's last event for the reader was its removal";
}

// ---- calls from the recipient's thread ----

TEST_F(NotifyFromHandler, UnregistrationInsideTheHandlerAnswersAtOnceAndTheMonitorFinishesByItself) {
    std::atomic<BOOL> result{-1};
    std::atomic<long long> elapsedMs{-1};
    std::atomic<int> handled{0};
    window::SetHandler(window_, [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        if (handled++ != 0) return 0;
        // A further event completes while the monitor waits in this send:
        // once the send returns it is not reported.
        Complete(0, Arrival("ROOT\\LATE", "late"));
        const auto start = Clock::now();
        result = UnregisterDeviceNotification(nullptr);
        elapsedMs = MillisecondsSince(start);
        return 0;
    });
    RegisterAndWait(window_);
    // The monitor closes its own handle as it finishes: its exit code is
    // read by its id.
    const DWORD monitorId = ActiveMonitor()->threadId;
    hostwin::ResetCounts();
    Complete(0, Arrival("ROOT\\A", "first"));

    ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), TRUE);
    EXPECT_LT(elapsedMs.load(), 1000) << "no wait for a thread that waits for this handler";
    EXPECT_EQ(Root(), 0u) << "the store is torn down";

    // The monitor sees the stop once its send returns, cancels its requests,
    // releases its slots, handles and module reference, and ends with 0.
    EXPECT_TRUE(device::WaitForPending(0, kWaitMs)) << "no request left pending";
    ASSERT_TRUE(Eventually([&] { return OpenHandlesBesideTheLock() == handles_; }))
        << OpenHandlesBesideTheLock() << " handles open, " << handles_ << " before";
    EXPECT_TRUE(Eventually([&] { return hostwin::ModuleReferenceCount() == references_; }));
    EXPECT_EQ(hostwin::ThreadExitCode(monitorId), 0u);
    EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u);
    EXPECT_EQ(Names(window_), (std::vector<std::string>{"first"})) << "nothing further is sent";
    EXPECT_EQ(ActiveMonitor(), nullptr);

    // A later registration gets a monitor of its own.
    ASSERT_NE(RegisterAndWait(window_), nullptr);
    Complete(0, Arrival("ROOT\\B", "after"));
    ASSERT_TRUE(window::WaitForMessages(window_, 2, kWaitMs));
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\B"}));
    // The message is recorded before its handler runs: the handler, which
    // counts in this test's frame, is done before the frame goes.
    EXPECT_TRUE(Eventually([&] { return handled.load() == 2; }));
}

// The monitor, still waiting in its send, has not yet decided to end: the
// registration takes it back rather than starting another beside it.
TEST_F(NotifyFromHandler, RegistrationRightAfterTheUnregistrationInsideTheHandlerTakesTheMonitorBack) {
    std::atomic<int> handled{0};
    std::atomic<bool> reregistered{false};
    std::vector<std::string> seenInHandler;
    window::SetHandler(window_, [&](HWND window, UINT, WPARAM, LPARAM) -> LRESULT {
        if (handled++ != 0) return 0;
        EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
        // Registration and enumeration keep working inside the handler.
        reregistered = Register(window) != nullptr;
        seenInHandler = ReaderIds();
        return 0;
    });
    RegisterAndWait(window_);
    const DWORD firstMonitor = ActiveMonitor()->threadId;
    hostwin::ResetCounts();
    Complete(0, Arrival("ROOT\\A", "first"));
    ASSERT_TRUE(Eventually([&] { return reregistered.load(); }));
    ASSERT_TRUE(window::WaitForMessages(window_, 1, kWaitMs));
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << "one monitor's three requests";
    ASSERT_NE(ActiveMonitor(), nullptr) << "the new registration has a monitor";
    EXPECT_EQ(ActiveMonitor()->threadId, firstMonitor) << "the same one";
    EXPECT_EQ(hostwin::CallCount("_beginthreadex"), 0u);
    EXPECT_TRUE(seenInHandler.empty()) << "the new store is built from the registry, which holds no reader";

    Complete(0, Arrival("ROOT\\B", "to the new registration"));
    ASSERT_TRUE(window::WaitForMessages(window_, 2, kWaitMs));
    EXPECT_EQ(Names(window_), (std::vector<std::string>{"first", "to the new registration"}));
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\B"}));
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_EQ(device::PendingCount(), 0u);
    EXPECT_EQ(hostwin::ThreadExitCode(firstMonitor), 0u);
    EXPECT_TRUE(Eventually([&] { return OpenHandlesBesideTheLock() == handles_; }));
}

TEST_F(NotifyFromHandler, UnregistrationOnTheRecipientsThreadLetsTheSendInFlightThrough) {
    std::atomic<BOOL> result{-1};
    std::atomic<long long> elapsedMs{-1};
    std::atomic<bool> handlerRan{false};
    window::SetHandler(window_, [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        handlerRan = true;
        return 0;
    });
    RegisterAndWait(window_);
    const DWORD monitorId = ActiveMonitor()->threadId;
    hostwin::ResetCounts();
    std::atomic<bool> taskStarted{false};
    // The window's thread, busy with its own work (not in a handler), calls
    // the unregistration just after the monitor has begun its send to it.
    ASSERT_TRUE(window::RunOnThread(window_, [&] {
        taskStarted = true;
        window::WaitForWaitingSends(window_, 1, kWaitMs);
        const auto start = Clock::now();
        result = UnregisterDeviceNotification(nullptr);
        elapsedMs = MillisecondsSince(start);
    }));
    ASSERT_TRUE(Eventually([&] { return taskStarted.load(); }));
    Complete(0, Arrival("ROOT\\A", "in flight"));
    ASSERT_TRUE(Eventually([&] { return result.load() != -1; }, 15000));
    EXPECT_EQ(result.load(), TRUE);
    EXPECT_LT(elapsedMs.load(), 1000) << "the send was let through rather than left to time out";
    EXPECT_TRUE(handlerRan.load());
    EXPECT_EQ(hostwin::CallCount("TerminateThread"), 0u);
    EXPECT_EQ(hostwin::ThreadExitCode(monitorId), 0u);
    EXPECT_EQ(device::PendingCount(), 0u);
    EXPECT_TRUE(HandlesBackTo(handles_));
    EXPECT_TRUE(Eventually([&] { return hostwin::ModuleReferenceCount() == references_; }));
}

// ---- the broadcast record of a send that gave up ----

TEST_F(NotifyFromHandler, RecordOfATimedOutSendIsNotReusedForTheNextMessage) {
    hostwin::SetTimeScale(100);  // the send's 20000 ms become 200 ms
    std::atomic<int> handled{0};
    std::string readLate;
    window::SetHandler(window_, [&](HWND window, UINT, WPARAM, LPARAM lParam) -> LRESULT {
        if (handled++ != 0) return 0;
        // The window takes its time: the monitor's send gives up and the
        // next message is on its way before this one reads its record.
        window::WaitForWaitingSends(window, 1, kWaitMs * 100);
        const char* name = reinterpret_cast<const char*>(lParam) + 28;
        readLate.assign(name, strnlen(name, kBroadcastNameCapacity));
        return 0;
    });
    RegisterAndWait(window_);
    Complete(0, Arrival("ROOT\\A", "first message"));
    ASSERT_TRUE(window::WaitForMessages(window_, 1, kWaitMs));
    Complete(0, Arrival("ROOT\\B", "second message"));
    ASSERT_TRUE(window::WaitForMessages(window_, 2, kWaitMs * 100));
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << "the second send has returned";
    EXPECT_EQ(readLate, "first message");
    EXPECT_EQ(Names(window_), (std::vector<std::string>{"first message", "second message"}));
    EXPECT_EQ(SetAsideBroadcastCount(), 1u) << "the timed-out send's record stays set aside";
    // The monitor ends by itself, but a window may still take the message
    // that gave up and read its record: the module stays loaded.
    const DWORD monitor = ActiveMonitor()->threadId;
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_EQ(hostwin::ThreadExitCode(monitor), 0u);
    EXPECT_EQ(hostwin::ModuleReferenceCount(), references_ + 1) << "the monitor's module reference is kept";
    ReleaseSetAsideBroadcasts();
    EXPECT_EQ(SetAsideBroadcastCount(), 0u);
}

}  // namespace
