/*
 * share_layout.h: the named objects through which the registered processes
 * of one PC share the reader driver's events, and the layout of the shared
 * section.  C89 with <stdint.h>; the same in C and C++, so that the tools can
 * read the section without the library.
 *
 * One process at a time reads the driver: the one whose thread owns the
 * reader mutex.  It puts each complete driver record into the ring of the
 * section, then sets the wake event of every participant (its own included);
 * every participant takes the records from the ring on its own monitor
 * thread.  Every name carries the layout's version, so two versions of the
 * library on one PC never open each other's objects.
 *
 * Everything in the section is outside input: a process checks the header
 * before it uses the section and every record before it handles it.
 */
#ifndef VX_SHARE_LAYOUT_H
#define VX_SHARE_LAYOUT_H

#include <stdint.h>

#define VX_SHARE_VERSION 1
#define VX_SHARE_MAGIC 0x52485356u /* "VSHR" */

/* The objects' names.  The wake event of a participant is named from its
   process id and its wake serial (both as 8 upper-case hex digits); nobody
   takes a name from the section. */
#define VX_SHARE_SECTION_NAME "vxCfgMgr.Share.1.Section"
#define VX_SHARE_READER_MUTEX_NAME "vxCfgMgr.Share.1.Reader"
#define VX_SHARE_TABLE_MUTEX_NAME "vxCfgMgr.Share.1.Table"
#define VX_SHARE_WAKE_EVENT_PREFIX "vxCfgMgr.Share.1.Wake."
/* prefix, pid, '.', serial, zero */
#define VX_SHARE_WAKE_EVENT_NAME_SIZE (sizeof VX_SHARE_WAKE_EVENT_PREFIX + 8 + 1 + 8)

#define VX_SHARE_RING_RECORDS 256      /* a power of two */
#define VX_SHARE_RECORD_SIZE 268       /* one driver event record */
#define VX_SHARE_RECORD_WORDS 67       /* VX_SHARE_RECORD_SIZE / 4 */
#define VX_SHARE_PARTICIPANTS 64
#define VX_SHARE_PROGRAM_NAME_SIZE 64  /* the program's file name, zero-terminated, cut to fit */

/* One record of the ring.  `stamp` is the record's sequence number shifted
   left by one; its low bit is set while the reader writes the record.  A
   taker copies the record between two reads of the stamp and keeps it only
   when both equal (sequence << 1). */
typedef struct VxShareSlot {
    uint32_t stamp;
    uint32_t words[VX_SHARE_RECORD_WORDS]; /* the driver's record, its bytes in order */
} VxShareSlot;

/* A participant: a process with a registration in place.  processId 0 marks
   a free entry.  Written only by the table mutex's holder. */
typedef struct VxShareParticipant {
    uint32_t processId;
    uint32_t wakeSerial; /* names its wake event, with processId */
    char programName[VX_SHARE_PROGRAM_NAME_SIZE];
} VxShareParticipant;

typedef struct VxShareHeader {
    uint32_t magic;               /* VX_SHARE_MAGIC */
    uint32_t version;             /* VX_SHARE_VERSION */
    uint32_t size;                /* sizeof(VxShareSection) */
    uint32_t ringRecords;         /* VX_SHARE_RING_RECORDS */
    uint32_t recordSize;          /* VX_SHARE_RECORD_SIZE */
    uint32_t participantCapacity; /* VX_SHARE_PARTICIPANTS */
    uint32_t published;           /* sequence number of the newest record; 0 before the first */
    uint32_t nextWakeSerial;      /* the next participant's wake serial; under the table mutex */
    uint32_t readerProcessId;     /* the process that reads the driver; 0 when none */
    uint32_t readerChanges;       /* how often the reader role has been taken */
    char readerProgramName[VX_SHARE_PROGRAM_NAME_SIZE];
    uint32_t reserved[6];
} VxShareHeader;

typedef struct VxShareSection {
    VxShareHeader header;
    VxShareParticipant participants[VX_SHARE_PARTICIPANTS];
    VxShareSlot ring[VX_SHARE_RING_RECORDS];
} VxShareSection;

#endif /* VX_SHARE_LAYOUT_H */
