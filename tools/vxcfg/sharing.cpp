#include "sharing.h"

#include <string.h>

#include "common/platform_flags.h"
#include "common/text.h"

namespace {

// How long the check waits for the participants' table to be free.
constexpr DWORD kTableWaitMs = 1000;

void CopyProgramName(const char* field, char* out) {
    Printable(field, text::BoundedLength(field, VX_SHARE_PROGRAM_NAME_SIZE), VX_SHARE_PROGRAM_NAME_SIZE, out);
}

// A participant is alive while its wake event, named from its process id
// and wake serial, can be opened: the library makes it at the join and the
// process keeps it until it leaves or ends.
bool IsAlive(const VxShareParticipant& entry) {
    char name[VX_SHARE_WAKE_EVENT_NAME_SIZE];
    FormatText(name, sizeof name, "%s%08lX.%08lX", VX_SHARE_WAKE_EVENT_PREFIX,
               static_cast<unsigned long>(entry.processId), static_cast<unsigned long>(entry.wakeSerial));
    const HANDLE event = OpenEventA(platform::kSynchronize, FALSE, name);
    if (event == nullptr) return GetLastError() != ERROR_FILE_NOT_FOUND;
    CloseHandle(event);
    return true;
}

// What in the header does not match this library's layout; empty when all does.
void HeaderMismatch(const VxShareHeader& header, size_t mapped, Line* what) {
    what->text[0] = '\0';
    if (header.magic != VX_SHARE_MAGIC || header.version != VX_SHARE_VERSION || header.size != sizeof(VxShareSection) ||
        header.ringRecords != VX_SHARE_RING_RECORDS || header.recordSize != VX_SHARE_RECORD_SIZE ||
        header.participantCapacity != VX_SHARE_PARTICIPANTS) {
        FormatText(what->text, sizeof what->text,
                   "magic 0x%08lX, version %lu, size %lu, %lu records of %lu bytes, %lu participants, where this "
                   "library has 0x%08lX, %lu, %lu, %lu of %lu, %lu",
                   static_cast<unsigned long>(header.magic), static_cast<unsigned long>(header.version),
                   static_cast<unsigned long>(header.size), static_cast<unsigned long>(header.ringRecords),
                   static_cast<unsigned long>(header.recordSize),
                   static_cast<unsigned long>(header.participantCapacity),
                   static_cast<unsigned long>(VX_SHARE_MAGIC), static_cast<unsigned long>(VX_SHARE_VERSION),
                   static_cast<unsigned long>(sizeof(VxShareSection)),
                   static_cast<unsigned long>(VX_SHARE_RING_RECORDS), static_cast<unsigned long>(VX_SHARE_RECORD_SIZE),
                   static_cast<unsigned long>(VX_SHARE_PARTICIPANTS));
    } else if (mapped < sizeof(VxShareSection)) {
        FormatText(what->text, sizeof what->text, "the section has %lu bytes, fewer than the %lu its header states",
                   static_cast<unsigned long>(mapped), static_cast<unsigned long>(sizeof(VxShareSection)));
    }
}

// The header and the participants' table copied out of the mapped view of
// `mapped` bytes, then judged on the copy.
void ReadSection(const void* view, size_t mapped, Sharing* sharing) {
    VxShareHeader header;
    if (mapped < sizeof header) {
        sharing->state = SharingState::kMismatch;
        FormatText(sharing->detail.text, sizeof sharing->detail.text,
                   "the section has %lu bytes, fewer than its header's %lu", static_cast<unsigned long>(mapped),
                   static_cast<unsigned long>(sizeof header));
        return;
    }
    memcpy(&header, view, sizeof header);
    HeaderMismatch(header, mapped, &sharing->detail);
    if (sharing->detail.text[0] != '\0') {
        sharing->state = SharingState::kMismatch;
        return;
    }
    sharing->state = SharingState::kInUse;
    const auto* section = static_cast<const VxShareSection*>(view);
    // The table is written under its mutex; read under it too when it can be
    // had soon (an abandoned one is ours as well).
    const HANDLE table = OpenMutexA(platform::kSynchronize | platform::kMutexModifyState, FALSE, VX_SHARE_TABLE_MUTEX_NAME);
    if (table != nullptr) {
        const DWORD waited = WaitForSingleObject(table, kTableWaitMs);
        sharing->tableLocked = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    memcpy(&header, &section->header, sizeof header);
    sharing->readerProcessId = header.readerProcessId;
    CopyProgramName(header.readerProgramName, sharing->readerProgram);
    for (size_t i = 0; i < VX_SHARE_PARTICIPANTS; ++i) {
        VxShareParticipant entry;
        memcpy(&entry, &section->participants[i], sizeof entry);
        if (entry.processId == 0 || !IsAlive(entry)) continue;
        if (entry.processId == header.readerProcessId) sharing->readerAlive = true;
        SharingParticipant* row = sharing->participants.Append();
        if (row == nullptr) {
            sharing->outOfMemory = true;
            break;
        }
        row->processId = entry.processId;
        CopyProgramName(entry.programName, row->program);
    }
    if (table != nullptr) {
        if (sharing->tableLocked) ReleaseMutex(table);
        CloseHandle(table);
    }
}

}  // namespace

void ExamineSharing(Sharing* sharing) {
    sharing->ownProcessId = GetCurrentProcessId();
    const HANDLE mapping = OpenFileMappingA(platform::kMapRead, FALSE, VX_SHARE_SECTION_NAME);
    if (mapping == nullptr) {
        const DWORD error = GetLastError();
        sharing->state = error == ERROR_FILE_NOT_FOUND ? SharingState::kNoSection : SharingState::kUnreadable;
        FormatText(sharing->detail.text, sizeof sharing->detail.text, "it cannot be opened (%s)",
                   ExplainError(error).text);
        return;
    }
    const void* view = MapViewOfFile(mapping, platform::kMapRead, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region = {};
    if (view == nullptr || VirtualQuery(view, &region, sizeof region) != sizeof region) {
        sharing->state = SharingState::kUnreadable;
        FormatText(sharing->detail.text, sizeof sharing->detail.text, "it cannot be mapped (%s)",
                   ExplainError(GetLastError()).text);
    } else {
        ReadSection(view, region.RegionSize, sharing);
    }
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(mapping);
}

void PrintSharing(const Sharing& sharing) {
    Print("\nprocesses sharing the reader driver's events\n");
    switch (sharing.state) {
        case SharingState::kNotExamined:
            Print("  not known: this check has no registration\n");
            return;
        case SharingState::kNoSection:
            Print("  no shared section %s: the library in use shares no events with other processes\n",
                  VX_SHARE_SECTION_NAME);
            return;
        case SharingState::kUnreadable:
            Print("  the shared section %s: %s\n", VX_SHARE_SECTION_NAME, sharing.detail.text);
            return;
        case SharingState::kMismatch:
            Print("  the shared section %s does not match this library's layout (%s): it is not used, and each "
                  "registered process reads the driver alone\n",
                  VX_SHARE_SECTION_NAME, sharing.detail.text);
            return;
        case SharingState::kInUse:
            break;
    }
    const size_t count = sharing.participants.Count();
    if (sharing.readerProcessId == 0) {
        Print("  %lu process%s take%s part; none reads the driver\n", static_cast<unsigned long>(count),
              count == 1 ? "" : "es", count == 1 ? "s" : "");
    } else if (!sharing.readerAlive) {
        Print("  %lu process%s take%s part; none reads the driver (the last reader, process %lu, has ended)\n",
              static_cast<unsigned long>(count), count == 1 ? "" : "es", count == 1 ? "s" : "",
              static_cast<unsigned long>(sharing.readerProcessId));
    } else {
        Print("  %lu process%s take%s part; process %lu (%s) reads the driver\n", static_cast<unsigned long>(count),
              count == 1 ? "" : "es", count == 1 ? "s" : "", static_cast<unsigned long>(sharing.readerProcessId),
              sharing.readerProgram[0] != '\0' ? sharing.readerProgram : "program not known");
    }
    if (count != 0) {
        Table table(3);
        const char* headers[] = {"process", "program", "role"};
        bool lost = !table.AddRow(headers);
        for (size_t i = 0; i < count; ++i) {
            const SharingParticipant& row = sharing.participants[i];
            char id[16];
            FormatText(id, sizeof id, "%lu", static_cast<unsigned long>(row.processId));
            const char* role = row.processId == sharing.readerProcessId ? "reads the driver" : "takes the records";
            char roleText[64];
            FormatText(roleText, sizeof roleText, "%s%s", role, row.processId == sharing.ownProcessId ? " (this check)" : "");
            const char* cells[] = {id, row.program, roleText};
            if (!table.AddRow(cells)) lost = true;
        }
        table.Print(2);
        if (lost) Print("  (some processes are not shown: out of memory)\n");
    }
    if (!sharing.tableLocked) Print("  (the table was read while another process may have been changing it)\n");
    if (sharing.outOfMemory) Print("  (some processes are not shown: out of memory)\n");
}

bool SharingProblem(const Sharing& sharing, Line* problem) {
    if (sharing.state != SharingState::kMismatch && sharing.state != SharingState::kUnreadable) return false;
    FormatText(problem->text, sizeof problem->text,
               "the shared section %s is not used: each registered process reads the driver alone, and the "
               "driver's events are split among them",
               VX_SHARE_SECTION_NAME);
    return true;
}
