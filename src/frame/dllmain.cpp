// The module entry point.  Attaching does no work: the node list is a static
// object that the runtime has already constructed.  An unload (FreeLibrary)
// tears the store down while the node list still exists, then closes the
// store lock.  At process exit nothing is torn down: every other thread has
// been ended wherever it was, perhaps in the middle of a store change or
// inside the heap, so the tree, the lock and the memory are left to the end
// of the process, which reclaims them.
#include "../common/platform.h"
#include "../notify/notify.h"
#include "../store/store.h"
#include "module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            SetLibraryModule(instance);
            break;
        case DLL_PROCESS_DETACH:
            if (reserved != nullptr) break;  // the process is ending
            DestroyStore();
            CloseStoreLock();
            ReleaseSetAsideBroadcasts();
            CloseRegistrationGate();
            SetLibraryModule(nullptr);
            break;
        case DLL_THREAD_DETACH:
            ReleaseStoreLockThread();  // what the lock keeps for the thread
            break;
        default:  // thread attach, and any other value
            break;
    }
    return TRUE;
}

#if defined(VX_DLL_ENTRY)
// The DLL's entry point, ahead of the runtime's.  At process exit the
// runtime would run the destructors of the module's static objects after
// DllMain, freeing memory into a heap whose lock an ended thread may hold; the
// process's end frees it anyway, so that detach goes no further than here.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI VxDllEntry(HANDLE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
    return DllMainCRTStartup(module, reason, reserved);
}
#endif
