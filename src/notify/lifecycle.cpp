// Starting and stopping the monitor.  The stop ends the thread forcibly only
// in one of its safe spans, and closes the handles that the thread uses only
// once it has ended.
#include <initializer_list>

#include "../frame/module.h"
#include "../store/store.h"
#include "notify.h"

namespace {

// How long the stop goes on waiting, after its first kStopWaitMs, for a busy
// thread to reach a safe span or its end, and how often it looks.
constexpr DWORD kSafeSpanWaitMs = 10000;
constexpr DWORD kSafeSpanPollMs = 10;

enum class ThreadEnd { kEnded, kForced, kRunning };

bool IsOpen(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool ThreadEnded(HANDLE thread, DWORD timeoutMs) { return WaitContained(1, &thread, timeoutMs) == WAIT_OBJECT_0; }

bool Close(HANDLE handle) { return CloseHandle(handle) != FALSE; }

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
    const HMODULE module = context.moduleReference;
    if (module != nullptr) FreeLibrary(module);
    context.moduleReference = nullptr;
}

// Sets the stop event and waits for the thread.  A thread that has not ended
// in time is ended forcibly, but only while it is in a safe span: the stop
// claims the span, so the thread cannot leave it, and then terminates it.
ThreadEnd EndThread(MonitorContext& context) {
    const HANDLE stopEvent = context.stopEvent;
    if (IsOpen(stopEvent)) SetEvent(stopEvent);
    if (ThreadEnded(context.thread, kStopWaitMs)) return ThreadEnd::kEnded;
    for (DWORD waited = 0; waited <= kSafeSpanWaitMs; waited += kSafeSpanPollMs) {
        int expected = kSpanSafe;
        if (context.span.compare_exchange_strong(expected, kSpanEnding, std::memory_order_acq_rel)) {
            if (TerminateThread(context.thread, kForcedExitCode)) {
                ThreadEnded(context.thread, kStopWaitMs);  // the end itself comes asynchronously
                return ThreadEnd::kForced;
            }
            context.span.store(kSpanSafe, std::memory_order_release);  // not ended: let it go on
        }
        if (ThreadEnded(context.thread, kSafeSpanPollMs)) return ThreadEnd::kEnded;
    }
    return ThreadEnd::kRunning;
}

// Slots that a thread left behind (it was ended forcibly, or could not see a
// cancelled request end), kept here for the life of the process.
RequestSlot* g_leftSlots = nullptr;

// The events of left slots are closed, which is safe since the platform keeps
// its own reference while a request is pending; their memory is never
// released, because the driver may still write it, and stays listed so that
// it is known to be kept on purpose.
BOOL LeaveSlotsToTheDriver(MonitorContext& context) {
    BOOL result = TRUE;
    for (RequestSlot*& slot : context.slots) {
        if (slot == nullptr) continue;
        if (!Close(slot->event)) result = FALSE;
        slot->nextLeft = g_leftSlots;
        g_leftSlots = slot;
        slot = nullptr;
    }
    return result;
}

// Closes what the start opened, in the order stop event, thread, device;
// only called when no thread uses them any more.
BOOL CloseMonitorHandles(MonitorContext& context) {
    BOOL result = TRUE;
    for (HANDLE* handle : {&context.stopEvent, &context.thread, &context.device}) {
        if (IsOpen(*handle) && !Close(*handle)) result = FALSE;
        *handle = nullptr;
    }
    context.threadId = 0;
    // An ended thread released its module reference as it exited; one ended
    // forcibly never does, so that memory the driver or the window may still
    // use stays mapped.
    context.moduleReference = nullptr;
    if (!LeaveSlotsToTheDriver(context)) result = FALSE;
    return result;
}

// A thread that an earlier stop could not end still owns its handles; once
// it has ended they are closed here.  False while it still runs.
bool CollectEarlierThread(MonitorContext& context) {
    if (context.thread == nullptr) return true;
    if (!ThreadEnded(context.thread, 0)) return false;
    CloseMonitorHandles(context);
    return true;
}

}  // namespace

BOOL StartMonitor(HWND recipient) {
    MonitorContext& context = Monitor();
    if (!CollectEarlierThread(context)) return FALSE;
    context.recipient.store(recipient, std::memory_order_release);
    context.device = CreateFileA(kPnpDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (context.device == INVALID_HANDLE_VALUE) return FALSE;
    context.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (context.stopEvent == nullptr) return FALSE;
    if (!TakeModuleReference(context)) return FALSE;

    context.span.store(kSpanBusy, std::memory_order_relaxed);
    for (RequestSlot*& slot : context.slots) slot = nullptr;
    const uintptr_t thread = _beginthreadex(nullptr, 0, MonitorThreadMain, &context, 0, &context.threadId);
    if (thread == 0 || thread == static_cast<uintptr_t>(-1)) {
        ReleaseModuleReference(context);
        return FALSE;
    }
    context.thread = reinterpret_cast<HANDLE>(thread);
    return TRUE;
}

BOOL StopMonitor() {
    MonitorContext& context = Monitor();
    context.recipient.store(nullptr, std::memory_order_release);
    // A thread that could not be ended keeps its handles; a later start
    // collects them once it has ended.
    if (context.thread != nullptr && EndThread(context) == ThreadEnd::kRunning) return FALSE;
    return CloseMonitorHandles(context);
}
