// Device-change notification: the monitor of the reader driver's PnP device,
// the handling of the driver's event records and the WM_DEVICECHANGE message
// that reports each arrival and removal to the registered window.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../common/types.h"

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
    bool outstanding;  // issued: the slot's event is set when the request ends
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

// Who releases a monitor's context once its thread has ended.
enum MonitorOwner : int {
    kOwnerStop = 0,      // the stop waits for the thread and then releases it
    kOwnerExiting = 1,   // the thread is done with the context and exits; the stop releases it
    kOwnerThread = 2,    // the stop let go: the thread closes its own handles and frees it
};

// The state of one monitor, on the heap, one per started thread.  The
// registering thread fills device, stop event, thread and module reference
// before the thread starts.  A new registration gets a context of its own, so
// a thread that is still winding down never holds state that a newer monitor
// needs.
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
    std::atomic<bool> stopping;          // its registration has ended: no further store change
    std::atomic<int> owner;              // MonitorOwner
    HWND recipientAtStop;                // the recipient when the stop began; the stop's alone
};

// The monitor of the registration in place; null when none was started or it
// has been stopped.  Read and written by the two exports one at a time.
MonitorContext* ActiveMonitor();
// A zero-filled context on the heap (null when memory runs out), owned by the
// stop until it is handed to its thread.
MonitorContext* NewMonitorContext();
// Makes `context` the active monitor (tests put stand-in threads in place).
void SetActiveMonitor(MonitorContext* context);

// Turns the context's current record into a store change and a message to its
// recipient.  TRUE; FALSE without a context, for an ID text that cannot be
// made or is empty, or when an arrival could not add its node.
BOOL HandleDriverEvent(MonitorContext* context);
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

// Opens the driver's device, creates the stop event and starts the monitor
// thread for `recipient` in a new context, which becomes the active monitor.
// FALSE when a step failed; what was opened stays in the context until
// StopMonitor.
BOOL StartMonitor(HWND recipient);
// Stops the active monitor and closes what its start opened.  Clears the
// recipient and the active monitor, marks it stopping and sets its stop event
// (BeginStop), then waits for the thread and releases the context
// (FinishStop).
BOOL StopMonitor();
// The first half of the stop: from here on the monitor changes no store and
// sends nothing further.  Null is allowed.
void BeginStop(MonitorContext* context);
// The second half: waits for the thread (letting the send in flight through
// when called on the recipient's thread), ends it forcibly in a safe span
// after kStopWaitMs, closes its handles and frees the context.  Called inside
// the handler of the monitor's own message, it does not wait: the thread
// finishes by itself once its send returns and frees its own context.
// Nonzero when every close succeeded; FALSE when the thread could not be
// stopped and was left to finish by itself.
BOOL FinishStop(MonitorContext* context);
unsigned WINAPI MonitorThreadMain(void* context);
// The last step of a monitor thread (and of a test's stand-in for it): when
// the stop has let go of the context, closes its handles and frees it; then
// releases the module reference and ends the thread with `exitCode`.
void EndMonitorThread(MonitorContext* context, DWORD exitCode);
// Closes what the start opened (stop event, thread, device), leaves the slots
// whose requests have not ended to the driver and frees the context.  Only
// when no thread uses it any more.  Nonzero when every close succeeded.
BOOL ReleaseMonitorContext(MonitorContext* context);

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

