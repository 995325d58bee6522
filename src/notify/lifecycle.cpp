// Starting and stopping the monitor.  The stop ends the thread forcibly only
// in one of its safe spans, closes the handles that the thread uses only once
// it has ended, and never waits for a thread that is waiting for it: called
// inside the handler of the monitor's own message it lets go of the monitor,
// which then finishes by itself.
#include <initializer_list>

#include "../frame/module.h"
#include "../store/store.h"
#include "notify.h"

namespace {

// How long the stop goes on waiting, after its first kStopWaitMs, for a busy
// thread to reach a safe span or its end, and how often it looks.
constexpr DWORD kSafeSpanWaitMs = 10000;
constexpr DWORD kSafeSpanPollMs = 10;

// kForcedUnseen: ended forcibly, but its end could not be seen (the wait for
// it failed); it may still be leaving its safe span, which reads the context.
enum class ThreadEnd { kEnded, kForced, kForcedUnseen, kRunning };

bool IsOpen(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool OnThreadOf(HWND window) {
    return window != nullptr && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
}

// WaitForSingleObject that delivers, while it waits, the messages that other
// threads send to this thread's windows: on the recipient's thread the
// monitor's send in flight is then taken instead of timing out.
DWORD WaitPassingSends(HANDLE handle, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // delivers the sends waiting for this thread
        DWORD remaining = INFINITE;
        if (timeoutMs != INFINITE) {
            const DWORD elapsed = GetTickCount() - start;
            remaining = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
        }
        const DWORD result = MsgWaitForMultipleObjects(1, &handle, FALSE, remaining, QS_SENDMESSAGE);
        if (result != WAIT_OBJECT_0 + 1) return result;
    }
}

bool ThreadEnded(HANDLE thread, DWORD timeoutMs, bool passSends) {
    const DWORD result = passSends ? WaitPassingSends(thread, timeoutMs) : WaitAny(1, &thread, timeoutMs);
    return result == WAIT_OBJECT_0;
}

// The thread keeps the module mapped while it runs: a reference taken here,
// before the thread exists, and released by the thread as it exits.  A module
// linked statically has no module handle and needs none.
bool TakeModuleReference(MonitorContext& context) {
    context.moduleReference = nullptr;
    const HMODULE module = LibraryModule();
    if (module == nullptr) return true;
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path) return false;
    context.moduleReference = LoadLibraryA(path);
    return context.moduleReference != nullptr;
}

void ReleaseModuleReference(MonitorContext& context) {
    if (context.moduleReference != nullptr) FreeLibrary(context.moduleReference);
    context.moduleReference = nullptr;
}

// Sets the stop event and waits for the thread.  A thread that has not ended
// in time is ended forcibly, but only while it is in a safe span: the stop
// claims the span, so the thread cannot leave it, and then terminates it.
ThreadEnd EndThread(MonitorContext& context, bool passSends) {
    if (IsOpen(context.stopEvent)) SetEvent(context.stopEvent);
    if (ThreadEnded(context.thread, kStopWaitMs, passSends)) return ThreadEnd::kEnded;
    for (DWORD waited = 0; waited <= kSafeSpanWaitMs; waited += kSafeSpanPollMs) {
        int expected = kSpanSafe;
        if (context.span.compare_exchange_strong(expected, kSpanEnding, std::memory_order_acq_rel)) {
            if (TerminateThread(context.thread, kForcedExitCode)) {
                // The end itself comes asynchronously.
                return ThreadEnded(context.thread, kStopWaitMs, false) ? ThreadEnd::kForced : ThreadEnd::kForcedUnseen;
            }
            context.span.store(kSpanSafe, std::memory_order_release);  // not ended: let it go on
        }
        if (ThreadEnded(context.thread, kSafeSpanPollMs, passSends)) return ThreadEnd::kEnded;
    }
    return ThreadEnd::kRunning;
}

// Hands the context to its thread, which then releases it as it ends.  False
// when the thread is done with it already (it is exiting), so that the stop
// releases it after all.
bool HandOver(MonitorContext& context) {
    int expected = kOwnerStop;
    return context.owner.compare_exchange_strong(expected, kOwnerThread, std::memory_order_acq_rel);
}

// Slots that a thread left behind (it was ended forcibly, or could not see a
// cancelled request end), kept here for the life of the process.  Threads
// that finish by themselves add to it too, so it is pushed without a lock.
std::atomic<RequestSlot*> g_leftSlots{nullptr};

// The events of left slots are closed, which is safe since the platform keeps
// its own reference while a request is pending; their memory is never
// released, because the driver may still write it, and stays listed so that
// it is known to be kept on purpose.
BOOL LeaveSlotsToTheDriver(MonitorContext& context) {
    BOOL result = TRUE;
    for (RequestSlot*& slot : context.slots) {
        if (slot == nullptr) continue;
        if (!CloseHandle(slot->event)) result = FALSE;
        slot->nextLeft = g_leftSlots.load(std::memory_order_relaxed);
        while (!g_leftSlots.compare_exchange_weak(slot->nextLeft, slot, std::memory_order_release)) {
        }
        slot = nullptr;
    }
    return result;
}

}  // namespace

namespace {

BOOL CloseMonitorHandles(MonitorContext* context) {
    BOOL result = TRUE;
    for (HANDLE* handle : {&context->stopEvent, &context->thread, &context->device}) {
        if (IsOpen(*handle) && !CloseHandle(*handle)) result = FALSE;
        *handle = nullptr;
    }
    // An ended thread released its module reference as it exited; one ended
    // forcibly never does, so that memory the driver or the window may still
    // use stays mapped.
    if (!LeaveSlotsToTheDriver(*context)) result = FALSE;
    return result;
}

}  // namespace

BOOL ReleaseMonitorContext(MonitorContext* context) {
    const BOOL result = CloseMonitorHandles(context);
    delete context;
    return result;
}

BOOL StartMonitor(HWND recipient) {
    MonitorContext* created = NewMonitorContext();
    if (created == nullptr) return FALSE;
    SetActiveMonitor(created);
    MonitorContext& context = *created;
    context.recipient.store(recipient, std::memory_order_release);
    context.device = CreateFileA(kPnpDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (context.device == INVALID_HANDLE_VALUE) return FALSE;
    context.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (context.stopEvent == nullptr) return FALSE;
    if (!TakeModuleReference(context)) return FALSE;

    const uintptr_t thread = _beginthreadex(nullptr, 0, MonitorThreadMain, &context, 0, &context.threadId);
    if (thread == 0 || thread == static_cast<uintptr_t>(-1)) {
        ReleaseModuleReference(context);
        return FALSE;
    }
    context.thread = reinterpret_cast<HANDLE>(thread);
    return TRUE;
}

void BeginStop(MonitorContext* context) {
    if (context == nullptr) return;
    context->stopping.store(true, std::memory_order_release);
    context->recipientAtStop = context->recipient.exchange(nullptr, std::memory_order_acq_rel);
    if (IsOpen(context->stopEvent)) SetEvent(context->stopEvent);
}

BOOL FinishStop(MonitorContext* context) {
    if (context == nullptr) return TRUE;
    if (context->thread == nullptr) return ReleaseMonitorContext(context);  // no thread was started

    // Inside the handler of a message that the monitor sends to this thread
    // the monitor cannot end before the handler returns: the stop lets go of
    // it, and it finishes by itself once its send has returned.  (Inside the
    // handler of another thread's message, with the monitor's send waiting
    // behind it, letting go is just as safe.)
    const HWND sendingTo = context->sendingTo.load(std::memory_order_acquire);
    if (OnThreadOf(sendingTo) && InSendMessage() && HandOver(*context)) return TRUE;

    const bool passSends = OnThreadOf(sendingTo) || OnThreadOf(context->recipientAtStop);
    const ThreadEnd end = EndThread(*context, passSends);
    if (end == ThreadEnd::kRunning && HandOver(*context)) {
        return FALSE;  // it never reached a safe span: it finishes by itself whenever it can
    }
    if (end == ThreadEnd::kForcedUnseen) {
        // Its handles are closed, but the context stays allocated for good:
        // the thread may not have left its safe span yet.
        return CloseMonitorHandles(context);
    }
    // Ended, ended forcibly, or done with the context and exiting.
    return ReleaseMonitorContext(context);
}

BOOL StopMonitor() {
    MonitorContext* context = ActiveMonitor();
    SetActiveMonitor(nullptr);
    BeginStop(context);
    return FinishStop(context);
}
