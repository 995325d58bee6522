// The acceptance of one reader instance.  Registry values are outside input:
// each is read into a primed buffer of kInstanceValueSize bytes and only its
// first few bytes are compared.  A value that does not fit the buffer
// (reported larger, or filling it without a terminating zero) refuses its
// instance, so no text longer than the buffer is ever taken from it.
//
// The verdict is decided by the tests alone; the reason for a refusal is
// worked out only once the instance is refused, so naming it can never change
// which instances are accepted.
#include "reader_instance.h"

#include <cstring>

#include "../common/text.h"
#include "../common/platform_flags.h"

namespace {

constexpr char kPrimer[] = "Not used";  // begins with neither tested prefix
constexpr char kDevicePathPrefix[] = "\\\\.\\";
constexpr char kHardwareIdPrefix[] = "USB\\VID";
constexpr DWORD kMinDevicePathSize = 6;  // "\\.\" and at least one more byte, or its zero
constexpr DWORD kMinHardwareIdSize = 7;  // "USB\VID" at least

using ValueBuffer = BYTE[kInstanceValueSize];

// Closes the instance key on every way out of ExamineReaderInstance.
struct InstanceKey {
    HKEY handle = nullptr;
    InstanceKey() = default;
    InstanceKey(const InstanceKey&) = delete;
    InstanceKey& operator=(const InstanceKey&) = delete;
    ~InstanceKey() {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

// Whether a value read into `buffer` lies wholly inside it: reported no
// larger than the buffer, and not filling it without a terminating zero.
bool FitsBuffer(const ValueBuffer& buffer, DWORD size) {
    if (size > kInstanceValueSize) return false;
    return size < kInstanceValueSize || std::memchr(buffer, 0, kInstanceValueSize) != nullptr;
}

bool BeginsWith(const ValueBuffer& buffer, const char* prefix) {
    return text::CompareIgnoreCase(reinterpret_cast<const char*>(buffer), prefix, std::strlen(prefix)) == 0;
}

// Reads one value into the buffer after writing the primer over its start;
// the read's result is given back, the size it reports goes to `size`.
LONG ReadValue(HKEY key, const char* name, ValueBuffer& buffer, DWORD* size) {
    std::memcpy(buffer, kPrimer, sizeof kPrimer);
    *size = kInstanceValueSize;
    DWORD type = REG_NONE;  // any type is read as bytes
    return RegQueryValueExA(key, name, nullptr, &type, buffer, size);
}

InstanceVerdict Verdict(InstanceReason reason, LONG error, DWORD size) {
    InstanceVerdict verdict;
    verdict.reason = reason;
    verdict.error = error;
    verdict.size = size;
    return verdict;
}

// Why a refused "CreateFileName" was refused.
InstanceVerdict RefusedPath(LONG result, const ValueBuffer& buffer, DWORD size) {
    if (result == ERROR_FILE_NOT_FOUND) return Verdict(InstanceReason::kPathMissing, result, 0);
    if (result == ERROR_MORE_DATA) return Verdict(InstanceReason::kPathTooLong, result, size);
    if (result != ERROR_SUCCESS) return Verdict(InstanceReason::kPathUnreadable, result, 0);
    if (!FitsBuffer(buffer, size)) return Verdict(InstanceReason::kPathTooLong, 0, size);
    if (size < kMinDevicePathSize) return Verdict(InstanceReason::kPathTooShort, 0, size);
    return Verdict(InstanceReason::kPathWrongPrefix, 0, size);
}

// Why a refused "HardwareID" was refused.  The read's result decides
// nothing; it only names the reason.
InstanceVerdict RefusedHardwareId(LONG result, const ValueBuffer& buffer, DWORD size) {
    if (result == ERROR_FILE_NOT_FOUND) return Verdict(InstanceReason::kHardwareIdMissing, result, 0);
    if (result == ERROR_MORE_DATA || !FitsBuffer(buffer, size)) {
        return Verdict(InstanceReason::kHardwareIdTooLong, result, size);
    }
    if (result != ERROR_SUCCESS) return Verdict(InstanceReason::kHardwareIdUnreadable, result, 0);
    if (size < kMinHardwareIdSize) return Verdict(InstanceReason::kHardwareIdTooShort, 0, size);
    return Verdict(InstanceReason::kHardwareIdWrongPrefix, 0, size);
}

InstanceVerdict ExamineValues(HKEY instance) {
    ValueBuffer buffer = {};
    DWORD size = 0;
    LONG result = ReadValue(instance, "CreateFileName", buffer, &size);
    if (result != ERROR_SUCCESS || size < kMinDevicePathSize || !FitsBuffer(buffer, size) ||
        !BeginsWith(buffer, kDevicePathPrefix)) {
        return RefusedPath(result, buffer, size);
    }
    // The read's own result is not examined: a read that fails leaves the
    // primer, which fails the prefix test, and one that does not fit is
    // refused by its size.
    result = ReadValue(instance, "HardwareID", buffer, &size);
    if (size >= kMinHardwareIdSize && FitsBuffer(buffer, size) && BeginsWith(buffer, kHardwareIdPrefix)) {
        return Verdict(InstanceReason::kAccepted, 0, 0);
    }
    return RefusedHardwareId(result, buffer, size);
}

}  // namespace

InstanceVerdict ExamineReaderInstance(HKEY legacyKey, const char* instanceName) {
    if (legacyKey == nullptr || instanceName == nullptr) {
        return Verdict(InstanceReason::kKeyNotOpened, ERROR_INVALID_PARAMETER, 0);
    }
    InstanceKey instance;
    const LONG opened = RegOpenKeyExA(legacyKey, instanceName, 0, platform::kKeyRead, &instance.handle);
    if (opened != ERROR_SUCCESS) {
        instance.handle = nullptr;  // never closed: the open gave no key
        return Verdict(InstanceReason::kKeyNotOpened, opened, 0);
    }
    if (instance.handle == nullptr) return Verdict(InstanceReason::kKeyNotOpened, ERROR_INVALID_HANDLE, 0);
    return ExamineValues(instance.handle);
}

BOOL IsReaderInstance(HKEY legacyKey, const char* instanceName) {
    return ExamineReaderInstance(legacyKey, instanceName).reason == InstanceReason::kAccepted ? TRUE : FALSE;
}
