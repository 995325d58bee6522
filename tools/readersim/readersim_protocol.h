/* The protocol of the simulated reader driver, shared by the driver
 * (readersim.sys), its control program (readersim.exe) and the test client.
 *
 * The driver serves two devices:
 *  - the reader's PnP device "\\.\vxUsbScanPnP": IOCTL_GET_PNP_EVENT requests
 *    stay pending, oldest first, until an arrival or removal completes one
 *    with a DriverEventRecord;
 *  - its own control device "\\.\vxReaderSimCtl": the READERSIM_IOCTL_* codes
 *    below, with which a program plugs and unplugs readers that do not exist
 *    and, for tests, completes pending requests in chosen ways.
 *
 * Every code is METHOD_BUFFERED with FILE_ANY_ACCESS.  A control request
 * whose sizes or contents are not exactly as described fails with
 * STATUS_INVALID_PARAMETER (ERROR_INVALID_PARAMETER in user mode).
 * Integers are little-endian; texts are UTF-16. */
#ifndef READERSIM_PROTOCOL_H
#define READERSIM_PROTOCOL_H

#include <stdint.h>

#ifdef __cplusplus
#define READERSIM_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define READERSIM_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* CTL_CODE(type, function, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define READERSIM_CTL_CODE(type, function) (((uint32_t)(type) << 16) | ((uint32_t)(function) << 2))

#define READERSIM_PNP_DEVICE_PATH "\\\\.\\vxUsbScanPnP"
#define READERSIM_CONTROL_DEVICE_PATH "\\\\.\\vxReaderSimCtl"
#define READERSIM_SERVICE_NAME "readersim"

/* ---- The reader's PnP device ---- */

/* No input; an output buffer of at least READERSIM_RECORD_SIZE bytes (a
 * smaller one fails at once with STATUS_BUFFER_TOO_SMALL). */
#define IOCTL_GET_PNP_EVENT READERSIM_CTL_CODE(0x8000, 0x808) /* 0x80002020 */

#define READERSIM_KIND_ARRIVAL 0x8000u /* DBT_DEVICEARRIVAL */
#define READERSIM_KIND_REMOVAL 0x8004u /* DBT_DEVICEREMOVECOMPLETE */
#define READERSIM_DEVICE_ID_CHARS 64
#define READERSIM_INTERFACE_CHARS 68
#define READERSIM_RECORD_SIZE 268

/* The record that completes an IOCTL_GET_PNP_EVENT request.  The driver
 * writes both texts with their null inside the field and zeroes the rest of
 * the field. */
typedef struct DriverEventRecord {
    uint32_t kind;
    uint16_t deviceId[READERSIM_DEVICE_ID_CHARS];
    uint16_t interfaceName[READERSIM_INTERFACE_CHARS];
} DriverEventRecord;

READERSIM_STATIC_ASSERT(sizeof(DriverEventRecord) == READERSIM_RECORD_SIZE, "the record is 268 bytes");

/* ---- The control device ---- */

#define READERSIM_CONTROL_DEVICE_TYPE 0x8001u
#define READERSIM_PROTOCOL_VERSION 1u
/* Events that find no pending request wait in a queue of this many. */
#define READERSIM_EVENT_QUEUE_CAPACITY 64u

/* Report an arrival or removal.
 * Input: exactly one DriverEventRecord with kind READERSIM_KIND_ARRIVAL or
 * READERSIM_KIND_REMOVAL, a device ID of 1 to 63 code units ended by a null
 * within its field, and an interface name of 0 to 67 code units ended by a
 * null within its field.  What follows a null is ignored: the driver
 * delivers the texts with zeroed field ends.
 * Output: none, or a uint32_t READERSIM_DELIVERED_* telling where the event
 * went.
 * The oldest pending request is completed with the record (268 bytes); with
 * none pending the record is queued and completes the next request that
 * arrives.  A full queue fails the call with STATUS_INSUFFICIENT_RESOURCES
 * (ERROR_NO_SYSTEM_RESOURCES) and queues nothing. */
#define READERSIM_IOCTL_POST_EVENT READERSIM_CTL_CODE(READERSIM_CONTROL_DEVICE_TYPE, 0x900)
#define READERSIM_DELIVERED_TO_REQUEST 0u
#define READERSIM_DELIVERED_TO_QUEUE 1u

/* For tests: complete the pending request at a queue position (0 is the
 * oldest) with chosen bytes, byte count and status.
 * Input: exactly one ReaderSimCompletion.  status is 0 (success) or an error
 * status (its top two bits set); an error carries length 0.  length is at
 * most READERSIM_COMPLETION_DATA_SIZE and at most the output size of the
 * chosen request: a request is never told of more bytes than its buffer
 * holds.  The data are delivered as given, unchecked, so that malformed
 * records can be produced on purpose.
 * Output: none.
 * No request at that position fails with READERSIM_STATUS_NO_REQUEST
 * (STATUS_NO_MORE_ENTRIES, 0x8000001A, which user mode sees as
 * ERROR_NO_MORE_ITEMS, 259: both are NT 3.1's, where STATUS_NOT_FOUND and
 * ERROR_NOT_FOUND came with Windows 2000); a length beyond the chosen request's buffer fails with
 * STATUS_INVALID_PARAMETER and leaves the request pending. */
#define READERSIM_IOCTL_COMPLETE READERSIM_CTL_CODE(READERSIM_CONTROL_DEVICE_TYPE, 0x901)
#define READERSIM_COMPLETION_DATA_SIZE 512
#define READERSIM_STATUS_NO_REQUEST 0x8000001AUL /* STATUS_NO_MORE_ENTRIES */
#define READERSIM_ERROR_NO_REQUEST 259UL         /* ERROR_NO_MORE_ITEMS */

typedef struct ReaderSimCompletion {
    uint32_t position;
    uint32_t status;
    uint32_t length;
    uint8_t data[READERSIM_COMPLETION_DATA_SIZE];
} ReaderSimCompletion;

READERSIM_STATIC_ASSERT(sizeof(ReaderSimCompletion) == 12 + READERSIM_COMPLETION_DATA_SIZE,
                        "no padding in ReaderSimCompletion");

/* Input: none.  Output: at least one ReaderSimState. */
#define READERSIM_IOCTL_QUERY READERSIM_CTL_CODE(READERSIM_CONTROL_DEVICE_TYPE, 0x902)

typedef struct ReaderSimState {
    uint32_t protocolVersion; /* READERSIM_PROTOCOL_VERSION */
    uint32_t pendingRequests; /* IOCTL_GET_PNP_EVENT requests waiting */
    uint32_t queuedEvents;    /* events waiting for a request */
    uint32_t queueCapacity;   /* READERSIM_EVENT_QUEUE_CAPACITY */
} ReaderSimState;

/* Discard the queued events.  Input: none.  Output: none, or a uint32_t with
 * the number discarded. */
#define READERSIM_IOCTL_DROP_EVENTS READERSIM_CTL_CODE(READERSIM_CONTROL_DEVICE_TYPE, 0x903)

#endif /* READERSIM_PROTOCOL_H */
