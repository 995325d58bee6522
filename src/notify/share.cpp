// The shared ring, the participant table and the reader role; see share.h.
//
// The ring has one writer, the reader (the owner of the reader mutex), and
// any number of takers.  The writer marks a slot busy (odd stamp), writes the
// record, marks it complete with its sequence number (stamp = sequence << 1)
// and then advances the header's `published`.  A taker that wants record n
// reads the stamp, copies the record, reads the stamp again and keeps the
// copy only when both reads are n << 1; a later stamp means that the writer
// has gone round the ring past it.  Every word of the section is read and
// written with atomic operations, so a torn copy is detected, never used.
#include <atomic>
#include <cstring>
#include <new>

#include "share.h"

namespace {

constexpr uint32_t kRingMask = VX_SHARE_RING_RECORDS - 1;

uint32_t LoadWord(const uint32_t& word, int order) { return __atomic_load_n(&word, order); }
void StoreWord(uint32_t& word, uint32_t value, int order) { __atomic_store_n(&word, value, order); }

// A descriptor whose DACL is null: every account may open the objects, so
// that a service running as LocalSystem and a logged-on user's application
// share one set (NT 4.0 has one namespace for both).
struct OpenToAll {
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};

bool MakeOpenToAll(OpenToAll& open) {
    if (!InitializeSecurityDescriptor(&open.descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
    if (!SetSecurityDescriptorDacl(&open.descriptor, TRUE, nullptr, FALSE)) return false;
    open.attributes.nLength = sizeof open.attributes;
    open.attributes.lpSecurityDescriptor = &open.descriptor;
    open.attributes.bInheritHandle = FALSE;
    return true;
}

void CopyName(char* to, const char* from) {
    size_t i = 0;
    for (; from != nullptr && from[i] != '\0' && i + 1 < VX_SHARE_PROGRAM_NAME_SIZE; ++i) to[i] = from[i];
    for (; i < VX_SHARE_PROGRAM_NAME_SIZE; ++i) to[i] = '\0';
}

// Byte-wise relaxed stores: the tools may read the name at any time.
void PublishName(char* to, const char* from) {
    for (size_t i = 0; i < VX_SHARE_PROGRAM_NAME_SIZE; ++i) __atomic_store_n(&to[i], from[i], __ATOMIC_RELAXED);
}

// The file name of the process's program, cut to fit; empty when unknown.
void ThisProgramName(char (&name)[VX_SHARE_PROGRAM_NAME_SIZE]) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        CopyName(name, "");
        return;
    }
    path[length] = '\0';
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    }
    CopyName(name, base);
}

void AppendHex(char*& out, uint32_t value) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4) *out++ = kDigits[(value >> shift) & 0xF];
}

// Holds the participant table's mutex for a scope; a holder that ended
// inside it left it abandoned, which is taken over (the table's entries are
// written one word at a time, the process id last, so none is half made).
class TableHold {
public:
    explicit TableHold(HANDLE mutex) : mutex_(mutex) {
        const DWORD result = WaitForSingleObject(mutex_, kShareTableWaitMs);
        held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
    }
    ~TableHold() {
        if (held_) ReleaseMutex(mutex_);
    }
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;
    bool held() const { return held_; }

private:
    HANDLE mutex_;
    bool held_;
};

bool IsZero(const VxShareHeader& header) {
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&header);
    for (size_t i = 0; i < sizeof header / 4; ++i) {
        if (LoadWord(words[i], __ATOMIC_RELAXED) != 0) return false;
    }
    return true;
}

// A section made anew is zero-filled: its first joiner writes the geometry,
// the magic last.  Under the table mutex.
void InitialiseHeader(VxShareHeader& header) {
    StoreWord(header.version, VX_SHARE_VERSION, __ATOMIC_RELAXED);
    StoreWord(header.size, sizeof(VxShareSection), __ATOMIC_RELAXED);
    StoreWord(header.ringRecords, VX_SHARE_RING_RECORDS, __ATOMIC_RELAXED);
    StoreWord(header.recordSize, VX_SHARE_RECORD_SIZE, __ATOMIC_RELAXED);
    StoreWord(header.participantCapacity, VX_SHARE_PARTICIPANTS, __ATOMIC_RELAXED);
    StoreWord(header.nextWakeSerial, 1, __ATOMIC_RELAXED);
    StoreWord(header.magic, VX_SHARE_MAGIC, __ATOMIC_RELEASE);
}

// Whether the participant's wake event still exists: it lives exactly as long
// as its process holds it.
bool ParticipantAlive(uint32_t processId, uint32_t serial) {
    char name[VX_SHARE_WAKE_EVENT_NAME_SIZE];
    WakeEventName(processId, serial, name);
    const HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (event != nullptr) {
        CloseHandle(event);
        return true;
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;  // any other failure: left as it is
}

// Under the table mutex: clears the entries of participants that are gone
// and claims a free one; VX_SHARE_PARTICIPANTS when the table is full.
uint32_t ClaimEntry(VxShareSection& view) {
    uint32_t free = VX_SHARE_PARTICIPANTS;
    for (uint32_t i = 0; i < VX_SHARE_PARTICIPANTS; ++i) {
        VxShareParticipant& entry = view.participants[i];
        const uint32_t processId = LoadWord(entry.processId, __ATOMIC_ACQUIRE);
        if (processId != 0 && !ParticipantAlive(processId, LoadWord(entry.wakeSerial, __ATOMIC_RELAXED))) {
            StoreWord(entry.processId, 0, __ATOMIC_RELEASE);
        }
        if (free == VX_SHARE_PARTICIPANTS && LoadWord(entry.processId, __ATOMIC_RELAXED) == 0) free = i;
    }
    return free;
}

void CloseIfOpen(HANDLE handle) {
    if (handle != nullptr) CloseHandle(handle);
}

void Release(ShareSession* session) {
    CloseIfOpen(session->wake);
    CloseIfOpen(session->readerMutex);
    CloseIfOpen(session->tableMutex);
    if (session->view != nullptr) UnmapViewOfFile(session->view);
    CloseIfOpen(session->section);
    delete session;
}

// The section's view, checked: null when it cannot be had or holds another
// layout.  Under the table mutex.
bool MapAndCheck(ShareSession& session) {
    void* view = MapViewOfFile(session.section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(VxShareSection));
    if (view == nullptr) return false;
    session.view = static_cast<VxShareSection*>(view);
    VxShareHeader& header = session.view->header;
    if (IsZero(header)) InitialiseHeader(header);
    return ShareHeaderMatches(header);
}

// Under the table mutex: the wake event and the entry.
bool Enter(ShareSession& session, const OpenToAll& open) {
    VxShareSection& view = *session.view;
    session.index = ClaimEntry(view);
    if (session.index >= VX_SHARE_PARTICIPANTS) return false;
    session.wakeSerial = __atomic_fetch_add(&view.header.nextWakeSerial, 1, __ATOMIC_RELAXED);
    char name[VX_SHARE_WAKE_EVENT_NAME_SIZE];
    WakeEventName(session.processId, session.wakeSerial, name);
    session.wake = CreateEventA(const_cast<SECURITY_ATTRIBUTES*>(&open.attributes), FALSE, FALSE, name);
    if (session.wake == nullptr) return false;
    VxShareParticipant& entry = view.participants[session.index];
    StoreWord(entry.wakeSerial, session.wakeSerial, __ATOMIC_RELAXED);
    PublishName(entry.programName, session.programName);
    // From here on the reader wakes this process for every record it
    // publishes; the first to take is the one after the newest.
    session.next = LoadWord(view.header.published, __ATOMIC_ACQUIRE) + 1;
    StoreWord(entry.processId, session.processId, __ATOMIC_RELEASE);
    return true;
}

}  // namespace

void WakeEventName(uint32_t processId, uint32_t serial, char (&name)[VX_SHARE_WAKE_EVENT_NAME_SIZE]) {
    char* out = name;
    for (const char* p = VX_SHARE_WAKE_EVENT_PREFIX; *p != '\0'; ++p) *out++ = *p;
    AppendHex(out, processId);
    *out++ = '.';
    AppendHex(out, serial);
    *out = '\0';
}

bool ShareHeaderMatches(const VxShareHeader& header) {
    return LoadWord(header.magic, __ATOMIC_ACQUIRE) == VX_SHARE_MAGIC &&
           LoadWord(header.version, __ATOMIC_RELAXED) == VX_SHARE_VERSION &&
           LoadWord(header.size, __ATOMIC_RELAXED) == sizeof(VxShareSection) &&
           LoadWord(header.ringRecords, __ATOMIC_RELAXED) == VX_SHARE_RING_RECORDS &&
           LoadWord(header.recordSize, __ATOMIC_RELAXED) == VX_SHARE_RECORD_SIZE &&
           LoadWord(header.participantCapacity, __ATOMIC_RELAXED) == VX_SHARE_PARTICIPANTS;
}

ShareSession* JoinShare(uint32_t processId, const char* programName) {
    if (processId == 0) return nullptr;
    OpenToAll open;
    if (!MakeOpenToAll(open)) return nullptr;
    // The section first: where none can be made the process reads alone and
    // has made nothing else.
    const HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, &open.attributes, PAGE_READWRITE, 0,
                                              sizeof(VxShareSection), VX_SHARE_SECTION_NAME);
    if (section == nullptr) return nullptr;
    ShareSession* session = new (std::nothrow) ShareSession();  // value-initialised: every field zero
    if (session == nullptr) {
        CloseHandle(section);
        return nullptr;
    }
    session->section = section;
    session->processId = processId;
    if (programName != nullptr) {
        CopyName(session->programName, programName);
    } else {
        ThisProgramName(session->programName);
    }
    session->tableMutex = CreateMutexA(&open.attributes, FALSE, VX_SHARE_TABLE_MUTEX_NAME);
    session->readerMutex = CreateMutexA(&open.attributes, FALSE, VX_SHARE_READER_MUTEX_NAME);
    bool joined = false;
    if (session->tableMutex != nullptr && session->readerMutex != nullptr) {
        TableHold table(session->tableMutex);
        joined = table.held() && MapAndCheck(*session) && Enter(*session, open);
    }
    if (!joined) {
        Release(session);
        return nullptr;
    }
    return session;
}

void LeaveShare(ShareSession* session) {
    if (session == nullptr) return;
    GiveUpReader(*session);
    for (SharePeer& peer : session->peers) CloseIfOpen(peer.event);
    {
        TableHold table(session->tableMutex);
        VxShareParticipant& entry = session->view->participants[session->index & (VX_SHARE_PARTICIPANTS - 1)];
        if (table.held() && LoadWord(entry.processId, __ATOMIC_RELAXED) == session->processId &&
            LoadWord(entry.wakeSerial, __ATOMIC_RELAXED) == session->wakeSerial) {
            StoreWord(entry.processId, 0, __ATOMIC_RELEASE);
        }
    }
    Release(session);
}

void BecomeReader(ShareSession& session) {
    session.reader = true;
    VxShareHeader& header = session.view->header;
    PublishName(header.readerProgramName, session.programName);
    StoreWord(header.readerProcessId, session.processId, __ATOMIC_RELEASE);
    __atomic_fetch_add(&header.readerChanges, 1, __ATOMIC_RELAXED);
}

void GiveUpReader(ShareSession& session) {
    if (!session.reader) return;
    uint32_t expected = session.processId;
    __atomic_compare_exchange_n(&session.view->header.readerProcessId, &expected, 0, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_RELAXED);
    session.reader = false;
    ReleaseMutex(session.readerMutex);
}

size_t PublishShared(ShareSession& session, const uint8_t (&record)[kDriverEventRecordSize], uint32_t* published) {
    VxShareSection& view = *session.view;
    const uint32_t sequence = LoadWord(view.header.published, __ATOMIC_RELAXED) + 1;
    if (published != nullptr) *published = sequence;
    VxShareSlot& slot = view.ring[sequence & kRingMask];
    StoreWord(slot.stamp, (sequence << 1) | 1, __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < VX_SHARE_RECORD_WORDS; ++i) {
        uint32_t word;
        std::memcpy(&word, record + 4 * i, sizeof word);
        StoreWord(slot.words[i], word, __ATOMIC_RELAXED);
    }
    StoreWord(slot.stamp, sequence << 1, __ATOMIC_RELEASE);
    StoreWord(view.header.published, sequence, __ATOMIC_RELEASE);

    // Each wake event is opened for the set and closed again: a handle kept
    // here would keep the name of a participant that has gone alive, and its
    // entry could never be cleared.
    size_t woken = 0;
    for (uint32_t i = 0; i < VX_SHARE_PARTICIPANTS; ++i) {
        if (i == session.index) continue;
        const VxShareParticipant& entry = view.participants[i];
        const uint32_t processId = LoadWord(entry.processId, __ATOMIC_ACQUIRE);
        if (processId == 0) continue;
        char name[VX_SHARE_WAKE_EVENT_NAME_SIZE];
        WakeEventName(processId, LoadWord(entry.wakeSerial, __ATOMIC_RELAXED), name);
        const HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        if (event == nullptr) continue;
        if (SetEvent(event)) ++woken;
        CloseHandle(event);
    }
    return woken;
}

TakeResult TakeShared(ShareSession& session, uint8_t (&record)[kDriverEventRecordSize]) {
    const VxShareSection& view = *session.view;
    const uint32_t published = LoadWord(view.header.published, __ATOMIC_ACQUIRE);
    const uint32_t waiting = published - (session.next - 1);  // records published and not yet taken
    if (waiting == 0) return TakeResult::kNone;
    // More than the ring holds (or a count gone backwards, which only a
    // section written by someone else can show): the records in between are
    // lost to this process.
    if (waiting > VX_SHARE_RING_RECORDS) {
        session.next = published + 1;
        return TakeResult::kBehind;
    }
    const uint32_t sequence = session.next;
    const VxShareSlot& slot = view.ring[sequence & kRingMask];
    const uint32_t before = LoadWord(slot.stamp, __ATOMIC_ACQUIRE);
    for (size_t i = 0; i < VX_SHARE_RECORD_WORDS; ++i) {
        const uint32_t word = LoadWord(slot.words[i], __ATOMIC_RELAXED);
        std::memcpy(record + 4 * i, &word, sizeof word);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint32_t after = LoadWord(slot.stamp, __ATOMIC_RELAXED);
    if (before == (sequence << 1) && after == before) {
        session.next = sequence + 1;
        return SharedRecordAcceptable(record) ? TakeResult::kRecord : TakeResult::kDropped;
    }
    // Overwritten while or before it was copied: the writer has gone round.
    // Any other stamp (busy, or older than its sequence) cannot come from the
    // one writer behind `published`; the record is skipped.
    const uint32_t stamped = (before >> 1) & 0x7FFFFFFF;
    const int32_t ahead = static_cast<int32_t>((stamped - (sequence & 0x7FFFFFFF)) << 1);
    if (after != before || ahead > 0) {
        session.next = LoadWord(view.header.published, __ATOMIC_ACQUIRE) + 1;
        return TakeResult::kBehind;
    }
    session.next = sequence + 1;
    return TakeResult::kDropped;
}

bool SharedRecordAcceptable(const uint8_t (&record)[kDriverEventRecordSize]) {
    const DriverEventRecord event = ParseDriverEventRecord(record);
    if (event.kind != kDbtDeviceArrival && event.kind != kDbtDeviceRemoveComplete) return false;
    static const char kPrefix[] = "\\\\.\\vxusbscan";
    for (size_t i = 0; kPrefix[i] != '\0'; ++i) {
        const unsigned unit = event.interfaceName[2 * i] | event.interfaceName[2 * i + 1] << 8;
        const unsigned lower = unit >= 'A' && unit <= 'Z' ? unit + ('a' - 'A') : unit;
        if (lower != static_cast<unsigned char>(kPrefix[i])) return false;
    }
    return true;
}
