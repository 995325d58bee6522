// The monitor thread: three requests outstanding on the driver's PnP device,
// one wait on their events and the stop event, and each completed record
// handed to HandleDriverEvent in the order in which the driver completed it.
//
// Buffers that the driver may still write are never released: at its end the
// thread cancels its requests and waits until each has ended before it frees
// the slot; a slot whose end it cannot see stays allocated for good.
#include <cstring>
#include <new>

#include "../store/store.h"
#include "notify.h"

namespace {

// Whether `a` was issued before `b`; the numbers may wrap around.
bool IssuedBefore(const RequestSlot& a, const RequestSlot& b) {
    return static_cast<int32_t>(a.sequence - b.sequence) < 0;
}

// The request stays outstanding until the driver has an event to report.  The
// slot counts as outstanding from before the call, so that a call that fails
// in an unknown state leaves the slot to the driver rather than to the heap.
void IssueRequest(MonitorContext& context, RequestSlot& slot) {
    slot.outstanding = true;
    slot.sequence = context.nextSequence++;
    const BOOL done = DeviceIoControl(context.device, IOCTL_GET_PNP_EVENT, nullptr, 0, slot.buffer,
                                      sizeof slot.buffer, &slot.byteCount, &slot.overlapped);
    slot.outstanding = done || GetLastError() == ERROR_IO_PENDING;
}

// A slot with its event and zeroed OVERLAPPED; null when memory or the event
// cannot be had.
RequestSlot* SetUpSlot() {
    RequestSlot* slot = new (std::nothrow) RequestSlot();  // value-initialised: OVERLAPPED and buffer zero
    if (slot == nullptr) return nullptr;
    slot->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (slot->event == nullptr) {
        delete slot;
        return nullptr;
    }
    slot->overlapped.hEvent = slot->event;
    return slot;
}

// Whether the slot's request has ended, so that its memory is the thread's
// again: its event is set when the request completes or is cancelled.
bool RequestEnded(MonitorContext& context, RequestSlot& slot, DWORD timeoutMs) {
    if (!slot.outstanding) return true;
    SafeSpan span(context);
    return WaitAny(1, &slot.event, timeoutMs) == WAIT_OBJECT_0;
}

// Cancels the requests and releases every slot whose request has ended.
// After a failed cancel only the slots that have already ended are released;
// the others stay in the context's slots, left to the driver by whoever
// releases the context.
void CloseSlots(MonitorContext& context, RequestSlot* (&slots)[kSlotCount]) {
    const bool cancelled = CancelIo(context.device) != FALSE;
    for (int i = 0; i < kSlotCount; ++i) {
        RequestSlot* slot = slots[i];
        if (slot == nullptr || !RequestEnded(context, *slot, cancelled ? INFINITE : 0)) continue;
        CloseHandle(slot->event);
        context.slots[i] = nullptr;
        delete slot;
    }
}

// The slot to handle after a wait that reported `signalled`: of the slots
// whose requests have ended, the one issued earliest.  The wait reports the
// lowest-numbered signalled slot; the others are tested without waiting.
int EarliestCompleted(RequestSlot* (&slots)[kSlotCount], int signalled) {
    int chosen = signalled;
    for (int i = 0; i < kSlotCount; ++i) {
        if (i == chosen || !IssuedBefore(*slots[i], *slots[chosen])) continue;
        if (WaitAny(1, &slots[i]->event, 0) == WAIT_OBJECT_0) chosen = i;
    }
    return chosen;
}

// The event loop.  Ends on the stop event, a failed wait, a request that
// failed or did not deliver exactly one record, or once the stop has begun.
void RunEventLoop(MonitorContext& context, RequestSlot* (&slots)[kSlotCount], HANDLE (&waits)[kSlotCount + 1]) {
    for (;;) {
        DWORD signalled;
        {
            SafeSpan span(context);
            signalled = WaitAny(kSlotCount + 1, waits, INFINITE);
        }
        if (signalled >= kSlotCount) return;  // the stop event (a completed slot comes first), or failure

        // The slot's event is set only when its request has ended, so the
        // buffer is the thread's to read; the slot stays marked outstanding
        // until it is issued again, and the closing wait finds its event set.
        RequestSlot& slot = *slots[EarliestCompleted(slots, static_cast<int>(signalled))];
        if (!GetOverlappedResult(context.device, &slot.overlapped, &slot.byteCount, FALSE)) {
            // Still pending with its event set should not happen; if it does,
            // the event is cleared so that the closing wait waits for the
            // request's real end.
            if (GetLastError() == ERROR_IO_INCOMPLETE) ResetEvent(slot.event);
            return;
        }
        if (slot.byteCount != kDriverEventRecordSize) return;

        std::memcpy(context.currentRecord, slot.buffer, kDriverEventRecordSize);
        HandleDriverEvent(&context);
        // A stop that began while the event was handled (perhaps inside the
        // handler of its message) is seen here, before anything else.
        if (context.stopping.load(std::memory_order_acquire)) return;
        // An event that stays set would no longer tell when the next request
        // ends; the monitor ends instead of issuing it.
        if (!ResetEvent(slot.event)) return;
        IssueRequest(context, slot);
    }
}

void MonitorThreadBody(MonitorContext& context) {
    RequestSlot* slots[kSlotCount] = {};
    HANDLE waits[kSlotCount + 1] = {};
    waits[kSlotCount] = context.stopEvent;
    bool ready = true;
    for (int i = 0; i < kSlotCount && ready; ++i) {
        slots[i] = SetUpSlot();
        context.slots[i] = slots[i];
        ready = slots[i] != nullptr;
        if (!ready) break;
        waits[i] = slots[i]->event;
        IssueRequest(context, *slots[i]);
    }
    if (ready) RunEventLoop(context, slots, waits);
    CloseSlots(context, slots);
}

MonitorContext* g_active = nullptr;

}  // namespace

MonitorContext* ActiveMonitor() { return g_active; }

void SetActiveMonitor(MonitorContext* context) { g_active = context; }

MonitorContext* NewMonitorContext() {
    MonitorContext* context = new (std::nothrow) MonitorContext();  // value-initialised: every field zero
    return context;
}

void EnterSafeSpan(MonitorContext& context) { context.span.store(kSpanSafe, std::memory_order_release); }

void LeaveSafeSpan(MonitorContext& context) {
    // While the stop holds the span to end the thread in it, the thread stays
    // inside it: the short sleeps are part of the safe span.
    for (;;) {
        int expected = kSpanSafe;
        if (context.span.compare_exchange_strong(expected, kSpanBusy, std::memory_order_acq_rel)) return;
        Sleep(1);
    }
}

void EndMonitorThread(MonitorContext* context, DWORD exitCode) {
    // Read before the context may pass to the stop, which frees it.
    const HMODULE module = context->moduleReference;
    int expected = kOwnerStop;
    if (!context->owner.compare_exchange_strong(expected, kOwnerExiting, std::memory_order_acq_rel)) {
        ReleaseMonitorContext(context);  // the stop let go of it
    }
    // The module reference that the start took for this thread is released
    // as the thread leaves, so the code it runs stays mapped until then.
    if (module != nullptr) FreeLibraryAndExitThread(module, exitCode);
}

unsigned WINAPI MonitorThreadMain(void* argument) {
    MonitorContext* context = static_cast<MonitorContext*>(argument);
    MonitorThreadBody(*context);
    EndMonitorThread(context, 0);
    return 0;
}
