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
    struct Entry {  // one handle of the system's table, in its 32-bit layout
        ULONG processId;
        UCHAR objectType;
        UCHAR attributes;
        USHORT value;
        PVOID object;
        ULONG grantedAccess;
    };
    if (query == nullptr) return 0;
    std::vector<BYTE> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status != 0) return 0;
        break;
    }
    ULONG count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG));
    size_t mine = 0;
    for (ULONG i = 0; i < count; ++i) mine += entries[i].processId == GetCurrentProcessId();
    return mine;
}
#else
size_t OpenInThisProcess() { return hostwin::OpenHandleCount(); }
#endif

}  // namespace handles
