// Sharing the reader driver's events between the registered processes of one
// PC (the layout is in share_layout.h).
//
// One process at a time reads the driver: the one whose monitor thread owns
// the reader mutex.  It publishes each complete record into the shared ring
// before it handles the record itself, and wakes every other participant,
// whose monitor thread takes the records from the ring in their order.  A
// process that cannot join (the objects cannot be made, or a section of
// another layout holds the name) reads the driver alone, as it would with
// no other process on the PC.
//
// A ShareSession is one process's part: the monitor thread alone uses it
// after the join, apart from the stop of a monitor ended forcibly.  Nothing
// here waits for long: every wait is bounded, every loop over the section is
// bounded by its fixed geometry, and every index taken from it is masked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../common/types.h"
#include "notify.h"
#include "share_layout.h"

static_assert(VX_SHARE_RECORD_SIZE == kDriverEventRecordSize, "a ring record is one driver record");
static_assert(VX_SHARE_RECORD_WORDS * 4 == VX_SHARE_RECORD_SIZE, "a ring record is a whole number of words");
static_assert((VX_SHARE_RING_RECORDS & (VX_SHARE_RING_RECORDS - 1)) == 0, "the ring's size is a power of two");

// How long a join or leave waits for the participant table; a holder that
// does not give it back in time makes the join fail (the process then reads
// alone) and the leave give up its entry unchanged.
constexpr DWORD kShareTableWaitMs = 2000;

// A wake event of another participant, opened by the reader and kept while
// that participant's entry stays the same.
struct SharePeer {
    uint32_t processId;
    uint32_t wakeSerial;
    HANDLE event;  // null when it could not be opened (the participant is gone)
};

struct ShareSession {
    HANDLE section;
    VxShareSection* view;
    HANDLE tableMutex;
    HANDLE readerMutex;
    HANDLE wake;         // this participant's auto-reset wake event
    uint32_t processId;  // as entered in the table
    uint32_t wakeSerial;
    uint32_t index;      // its entry in the participant table
    uint32_t next;       // sequence number of the next record to take; the monitor thread's
    bool reader;         // the monitor thread owns the reader mutex
    bool readerGivenUp;  // it could not open the device: it no longer tries for the role
    char programName[VX_SHARE_PROGRAM_NAME_SIZE];
    SharePeer peers[VX_SHARE_PARTICIPANTS];
};

// What TakeShared found.
enum class TakeResult {
    kNone,     // no record left to take
    kRecord,   // *record holds the next record, checked
    kDropped,  // the next record did not pass the checks (or was torn): skipped
    kBehind,   // records were overwritten before this process took them: it goes on from the newest
};

// Joins the sharing as process `processId` running `programName` (its file
// name; null for this process's own): opens or makes the section, the table and reader mutexes and its own
// wake event, checks the header, enters itself in the table (clearing the
// entries of participants that are gone) and takes every record published
// from now on.  Null when it cannot: the caller reads the driver alone.
ShareSession* JoinShare(uint32_t processId, const char* programName);
// Gives up the reader role if held, takes its entry out of the table and
// closes everything.  Null does nothing.
void LeaveShare(ShareSession* session);

// After a wait on readerMutex ended with WAIT_OBJECT_0 or WAIT_ABANDONED_0:
// the session reads the driver from now on, and the header says so.
void BecomeReader(ShareSession& session);
// Gives the role back (the caller has ended its requests and published what
// they received).  Does nothing for a session that is not the reader.
void GiveUpReader(ShareSession& session);

// The reader's step: writes `record` into the ring as the next record, then
// wakes every other participant.  The session's own next record stays as it
// is (a reader that handles the record as it read it moves on by itself, past
// the sequence number given in *published).  Returns how many other
// participants were woken.
size_t PublishShared(ShareSession& session, const uint8_t (&record)[kDriverEventRecordSize],
                     uint32_t* published = nullptr);

// Takes the next record from the ring into `record`, as described for
// TakeResult.  Bounded: one record, or the decision that this process fell
// behind.
TakeResult TakeShared(ShareSession& session, uint8_t (&record)[kDriverEventRecordSize]);
// Whether a record published by another process may be handled: an arrival or
// a removal whose interface name begins \\.\vxUsbScan (ASCII case ignored),
// so that no process can make another open a path of its choosing.
bool SharedRecordAcceptable(const uint8_t (&record)[kDriverEventRecordSize]);

// The name of the wake event of participant `processId` with `serial`, into
// `name` (VX_SHARE_WAKE_EVENT_NAME_SIZE bytes).
void WakeEventName(uint32_t processId, uint32_t serial, char (&name)[VX_SHARE_WAKE_EVENT_NAME_SIZE]);
// Whether a header describes this layout.
bool ShareHeaderMatches(const VxShareHeader& header);
