// Feeds ReadDevicePath every "CreateFileName" value and buffer capacity.  The
// value is written to the host layer's registry from a buffer of exactly its
// size, and the path is read into a heap buffer of exactly the capacity, so
// that the address sanitizer sees a read or write beyond either.
//
// Input: bytes 0-1 give the capacity (little-endian, 0 to 511), byte 2 the
// value's type; the rest is the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <hostwin/control.h>
#include <hostwin/registry_control.h>

#include "cfgmgr/cfgmgr.h"
#include "setupdi/setupdi.h"
#include "store/discovery.h"
#include "store/store.h"
#include "common/text.h"

namespace {

const std::string kInstanceKey = std::string(kLegacyReadersKey) + "0000";

void SetValue(const char* name, DWORD type, const uint8_t* data, size_t size) {
    HKEY instance = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstanceKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &instance,
                        nullptr) != ERROR_SUCCESS) {
        std::abort();
    }
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(exact, data, size);
    if (RegSetValueExA(instance, name, 0, type, exact, static_cast<DWORD>(size)) != ERROR_SUCCESS) std::abort();
    std::free(exact);
    RegCloseKey(instance);
}

bool HasZeroWithin(const char* buffer, size_t capacity) { return std::memchr(buffer, 0, capacity) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const DWORD capacity = (static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8)) % 512;
    const DWORD type = data[2] % 8;
    const uint8_t* value = data + 3;
    const size_t valueSize = size - 3;

    // A store with one accepted reader, whose path is then replaced by the input.
    hostwin::ResetRegistry();
    static const char kGoodPath[] = "\\\\.\\vxUsbScan0";
    static const char kHardwareId[] = "USB\\VID_1234&PID_5678";
    SetValue("CreateFileName", REG_SZ, reinterpret_cast<const uint8_t*>(kGoodPath), sizeof kGoodPath);
    SetValue("HardwareID", REG_SZ, reinterpret_cast<const uint8_t*>(kHardwareId), sizeof kHardwareId);
    if (BuildStore() == nullptr) std::abort();
    DEVINST hub = 0, reader = 0;
    if (CM_Locate_DevNodeA(&hub, kHubId, 0) != CR_SUCCESS || CM_Get_Child(&reader, hub, 0) != CR_SUCCESS) std::abort();
    SetValue("CreateFileName", type, value, valueSize);

    char* buffer = static_cast<char*>(std::malloc(capacity > 0 ? capacity : 1));
    std::memset(buffer, 'x', capacity > 0 ? capacity : 1);
    const BOOL read = ReadDevicePath(reader, buffer, capacity);
    if (read) {
        // A path handed out is terminated within the buffer and is a reader's.
        if (!HasZeroWithin(buffer, capacity)) std::abort();
        if (!text::StartsWithIgnoreCase(buffer, kReaderPathPrefix)) std::abort();
        if (std::memchr(value, 0, valueSize) == nullptr && valueSize >= capacity) std::abort();
    } else if (capacity > 0 && !HasZeroWithin(buffer, capacity) && buffer[0] != 'x') {
        std::abort();  // a failed read that wrote into the buffer leaves it terminated
    }
    std::free(buffer);

    if (!DestroyStore()) std::abort();
    if (hostwin::OpenKeyCount() != 0) std::abort();
    return 0;
}
