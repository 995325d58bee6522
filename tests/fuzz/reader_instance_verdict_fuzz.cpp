// Feeds ExamineReaderInstance registry values of every size and content and
// holds its verdict to a model of the acceptance rule written from the
// registry layout: the reason must be the first test that the values fail
// (and "accepted" exactly when they fail none), with the size the read
// reported.  Each value is written to the host layer's registry from a buffer
// of exactly its size, so that the address sanitizer sees any read beyond it.
//
// Input, as for is_reader_instance_fuzz: byte 0 says which values exist (bits
// 0 and 1) and their types (bits 2-4 and 5-7); bytes 1-2 give the length of
// "CreateFileName" (little-endian, cut to what remains); the rest is
// "HardwareID".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hostwin/control.h>
#include <hostwin/registry_control.h>

#include "store/discovery.h"
#include "store/reader_instance.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool BeginsWith(const Bytes& value, const char* prefix) {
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

// A value that the 128-byte buffer does not hold with a zero inside it.
bool TooLong(const Bytes& value) {
    return value.size() > 128 || (value.size() == 128 && std::memchr(value.data(), 0, 128) == nullptr);
}

struct Expected {
    InstanceReason reason;
    DWORD size;
};

Expected Model(bool hasPath, const Bytes& path, bool hasId, const Bytes& id) {
    const DWORD pathSize = static_cast<DWORD>(path.size());
    const DWORD idSize = static_cast<DWORD>(id.size());
    if (!hasPath) return {InstanceReason::kPathMissing, 0};
    if (TooLong(path)) return {InstanceReason::kPathTooLong, pathSize};
    if (path.size() < 6) return {InstanceReason::kPathTooShort, pathSize};
    if (!BeginsWith(path, "\\\\.\\")) return {InstanceReason::kPathWrongPrefix, pathSize};
    if (!hasId) return {InstanceReason::kHardwareIdMissing, 0};
    if (TooLong(id)) return {InstanceReason::kHardwareIdTooLong, idSize};
    if (id.size() < 7) return {InstanceReason::kHardwareIdTooShort, idSize};
    if (!BeginsWith(id, "USB\\VID")) return {InstanceReason::kHardwareIdWrongPrefix, idSize};
    return {InstanceReason::kAccepted, 0};
}

void Write(HKEY instance, const char* name, bool present, DWORD type, const Bytes& value) {
    if (!present) return;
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
    size_t pathLength = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    const uint8_t* rest = data + 3;
    const size_t restSize = size - 3;
    if (pathLength > restSize) pathLength = restSize;
    const Bytes path(rest, rest + pathLength);
    const Bytes id(rest + pathLength, rest + restSize);

    const std::string instancePath = std::string(kLegacyReadersKey) + "0000";
    HKEY instance = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, instancePath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &instance,
                        nullptr) != ERROR_SUCCESS) {
        std::abort();
    }
    Write(instance, "CreateFileName", hasPath, (flags >> 2) & 7, path);
    Write(instance, "HardwareID", hasId, (flags >> 5) & 7, id);
    RegCloseKey(instance);

    HKEY legacy = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, KEY_READ, &legacy) != ERROR_SUCCESS) std::abort();
    const InstanceVerdict verdict = ExamineReaderInstance(legacy, "0000");
    const BOOL accepted = IsReaderInstance(legacy, "0000");
    RegCloseKey(legacy);

    const Expected expected = Model(hasPath, path, hasId, id);
    if (verdict.reason != expected.reason || verdict.size != expected.size) std::abort();
    if ((accepted != FALSE) != (expected.reason == InstanceReason::kAccepted)) std::abort();
    if (hostwin::OpenKeyCount() != 0) std::abort();
    return 0;
}
