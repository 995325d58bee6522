// The input of the reader-instance fuzzers and the registry it stands for.
//
// Byte 0 says which values exist (bits 0 and 1) and their types (bits 2-4 and
// 5-7); bytes 1-2 give the length of "CreateFileName" (little-endian, cut to
// what remains); the rest is "HardwareID".  Each value is written to the host
// layer's registry from a buffer of exactly its size, so that the address
// sanitizer sees any read beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hostwin/control.h>
#include <hostwin/registry_control.h>

#include "store/discovery.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// The name of the one instance key that an input makes.
constexpr char kInstanceName[] = "0000";

struct InstanceInput {
    bool hasPath;
    DWORD pathType;
    Bytes path;
    bool hasId;
    DWORD idType;
    Bytes id;
};

// False for an input too short to say anything.
inline bool DecodeInstanceInput(const uint8_t* data, size_t size, InstanceInput* input) {
    if (size < 3) return false;
    const uint8_t flags = data[0];
    input->hasPath = (flags & 1) != 0;
    input->hasId = (flags & 2) != 0;
    input->pathType = (flags >> 2) & 7;
    input->idType = (flags >> 5) & 7;
    size_t pathLength = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    const uint8_t* rest = data + 3;
    const size_t restSize = size - 3;
    if (pathLength > restSize) pathLength = restSize;
    input->path.assign(rest, rest + pathLength);
    input->id.assign(rest + pathLength, rest + restSize);
    return true;
}

inline bool BeginsWithIgnoringCase(const Bytes& value, const char* prefix) {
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

inline void WriteValue(HKEY instance, const char* name, bool present, DWORD type, const Bytes& value) {
    if (!present) return;
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(value.size() > 0 ? value.size() : 1));
    if (exact == nullptr) std::abort();
    if (!value.empty()) std::memcpy(exact, value.data(), value.size());
    if (RegSetValueExA(instance, name, 0, type, exact, static_cast<DWORD>(value.size())) != ERROR_SUCCESS) std::abort();
    std::free(exact);
}

// An empty registry with the one instance key and the input's values, and the
// reader layout's key opened for reading; the caller closes it.
inline HKEY RecordInstance(const InstanceInput& input) {
    hostwin::ResetRegistry();
    const std::string instancePath = std::string(kLegacyReadersKey) + kInstanceName;
    HKEY instance = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, instancePath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &instance,
                        nullptr) != ERROR_SUCCESS) {
        std::abort();
    }
    WriteValue(instance, "CreateFileName", input.hasPath, input.pathType, input.path);
    WriteValue(instance, "HardwareID", input.hasId, input.idType, input.id);
    RegCloseKey(instance);
    HKEY legacy = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, KEY_READ, &legacy) != ERROR_SUCCESS) std::abort();
    return legacy;
}

}  // namespace fuzz
