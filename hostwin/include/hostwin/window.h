// Test controls of the host layer's windows: the recipients of
// SendMessageTimeoutA.
//
// Each window that a test creates has a thread of its own that takes the
// messages sent to it one at a time, in the order they were sent, as a
// window's thread would.  For each message it takes it records the kind, the
// parameters and, for WM_DEVICECHANGE with a non-null lParam, a copy of the
// 544 bytes at lParam; then it runs the test's handler (if any) on its own
// thread, waits the window's answer delay, and answers.  A holding window
// takes nothing until it is released, so that senders wait in their send
// until it is, or until their time-out ends the send.  A send whose time-out
// passes before the window has taken the message is withdrawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <hostwin/win32.h>

namespace hostwin::window {

constexpr size_t kRecordCopySize = 544;

struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool hasRecord;
    uint8_t record[kRecordCopySize];
    DWORD sender;  // the sending thread's id in the layer
};

// Runs on the window's thread for each message it takes; its result is the
// send's reply.
using Handler = std::function<LRESULT(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;

// A new window that answers at once; never null.
HWND Create();
// Destroys the window: sends waiting on it fail, its thread is joined.  False
// for a window that does not exist.  Not from the window's own handler.
bool Destroy(HWND window);
// Destroys every window.
void DestroyAll();

void SetHandler(HWND window, Handler handler);
// Holding windows take no message until released.
void SetHolding(HWND window, bool holding);
// Each message is answered `milliseconds` after it was taken (scaled by
// SetTimeScale).
void SetAnswerDelay(HWND window, unsigned milliseconds);

// The messages the window has taken, oldest first.
std::vector<Message> Messages(HWND window);
// Waits until the window has taken at least `count` messages; false after
// `milliseconds` (scaled).
bool WaitForMessages(HWND window, size_t count, unsigned milliseconds);
// Queues `task` for the window's thread, which runs it after what is queued
// before it, outside any message handler (InSendMessage is FALSE there), as a
// window's thread runs its own code between messages: sends that arrive
// meanwhile wait until the task ends or lets them through (PeekMessageA,
// MsgWaitForMultipleObjects).  False for a window that does not exist.
bool RunOnThread(HWND window, std::function<void()> task);

// Sends that are waiting for the window to take them.
size_t WaitingSends(HWND window);
// Waits until WaitingSends(window) == count; false after `milliseconds` (scaled).
bool WaitForWaitingSends(HWND window, size_t count, unsigned milliseconds);

}  // namespace hostwin::window
