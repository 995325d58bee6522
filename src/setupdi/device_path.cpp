// A reader's presence and its device path, read from the value
// "CreateFileName" of its instance key.  The value is outside input: it is read
// only within the caller's buffer and accepted only with its terminating zero
// inside that buffer.  It is read into the library's own buffer first, with
// the key closed and no lock held before the caller's buffer is written, in
// one guarded step.
#include <cstring>

#include "../cfgmgr/cfgmgr.h"
#include "../common/exports.h"
#include "../common/guard.h"
#include "../common/platform_flags.h"
#include "../common/text.h"
#include "setupdi.h"

namespace {

constexpr REGDISPOSITION kOpenExisting = 1;   // RegDisposition_OpenExisting
constexpr ULONG kSoftwareKey = 1;             // CM_REGISTRY_SOFTWARE
constexpr const char kPathValueName[] = "CreateFileName";

// Closes the instance key on every way out.
struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key != nullptr) RegCloseKey(key);
    }
};

// Reads the value into the buffer; true when it was delivered whole with a
// zero inside the buffer.  Data without a zero of its own is terminated right
// behind it when there is room, and refused when it fills the buffer.  The
// bytes that make up the answer go to *used.
bool QueryPathValue(HKEY key, char* buffer, DWORD capacity, DWORD* used) {
    DWORD type = 0;
    DWORD size = capacity;
    const LONG status = RegQueryValueExA(key, kPathValueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (status != ERROR_SUCCESS) return false;
    const DWORD delivered = size < capacity ? size : capacity;
    *used = delivered;
    if (text::BoundedLength(buffer, delivered) < delivered) return true;
    if (delivered >= capacity) return false;  // fills the buffer with no room for its zero
    buffer[delivered] = 0;
    *used = delivered + 1;
    return true;
}

}  // namespace

BOOL IsNodePresent(DEVINST node) {
    ULONG status = 0;
    ULONG problem = 0;
    return CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS && problem == 0 ? TRUE : FALSE;
}

// A device path is at most kDevicePathSize bytes with its zero, so a larger
// buffer of the caller's is read as one of that size.
BOOL ReadDevicePath(DEVINST node, char* buffer, DWORD capacity) {
    if (buffer == nullptr || capacity == 0) return FALSE;
    char path[kDevicePathSize];
    const DWORD room = capacity < kDevicePathSize ? capacity : static_cast<DWORD>(kDevicePathSize);
    DWORD used = 0;
    bool read = false;
    {
        KeyCloser key;
        if (CM_Open_DevNode_Key(node, platform::kKeyRead, 0, kOpenExisting, &key.key, kSoftwareKey) != CR_SUCCESS) {
            return FALSE;  // nothing read: the buffer is untouched
        }
        read = QueryPathValue(key.key, path, room, &used);
    }
    if (read && text::CompareIgnoreCase(path, kReaderPathPrefix, kReaderPathPrefixLength) == 0) {
        return guard::Copy(buffer, path, used) ? TRUE : FALSE;
    }
    // A path that is not a reader's leaves the caller's buffer empty.
    const char empty = 0;
    guard::Copy(buffer, &empty, 1);
    return FALSE;
}

BOOL GetReaderPath(DEVINST node, char* buffer) {
    if (!IsNodePresent(node)) return FALSE;
    return ReadDevicePath(node, buffer, kDevicePathSize);
}
