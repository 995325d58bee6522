// The monitor thread: three requests outstanding on the driver's PnP device,
// one wait on their events and the stop event, and each completed record
// handed to HandleDriverEvent.
//
// Buffers that the driver may still write are never released: at its end the
// thread cancels its requests and waits until each has ended before it frees
// the slot; a slot whose end it cannot see stays allocated for good.
#include <cstring>
#include <new>

#include "../store/store.h"
#include "notify.h"

namespace {

MonitorContext g_monitor;

// The request stays outstanding until the driver has an event to report.  The
// slot counts as outstanding from before the call, so that a call that fails
// in an unknown state leaves the slot to the driver rather than to the heap.
void IssueRequest(MonitorContext& context, RequestSlot& slot) {
    slot.outstanding = true;
    const BOOL done = DeviceIoControl(context.device, IOCTL_GET_PNP_EVENT, nullptr, 0, slot.buffer,
                                      sizeof slot.buffer, &slot.byteCount, &slot.overlapped);
    slot.outstanding = done || GetLastError() == ERROR_IO_PENDING;
}

// A slot with its event and zeroed OVERLAPPED; null when the slot or its event
// cannot be made.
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
    return WaitContained(1, &slot.event, timeoutMs) == WAIT_OBJECT_0;
}

bool Cancel(MonitorContext& context) { return CancelIo(context.device) != FALSE; }

// A close that fails leaves nothing for the thread to do.
void CloseQuietly(HANDLE handle) { CloseHandle(handle); }

// Cancels the requests and releases every slot whose request has ended.
// After a failed cancel only the slots that have already ended are released;
// the others stay in the context's slots for the stop.
void CloseSlots(MonitorContext& context, RequestSlot* (&slots)[kSlotCount]) {
    const bool cancelled = Cancel(context);
    for (int i = 0; i < kSlotCount; ++i) {
        RequestSlot* slot = slots[i];
        if (slot == nullptr || !RequestEnded(context, *slot, cancelled ? INFINITE : 0)) continue;
        CloseQuietly(slot->event);
        context.slots[i] = nullptr;
        delete slot;
    }
}

// The event loop.  Ends on the stop event, a failed wait, or a request that
// failed or did not deliver exactly one record.
void RunEventLoop(MonitorContext& context, RequestSlot* (&slots)[kSlotCount], HANDLE (&waits)[kSlotCount + 1]) {
    for (;;) {
        DWORD signalled;
        {
            SafeSpan span(context);
            signalled = WaitContained(kSlotCount + 1, waits, INFINITE);
        }
        if (signalled >= kSlotCount) return;  // the stop event (a completed slot comes first), or failure

        // The slot's event is set only when its request has ended, so the
        // buffer is the thread's to read; the slot stays marked outstanding
        // until it is issued again, and the closing wait finds its event set.
        RequestSlot& slot = *slots[signalled];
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

}  // namespace

MonitorContext& Monitor() { return g_monitor; }

DWORD WaitContained(DWORD count, const HANDLE* handles, DWORD timeoutMs) {
    return WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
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

unsigned WINAPI MonitorThreadMain(void* argument) {
    MonitorContext& context = *static_cast<MonitorContext*>(argument);
    MonitorThreadBody(context);
    // The module reference that the start took for this thread is released
    // as the thread leaves, so the code it runs stays mapped until then.
    const HMODULE module = context.moduleReference;
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}
