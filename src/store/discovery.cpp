// Discovery: the tree that a registration builds from the registry keys that
// the reader driver's installation leaves, and the reader node that an
// arrival adds under the hub.  Which instance keys are readers is decided in
// reader_instance.cpp.
#include <cstring>

#include "../cfgmgr/cfgmgr.h"
#include "../common/platform_flags.h"
#include "../common/text.h"
#include "discovery.h"
#include "reader_instance.h"
#include "store.h"

namespace {

constexpr size_t kReaderIdSize = 256;  // bytes; prefix and longest name fit

static_assert(sizeof kReaderIdPrefix - 1 + kInstanceNameSize <= kReaderIdSize, "every reader ID fits");

// Closes a registry key on every way out of a scope.
class KeyCloser {
public:
    explicit KeyCloser(HKEY key) : key_(key) {}
    ~KeyCloser() { RegCloseKey(key_); }
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    HKEY key_;
};

}  // namespace

// Subkeys are examined from index 0 until the registry reports anything but
// success or a name too long for the buffer (which is skipped): the end, or a
// failure.  An accepted instance is counted even when its node cannot be made.
// A hub that is not in the store reads nothing, so no reader becomes a root.
DWORD EnumLegacyReaders(DEVINST hub) {
    DWORD accepted = 0;
    StoreLock lock;
    if (!lock.held() || FindNode(hub) == 0) return 0;
    HKEY legacy = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, platform::kKeyRead, &legacy) != ERROR_SUCCESS) return 0;
    if (legacy == nullptr) return 0;
    KeyCloser closer(legacy);
    for (DWORD index = 0;; ++index) {
        char name[kInstanceNameSize];
        DWORD nameSize = kInstanceNameSize;
        FILETIME lastWrite;
        const LONG listed = RegEnumKeyExA(legacy, index, name, &nameSize, nullptr, nullptr, nullptr, &lastWrite);
        // A name that does not fit is no reader's; the instances after it still are.
        if (listed == ERROR_MORE_DATA) continue;
        if (listed != ERROR_SUCCESS) break;
        // A name delivered without its terminator inside the buffer is one that does not fit.
        const size_t length = text::BoundedLength(name, kInstanceNameSize);
        if (length >= kInstanceNameSize) continue;
        if (!IsReaderInstance(legacy, name)) continue;
        char deviceId[kReaderIdSize];
        std::memcpy(deviceId, kReaderIdPrefix, sizeof kReaderIdPrefix - 1);
        std::memcpy(deviceId + sizeof kReaderIdPrefix - 1, name, length + 1);
        CreateNode(hub, deviceId);
        ++accepted;
    }
    return accepted;
}

namespace {

HANDLE CreateRegistrationMutex() { return CreateMutexA(nullptr, FALSE, nullptr); }

// Takes a half-made store back to the unbuilt state: no node, the
// registration mutex closed and no longer recorded.
void UndoBuild() { DestroyStore(); }

}  // namespace

// Under the store lock throughout.  The registration mutex, the root and the
// hub come first: when any of them cannot be made, the build is undone and
// the store stays unbuilt, with nothing recorded and nothing to tear down.
// The readers follow; a failure among them leaves a built store with the
// readers found so far.  A built store is left as it is and its handle given
// back.
HANDLE BuildStore() {
    StoreLock lock;
    if (!lock.held()) return nullptr;
    if (RegistrationHandle() != nullptr) return RegistrationHandle();
    HANDLE registration = CreateRegistrationMutex();
    if (registration == nullptr) return nullptr;
    SetRegistrationHandle(registration);
    const DEVINST root = CreateNode(0, kRootId);
    const DEVINST hub = root != 0 ? CreateNode(root, kHubId) : 0;
    if (hub == 0) {
        UndoBuild();
        return nullptr;
    }
    EnumLegacyReaders(hub);
    return registration;
}

// The lock is held from the hub's lookup to the node's creation, so the hub
// cannot go in between.
BOOL AddReaderNode(DEVINST* node, const char* deviceId) {
    if (node == nullptr) return FALSE;
    *node = 0;
    StoreLock lock;
    if (!lock.held()) return FALSE;
    DEVINST hub = 0;
    if (CM_Locate_DevNodeA(&hub, kHubId, 0) != CR_SUCCESS || hub == 0) return FALSE;
    *node = CreateNode(hub, deviceId);
    return *node != 0 ? TRUE : FALSE;
}
