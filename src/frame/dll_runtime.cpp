// What the DLL takes from the C++ runtime, in its smallest form: it links no
// prebuilt C++ library.  Only the DLL is built with this file; the static
// library and the host build get the runtime's own.
#if defined(_WIN32)
#include <cstdlib>
#include <new>

#include "../common/platform.h"

// The tag object of the nothrow forms, which the C++ library would define.
const std::nothrow_t std::nothrow{};

// The library allocates only through the nothrow forms and checks every
// result, so the heap's own null is the answer; no new-handler, no exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#endif
