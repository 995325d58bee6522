/*
 * Binds vxCfgMgr.dll at run time and fills a VxLibrary with its module handle and function
 * pointers. LoadVxLibrary loads the DLL, has each pointer looked up, and undoes the load through
 * UnloadVxLibrary if one is missing. The pointers may be called only between a successful load and
 * the unload, which clears them.
 */
#include "library.h"

#include "output.h"

const char kLibraryName[] = "vxCfgMgr.dll";

namespace {

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function* slot) {
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        PrintError("%s has no export %s", kLibraryName, name);
        return false;
    }
    *slot = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
    return true;
}

bool ResolveAll(VxLibrary* l) {
// The field's name doubles as the export's name, so the two cannot differ; the chain of && stops
// at the first export missing.
#define VX_RESOLVE(name) Resolve(l->module, #name, &l->name)
    return VX_RESOLVE(FD_DllGetVersion) && VX_RESOLVE(CM_Get_Device_IDA) && VX_RESOLVE(CM_Get_DevNode_Status) &&
           VX_RESOLVE(CM_Get_Parent) && VX_RESOLVE(RegisterDeviceNotificationA) &&
           VX_RESOLVE(UnregisterDeviceNotification) && VX_RESOLVE(SetupDiGetClassDevsA) &&
           VX_RESOLVE(SetupDiEnumDeviceInfo) && VX_RESOLVE(SetupDiEnumDeviceInterfaces) &&
           VX_RESOLVE(SetupDiGetDeviceInterfaceDetailA) && VX_RESOLVE(SetupDiDestroyDeviceInfoList);
#undef VX_RESOLVE
}

}  // namespace

bool LoadVxLibrary(VxLibrary* library) {
    *library = VxLibrary();
    library->module = LoadLibraryA(kLibraryName);
    if (library->module == nullptr) {
        PrintError("cannot load %s (error %lu): it must lie beside vxcfg.exe or on the PATH", kLibraryName,
                   GetLastError());
        return false;
    }
    if (!ResolveAll(library)) {
        UnloadVxLibrary(library);
        return false;
    }
    return true;
}

void UnloadVxLibrary(VxLibrary* library) {
    // A null module is skipped, so a second unload does nothing.
    if (library->module != nullptr) FreeLibrary(library->module);
    *library = VxLibrary();
}
