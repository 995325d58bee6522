// The host layer's reader device and windows keep the contracts that the
// notification tests rely on: what the platform does with overlapped device
// requests and cross-thread sends, and the controls that stand in for the
// driver and the window.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <hostwin/control.h>
#include <hostwin/device.h>
#include <hostwin/window.h>

namespace {

namespace device = hostwin::device;
namespace window = hostwin::window;

// Once the escapes are resolved the name starts with two backslashes, a dot and a backslash, the
// prefix that opens a device and not a file.
const char kPnp[] = "\\\\.\\vxUsbScanPnP";

// The handle is opened for overlapped use, so a request on it needs an OVERLAPPED that outlives
// the request. The caller owns the handle.
HANDLE OpenPnp(const char* name = kPnp) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// One overlapped request with its own event and buffer.
struct Request {
    OVERLAPPED overlapped = {};
    uint8_t buffer[8];
    DWORD bytes = 0;
    Request() {
        std::memset(buffer, 0xAA, sizeof buffer);
        // Manual reset lets Signalled() look repeatedly without using the signal up; an auto-reset
        // event would be cleared by the first successful wait.
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // The OVERLAPPED, the buffer and the event all go here, so the request must have been
    // completed, failed or cancelled before its scope ends.
    ~Request() { CloseHandle(overlapped.hEvent); }
    // FALSE does not by itself mean failure: a queued request also returns FALSE, with
    // ERROR_IO_PENDING as the last error. The tests therefore check GetLastError() right after
    // this call.
    BOOL Issue(HANDLE device) {
        return DeviceIoControl(device, 0x80002020, nullptr, 0, buffer, sizeof buffer, &bytes, &overlapped);
    }
    bool Signalled() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
    // Folds the result and the last error into one code. Without `wait` a request still pending
    // gives ERROR_IO_INCOMPLETE at once; with it the call blocks until another thread ends the
    // request.
    DWORD Outcome(DWORD* count, BOOL wait = FALSE) {
        return GetOverlappedResult(OpenHandle(), &overlapped, count, wait) ? ERROR_SUCCESS : GetLastError();
    }
    // One handle shared by all requests, stored by the fixture's SetUp. Outcome() asks through it
    // even when a request was issued on another handle, so such a test has to read the result some
    // other way.
    static HANDLE& OpenHandle() {
        static HANDLE handle = nullptr;
        return handle;
    }
};

class HostDevice : public ::testing::Test {
protected:
    void SetUp() override {
        hostwin::ResetControls();
        device::Reset();
        // Presence has to be set before the open, because opening an absent device fails.
        device::SetPresent(true);
        handle_ = OpenPnp();
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        Request::OpenHandle() = handle_;
    }
    void TearDown() override {
        // Closing cancels whatever this thread still has pending on the handle, before the device
        // controls are reset.
        CloseHandle(handle_);
        device::Reset();
        hostwin::ResetControls();
    }
    HANDLE handle_ = nullptr;
};

TEST_F(HostDevice, OpensOnlyThePnpDeviceWhilePresent) {
    EXPECT_NE(OpenPnp("\\\\.\\VXUSBSCANPNP"), INVALID_HANDLE_VALUE) << "device names ignore letter case";
    SetLastError(0);
    EXPECT_EQ(OpenPnp("\\\\.\\vxUsbScan0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Absence affects new opens only: the next open fails, while the fixture's handle still
    // accepts a request.
    device::SetPresent(false);
    EXPECT_EQ(OpenPnp(), INVALID_HANDLE_VALUE);
    Request request;
    EXPECT_FALSE(request.Issue(handle_));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << "a handle already open stays usable";
    CancelIo(handle_);  // ended before its OVERLAPPED goes
}

TEST_F(HostDevice, RequestStaysPendingUntilCompletedAtItsPosition) {
    Request first, second;
    EXPECT_FALSE(first.Issue(handle_));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(second.Issue(handle_));
    EXPECT_EQ(device::PendingCount(), 2u);
    DWORD count = 0;
    EXPECT_EQ(first.Outcome(&count), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(first.Signalled());

    // Twelve bytes are offered to an 8-byte buffer with a reported count of 5. The three numbers
    // differ, so the checks can tell them apart: eight bytes arrive and the count still says 5.
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(device::CompleteAt(1, bytes, sizeof bytes, 5));  // the second one
    EXPECT_TRUE(second.Signalled());
    EXPECT_FALSE(first.Signalled());
    EXPECT_EQ(second.Outcome(&count), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(count, 5u) << "the reported count, whatever was written";
    EXPECT_EQ(std::memcmp(second.buffer, bytes, sizeof second.buffer), 0) << "never more than the buffer holds";
    // Positions close up after a completion: the first request is at 0 and position 1 is now
    // empty.
    EXPECT_FALSE(device::CompleteAt(1, bytes, 1, 1)) << "only one is left";

    // The failure has to come from another thread, since this one blocks in GetOverlappedResult.
    // The 20 ms delay gives that wait time to begin, though the result is the same if the failure
    // comes first.
    std::thread completer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        device::FailAt(0, ERROR_GEN_FAILURE);
    });
    EXPECT_EQ(first.Outcome(&count, TRUE), static_cast<DWORD>(ERROR_GEN_FAILURE)) << "waited for";
    completer.join();
    EXPECT_EQ(device::PendingCount(), 0u);
    // Unlike the pending count, the issued count does not go down when requests end.
    EXPECT_EQ(device::IssuedCount(), 2u);
}

TEST_F(HostDevice, CancelIoEndsOnlyTheCallingThreadsRequests) {
    Request mine, theirs;
    mine.Issue(handle_);
    // Issued by a thread that ends at once. Its request is gone after the join, which leaves
    // `mine` as the only one pending.
    std::thread other([&] { theirs.Issue(handle_); });
    other.join();  // the other thread's request outlives it only until its end
    EXPECT_EQ(device::PendingCount(), 1u) << "a thread's end cancels what it issued";
    DWORD count = 0;
    EXPECT_EQ(theirs.Outcome(&count), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // With two requests pending from this thread, one CancelIo has to end both, not just the
    // oldest or the newest.
    Request again;
    again.Issue(handle_);
    ASSERT_TRUE(CancelIo(handle_));
    EXPECT_TRUE(mine.Signalled());
    EXPECT_TRUE(again.Signalled());
    EXPECT_EQ(mine.Outcome(&count), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(device::PendingCount(), 0u);
}

TEST_F(HostDevice, DeferredCancelKeepsRequestsPendingUntilEnded) {
    Request request;
    request.Issue(handle_);
    // Deferral must be on before the cancel. CancelIo then returns TRUE but only marks the
    // request, as a driver slow to give it up would. Releasing the OVERLAPPED on that return would
    // be too early; only EndCancelled() signals the event and makes the outcome
    // ERROR_OPERATION_ABORTED.
    device::SetCancelDeferred(true);
    ASSERT_TRUE(CancelIo(handle_));
    EXPECT_FALSE(request.Signalled());
    EXPECT_EQ(device::CancelRequestedCount(), 1u);
    device::EndCancelled();
    EXPECT_TRUE(request.Signalled());
    DWORD count = 0;
    EXPECT_EQ(request.Outcome(&count), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(HostDevice, ClosingTheHandleCancelsItsRequests) {
    // A handle of the test's own, so that closing it leaves the fixture's handle for TearDown to
    // close.
    const HANDLE second = OpenPnp();
    Request request;
    ASSERT_FALSE(DeviceIoControl(second, 0x80002020, nullptr, 0, request.buffer, sizeof request.buffer,
                                 &request.bytes, &request.overlapped));
    ASSERT_TRUE(CloseHandle(second));
    EXPECT_TRUE(request.Signalled());
    // The handle used for the request is closed and Outcome() would ask through the fixture's, so
    // the status is read from the OVERLAPPED itself. In this layer Internal holds the Win32 error
    // code.
    EXPECT_EQ(request.overlapped.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(device::PendingCount(), 0u);
}

TEST_F(HostDevice, EveryCallHonoursItsFault) {
    Request request;
    // The count starts when the fault is set, not at the first call of the test: SetUp has already
    // opened the device, and 1 still means the next open. Each fault below is used up by one call,
    // so the following call of that function goes through.
    hostwin::FailCall("CreateFileA", 1);
    EXPECT_EQ(OpenPnp(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    hostwin::FailCall("DeviceIoControl", 1);
    EXPECT_FALSE(request.Issue(handle_));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // A refused request is not queued, so it can be issued again with the same OVERLAPPED.
    EXPECT_EQ(device::PendingCount(), 0u);
    request.Issue(handle_);
    DWORD count = 0;
    // A request still pending would give ERROR_IO_INCOMPLETE here, so ERROR_GEN_FAILURE can only
    // come from the fault.
    hostwin::FailCall("GetOverlappedResult", 1);
    EXPECT_EQ(request.Outcome(&count), static_cast<DWORD>(ERROR_GEN_FAILURE));
    hostwin::FailCall("CancelIo", 1);
    EXPECT_FALSE(CancelIo(handle_));
    // The failed cancel left the request pending, which is why a second one is needed before the
    // scope ends.
    EXPECT_EQ(device::PendingCount(), 1u);
    EXPECT_TRUE(CancelIo(handle_));  // ended before its OVERLAPPED goes
    hostwin::FailCall("SendMessageTimeoutA", 1);
    const HWND target = window::Create();
    EXPECT_EQ(SendMessageTimeoutA(target, WM_DEVICECHANGE, 0, 0, SMTO_NORMAL, 100, nullptr), 0);
    EXPECT_TRUE(window::Messages(target).empty());
    // This fixture's TearDown does not destroy windows, so the test does it itself.
    window::DestroyAll();
}

class HostWindow : public ::testing::Test {
protected:
    void SetUp() override { hostwin::ResetControls(); }
    void TearDown() override {
        // Removes the windows that the tests create and do not destroy themselves.
        window::DestroyAll();
        hostwin::ResetControls();
    }
};

TEST_F(HostWindow, RecordsTheMessageAndItsRecordAndAnswersWithTheHandlersReply) {
    const HWND target = window::Create();
    uint8_t record[window::kRecordCopySize];
    // Each byte holds its index modulo 256, so a shifted or shortened copy does not match.
    for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i);
    // Adding one shows that the reply comes from the handler and is not an echo of wParam: 0x8000
    // must come back as 0x8001.
    window::SetHandler(target, [](HWND, UINT, WPARAM wParam, LPARAM) -> LRESULT { return wParam + 1; });
    DWORD_PTR reply = 0;
    // The return value only says that the send was answered; the handler's own result arrives
    // through `reply`.
    EXPECT_NE(SendMessageTimeoutA(target, WM_DEVICECHANGE, 0x8000, reinterpret_cast<LPARAM>(record), SMTO_NORMAL,
                                  1000, &reply),
              0);
    EXPECT_EQ(reply, 0x8001u);
    const auto messages = window::Messages(target);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].wParam, 0x8000u);
    ASSERT_TRUE(messages[0].hasRecord);
    EXPECT_EQ(std::memcmp(messages[0].record, record, sizeof record), 0);
    EXPECT_EQ(messages[0].sender, GetCurrentThreadId());
}

TEST_F(HostWindow, NullOrUnknownWindowFailsAtOnce) {
    for (HWND target : {static_cast<HWND>(nullptr), reinterpret_cast<HWND>(0x1234)}) {
        SetLastError(0);
        // The error tells the two failures apart: ERROR_INVALID_WINDOW_HANDLE, not ERROR_TIMEOUT,
        // means that the 20-second timeout was not waited out.
        EXPECT_EQ(SendMessageTimeoutA(target, WM_DEVICECHANGE, 0, 0, SMTO_NORMAL, 20000, nullptr), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    }
}

TEST_F(HostWindow, HoldingWindowLetsTheSendTimeOutAndWithdrawsIt) {
    // At a scale of 100 the 5000 ms timeout lasts 50 ms of real time. The check below asks for at
    // least 45 ms, which leaves a little room for timer rounding.
    hostwin::SetTimeScale(100);
    const HWND target = window::Create();
    window::SetHolding(target, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendMessageTimeoutA(target, WM_DEVICECHANGE, 0, 0, SMTO_NORMAL, 5000, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(window::WaitingSends(target), 0u);
    // A released window would take a send still queued, so seeing no message now shows that the
    // timed-out one was removed.
    window::SetHolding(target, false);
    EXPECT_FALSE(window::WaitForMessages(target, 1, 50)) << "a withdrawn message is never taken";
}

TEST_F(HostWindow, MessagesAreTakenOneAtATimeInOrderOfSending) {
    const HWND target = window::Create();
    window::SetAnswerDelay(target, 20);
    // Holding keeps both sends queued until the order is settled. The second thread starts only
    // once the first send is seen waiting; started together, the two could arrive in either order.
    window::SetHolding(target, true);
    std::thread first([&] { SendMessageTimeoutA(target, WM_DEVICECHANGE, 1, 0, SMTO_NORMAL, 5000, nullptr); });
    ASSERT_TRUE(window::WaitForWaitingSends(target, 1, 1000));
    std::thread second([&] { SendMessageTimeoutA(target, WM_DEVICECHANGE, 2, 0, SMTO_NORMAL, 5000, nullptr); });
    ASSERT_TRUE(window::WaitForWaitingSends(target, 2, 1000));
    window::SetHolding(target, false);
    first.join();
    second.join();
    const auto messages = window::Messages(target);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].wParam, 1u);
    EXPECT_EQ(messages[1].wParam, 2u);
}

unsigned WINAPI SendToHeldWindow(void* argument) {
    // The timeout is far longer than the test's own waits, so the thread can only end in time by
    // being terminated.
    SendMessageTimeoutA(static_cast<HWND>(argument), WM_DEVICECHANGE, 0, 0, SMTO_NORMAL, 20000, nullptr);
    return 0;
}

TEST_F(HostWindow, SenderTerminatedInItsSendEndsThere) {
    const HWND target = window::Create();
    window::SetHolding(target, true);
    unsigned id = 0;
    const HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, SendToHeldWindow, target, 0, &id));
    // The thread must be inside its send before it is terminated, or the test would not show that
    // a send can be ended.
    ASSERT_TRUE(window::WaitForWaitingSends(target, 1, 1000));
    // Exit code 7 cannot be confused with the 0 that the thread function itself returns.
    ASSERT_TRUE(TerminateThread(thread, 7));
    ASSERT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
}

// ---- the window's own thread: whose window, inside a send or not, letting sends through ----

// Sends WM_DEVICECHANGE with `wParam` from a thread of its own.
std::thread SendFromAnotherThread(HWND target, WPARAM wParam) {
    // Both values are captured by copy because the parameters are gone by the time the thread
    // runs. The caller must join the returned thread, since destroying it unjoined ends the
    // program.
    return std::thread([target, wParam] {
        SendMessageTimeoutA(target, WM_DEVICECHANGE, wParam, 0, SMTO_NORMAL, 5000, nullptr);
    });
}

TEST_F(HostWindow, HandlerRunsOnTheWindowsThreadInsideASendAndATaskOutsideOne) {
    const HWND target = window::Create();
    // The starting values are chosen to fail: the two thread ids differ, and each flag starts as
    // the opposite of what is expected, so a handler or task that never ran cannot pass.
    std::atomic<DWORD> handlerThread{0}, taskThread{1};
    std::atomic<BOOL> inSendInHandler{FALSE}, inSendInTask{TRUE};
    window::SetHandler(target, [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        handlerThread = GetCurrentThreadId();
        inSendInHandler = InSendMessage();
        return 0;
    });
    std::atomic<bool> taskRan{false};
    // The task is queued ahead of the send and both run on the window's one thread, so an answered
    // send means that the task has finished and its captured locals can be read.
    ASSERT_TRUE(window::RunOnThread(target, [&] {
        taskThread = GetCurrentThreadId();
        inSendInTask = InSendMessage();
        taskRan = true;
    }));
    EXPECT_NE(SendMessageTimeoutA(target, WM_DEVICECHANGE, 0, 0, SMTO_NORMAL, 1000, nullptr), 0);
    EXPECT_TRUE(taskRan.load()) << "the task was queued before the message";
    EXPECT_EQ(handlerThread.load(), GetWindowThreadProcessId(target, nullptr));
    EXPECT_EQ(taskThread.load(), handlerThread.load());
    EXPECT_NE(handlerThread.load(), GetCurrentThreadId());
    EXPECT_TRUE(inSendInHandler.load());
    EXPECT_FALSE(inSendInTask.load());
    EXPECT_FALSE(InSendMessage()) << "the sender is not inside a send";

    DWORD process = 0;
    EXPECT_NE(GetWindowThreadProcessId(target, &process), 0u);
    EXPECT_EQ(process, 1u);
    EXPECT_EQ(GetWindowThreadProcessId(reinterpret_cast<HWND>(0x4321), nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    hostwin::FailCall("GetWindowThreadProcessId", 1);
    EXPECT_EQ(GetWindowThreadProcessId(target, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(HostWindow, WaitOnTheWindowsThreadLetsSendsThroughOnlyWhenAskedTo) {
    const HWND target = window::Create();
    // This event is never signalled, so a wait on it can end only by timeout or by a send.
    const HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> plainWait{0}, messageWait{0}, afterPeek{0};
    std::atomic<size_t> takenDuringPlainWait{99}, takenAfterPeek{0};
    std::atomic<bool> done{false};
    // The task occupies the window's own thread, so a send from elsewhere is not handled unless
    // the task lets it through.
    ASSERT_TRUE(window::RunOnThread(target, [&] {
        // Waits until the sender is queued; without this the plain wait might find nothing to hold
        // back and prove nothing.
        window::WaitForWaitingSends(target, 1, 1000);
        // A plain wait takes no message; a message-aware one ends on the send
        // waiting; PeekMessageA then runs its handler here, nested.
        plainWait = WaitForSingleObject(never, 50);
        takenDuringPlainWait = window::Messages(target).size();
        // One handle takes index 0, so a waiting send is reported as WAIT_OBJECT_0 + 1. The wait
        // only reports it; the handler has not run yet.
        messageWait = MsgWaitForMultipleObjects(1, &never, FALSE, 1000, QS_SENDMESSAGE);
        MSG message;
        // FALSE only means that no posted message was found. The waiting send is handled inside
        // this call, which is what lets the sender go on.
        EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE)) << "no posted messages in the layer";
        takenAfterPeek = window::Messages(target).size();
        afterPeek = MsgWaitForMultipleObjects(1, &never, FALSE, 50, QS_SENDMESSAGE);
        done = true;
    }));
    // The sender is answered during the peek, while the task still has its last 50 ms wait to do.
    // Joining it is therefore not enough: the loop on `done` keeps `never` open and the captured
    // locals alive until the task ends.
    std::thread sender = SendFromAnotherThread(target, 7);
    sender.join();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(plainWait.load(), WAIT_TIMEOUT);
    EXPECT_EQ(takenDuringPlainWait.load(), 0u);
    EXPECT_EQ(messageWait.load(), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(takenAfterPeek.load(), 1u);
    EXPECT_EQ(afterPeek.load(), WAIT_TIMEOUT) << "nothing waits any more";

    // An object signalled comes first; a fault gives WAIT_FAILED.
    const HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &set, FALSE, 0, QS_SENDMESSAGE), WAIT_OBJECT_0);
    hostwin::FailCall("MsgWaitForMultipleObjects", 1);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &set, FALSE, 0, QS_SENDMESSAGE), WAIT_FAILED);
    CloseHandle(set);
    CloseHandle(never);
}

TEST_F(HostWindow, HeldWaitsLookAtTheirObjectsOnlyOnceReleased) {
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> thread{0};
    std::atomic<bool> go{false};
    // 99 matches no wait result used here, so it means that the wait has not returned.
    std::atomic<DWORD> zeroWait{99}, heldWait{99};
    std::thread waiter([&] {
        thread = GetCurrentThreadId();
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zeroWait = WaitForSingleObject(event, 0);
        heldWait = WaitForSingleObject(event, INFINITE);
    });
    while (thread == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The waiter spins until `go`, so the hold is in place before its first wait, whichever thread
    // runs faster.
    hostwin::HoldWaits(thread, true);
    go = true;
    ASSERT_TRUE(hostwin::WaitForHeldWait(thread, 1000));
    // The zero-time wait comes first in the waiter, so its result is already stored once the
    // second wait is reported as held.
    EXPECT_EQ(zeroWait.load(), WAIT_TIMEOUT) << "the zero-time wait was not held";
    ASSERT_TRUE(SetEvent(event));
    // Gives a wait that wrongly noticed the event time to return before `heldWait` is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(heldWait.load(), 99u) << "a held wait does not see the signalled event";
    hostwin::HoldWaits(thread, false);
    waiter.join();
    EXPECT_EQ(heldWait.load(), WAIT_OBJECT_0);
    CloseHandle(event);
}

}  // namespace
