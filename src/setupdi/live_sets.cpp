// The registry of live sets.  An HDEVINFO is a number issued here, never 0 and
// never INVALID_HANDLE_VALUE, and not issued again while the module is loaded
// until the numbering wraps (and even then not while its set lives), so a
// destroyed handle stays refused instead of naming a newer set.  The store
// lock guards the registry: it always exists and passes on when a holder ends
// while holding it.
#include <cstdint>

#include "../common/exports.h"
#include "../store/store.h"
#include "setupdi.h"

namespace {

// Every live set, newest first, linked through the sets themselves so that
// publishing one can never fail.
DeviceInfoSet* g_liveSets = nullptr;
size_t g_liveSetCount = 0;
DWORD g_nextSetHandle = 1;

constexpr DWORD kInvalidHandleNumber = 0xFFFFFFFFu;  // INVALID_HANDLE_VALUE in 32 bits

// The link that points at the live set behind `handle` (null when there is
// none), so that the set can be taken out through it.
DeviceInfoSet** FindLive(HDEVINFO handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value >= kInvalidHandleNumber) return nullptr;
    for (DeviceInfoSet** link = &g_liveSets; *link != nullptr; link = &(*link)->nextLive) {
        if ((*link)->liveHandle == value) return link;
    }
    return nullptr;
}

HDEVINFO AsHandle(DWORD number) { return reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(number)); }

DWORD IssueSetHandle() {
    for (;;) {
        const DWORD candidate = g_nextSetHandle++;
        if (candidate == 0 || candidate == kInvalidHandleNumber) continue;
        if (FindLive(AsHandle(candidate)) == nullptr) return candidate;
    }
}

// A set left undestroyed when the module is unloaded is freed with it.
struct LiveSetsAtUnload {
    ~LiveSetsAtUnload() {
        while (g_liveSets != nullptr) {
            DeviceInfoSet* set = g_liveSets;
            g_liveSets = set->nextLive;
            delete set;
        }
        g_liveSetCount = 0;
    }
} g_liveSetsAtUnload;

}  // namespace

HDEVINFO PublishSet(DeviceInfoSet* set) {
    if (set == nullptr) return nullptr;
    StoreLock lock;
    if (!lock.held()) {
        delete set;
        return nullptr;
    }
    set->liveHandle = IssueSetHandle();
    set->nextLive = g_liveSets;
    g_liveSets = set;
    ++g_liveSetCount;
    return AsHandle(set->liveHandle);
}

DeviceInfoSet* LookupLiveSet(HDEVINFO handle) {
    DeviceInfoSet** link = FindLive(handle);
    return link != nullptr ? *link : nullptr;
}

bool IsLiveSet(HDEVINFO handle) {
    StoreLock lock;
    return lock.held() && LookupLiveSet(handle) != nullptr;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    ::DeviceInfoSet* withdrawn = nullptr;
    {
        StoreLock lock;
        // Without the lock the set cannot be told live; it is left alone and the
        // caller learns that nothing was destroyed.
        if (!lock.held()) return FALSE;
        ::DeviceInfoSet** link = FindLive(DeviceInfoSet);
        if (link == nullptr) return TRUE;  // null, stale or never issued: nothing to do
        withdrawn = *link;
        *link = withdrawn->nextLive;
        --g_liveSetCount;
    }
    delete withdrawn;  // the set and its entries are freed outside the lock
    return TRUE;
}

void SetNextSetHandleForTesting(DWORD next) {
    StoreLock lock;
    if (lock.held()) g_nextSetHandle = next;
}

size_t LiveSetCount() {
    StoreLock lock;
    return lock.held() ? g_liveSetCount : 0;
}
