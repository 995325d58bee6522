#include "../common/exports.h"

// The four parts of the module's version, most significant first; the version
// resource (version.rc) states the same number.
DWORD WINAPI FD_DllGetVersion(DWORD* version) {
    if (version == nullptr) return LIB_E_NULL_ARGUMENT;
    version[0] = 2;
    version[1] = 2;
    version[2] = 4;
    version[3] = 97;
    return 0;
}
