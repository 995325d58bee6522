// The registry of live sets.  An HDEVINFO is a number issued here, never 0 and
// never INVALID_HANDLE_VALUE, and not issued again while the module is loaded
// until the numbering wraps (and even then not while its set lives), so a
// destroyed handle stays refused instead of naming a newer set.  The store
// lock guards the registry: it always exists and passes on when a holder ends
// while holding it.
#include <algorithm>
#include <cstdint>

#include "../common/exports.h"
#include "../store/store.h"
#include "setupdi.h"

namespace {

struct LiveSet {
    DWORD handle;
    std::unique_ptr<DeviceInfoSet> set;
};

// Owns every live set; a set left undestroyed when the module is unloaded is
// freed with it.
std::vector<LiveSet> g_liveSets;
DWORD g_nextSetHandle = 1;

constexpr DWORD kInvalidHandleNumber = 0xFFFFFFFFu;  // INVALID_HANDLE_VALUE in 32 bits

std::vector<LiveSet>::iterator FindLive(HDEVINFO handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value >= kInvalidHandleNumber) return g_liveSets.end();
    return std::find_if(g_liveSets.begin(), g_liveSets.end(),
                        [value](const LiveSet& live) { return live.handle == value; });
}

HDEVINFO AsHandle(DWORD number) { return reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(number)); }

DWORD IssueSetHandle() {
    for (;;) {
        const DWORD candidate = g_nextSetHandle++;
        if (candidate == 0 || candidate == kInvalidHandleNumber) continue;
        if (FindLive(AsHandle(candidate)) == g_liveSets.end()) return candidate;
    }
}

}  // namespace

HDEVINFO PublishSet(std::unique_ptr<DeviceInfoSet> set) {
    if (set == nullptr) return nullptr;
    StoreLock lock;
    if (!lock.held()) return nullptr;
    try {
        const DWORD handle = IssueSetHandle();
        g_liveSets.push_back(LiveSet{handle, std::move(set)});
        return AsHandle(handle);
    } catch (...) {
        return nullptr;  // `set` still owns the set when the append failed, and frees it
    }
}

DeviceInfoSet* LookupLiveSet(HDEVINFO handle) {
    const auto live = FindLive(handle);
    return live != g_liveSets.end() ? live->set.get() : nullptr;
}

bool IsLiveSet(HDEVINFO handle) {
    StoreLock lock;
    return lock.held() && LookupLiveSet(handle) != nullptr;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    std::unique_ptr<::DeviceInfoSet> withdrawn;
    {
        StoreLock lock;
        // Without the lock the set cannot be told live; it is left alone and the
        // caller learns that nothing was destroyed.
        if (!lock.held()) return FALSE;
        const auto live = FindLive(DeviceInfoSet);
        if (live == g_liveSets.end()) return TRUE;  // null, stale or never issued: nothing to do
        withdrawn = std::move(live->set);
        g_liveSets.erase(live);
        // The registry's own memory goes with its last set, so that an idle
        // library holds no allocation.
        if (g_liveSets.empty()) std::vector<LiveSet>().swap(g_liveSets);
    }
    return TRUE;  // the set and its entries are freed here, outside the lock
}

void SetNextSetHandleForTesting(DWORD next) {
    StoreLock lock;
    if (lock.held()) g_nextSetHandle = next;
}

size_t LiveSetCount() {
    StoreLock lock;
    return lock.held() ? g_liveSets.size() : 0;
}
