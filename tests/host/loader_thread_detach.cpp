// The part of the platform's loader that the host build lacks: each thread
// that ends normally calls the module's entry point with DLL_THREAD_DETACH, as
// it does for the loaded DLL, so that the host tests see the library give
// back what it keeps per thread.
#include <hostwin/control.h>

#include "common/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

void DetachThread() { DllMain(nullptr, DLL_THREAD_DETACH, nullptr); }

const bool g_registered = [] {
    hostwin::SetThreadDetachEntry(DetachThread);
    return true;
}();

}  // namespace
