// The DLL's entry point and the whole of its start-up: the module is linked
// without the toolchain's start-up code, so nothing runs at attach or detach
// but what is here.  At attach the module's static initialisers run, then
// DllMain; at an unload (FreeLibrary) DllMain runs, then the destructors of
// the static objects, in the reverse order of their construction.  At process
// exit only DllMain runs: every other thread has been ended wherever it was,
// perhaps inside the heap, and the process's end reclaims the memory anyway.
// There is no pseudo-relocation to apply (the link refuses to need one), no
// frame table to register (the library raises no C++ exceptions) and no
// error to print.  Only the DLL is built with this file.
#if defined(_WIN32)
#include "../common/platform.h"
#include "../common/static_constructors.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
extern "C" int atexit(void (*destructor)());

// The linker's list of functions marked as destructors, laid out as its list
// of constructors (static_constructors.h); the library has none.
using StaticFunction = void (*)();
extern "C" StaticFunction __DTOR_LIST__[];

namespace {

// The destructors of the module's static objects, which their initialisers
// register through atexit as they construct them, all at attach under the
// loader lock.  The library has a few such objects; a fixed table keeps the
// registration from allocating.
constexpr int kMaxDestructors = 32;
StaticFunction g_destructors[kMaxDestructors];
int g_destructorCount = 0;

void RunDestructorList() {
    for (StaticFunction* entry = __DTOR_LIST__ + 1; *entry != nullptr; ++entry) (*entry)();
}

// The destructor list is registered after the constructors have run, so that
// it runs first: the order that the toolchain's own start-up keeps.
void RunInitialisers() {
    RunStaticConstructors();
    atexit(RunDestructorList);
}

// Newest first.  Each destructor is taken off the table before it runs, so a
// second call finds only what is left.
void RunDestructors() {
    while (g_destructorCount > 0) {
        const StaticFunction destructor = g_destructors[--g_destructorCount];
        destructor();
    }
}

// Between an attach that succeeded or failed and the one detach that undoes it.
bool g_attached = false;

// DllMain's detach, then, unless the process is ending (a non-null reserved
// argument), the static destructors.
void Detach(HINSTANCE module, LPVOID reserved) {
    g_attached = false;
    DllMain(module, DLL_PROCESS_DETACH, reserved);
    if (reserved == nullptr) RunDestructors();
}

}  // namespace

// Called by the compiler's code for each static object with a destructor, in
// the order of construction.  Registration after the table is full fails, as
// atexit may; that object's destructor then does not run at the unload.
extern "C" int atexit(void (*destructor)()) {
    if (g_destructorCount == kMaxDestructors) return -1;
    g_destructors[g_destructorCount++] = destructor;
    return 0;
}

// A failed attach is undone here at once, as the toolchain's start-up does;
// the detach that the loader may still send then finds nothing to do.
extern "C" BOOL WINAPI VxDllEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            RunInitialisers();
            g_attached = true;
            if (DllMain(module, reason, reserved)) return TRUE;
            Detach(module, reserved);
            return FALSE;
        case DLL_PROCESS_DETACH:
            if (g_attached) Detach(module, reserved);
            return TRUE;
        default:
            return DllMain(module, reason, reserved);
    }
}
#endif
