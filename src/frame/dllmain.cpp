// The module entry point.  Attaching does no work: the node list is a static
// object that the runtime has already constructed.  Detaching tears the store
// down while the node list still exists, then closes the store lock.
#include "../common/platform.h"
#include "../store/store.h"
#include "module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            SetLibraryModule(instance);
            break;
        case DLL_PROCESS_DETACH:
            DestroyStore();
            CloseStoreLock();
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
