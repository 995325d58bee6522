// The monitor thread: three requests outstanding on the driver's PnP device,
// one wait on their events and the stop event, and each completed record
// handed to HandleDriverEvent in the order in which the driver completed it.
//
// A stop does not end the thread at once: it cancels its requests, waits for
// them to end and only then decides to end.  Until that decision a new
// registration may take it back; it then handles the records that its
// requests received meanwhile, in the driver's order, issues its requests
// again and goes on, so that no event that the driver delivers to one of its
// requests is lost to the registration in place.
//
// Buffers that the driver may still write are never released: at its end the
// thread waits until each cancelled request has ended before it frees the
// slot; a slot whose end it cannot see stays allocated for good.
//
// With other processes on the PC (the context has a share session) the
// records have one more source: the shared ring.  The thread then reads the
// driver only while it holds the reader role, publishes each record before it
// handles it, and otherwise takes the records that another process
// published.  Alone on the PC it takes the role at once, and its requests,
// waits, store changes and messages are those described above.
#include <cstring>
#include <new>

#include "../common/platform_flags.h"
#include "../store/store.h"
#include "notify.h"
#include "share.h"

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

// Issues the request of every slot that has none.  An event that stays set
// would no longer tell when the next request ends: false, and the monitor
// ends instead of issuing it.
bool IssueIdleSlots(MonitorContext& context, RequestSlot* (&slots)[kSlotCount]) {
    for (RequestSlot* slot : slots) {
        if (slot->outstanding) continue;
        if (!ResetEvent(slot->event)) return false;
        IssueRequest(context, *slot);
    }
    return true;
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

// After a stop: cancels the requests and waits until each has ended.  A
// request that was cancelled leaves its slot idle; one that the driver
// completed first keeps its record, for a registration that takes the monitor
// back.  After a failed cancel the requests that have not ended stay
// outstanding.
void EndRequests(MonitorContext& context, RequestSlot* (&slots)[kSlotCount]) {
    const bool cancelled = CancelIo(context.device) != FALSE;
    for (RequestSlot* slot : slots) {
        if (!RequestEnded(context, *slot, cancelled ? INFINITE : 0)) continue;
        DWORD bytes = 0;
        if (!GetOverlappedResult(context.device, &slot->overlapped, &bytes, FALSE) &&
            GetLastError() == ERROR_OPERATION_ABORTED) {
            slot->outstanding = false;
        }
    }
}

// Releases every slot whose request has ended; the others stay in the
// context's slots, left to the driver by whoever releases the context.
void CloseSlots(MonitorContext& context, RequestSlot* (&slots)[kSlotCount]) {
    for (int i = 0; i < kSlotCount; ++i) {
        RequestSlot* slot = slots[i];
        if (slot == nullptr || !RequestEnded(context, *slot, 0)) continue;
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
        if (i == chosen || !slots[i]->outstanding || !IssuedBefore(*slots[i], *slots[chosen])) continue;
        if (WaitAny(1, &slots[i]->event, 0) == WAIT_OBJECT_0) chosen = i;
    }
    return chosen;
}

// The decision to end, whatever the registration does: a failure ends the
// monitor, taken back or not.
void EndForGood(MonitorContext& context) {
    while (!DecideToEnd(context, context.phase.load(std::memory_order_acquire) & ~kStateMask)) {
    }
}

enum class LoopEnd { kStopped, kFailed };

// The event loop.  Returns when its registration has ended (kStopped, with the
// phase at which it saw that in *seen), or on a failed wait or a request that
// failed or did not deliver exactly one record (kFailed).  The stop event on
// its own ends it too, as a stop.
// One wait of the loops on the driver's requests and the stop event.
enum class SlotWait { kRecord, kAgain, kStopped, kFailed };

// Issues the idle slots and waits for the earliest completed request or the
// stop.  kRecord: the request's record is in the context's current record.
// kAgain: a stop was taken back meanwhile, and the loop goes on.  kStopped,
// with the phase at which the stop was seen in *seen; kFailed as the loops'.
SlotWait WaitForDriverRecord(MonitorContext& context, RequestSlot* (&slots)[kSlotCount],
                             HANDLE (&waits)[kSlotCount + 1], uint32_t* seen) {
    if (!IssueIdleSlots(context, slots)) return SlotWait::kFailed;
    DWORD signalled;
    {
        SafeSpan span(context);
        signalled = WaitAny(kSlotCount + 1, waits, INFINITE);
    }
    if (signalled == kSlotCount) {
        // A completed slot comes first.  A stop that was taken back
        // meanwhile has cleared the event again.
        const uint32_t now = context.phase.load(std::memory_order_acquire);
        if (StateOf(now) == kStateRunning && now != *seen) return SlotWait::kAgain;
        *seen = now;
        return SlotWait::kStopped;
    }
    if (signalled > kSlotCount) return SlotWait::kFailed;

    // The slot's event is set only when its request has ended, so the
    // buffer is the thread's to read.
    RequestSlot& slot = *slots[EarliestCompleted(slots, static_cast<int>(signalled))];
    if (!GetOverlappedResult(context.device, &slot.overlapped, &slot.byteCount, FALSE)) {
        // Still pending with its event set should not happen; if it does,
        // the event is cleared so that the closing wait waits for the
        // request's real end.
        if (GetLastError() == ERROR_IO_INCOMPLETE) ResetEvent(slot.event);
        return SlotWait::kFailed;
    }
    if (slot.byteCount != kDriverEventRecordSize) return SlotWait::kFailed;

    std::memcpy(context.currentRecord, slot.buffer, kDriverEventRecordSize);
    slot.outstanding = false;
    return SlotWait::kRecord;
}

LoopEnd RunEventLoop(MonitorContext& context, RequestSlot* (&slots)[kSlotCount], HANDLE (&waits)[kSlotCount + 1],
                     uint32_t* seen) {
    for (;;) {
        *seen = context.phase.load(std::memory_order_seq_cst);
        if (StateOf(*seen) != kStateRunning) return LoopEnd::kStopped;
        const SlotWait waited = WaitForDriverRecord(context, slots, waits, seen);
        if (waited == SlotWait::kAgain) continue;
        if (waited == SlotWait::kStopped) return LoopEnd::kStopped;
        if (waited == SlotWait::kFailed) return LoopEnd::kFailed;
        HandleDriverEvent(&context);
    }
}

// The reader role with other processes.
//
// The thread takes the role only with nothing left in the ring for it, so
// that it never sends messages for older records while it holds the role.  It
// opens the device when it is about to issue its requests, publishes each
// record before it handles it and, when another process was woken for the
// record, gives the role up before its own message: a window that takes its
// messages slowly then delays only its own process, while another process
// reads the driver.  Giving the role up ends the requests first; what the
// driver completed into them meanwhile is published, in the driver's order,
// and the device is closed before the mutex is released, for a driver that
// admits one open at a time.

// The earliest-issued slot whose request ended with a whole record, or -1.
int EarliestWithRecord(MonitorContext& context, RequestSlot* (&slots)[kSlotCount]) {
    int chosen = -1;
    for (int i = 0; i < kSlotCount; ++i) {
        RequestSlot& slot = *slots[i];
        if (!slot.outstanding || (chosen >= 0 && !IssuedBefore(slot, *slots[chosen]))) continue;
        if (WaitAny(1, &slot.event, 0) != WAIT_OBJECT_0) continue;
        DWORD bytes = 0;
        if (GetOverlappedResult(context.device, &slot.overlapped, &bytes, FALSE) && bytes == kDriverEventRecordSize) {
            chosen = i;
        }
    }
    return chosen;
}

// False when a request did not end: the thread then keeps the role and its
// device, since the driver may still complete into that request.
bool GiveUpReaderRole(MonitorContext& context, RequestSlot* (&slots)[kSlotCount]) {
    ShareSession& share = *context.share;
    if (!share.reader) return true;
    if (context.device != nullptr) {
        EndRequests(context, slots);
        for (int left = kSlotCount; left > 0; --left) {
            const int chosen = EarliestWithRecord(context, slots);
            if (chosen < 0) break;
            PublishShared(share, slots[chosen]->buffer);
            slots[chosen]->outstanding = false;
        }
        for (RequestSlot* slot : slots) {
            // Ended without a record (a failed request): nothing to publish.
            if (slot->outstanding && RequestEnded(context, *slot, 0)) slot->outstanding = false;
            if (slot->outstanding) return false;
        }
        CloseHandle(context.device);
        context.device = nullptr;
    }
    GiveUpReader(share);
    return true;
}

bool RingEmpty(const ShareSession& share) {
    return __atomic_load_n(&share.view->header.published, __ATOMIC_ACQUIRE) == share.next - 1;
}

// The event loop with other processes; ends as RunEventLoop does.
LoopEnd RunSharedLoop(MonitorContext& context, RequestSlot* (&slots)[kSlotCount], HANDLE (&waits)[kSlotCount + 1],
                      uint32_t* seen) {
    ShareSession& share = *context.share;
    for (;;) {
        *seen = context.phase.load(std::memory_order_seq_cst);
        if (StateOf(*seen) != kStateRunning) return LoopEnd::kStopped;

        const TakeResult taken = TakeShared(share, context.currentRecord);
        if (taken == TakeResult::kRecord) {
            HandleDriverEvent(&context);
            continue;
        }
        if (taken == TakeResult::kBehind) ResyncReaders(&context);
        if (taken != TakeResult::kNone) continue;

        if (!share.reader) {
            const HANDLE followerWaits[3] = {share.wake, context.stopEvent, share.readerMutex};
            DWORD signalled;
            {
                SafeSpan span(context);
                signalled = WaitAny(share.readerGivenUp ? 2 : 3, followerWaits, INFINITE);
            }
            if (signalled == WAIT_OBJECT_0) continue;  // records in the ring
            if (signalled == WAIT_OBJECT_0 + 2 || signalled == WAIT_ABANDONED_0 + 2) {
                // An abandoned role is taken over: its holder ended.  Records
                // that came meanwhile are handled first, without the role.
                BecomeReader(share);
                if (!RingEmpty(share)) GiveUpReader(share);
                continue;
            }
            if (signalled != WAIT_OBJECT_0 + 1) return LoopEnd::kFailed;
            const uint32_t now = context.phase.load(std::memory_order_acquire);
            if (StateOf(now) == kStateRunning && now != *seen) continue;
            *seen = now;
            return LoopEnd::kStopped;
        }

        if (context.device == nullptr) {
            context.device = CreateFileA(kPnpDeviceName, platform::kGenericReadWrite, 0, nullptr,
                                         platform::kOpenExisting, platform::kFlagOverlapped, nullptr);
            if (context.device == INVALID_HANDLE_VALUE) {
                // Without the device this process cannot read for anyone:
                // it leaves the role to the others for good.
                context.device = nullptr;
                share.readerGivenUp = true;
                GiveUpReader(share);
                continue;
            }
        }
        const SlotWait waited = WaitForDriverRecord(context, slots, waits, seen);
        if (waited == SlotWait::kAgain) continue;
        if (waited == SlotWait::kStopped) return LoopEnd::kStopped;
        if (waited == SlotWait::kFailed) return LoopEnd::kFailed;
        // Into the ring first; this process handles its own record as it
        // read it, so its next record to take is the one after.
        uint32_t published = 0;
        const size_t woken = PublishShared(share, context.currentRecord, &published);
        share.next = published + 1;
        if (woken > 0) GiveUpReaderRole(context, slots);
        HandleDriverEvent(&context);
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
        if (ready) waits[i] = slots[i]->event;
    }
    for (bool ending = !ready; !ending;) {
        uint32_t seen = 0;
        if (context.share != nullptr) {
            // Stopped: the role goes to another process at once, and what the
            // requests received waits in the ring for a registration that
            // takes this monitor back.
            const LoopEnd end = RunSharedLoop(context, slots, waits, &seen);
            GiveUpReaderRole(context, slots);
            if (end == LoopEnd::kFailed) break;
            ending = DecideToEnd(context, seen);
            continue;
        }
        const LoopEnd end = RunEventLoop(context, slots, waits, &seen);
        EndRequests(context, slots);
        if (end == LoopEnd::kFailed) break;
        // Taken back: the records kept come first, then new requests.
        ending = DecideToEnd(context, seen);
    }
    EndForGood(context);
    if (context.share != nullptr && ready) GiveUpReaderRole(context, slots);
    CloseSlots(context, slots);
    LeaveShare(context.share);
    context.share = nullptr;
}

MonitorContext* g_active = nullptr;

}  // namespace

MonitorContext* ActiveMonitor() { return g_active; }

void SetActiveMonitor(MonitorContext* context) { g_active = context; }

MonitorContext* NewMonitorContext() {
    MonitorContext* context = new (std::nothrow) MonitorContext();  // value-initialised: every field zero
    if (context != nullptr) context->holds.store(2, std::memory_order_relaxed);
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

bool DecideToEnd(MonitorContext& context, uint32_t seen) {
    for (;;) {
        uint32_t phase = context.phase.load(std::memory_order_acquire);
        const uint32_t state = StateOf(phase);
        if (state == kStateLeaving) return true;
        // Taken back since the thread saw its stop: it goes on.
        if (state == kStateRunning && phase != seen) return false;
        // A forced end that did not happen gives the phase back; wait for it.
        if (state == kStateForced) {
            Sleep(1);
            continue;
        }
        const uint32_t leaving = (phase & ~kStateMask) | kStateLeaving;
        if (context.phase.compare_exchange_strong(phase, leaving, std::memory_order_acq_rel)) return true;
    }
}

unsigned WINAPI MonitorThreadMain(void* argument) {
    MonitorContext* context = static_cast<MonitorContext*>(argument);
    // Before its first look at the phase: a stop that finds the thread not yet
    // begun (held at its start by the loader's lock, say) need not wait for
    // it, since it will see the stop before it issues anything.
    context->begun.store(true, std::memory_order_seq_cst);
    MonitorThreadBody(*context);
    EndMonitorThread(context, 0);
    return 0;
}
