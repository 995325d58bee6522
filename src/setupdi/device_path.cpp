// A reader's presence and its device path, read from the value
// "CreateFileName" of its instance key.  The value is outside input: it is read
// only within the caller's buffer and accepted only with its terminating zero
// inside that buffer.
#include "../cfgmgr/cfgmgr.h"
#include "../common/exports.h"
#include "../common/text.h"
#include "setupdi.h"

namespace {

constexpr REGSAM kKeyRead = 0x20019;          // KEY_READ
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
// behind it when there is room, and refused when it fills the buffer.
bool QueryPathValue(HKEY key, char* buffer, DWORD capacity) {
    DWORD type = 0;
    DWORD size = capacity;
    const LONG status = RegQueryValueExA(key, kPathValueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (status != ERROR_SUCCESS) return false;
    const size_t delivered = size < capacity ? size : capacity;
    if (text::BoundedLength(buffer, delivered) < delivered) return true;
    if (delivered >= capacity) return false;  // fills the buffer with no room for its zero
    buffer[delivered] = 0;
    return true;
}

}  // namespace

BOOL IsNodePresent(DEVINST node) {
    ULONG status = 0;
    ULONG problem = 0;
    return CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS && problem == 0 ? TRUE : FALSE;
}

BOOL ReadDevicePath(DEVINST node, char* buffer, DWORD capacity) {
    if (buffer == nullptr || capacity == 0) return FALSE;
    bool read = false;
    try {
        KeyCloser key;
        if (CM_Open_DevNode_Key(node, kKeyRead, 0, kOpenExisting, &key.key, kSoftwareKey) != CR_SUCCESS) {
            return FALSE;  // nothing read: the buffer is untouched
        }
        read = QueryPathValue(key.key, buffer, capacity);
    } catch (...) {
        read = false;
    }
    // From here the buffer may hold whatever the registry wrote into it.
    if (read && text::CompareIgnoreCase(buffer, kReaderPathPrefix, kReaderPathPrefixLength) == 0) return TRUE;
    buffer[0] = 0;
    return FALSE;
}

BOOL GetReaderPath(DEVINST node, char* buffer) {
    try {
        if (!IsNodePresent(node)) return FALSE;
        return ReadDevicePath(node, buffer, kDevicePathSize);
    } catch (...) {
        return FALSE;
    }
}
