#include "../common/exports.h"
#include "../common/guard.h"

namespace {
// The four parts of the module's version, most significant first; the version
// resource (version.rc) states the same number.
const DWORD kVersion[4] = {2, 2, 4, 97};
}  // namespace

// The words are written in order, as one guarded step: a write that faults
// gives LIB_E_NULL_ARGUMENT, like a null pointer.
DWORD WINAPI FD_DllGetVersion(DWORD* version) {
    if (version == nullptr) return LIB_E_NULL_ARGUMENT;
    return guard::Copy(version, kVersion, sizeof kVersion) ? 0 : LIB_E_NULL_ARGUMENT;
}
