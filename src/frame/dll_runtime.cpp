// What the DLL takes from the C++ runtime, in its smallest form, and the one
// piece of the C runtime's start-up that it leaves out.  Only the DLL is
// built with this file; the static library and the host build get the
// runtime's own.
#if defined(_WIN32)
#include <cstdlib>
#include <new>

#include "../common/platform.h"

// The library allocates only through the nothrow forms and checks every
// result, so the heap's own null is the answer; no new-handler, no exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

// The C runtime's DLL start-up calls this, when it is set, to run the
// initialisers of static thread-local data.  The library has none, and
// defining it empty keeps the runtime's TLS support, and with it a TLS
// directory, out of the module: the NT 4.0 loader does not set one up for a
// DLL loaded with LoadLibrary.  Per-thread data goes through TlsAlloc.
extern "C" const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;
#endif
