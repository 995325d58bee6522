// The processes that share the reader driver's events: what the library's
// shared section says of them (how many take part, which one reads the
// driver), read as the library lays the section out, and whether the section
// can be used at all.
#pragma once

#include "../common/array.h"
#include "device.h"
#include "notify/share_layout.h"

struct SharingParticipant {
    DWORD processId;
    char program[PrintableSize(VX_SHARE_PROGRAM_NAME_SIZE)];
};

enum class SharingState {
    kNotExamined,  // no registration of ours was in place
    kNoSection,    // no process has made the section
    kUnreadable,   // it exists but cannot be opened or mapped
    kMismatch,     // its header is not this library's layout: nobody uses it
    kInUse,      // the participants are those whose wake event still opens
};

struct Sharing {
    SharingState state = SharingState::kNotExamined;
    Line detail;  // kUnreadable, kMismatch: what went wrong
    DWORD ownProcessId = 0;
    DWORD readerProcessId = 0;  // 0: none
    bool readerAlive = false;   // it is among the live participants
    char readerProgram[PrintableSize(VX_SHARE_PROGRAM_NAME_SIZE)] = {};
    Array<SharingParticipant> participants;
    bool tableLocked = false;  // read under the table's mutex
    bool outOfMemory = false;
};

// Reads the shared section, as far as it can be read; call it while this
// process's own registration is in place, so that it counts itself.
void ExamineSharing(Sharing* sharing);
// Prints the processes that take part and the one that reads the driver, or
// why the section is not used.
void PrintSharing(const Sharing& sharing);
// The problem to report: a section that exists and is not used.  False when
// there is none.
bool SharingProblem(const Sharing& sharing, Line* problem);
