// A C++ application that takes FD_DllGetVersion and the library's constants
// from the package's include/vxCfgMgr.h and links against lib/libvxCfgMgr.a:
// the header's C linkage binds the call to the DLL's export.  Exits 0 and
// prints the version when every answer is the library's.
#include <cstdio>
#include <cstring>

#include "vxCfgMgr.h"

int main() {
    DWORD version[4] = {0, 0, 0, 0};
    if (FD_DllGetVersion(version) != 0) return 1;
    std::printf("%lu.%lu.%lu.%lu\n", version[0], version[1], version[2], version[3]);
    if (version[0] != 2 || version[1] != 2 || version[2] != 4 || version[3] != 97) return 2;
    // The header's code is the one the DLL answers for a null pointer.
    if (FD_DllGetVersion(nullptr) != LIB_E_NULL_ARGUMENT) return 3;
    // The texts are usable as C++ constants.
    static const char prefix[] = VXCFGMGR_DEVICE_PATH_PREFIX;
    static const char key[] = VXCFGMGR_READERS_KEY;
    if (std::strcmp(prefix, "\\\\.\\vxUsbScan") != 0) return 4;
    if (std::strcmp(key, "System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP\\") != 0) return 5;
    return 0;
}
