/*
 * Counts the kernel handles this process has open. The Windows build copies the system-wide handle
 * table through an ntdll query, enlarging its buffer until the table fits, and counts the entries
 * that carry this process's id. The other build returns the host layer's count.
 */
#include "support/process_handles.h"

#include "common/platform.h"

#if defined(_WIN32)
#include <algorithm>
#include <cstring>
#include <vector>
#else
#include <hostwin/control.h>
#endif

namespace handles {

#if defined(_WIN32)
size_t OpenInThisProcess() {
    typedef LONG(WINAPI * QueryFn)(ULONG, PVOID, ULONG, PULONG);
    const QueryFn query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    // One handle of the system's table (SYSTEM_HANDLE_TABLE_ENTRY_INFO) in its
    // 32-bit layout: the process id is held in 16 bits, followed by the index
    // of the creator's back trace, so only the id's low 16 bits compare.
    struct Entry {
        USHORT processId;
        USHORT creatorBackTraceIndex;
        UCHAR objectType;
        UCHAR attributes;
        USHORT value;
        PVOID object;
        ULONG grantedAccess;
    };
    static_assert(sizeof(void*) != 4 || sizeof(Entry) == 16, "a 32-bit entry is 16 bytes");
    if (query == nullptr) return 0;
    std::vector<BYTE> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            // The table can grow between two calls, so the reported need gets 4096 bytes to spare;
            // doubling (65536 to 131072) guarantees progress even when the reported need is small.
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status != 0) return 0;
        break;
    }
    ULONG count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    // The count is a ULONG, but the entries start at the next pointer-sized boundary: offset 4 in
    // a 32-bit build, 8 in a 64-bit one.
    const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG_PTR));
    // Cut to the entry's width: id 0x12345 compares as 0x2345.
    const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
    size_t mine = 0;
    for (ULONG i = 0; i < count; ++i) mine += entries[i].processId == self;
    return mine;
}
#else
size_t OpenInThisProcess() { return hostwin::OpenHandleCount(); }
#endif

}  // namespace handles
