// Stand-ins for vxCfgMgr.dll against which vxcfg's failure paths are tested.
// Built twice: with VX_STUB_VERSION_ONLY it exports the version query alone
// (a DLL that lacks exports); without it, every export vxcfg needs, with a
// registration that always fails.  No other work is done in either.
#include <cstdint>

#define STUB_EXPORT extern "C" __declspec(dllexport)
#define STUB_API __attribute__((stdcall))

typedef uint32_t Word;  // every argument and result is one 32-bit word

STUB_EXPORT Word STUB_API FD_DllGetVersion(Word* version) {
    if (version == nullptr) return 0x20000010;
    version[0] = 2;
    version[1] = 2;
    version[2] = 4;
    version[3] = 97;
    return 0;
}

#ifndef VX_STUB_VERSION_ONLY
STUB_EXPORT Word STUB_API CM_Get_Device_IDA(Word, char*, Word, Word) { return 5; }
STUB_EXPORT Word STUB_API CM_Get_DevNode_Status(Word*, Word*, Word, Word) { return 13; }
STUB_EXPORT Word STUB_API CM_Get_Parent(Word*, Word, Word) { return 13; }
STUB_EXPORT void* STUB_API RegisterDeviceNotificationA(void*, void*, Word) { return nullptr; }
STUB_EXPORT Word STUB_API UnregisterDeviceNotification(void*) { return 1; }
STUB_EXPORT void* STUB_API SetupDiGetClassDevsA(const void*, const char*, void*, Word) { return nullptr; }
STUB_EXPORT Word STUB_API SetupDiEnumDeviceInfo(void*, Word, void*) { return 0; }
STUB_EXPORT Word STUB_API SetupDiEnumDeviceInterfaces(void*, void*, const void*, Word, void*) { return 0; }
STUB_EXPORT Word STUB_API SetupDiGetDeviceInterfaceDetailA(void*, void*, void*, Word, Word*, void*) { return 0; }
STUB_EXPORT Word STUB_API SetupDiDestroyDeviceInfoList(void*) { return 1; }
#endif
