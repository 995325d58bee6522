// Discovery: the tree that a registration builds from the registry keys that
// the reader driver's installation leaves, and the reader node that an
// arrival adds under the hub.
//
// Registry values are outside input.  Each is read into a primed buffer of
// kValueSize bytes and only its first few bytes are compared; a value that
// does not fit the buffer (reported larger, or filling it without a
// terminating zero) refuses its instance, so no text longer than the buffer
// is ever taken from it.
#include <cstring>

#include "../cfgmgr/cfgmgr.h"
#include "../common/text.h"
#include "discovery.h"
#include "store.h"

namespace {

constexpr DWORD kInstanceNameSize = 128;  // characters, terminator included
constexpr DWORD kValueSize = 128;         // bytes
constexpr size_t kReaderIdSize = 256;     // bytes; prefix and longest name fit
constexpr char kPrimer[] = "Not used";    // begins with neither tested prefix
constexpr char kDevicePathPrefix[] = "\\\\.\\";
constexpr char kHardwareIdPrefix[] = "USB\\VID";
constexpr DWORD kMinDevicePathSize = 6;  // "\\.\" and at least one more byte, or its zero
constexpr DWORD kMinHardwareIdSize = 7;  // "USB\VID" at least

static_assert(sizeof kReaderIdPrefix - 1 + kInstanceNameSize <= kReaderIdSize, "every reader ID fits");

// Closes a registry key on every way out of a scope; a failure raised by the
// close stays inside the destructor.
class KeyCloser {
public:
    explicit KeyCloser(HKEY key) : key_(key) {}
    ~KeyCloser() {
        try {
            RegCloseKey(key_);
        } catch (...) {
        }
    }
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    HKEY key_;
};

// Whether a value read into `buffer` lies wholly inside it: reported no
// larger than the buffer, and not filling it without a terminating zero.
bool FitsBuffer(const BYTE (&buffer)[kValueSize], DWORD size) {
    if (size > kValueSize) return false;
    return size < kValueSize || std::memchr(buffer, 0, kValueSize) != nullptr;
}

bool BeginsWith(const BYTE (&buffer)[kValueSize], const char* prefix) {
    return text::CompareIgnoreCase(reinterpret_cast<const char*>(buffer), prefix, std::strlen(prefix)) == 0;
}

// Reads one value into the buffer after writing the primer over its start;
// the read's result is given back, the size it reports goes to `size`.
LONG ReadValue(HKEY key, const char* name, BYTE (&buffer)[kValueSize], DWORD* size) {
    std::memcpy(buffer, kPrimer, sizeof kPrimer);
    *size = kValueSize;
    DWORD type = REG_NONE;  // any type is read as bytes
    return RegQueryValueExA(key, name, nullptr, &type, buffer, size);
}

bool HasReaderValues(HKEY instance) {
    BYTE buffer[kValueSize] = {};
    DWORD size = 0;
    if (ReadValue(instance, "CreateFileName", buffer, &size) != ERROR_SUCCESS) return false;
    if (size < kMinDevicePathSize || !FitsBuffer(buffer, size) || !BeginsWith(buffer, kDevicePathPrefix)) {
        return false;
    }
    // The read's own result is not examined: a read that fails leaves the
    // primer, which fails the prefix test, and one that does not fit is
    // refused by its size.
    ReadValue(instance, "HardwareID", buffer, &size);
    return size >= kMinHardwareIdSize && FitsBuffer(buffer, size) && BeginsWith(buffer, kHardwareIdPrefix);
}

}  // namespace

BOOL IsReaderInstance(HKEY legacyKey, const char* instanceName) {
    if (legacyKey == nullptr || instanceName == nullptr) return FALSE;
    try {
        HKEY instance = nullptr;
        if (RegOpenKeyExA(legacyKey, instanceName, 0, KEY_READ, &instance) != ERROR_SUCCESS) return FALSE;
        if (instance == nullptr) return FALSE;
        KeyCloser closer(instance);
        return HasReaderValues(instance) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

// Subkeys are examined from index 0 until the registry reports anything but
// success or a name too long for the buffer (which is skipped): the end, or a
// failure.  An accepted instance is counted even when its node cannot be made.
// A failure raised inside ends the enumeration; the nodes made stay.  A hub
// that is not in the store reads nothing, so no reader becomes a root.
DWORD EnumLegacyReaders(DEVINST hub) {
    DWORD accepted = 0;
    try {
        StoreLock lock;
        if (!lock.held() || FindNode(hub) == 0) return 0;
        HKEY legacy = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, KEY_READ, &legacy) != ERROR_SUCCESS) return 0;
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
    } catch (...) {
    }
    return accepted;
}

namespace {

HANDLE CreateRegistrationMutex() {
    try {
        return CreateMutexA(nullptr, FALSE, nullptr);
    } catch (...) {
        return nullptr;
    }
}

// Takes a half-made store back to the unbuilt state: no node, no list
// storage, the registration mutex closed and no longer recorded.
void UndoBuild() {
    try {
        DestroyStore();
    } catch (...) {
        SetRegistrationHandle(nullptr);
    }
}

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
    try {
        StoreLock lock;
        if (!lock.held()) return FALSE;
        DEVINST hub = 0;
        if (CM_Locate_DevNodeA(&hub, kHubId, 0) != CR_SUCCESS || hub == 0) return FALSE;
        *node = CreateNode(hub, deviceId);
        return *node != 0 ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}
