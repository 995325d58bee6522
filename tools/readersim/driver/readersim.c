/* readersim.sys: a legacy NT kernel driver that stands in for the reader's
 * driver.  It serves the reader's PnP device, on which IOCTL_GET_PNP_EVENT
 * requests wait for arrivals and removals, and a control device through
 * which a program reports arrivals and removals of readers that do not
 * exist (readersim_protocol.h).
 *
 * Only kernel services that Windows NT 4.0 exports are used: IoCreateDevice,
 * IoCreateSymbolicLink, IofCompleteRequest, the cancel spin lock and cancel
 * routines, executive spin locks (KfAcquireSpinLock from the HAL), no
 * cancel-safe queue library and no PnP manager.
 *
 * One spin lock guards the queue of pending requests and the queue of
 * events.  A request is completed only after it has been taken off the
 * queue under the lock and its cancel routine has been cleared; requests are
 * always completed with the lock released. */
#include <ntddk.h>

#include "../readersim_protocol.h"

#define PNP_DEVICE_NAME L"\\Device\\vxUsbScanPnP"
#define PNP_LINK_NAME L"\\DosDevices\\vxUsbScanPnP"
#define CONTROL_DEVICE_NAME L"\\Device\\vxReaderSimCtl"
#define CONTROL_LINK_NAME L"\\DosDevices\\vxReaderSimCtl"


typedef struct EventQueue {
    DriverEventRecord records[READERSIM_EVENT_QUEUE_CAPACITY];
    ULONG head;
    ULONG count;
} EventQueue;

static KSPIN_LOCK g_lock;
static LIST_ENTRY g_pending; /* IRPs, oldest first, linked by Tail.Overlay.ListEntry */
static ULONG g_pendingCount;
static EventQueue g_events;
static PDEVICE_OBJECT g_pnpDevice;
static PDEVICE_OBJECT g_controlDevice;

/* The compiler is told not to turn these loops into calls of the C runtime
 * (-fno-builtin, -fno-tree-loop-distribute-patterns): the driver links only
 * ntoskrnl and hal. */
static void CopyBytes(void* target, const void* source, ULONG count) {
    UCHAR* to = (UCHAR*)target;
    const UCHAR* from = (const UCHAR*)source;
    ULONG i;
    for (i = 0; i < count; ++i) to[i] = from[i];
}

static void ZeroBytes(void* target, ULONG count) {
    UCHAR* to = (UCHAR*)target;
    ULONG i;
    for (i = 0; i < count; ++i) to[i] = 0;
}

static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* ---- The queue of pending requests ---- */

static PIRP IrpFromEntry(PLIST_ENTRY entry) {
    return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
}

/* Takes a queued IRP off the queue for completion.  Under the lock.  FALSE
 * when its cancellation has begun: the cancel routine, which waits for the
 * lock, then takes it off and completes it. */
static BOOLEAN ClaimQueuedIrp(PIRP irp) {
    if (IoSetCancelRoutine(irp, NULL) == NULL) return FALSE;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    --g_pendingCount;
    return TRUE;
}

/* The pending request at `position` among those not being cancelled, or
 * NULL.  Under the lock; the request stays queued. */
static PIRP FindQueuedIrp(ULONG position) {
    PLIST_ENTRY entry;
    for (entry = g_pending.Flink; entry != &g_pending; entry = entry->Flink) {
        PIRP irp = IrpFromEntry(entry);
        if (*(PDRIVER_CANCEL volatile*)&irp->CancelRoutine == NULL) continue;
        if (position == 0) return irp;
        --position;
    }
    return NULL;
}

/* The oldest pending request, claimed, or NULL.  Under the lock. */
static PIRP ClaimOldestIrp(void) {
    PIRP irp;
    while ((irp = FindQueuedIrp(0)) != NULL) {
        if (ClaimQueuedIrp(irp)) return irp;
    }
    return NULL;
}

static VOID NTAPI CancelQueuedIrp(PDEVICE_OBJECT device, PIRP irp) {
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&g_lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    --g_pendingCount;
    KeReleaseSpinLock(&g_lock, irql);
    CompleteIrp(irp, STATUS_CANCELLED, 0);
}

/* Queues a request, or completes it as cancelled when its cancellation came
 * first.  Under the lock; *cancelled tells the caller to complete it after
 * the lock is released. */
static void QueueIrp(PIRP irp, BOOLEAN* cancelled) {
    *cancelled = FALSE;
    IoSetCancelRoutine(irp, CancelQueuedIrp);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        /* Cancelled before it was queued, and the cancel routine will not
         * run: it is completed here. */
        *cancelled = TRUE;
        return;
    }
    /* Queued; when cancellation has already begun, the cancel routine takes
     * it off as soon as the lock is free. */
    IoMarkIrpPending(irp);
    InsertTailList(&g_pending, &irp->Tail.Overlay.ListEntry);
    ++g_pendingCount;
}

static void CompleteWithRecord(PIRP irp, const DriverEventRecord* record) {
    CopyBytes(irp->AssociatedIrp.SystemBuffer, record, READERSIM_RECORD_SIZE);
    CompleteIrp(irp, STATUS_SUCCESS, READERSIM_RECORD_SIZE);
}

/* ---- The event queue ---- */

static BOOLEAN PushEvent(const DriverEventRecord* record) {
    if (g_events.count == READERSIM_EVENT_QUEUE_CAPACITY) return FALSE;
    CopyBytes(&g_events.records[(g_events.head + g_events.count) % READERSIM_EVENT_QUEUE_CAPACITY], record,
              READERSIM_RECORD_SIZE);
    ++g_events.count;
    return TRUE;
}

static BOOLEAN PopEvent(DriverEventRecord* record) {
    if (g_events.count == 0) return FALSE;
    CopyBytes(record, &g_events.records[g_events.head], READERSIM_RECORD_SIZE);
    g_events.head = (g_events.head + 1) % READERSIM_EVENT_QUEUE_CAPACITY;
    --g_events.count;
    return TRUE;
}

/* ---- The PnP device ---- */

static NTSTATUS GetPnpEvent(PIRP irp, PIO_STACK_LOCATION stack) {
    DriverEventRecord record;
    BOOLEAN haveEvent;
    BOOLEAN cancelled = FALSE;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.OutputBufferLength < READERSIM_RECORD_SIZE)
        return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);

    KeAcquireSpinLock(&g_lock, &irql);
    haveEvent = PopEvent(&record);
    if (!haveEvent) QueueIrp(irp, &cancelled);
    KeReleaseSpinLock(&g_lock, irql);

    if (haveEvent) {
        CompleteWithRecord(irp, &record);
        return STATUS_SUCCESS;
    }
    if (cancelled) return CompleteIrp(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
}

/* A file object's handle is closed: its pending requests end as cancelled;
 * those of other file objects stay. */
static void CancelRequestsOf(PFILE_OBJECT file) {
    LIST_ENTRY ended;
    PLIST_ENTRY entry;
    KIRQL irql;

    InitializeListHead(&ended);
    KeAcquireSpinLock(&g_lock, &irql);
    entry = g_pending.Flink;
    while (entry != &g_pending) {
        PIRP irp = IrpFromEntry(entry);
        entry = entry->Flink;
        if (IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
        if (ClaimQueuedIrp(irp)) InsertTailList(&ended, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&g_lock, irql);

    while (!IsListEmpty(&ended)) {
        entry = RemoveHeadList(&ended);
        CompleteIrp(IrpFromEntry(entry), STATUS_CANCELLED, 0);
    }
}

/* ---- The control device ---- */

/* A text of 1 (or 0, when allowed) to count - 1 code units ended by a null
 * within its field. */
static BOOLEAN IsTerminatedText(const uint16_t* text, ULONG count, BOOLEAN mayBeEmpty) {
    ULONG i;
    for (i = 0; i < count; ++i) {
        if (text[i] == 0) return i > 0 || mayBeEmpty;
    }
    return FALSE;
}

static void CopyText(uint16_t* target, const uint16_t* source, ULONG count) {
    ULONG i = 0;
    for (; i < count && source[i] != 0; ++i) target[i] = source[i];
    for (; i < count; ++i) target[i] = 0;
}

static NTSTATUS PostEvent(PIRP irp, PIO_STACK_LOCATION stack) {
    DriverEventRecord record;
    const DriverEventRecord* input = (const DriverEventRecord*)irp->AssociatedIrp.SystemBuffer;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG delivered = READERSIM_DELIVERED_TO_REQUEST;
    PIRP target;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof record) return STATUS_INVALID_PARAMETER;
    if (outputLength != 0 && outputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    if (input->kind != READERSIM_KIND_ARRIVAL && input->kind != READERSIM_KIND_REMOVAL)
        return STATUS_INVALID_PARAMETER;
    if (!IsTerminatedText(input->deviceId, READERSIM_DEVICE_ID_CHARS, FALSE)) return STATUS_INVALID_PARAMETER;
    if (!IsTerminatedText(input->interfaceName, READERSIM_INTERFACE_CHARS, TRUE)) return STATUS_INVALID_PARAMETER;

    record.kind = input->kind;
    CopyText(record.deviceId, input->deviceId, READERSIM_DEVICE_ID_CHARS);
    CopyText(record.interfaceName, input->interfaceName, READERSIM_INTERFACE_CHARS);

    KeAcquireSpinLock(&g_lock, &irql);
    target = ClaimOldestIrp();
    if (target == NULL) {
        if (!PushEvent(&record)) {
            KeReleaseSpinLock(&g_lock, irql);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        delivered = READERSIM_DELIVERED_TO_QUEUE;
    }
    KeReleaseSpinLock(&g_lock, irql);

    if (target != NULL) CompleteWithRecord(target, &record);
    if (outputLength != 0) {
        *(ULONG*)irp->AssociatedIrp.SystemBuffer = delivered;
        irp->IoStatus.Information = sizeof(ULONG);
    }
    return STATUS_SUCCESS;
}

static BOOLEAN IsCompletionStatus(ULONG status) {
    return status == (ULONG)STATUS_SUCCESS || (status >> 30) == 3;
}

static NTSTATUS CompleteAtPosition(PIRP irp, PIO_STACK_LOCATION stack) {
    ReaderSimCompletion completion;
    PIRP target;
    NTSTATUS result = STATUS_SUCCESS;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof completion) return STATUS_INVALID_PARAMETER;
    CopyBytes(&completion, irp->AssociatedIrp.SystemBuffer, sizeof completion);
    if (!IsCompletionStatus(completion.status)) return STATUS_INVALID_PARAMETER;
    if (completion.length > READERSIM_COMPLETION_DATA_SIZE) return STATUS_INVALID_PARAMETER;
    if (completion.status != (ULONG)STATUS_SUCCESS && completion.length != 0) return STATUS_INVALID_PARAMETER;

    KeAcquireSpinLock(&g_lock, &irql);
    target = FindQueuedIrp(completion.position);
    if (target == NULL) {
        result = (NTSTATUS)READERSIM_STATUS_NO_REQUEST;
    } else if (completion.length >
               IoGetCurrentIrpStackLocation(target)->Parameters.DeviceIoControl.OutputBufferLength) {
        target = NULL;
        result = STATUS_INVALID_PARAMETER;
    } else if (!ClaimQueuedIrp(target)) {
        /* Its cancellation began after the search: it ends as cancelled. */
        target = NULL;
        result = (NTSTATUS)READERSIM_STATUS_NO_REQUEST;
    }
    KeReleaseSpinLock(&g_lock, irql);

    if (target != NULL) {
        CopyBytes(target->AssociatedIrp.SystemBuffer, completion.data, completion.length);
        CompleteIrp(target, (NTSTATUS)completion.status, completion.length);
    }
    return result;
}

static NTSTATUS QueryState(PIRP irp, PIO_STACK_LOCATION stack) {
    ReaderSimState state;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.InputBufferLength != 0) return STATUS_INVALID_PARAMETER;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof state) return STATUS_INVALID_PARAMETER;

    state.protocolVersion = READERSIM_PROTOCOL_VERSION;
    state.queueCapacity = READERSIM_EVENT_QUEUE_CAPACITY;
    KeAcquireSpinLock(&g_lock, &irql);
    state.pendingRequests = g_pendingCount;
    state.queuedEvents = g_events.count;
    KeReleaseSpinLock(&g_lock, irql);

    CopyBytes(irp->AssociatedIrp.SystemBuffer, &state, sizeof state);
    irp->IoStatus.Information = sizeof state;
    return STATUS_SUCCESS;
}

static NTSTATUS DropEvents(PIRP irp, PIO_STACK_LOCATION stack) {
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG dropped;
    KIRQL irql;

    if (stack->Parameters.DeviceIoControl.InputBufferLength != 0) return STATUS_INVALID_PARAMETER;
    if (outputLength != 0 && outputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;

    KeAcquireSpinLock(&g_lock, &irql);
    dropped = g_events.count;
    g_events.head = 0;
    g_events.count = 0;
    KeReleaseSpinLock(&g_lock, irql);

    if (outputLength != 0) {
        *(ULONG*)irp->AssociatedIrp.SystemBuffer = dropped;
        irp->IoStatus.Information = sizeof(ULONG);
    }
    return STATUS_SUCCESS;
}

static NTSTATUS ControlRequest(PIRP irp, PIO_STACK_LOCATION stack) {
    NTSTATUS status;
    irp->IoStatus.Information = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case READERSIM_IOCTL_POST_EVENT: status = PostEvent(irp, stack); break;
        case READERSIM_IOCTL_COMPLETE: status = CompleteAtPosition(irp, stack); break;
        case READERSIM_IOCTL_QUERY: status = QueryState(irp, stack); break;
        case READERSIM_IOCTL_DROP_EVENTS: status = DropEvents(irp, stack); break;
        default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    if (!NT_SUCCESS(status)) irp->IoStatus.Information = 0;
    return CompleteIrp(irp, status, irp->IoStatus.Information);
}

/* ---- Dispatch and lifetime ---- */

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

/* Cleanup (the last handle of a file object is closed) and close both end
 * the file object's pending requests.  NT sends the cleanup and sends the
 * close only once every request of the file object has ended, so there the
 * close finds none; Wine sends only the close, at once, even with requests
 * pending. */
static NTSTATUS NTAPI DispatchCleanupClose(PDEVICE_OBJECT device, PIRP irp) {
    if (device == g_pnpDevice) CancelRequestsOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (device == g_controlDevice) return ControlRequest(irp, stack);
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_GET_PNP_EVENT) return GetPnpEvent(irp, stack);
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static void DeleteDevice(PDEVICE_OBJECT* device, PCWSTR link) {
    UNICODE_STRING linkName;
    if (*device == NULL) return;
    RtlInitUnicodeString(&linkName, link);
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(*device);
    *device = NULL;
}

/* The I/O manager unloads a driver only when no file object of its devices
 * is open, so no request can still be pending here.  Any that is (a host
 * that unloads regardless) ends as cancelled rather than being lost. */
static void CancelAllRequests(void) {
    for (;;) {
        PIRP irp;
        KIRQL irql;
        KeAcquireSpinLock(&g_lock, &irql);
        irp = ClaimOldestIrp();
        KeReleaseSpinLock(&g_lock, irql);
        if (irp == NULL) return;
        CompleteIrp(irp, STATUS_CANCELLED, 0);
    }
}

static VOID NTAPI Unload(PDRIVER_OBJECT driver) {
    (void)driver;
    CancelAllRequests();
    DeleteDevice(&g_controlDevice, CONTROL_LINK_NAME);
    DeleteDevice(&g_pnpDevice, PNP_LINK_NAME);
}

static NTSTATUS CreateDevice(PDRIVER_OBJECT driver, PCWSTR name, PCWSTR link, DEVICE_TYPE type,
                             PDEVICE_OBJECT* device) {
    UNICODE_STRING deviceName;
    UNICODE_STRING linkName;
    NTSTATUS status;

    RtlInitUnicodeString(&deviceName, name);
    RtlInitUnicodeString(&linkName, link);
    status = IoCreateDevice(driver, 0, &deviceName, type, 0, FALSE, device);
    if (!NT_SUCCESS(status)) {
        *device = NULL;
        return status;
    }
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(*device);
        *device = NULL;
    }
    return status;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status;
    (void)registryPath;

    KeInitializeSpinLock(&g_lock);
    InitializeListHead(&g_pending);
    g_pendingCount = 0;
    ZeroBytes(&g_events, sizeof g_events);

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->DriverUnload = Unload;

    status = CreateDevice(driver, PNP_DEVICE_NAME, PNP_LINK_NAME, 0x8000, &g_pnpDevice);
    if (!NT_SUCCESS(status)) return status;
    status = CreateDevice(driver, CONTROL_DEVICE_NAME, CONTROL_LINK_NAME, READERSIM_CONTROL_DEVICE_TYPE,
                          &g_controlDevice);
    if (!NT_SUCCESS(status)) DeleteDevice(&g_pnpDevice, PNP_LINK_NAME);
    return status;
}
