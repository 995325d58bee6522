// Feeds IsReaderInstance registry values of every size and content.  The
// input is split into the two values, each written to the host layer's
// registry from a buffer of exactly its size, so that the address sanitizer
// sees any read beyond a value.
//
// Input: byte 0 says which values exist (bits 0 and 1) and their types (bits
// 2-4 and 5-7); bytes 1-2 give the length of "CreateFileName" (little-endian,
// cut to what remains); the rest is "HardwareID".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hostwin/control.h>
#include <hostwin/registry_control.h>

#include "store/discovery.h"

namespace {

bool BeginsWith(const std::vector<uint8_t>& value, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (value.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = value[i];
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
        uint8_t p = static_cast<uint8_t>(prefix[i]);
        if (p >= 'a' && p <= 'z') p = static_cast<uint8_t>(p - 'a' + 'A');
        if (c != p) return false;
    }
    return true;
}

// What an accepted instance must have: a value that fits 128 bytes and
// begins with the prefix, of at least `minSize` bytes.
bool Admissible(bool present, const std::vector<uint8_t>& value, const char* prefix, size_t minSize) {
    if (!present || value.size() < minSize || value.size() > 128) return false;
    if (value.size() == 128 && std::memchr(value.data(), 0, 128) == nullptr) return false;
    return BeginsWith(value, prefix);
}

void Write(HKEY instance, const char* name, bool present, DWORD type, const std::vector<uint8_t>& value) {
    if (!present) return;
    // A copy of exactly the value's size, so a read past it is seen.
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(value.size() > 0 ? value.size() : 1));
    if (!value.empty()) std::memcpy(exact, value.data(), value.size());
    if (RegSetValueExA(instance, name, 0, type, exact, static_cast<DWORD>(value.size())) != ERROR_SUCCESS) std::abort();
    std::free(exact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    hostwin::ResetRegistry();
    const uint8_t flags = data[0];
    const bool hasPath = (flags & 1) != 0;
    const bool hasId = (flags & 2) != 0;
    const DWORD pathType = (flags >> 2) & 7;
    const DWORD idType = (flags >> 5) & 7;
    size_t pathLength = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    const uint8_t* rest = data + 3;
    const size_t restSize = size - 3;
    if (pathLength > restSize) pathLength = restSize;
    const std::vector<uint8_t> path(rest, rest + pathLength);
    const std::vector<uint8_t> id(rest + pathLength, rest + restSize);

    const std::string instancePath = std::string(kLegacyReadersKey) + "0000";
    HKEY instance = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, instancePath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &instance,
                        nullptr) != ERROR_SUCCESS) {
        std::abort();
    }
    Write(instance, "CreateFileName", hasPath, pathType, path);
    Write(instance, "HardwareID", hasId, idType, id);
    RegCloseKey(instance);

    HKEY legacy = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, KEY_READ, &legacy) != ERROR_SUCCESS) std::abort();
    const BOOL accepted = IsReaderInstance(legacy, "0000");
    RegCloseKey(legacy);

    if (accepted && !(Admissible(hasPath, path, "\\\\.\\", 6) && Admissible(hasId, id, "USB\\VID", 7))) std::abort();
    if (hostwin::OpenKeyCount() != 0) std::abort();
    return 0;
}
