// The module's DllMain, which the DLL's entry point (dll_entry.cpp) calls
// after the static initialisers at attach and before the static destructors
// at an unload.  Attaching does no work: the node list is static data, there
// from the moment the module is mapped.  An unload (FreeLibrary) tears the
// store down while the node list still exists, then closes the store lock.
// At process exit nothing is torn down: every other thread has been ended
// wherever it was, perhaps in the middle of a store change or inside the
// heap, so the tree, the lock and the memory are left to the end of the
// process, which reclaims them.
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
