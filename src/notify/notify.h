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

// The monitor's process-wide state.  The registering thread fills device, stop
// event, thread and module reference before the thread starts and clears them
// only after it has ended; the recipient is one atomic word that the stop
// clears and a second registration replaces.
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
};

// The one context of the process.
MonitorContext& Monitor();

// Turns the context's current record into a store change and a message to its
// recipient.  TRUE; FALSE without a context, for an ID text that cannot be
// made or is empty, or when an arrival could not add its node.
BOOL HandleDriverEvent(MonitorContext* context);
// The node whose device ID equals `idText` (ASCII case ignored), searched from
// the root in depth-first order; 0 when none.
DEVINST FindNodeById(const char* idText);
// The first match at `node`, in its subtree or in the subtrees of its later
// siblings, in that order; 0 when none.  Iterative: its depth does not grow
// with the tree.
DEVINST SearchSubtree(DEVINST node, const char* idText);

// Opens the driver's device, creates the stop event and starts the monitor
// thread for `recipient`.  FALSE when a step failed; what was opened stays in
// the context until StopMonitor.
BOOL StartMonitor(HWND recipient);
// Clears the recipient, stops the thread (forcibly in a safe span after
// kStopWaitMs) and closes what the start opened.  Nonzero when every close
// succeeded; FALSE when the thread could not be stopped (its handles are then
// kept for it).
BOOL StopMonitor();
unsigned WINAPI MonitorThreadMain(void* context);

// The safe spans of the monitor thread; see MonitorSpan.  Leaving waits while
// the stop has claimed the span.
void EnterSafeSpan(MonitorContext& context);
void LeaveSafeSpan(MonitorContext& context);

// Holds a safe span for a scope, left on every way out.
class SafeSpan {
public:
    explicit SafeSpan(MonitorContext& context) : context_(context) { EnterSafeSpan(context_); }
    ~SafeSpan() { LeaveSafeSpan(context_); }
    SafeSpan(const SafeSpan&) = delete;
    SafeSpan& operator=(const SafeSpan&) = delete;

private:
    MonitorContext& context_;
};

// WaitForMultipleObjects, wait-any.
DWORD WaitContained(DWORD count, const HANDLE* handles, DWORD timeoutMs);
