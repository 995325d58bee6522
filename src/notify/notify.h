// Device-change notification: the monitor of the reader driver's PnP device,
// the handling of the driver's event records and the WM_DEVICECHANGE message
// that reports each arrival and removal to the registered window.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../common/types.h"

struct ShareSession;

// The driver's PnP device and its one request.
constexpr char kPnpDeviceName[] = "\\\\.\\vxUsbScanPnP";
constexpr DWORD IOCTL_GET_PNP_EVENT = 0x80002020;  // device type 0x8000, function 0x808, buffered, any access

// The driver's event record: 268 bytes, integers little-endian.
constexpr size_t kDriverEventRecordSize = 268;
constexpr size_t kRecordKindOffset = 0;
constexpr size_t kRecordDeviceIdOffset = 4;
constexpr size_t kRecordDeviceIdUnits = 64;  // UTF-16 code units
constexpr size_t kRecordInterfaceNameOffset = 132;
constexpr size_t kRecordInterfaceNameUnits = 68;

// The record's fields, taken from its bytes.  The two texts stay UTF-16LE
// bytes, exactly as wide as their fields.
struct DriverEventRecord {
    uint32_t kind;
    uint8_t deviceId[2 * kRecordDeviceIdUnits];
    uint8_t interfaceName[2 * kRecordInterfaceNameUnits];
};
DriverEventRecord ParseDriverEventRecord(const uint8_t (&bytes)[kDriverEventRecordSize]);

// The record sent with WM_DEVICECHANGE: a DEV_BROADCAST_DEVICEINTERFACE_A of
// 32 bytes and room behind it for a longer name.
constexpr size_t kBroadcastRecordSize = 544;
constexpr size_t kBroadcastNameCapacity = 512;  // bytes that the name's conversion may write
constexpr size_t kIdTextSize = 64;              // the device ID as single-byte text, zero included
#pragma pack(push, 1)
struct BroadcastRecord {
    VxBroadcastDeviceInterface head;  // head.name holds the first four bytes of dbcc_name
    char room[kBroadcastRecordSize - sizeof(VxBroadcastDeviceInterface)];
};
#pragma pack(pop)
static_assert(sizeof(BroadcastRecord) == kBroadcastRecordSize, "the broadcast record is 544 bytes");

constexpr DWORD kSendTimeoutMs = 20000;
constexpr DWORD kStopWaitMs = 10000;
constexpr DWORD kForcedExitCode = 0xFFFFFFFF;
constexpr int kSlotCount = 3;

// One of the monitor thread's three requests: the OVERLAPPED, byte count and
// buffer that the driver owns while the request is outstanding, and its event.
struct RequestSlot {
    OVERLAPPED overlapped;
    HANDLE event;
    DWORD byteCount;
    bool outstanding;  // issued and not yet handled: the slot's event is set once the request has ended
    uint32_t sequence;  // when it was issued, counted per monitor: the driver completes in this order
    uint8_t buffer[kDriverEventRecordSize];
    RequestSlot* nextLeft;  // in the list of slots left to the driver for good
};


// Where the monitor thread is, as the stop sees it.  A forced end is allowed
// only in a safe span: while the thread waits on the driver or inside the
// message send, never in a store operation, an allocation or a held lock.
enum MonitorSpan : int {
    kSpanBusy = 0,
    kSpanSafe = 1,
    kSpanEnding = 2,  // the stop has claimed the safe span to end the thread in it
};

// What the monitor does for the registrations, in the low bits of its phase
// word; the bits above count the stops it has had, so that a stop tells its
// own from a later one.  A zero-filled context is running.
enum MonitorState : uint32_t {
    kStateRunning = 0,   // the registration in place owns every event that it receives
    kStateStopping = 1,  // its registration has ended: no store change, no message; a new one may take it back
    kStateLeaving = 2,   // it has ended its requests and decided to end: nothing takes it back
    kStateForced = 3,    // a stop is ending it forcibly, in a safe span
};
constexpr uint32_t kStateMask = 3;
constexpr uint32_t kStopCountUnit = 4;
inline uint32_t StateOf(uint32_t phase) { return phase & kStateMask; }

// The state of one monitor, on the heap, one per started thread.  The
// registering thread fills device, stop event, thread and module reference
// before the thread starts.  It lives while anyone holds it: the registration
// in place (or, once stopped, the record of the monitor last stopped), each
// stop under way, and its thread until that has done its last work.
struct MonitorContext {
    HANDLE device;  // the PnP device; null or INVALID_HANDLE_VALUE when not open
    HANDLE stopEvent;
    HANDLE thread;
    unsigned threadId;
    std::atomic<HWND> recipient;
    uint8_t currentRecord[kDriverEventRecordSize];  // the record being handled; the monitor thread's alone

    std::atomic<int> span;               // MonitorSpan
    RequestSlot* slots[kSlotCount];      // the thread's live slots, for the stop after a forced end
    HMODULE moduleReference;             // held for the thread, released as it exits
    uint32_t nextSequence;               // the monitor thread's alone
    std::atomic<HWND> sendingTo;         // the window of the send in flight; null between sends
    std::atomic<uint32_t> phase;         // MonitorState, with the count of stops above it
    std::atomic<uint32_t> holds;         // bit 0: the thread has work left; each other holder counts 2
    std::atomic<bool> begun;             // the thread runs: it may have issued requests
    // The process's part in sharing the driver with other processes; null
    // when it reads the driver alone.  Joined before the thread starts, left
    // by the thread as it ends (or by the context's release after a forced
    // end).  With it, the device is opened only while the thread holds the
    // reader role.
    ShareSession* share;
};

// Whether the monitor's events belong to a registration in place.
inline bool MonitorRunning(const MonitorContext& context) {
    return StateOf(context.phase.load(std::memory_order_acquire)) == kStateRunning;
}

// A stop under way: the monitor, held for the stop (null when there was
// none), the phase that the stop gave it, and its recipient until then.
struct MonitorStop {
    MonitorContext* context;
    uint32_t phase;
    HWND recipient;
};

// The monitor of the registration in place; null when none was started or it
// has been stopped.  Read and written behind the registration gate.
MonitorContext* ActiveMonitor();
// A zero-filled context on the heap (null when memory runs out), held once
// for the registration.
MonitorContext* NewMonitorContext();
// Makes `context` the active monitor (tests put stand-in threads in place).
void SetActiveMonitor(MonitorContext* context);

// Turns the context's current record into a store change and a message to its
// recipient.  TRUE; FALSE without a context, for an ID text that cannot be
// made or is empty, or when an arrival could not add its node.  A removal that
// names the root or the hub changes nothing.
BOOL HandleDriverEvent(MonitorContext* context);
// After this process fell further behind the other processes' records than
// the ring holds: the readers of its tree are made again from the registry,
// as a new registration makes them, without messages.  FALSE when nothing
// was rebuilt (the monitor is stopping, or the store lock was not had).
BOOL ResyncReaders(MonitorContext* context);
// Releases the broadcast records that sends which gave up left to their
// windows; only the module's unload (and tests) call it, when no message is
// being handled.
void ReleaseSetAsideBroadcasts();
// Broadcast records not free for the next message: set aside ones, and the
// one of a send in flight.
size_t SetAsideBroadcastCount();
// The node whose device ID equals `idText` (ASCII case ignored), searched from
// the root in depth-first order; 0 when none.
DEVINST FindNodeById(const char* idText);
// The first match at `node`, in its subtree or in the subtrees of its later
// siblings, in that order; 0 when none.  Iterative: its depth does not grow
// with the tree.
DEVINST SearchSubtree(DEVINST node, const char* idText);

// The module reference that a monitor thread keeps while it runs, taken
// outside the registration gate (the loader's lock may be held by a thread
// that waits for the gate); null for a module linked statically.  False when
// it could not be had.
bool TakeModuleReference(HMODULE* reference);
void ReleaseModuleReference(HMODULE reference);
// Opens the driver's device, creates the stop event and starts the monitor
// thread for `recipient` in a new context, which becomes the active monitor.
// The module reference (null when none could be had) passes to the thread
// when it starts; *used tells whether it did.  FALSE when a step failed; what
// was opened stays in the context until the stop.
BOOL StartMonitor(HWND recipient, const HMODULE* moduleReference, bool* used);
// The first half of a stop, behind the registration gate: the active monitor
// changes no store and sends nothing from here on, its stop event is set,
// and it becomes the monitor that a new registration may take back.  The stop
// holds it until FinishStop.
MonitorStop BeginStop();
// Makes the monitor last stopped the active monitor again, for `recipient`,
// when it has not yet decided to end: as if it had run all along, it handles
// every event that its requests receive.  Behind the registration gate; false
// when there is no such monitor.
bool TakeBackMonitor(HWND recipient);
// The second half, made without the registration gate: waits until the
// monitor has done its last work, been taken back or been stopped again
// (letting the send in flight through when called on the recipient's
// thread), ends it forcibly in a safe span after kStopWaitMs, and lets go of
// it.  It never waits for a thread that is only leaving.  Called inside the
// handler of the monitor's own message it does not wait: the thread finishes
// by itself once its send has returned.  FALSE when the thread never reached
// a safe span and was left to finish by itself.
BOOL FinishStop(const MonitorStop& stop);
// Both halves, for callers that hold no gate (tests).
BOOL StopMonitor();
unsigned WINAPI MonitorThreadMain(void* context);
// The thread's decision to end, from the phase `seen` at which it saw its
// stop (or from running, for an end of its own): to leaving.  False when it
// was taken back meanwhile.
bool DecideToEnd(MonitorContext& context, uint32_t seen);
// The last step of a monitor thread (and of a test's stand-in for it), after
// its decision to end: gives up the thread's hold of the context, wakes the
// stops that wait for it, then releases the module reference and ends the
// thread with `exitCode`.
void EndMonitorThread(MonitorContext* context, DWORD exitCode);
// One more hold of the context, and one given back; the last one closes what
// the start opened, leaves the slots whose requests have not ended to the
// driver and frees the context.  Nonzero when every close succeeded.
void HoldMonitor(MonitorContext& context);
BOOL LetGoOfMonitor(MonitorContext* context);
// The thread's own hold, given back by the thread or, after a forced end, by
// the stop.
BOOL LetGoOfThreadHold(MonitorContext* context);
// Closes the handles and frees the context at once.
BOOL ReleaseMonitorContext(MonitorContext* context);
// Wakes the stops that wait for a monitor.
void SignalMonitorProgress();
// The auto-reset event behind it, made by the first caller and kept until the
// module's unload; null when it cannot be made (stops then only poll).
HANDLE MonitorProgressEvent();
// Closes what the registration keeps for the module's life (its gate, the
// event on which stops wait); only the module's unload calls it.
void CloseRegistrationGate();

// The safe spans of the monitor thread; see MonitorSpan.  Leaving waits while
// the stop has claimed the span.
void EnterSafeSpan(MonitorContext& context);
void LeaveSafeSpan(MonitorContext& context);

// Holds a safe span for a scope, so that every way out of the scope leaves it.
class SafeSpan {
public:
    explicit SafeSpan(MonitorContext& context) : context_(context) { EnterSafeSpan(context_); }
    ~SafeSpan() { LeaveSafeSpan(context_); }
    SafeSpan(const SafeSpan&) = delete;
    SafeSpan& operator=(const SafeSpan&) = delete;

private:
    MonitorContext& context_;
};
