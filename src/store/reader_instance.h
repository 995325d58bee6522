// Whether one instance key under the legacy enumeration key is an installed
// reader, and if not, why.  It depends on the registry and the text helpers
// only, not on the store, so that the command-line client judges instance
// keys with this very code.
#pragma once

#include "../common/platform.h"

// An instance key's name is read into a buffer of this many characters, its
// zero included: names of up to 127 characters are enumerated.
constexpr DWORD kInstanceNameSize = 128;
// Each value of an instance key is read into a buffer of this many bytes.
constexpr DWORD kInstanceValueSize = 128;

// The outcome of the examination: accepted, or the first test the instance
// failed.  The tests run in this order and stop at the first failure.
enum class InstanceReason {
    kAccepted,
    kKeyNotOpened,        // the instance key cannot be opened (error: why)
    kPathMissing,         // no "CreateFileName"
    kPathUnreadable,      // "CreateFileName" cannot be read (error: why)
    kPathTooLong,         // more than the value buffer holds, or fills it without a zero
    kPathTooShort,        // fewer than 6 bytes: not "\\.\" and a name
    kPathWrongPrefix,     // does not begin "\\.\"
    kHardwareIdMissing,   // no "HardwareID"
    kHardwareIdUnreadable,
    kHardwareIdTooLong,
    kHardwareIdTooShort,  // fewer than 7 bytes: not even "USB\VID"
    kHardwareIdWrongPrefix,  // does not begin "USB\VID"
};

struct InstanceVerdict {
    InstanceReason reason;
    LONG error;  // the registry's result for the step that failed; 0 otherwise
    DWORD size;  // the size in bytes that the read of the failing value reported; 0 otherwise
};

// Examines the named subkey of the open legacy enumeration key.  A null key
// or name counts as a key that cannot be opened.
InstanceVerdict ExamineReaderInstance(HKEY legacyKey, const char* instanceName);

// Whether the named subkey of the open legacy key is an installed reader:
// ExamineReaderInstance's reason is kAccepted.
BOOL IsReaderInstance(HKEY legacyKey, const char* instanceName);
