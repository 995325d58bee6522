// Starting, stopping and taking back the monitor.
//
// A stop is made in two halves.  Behind the registration gate it marks the
// monitor stopping (from then on it changes no store and sends nothing),
// sets its stop event and keeps it as the monitor last stopped.  Without the
// gate it waits, never for a thread that is only leaving: until the thread
// has done its last work (cancelled its requests, seen them end and freed its
// slots), until a new registration has taken it back, or until a later stop
// has begun.  Only a thread that does not get that far within kStopWaitMs is
// ended forcibly, and only in one of its safe spans.  Called inside the
// handler of the monitor's own message the stop does not wait at all: the
// monitor finishes by itself once its send has returned.
//
// A registration made while the monitor last stopped has not yet decided to
// end takes it back instead of starting another: the requests that it still
// has outstanding are the oldest at the driver, which completes the oldest
// first, so the events that they receive belong to the new registration.
#include <initializer_list>

#include "../frame/module.h"
#include "../store/store.h"
#include "notify.h"
#include "share.h"

namespace {

// How long the stop goes on waiting, after its first kStopWaitMs, for a busy
// thread to reach a safe span or its end, and how often it looks.
constexpr DWORD kSafeSpanWaitMs = 10000;
constexpr DWORD kSafeSpanPollMs = 10;
// A stop is woken when a monitor makes progress, but the wake-up may go to
// another stop: each looks again after this long at the latest.
constexpr DWORD kProgressPollMs = 10;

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

bool ThreadEnded(HANDLE thread, DWORD timeoutMs) { return WaitAny(1, &thread, timeoutMs) == WAIT_OBJECT_0; }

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

// The monitor last stopped, held for a registration that may take it back;
// null when there is none, or it has decided to end.  Whoever takes it out
// owns its hold.
std::atomic<MonitorContext*> g_lastStopped{nullptr};

void ForgetLastStopped(MonitorContext* context) {
    MonitorContext* expected = context;
    if (g_lastStopped.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
        LetGoOfMonitor(context);
    }
}

// Whether the stop that gave the monitor `stopPhase` has run its course: the
// monitor was taken back (and perhaps stopped again, by a stop that waits for
// it itself), or its thread has done its last work.
bool StopSettled(const MonitorContext& context, uint32_t stopPhase) {
    const uint32_t phase = context.phase.load(std::memory_order_acquire);
    if ((phase & ~kStateMask) != (stopPhase & ~kStateMask)) return true;
    if (StateOf(phase) == kStateRunning && StateOf(stopPhase) != kStateRunning) return true;
    // A thread that has not begun sees the stop before it issues anything.
    if (!context.begun.load(std::memory_order_seq_cst)) return true;
    return (context.holds.load(std::memory_order_acquire) & 1) == 0;
}

bool WaitForStop(const MonitorContext& context, uint32_t stopPhase, DWORD timeoutMs, bool passSends) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (StopSettled(context, stopPhase)) return true;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        const DWORD slice = timeoutMs - elapsed < kProgressPollMs ? timeoutMs - elapsed : kProgressPollMs;
        const HANDLE progress = MonitorProgressEvent();
        if (progress == nullptr) {
            Sleep(slice);
        } else if (passSends) {
            WaitPassingSends(progress, slice);
        } else {
            WaitAny(1, &progress, slice);
        }
    }
}

// kForcedUnseen: ended forcibly, but its end could not be seen (the wait for
// it failed); it may still be leaving its safe span, which reads the context.
enum class ForcedEnd { kSettled, kForced, kForcedUnseen, kRunning };

// A thread whose stop has not run its course in time is ended forcibly, but
// only while it is in a safe span and its stop still stands: the stop claims
// the span, so the thread cannot leave it, and the phase, so that no
// registration takes it back meanwhile, and then terminates it.
ForcedEnd EndInSafeSpan(MonitorContext& context, const MonitorStop& stop, bool passSends) {
    const bool stopping = StateOf(stop.phase) == kStateStopping;
    const uint32_t forced = (stop.phase & ~kStateMask) | kStateForced;
    for (DWORD waited = 0; waited <= kSafeSpanWaitMs; waited += kSafeSpanPollMs) {
        int safe = kSpanSafe;
        if (stopping && context.span.compare_exchange_strong(safe, kSpanEnding, std::memory_order_acq_rel)) {
            uint32_t phase = stop.phase;
            if (context.phase.compare_exchange_strong(phase, forced, std::memory_order_acq_rel)) {
                if (TerminateThread(context.thread, kForcedExitCode)) {
                    // The end itself comes asynchronously.
                    return ThreadEnded(context.thread, kStopWaitMs) ? ForcedEnd::kForced : ForcedEnd::kForcedUnseen;
                }
                context.phase.store(stop.phase, std::memory_order_release);  // not ended: let it go on
            }
            context.span.store(kSpanSafe, std::memory_order_release);
        }
        if (WaitForStop(context, stop.phase, kSafeSpanPollMs, passSends)) return ForcedEnd::kSettled;
    }
    return ForcedEnd::kRunning;
}

}  // namespace

bool TakeModuleReference(HMODULE* reference) {
    *reference = nullptr;
    const HMODULE module = LibraryModule();
    if (module == nullptr) return true;
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path) return false;
    *reference = LoadLibraryA(path);
    return *reference != nullptr;
}

void ReleaseModuleReference(HMODULE reference) {
    if (reference != nullptr) FreeLibrary(reference);
}

void HoldMonitor(MonitorContext& context) { context.holds.fetch_add(2, std::memory_order_acq_rel); }

BOOL LetGoOfMonitor(MonitorContext* context) {
    if (context->holds.fetch_sub(2, std::memory_order_acq_rel) != 2) return TRUE;
    return ReleaseMonitorContext(context);
}

BOOL LetGoOfThreadHold(MonitorContext* context) {
    if (context->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return TRUE;
    return ReleaseMonitorContext(context);
}

BOOL ReleaseMonitorContext(MonitorContext* context) {
    // Left here only when the thread was ended forcibly (its reader role, if
    // it held it, is abandoned and passes on by itself).
    LeaveShare(context->share);
    context->share = nullptr;
    const BOOL result = CloseMonitorHandles(context);
    delete context;
    return result;
}

BOOL StartMonitor(HWND recipient, const HMODULE* moduleReference, bool* used) {
    *used = false;
    MonitorContext* created = NewMonitorContext();
    if (created == nullptr) return FALSE;
    SetActiveMonitor(created);
    MonitorContext& context = *created;
    context.recipient.store(recipient, std::memory_order_release);
    // With the other processes of the PC the thread opens the device when it
    // takes the reader role; a process that cannot join reads alone.
    context.share = JoinShare(GetCurrentProcessId(), nullptr);
    if (context.share == nullptr) {
        context.device = CreateFileA(kPnpDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr);
        if (context.device == INVALID_HANDLE_VALUE) return FALSE;
    }
    context.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (context.stopEvent == nullptr) return FALSE;
    if (moduleReference == nullptr) return FALSE;  // the thread could not keep the module loaded

    context.moduleReference = *moduleReference;
    context.holds.fetch_add(1, std::memory_order_acq_rel);  // the thread's, before it can run
    const uintptr_t thread = _beginthreadex(nullptr, 0, MonitorThreadMain, &context, 0, &context.threadId);
    if (thread == 0 || thread == static_cast<uintptr_t>(-1)) {
        context.holds.fetch_sub(1, std::memory_order_acq_rel);
        context.moduleReference = nullptr;
        return FALSE;
    }
    *used = true;
    context.thread = reinterpret_cast<HANDLE>(thread);
    return TRUE;
}

MonitorStop BeginStop() {
    MonitorStop stop = {ActiveMonitor(), 0, nullptr};
    MonitorContext* context = stop.context;
    if (context == nullptr) return stop;
    SetActiveMonitor(nullptr);  // the registration's hold passes to the stop
    stop.recipient = context->recipient.exchange(nullptr, std::memory_order_acq_rel);
    uint32_t phase = context->phase.load(std::memory_order_acquire);
    while (StateOf(phase) == kStateRunning) {
        const uint32_t stopping = ((phase & ~kStateMask) + kStopCountUnit) | kStateStopping;
        if (context->phase.compare_exchange_weak(phase, stopping, std::memory_order_seq_cst)) phase = stopping;
    }
    stop.phase = phase;
    if (context->thread != nullptr && StateOf(phase) == kStateStopping) {
        HoldMonitor(*context);
        MonitorContext* earlier = g_lastStopped.exchange(context, std::memory_order_acq_rel);
        if (earlier != nullptr) LetGoOfMonitor(earlier);
    }
    if (IsOpen(context->stopEvent)) SetEvent(context->stopEvent);
    return stop;
}

bool TakeBackMonitor(HWND recipient) {
    MonitorContext* context = g_lastStopped.exchange(nullptr, std::memory_order_acq_rel);
    if (context == nullptr) return false;
    uint32_t phase = context->phase.load(std::memory_order_acquire);
    bool taken = false;
    // The stop event is cleared first: once running again, the monitor takes a
    // set stop event for a later stop.
    if (StateOf(phase) == kStateStopping && ResetEvent(context->stopEvent)) {
        context->recipient.store(recipient, std::memory_order_release);
        const uint32_t running = (phase & ~kStateMask) | kStateRunning;
        taken = context->phase.compare_exchange_strong(phase, running, std::memory_order_acq_rel);
        if (!taken) context->recipient.store(nullptr, std::memory_order_release);
    }
    if (!taken) {
        LetGoOfMonitor(context);
        return false;
    }
    SetActiveMonitor(context);  // the hold of the monitor last stopped passes to the registration
    SignalMonitorProgress();    // the stop that waits for it may return
    return true;
}

BOOL FinishStop(const MonitorStop& stop) {
    MonitorContext* context = stop.context;
    if (context == nullptr) return TRUE;
    if (context->thread == nullptr) return LetGoOfMonitor(context);  // no thread was started

    // Inside the handler of a message that the monitor sends to this thread
    // the monitor cannot end before the handler returns: the stop lets go of
    // it, and it finishes by itself once its send has returned.  (Inside the
    // handler of another thread's message, with the monitor's send waiting
    // behind it, letting go is just as safe.)
    const HWND sendingTo = context->sendingTo.load(std::memory_order_acquire);
    if (OnThreadOf(sendingTo) && InSendMessage()) {
        LetGoOfMonitor(context);
        return TRUE;
    }
    const bool passSends = OnThreadOf(sendingTo) || OnThreadOf(stop.recipient);
    if (WaitForStop(*context, stop.phase, kStopWaitMs, passSends)) return LetGoOfMonitor(context);
    switch (EndInSafeSpan(*context, stop, passSends)) {
        case ForcedEnd::kSettled:
            return LetGoOfMonitor(context);
        case ForcedEnd::kForced:
            // Its last steps are made for it; its module reference stays.
            ForgetLastStopped(context);
            LetGoOfThreadHold(context);
            SignalMonitorProgress();
            return LetGoOfMonitor(context);
        case ForcedEnd::kForcedUnseen:
            // The thread keeps its hold: the context stays allocated for good,
            // since the thread may not have left its safe span yet.
            LetGoOfMonitor(context);
            return TRUE;
        case ForcedEnd::kRunning:
            break;
    }
    LetGoOfMonitor(context);
    return FALSE;  // it never reached a safe span: it finishes by itself whenever it can
}

BOOL StopMonitor() { return FinishStop(BeginStop()); }

void EndMonitorThread(MonitorContext* context, DWORD exitCode) {
    // Read before the context may be freed by the last of its holders.
    const HMODULE module = context->moduleReference;
    ForgetLastStopped(context);
    LetGoOfThreadHold(context);
    SignalMonitorProgress();
    // The module reference that the start took for this thread is released
    // as the thread leaves, so the code it runs stays mapped until then.
    if (module != nullptr) FreeLibraryAndExitThread(module, exitCode);
}
