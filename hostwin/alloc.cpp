// The program's operator new and delete, in every form, over malloc and free
// (which the sanitizers watch).  Each block carries a small header that says
// whether it counts as the program's allocation, so that the count of live
// allocations stays right whichever thread, and whichever scope, frees it.
// Allocations that the layer makes for itself are neither counted nor failed.
#include <cstdint>
#include <cstdlib>
#include <new>

#include <hostwin/control.h>

#include "internal.h"

namespace {

constexpr uint32_t kMagic = 0x48574131;  // marks a block made here
constexpr size_t kHeaderSize = 16;       // keeps the default 16-byte alignment

struct Header {
    uint32_t magic;
    uint32_t counted;
};
static_assert(sizeof(Header) <= kHeaderSize, "the header fits its space");

std::atomic<long> g_liveAllocations{0};
thread_local int t_platformDepth = 0;

Header* HeaderOf(void* block) { return reinterpret_cast<Header*>(static_cast<char*>(block) - sizeof(Header)); }

size_t OffsetFor(size_t alignment) { return alignment > kHeaderSize ? alignment : kHeaderSize; }

void* RawAllocate(size_t total, size_t alignment) {
    if (alignment <= kHeaderSize) return std::malloc(total);
    void* raw = nullptr;
    return posix_memalign(&raw, alignment, total) == 0 ? raw : nullptr;
}

// Null when no memory could be had (after the new-handler had its say) or an
// armed fault failed this allocation; the throwing forms turn null into
// std::bad_alloc.
void* Allocate(size_t size, size_t alignment) {
    const bool counted = t_platformDepth == 0;
    if (counted && hostwin::detail::AllocationFails()) return nullptr;
    const size_t offset = OffsetFor(alignment);
    if (size > SIZE_MAX - offset) return nullptr;
    void* raw = nullptr;
    for (;;) {
        raw = RawAllocate(size + offset, alignment);
        if (raw != nullptr) break;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        handler();
    }
    void* block = static_cast<char*>(raw) + offset;
    *HeaderOf(block) = Header{kMagic, counted ? 1u : 0u};
    if (counted) g_liveAllocations.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* AllocateOrThrow(size_t size, size_t alignment) {
    void* block = Allocate(size, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void Free(void* block, size_t alignment) {
    if (block == nullptr) return;
    Header* header = HeaderOf(block);
    if (header->magic != kMagic) std::abort();  // not a block of this allocator
    if (header->counted != 0) g_liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    header->magic = 0;
    std::free(static_cast<char*>(block) - OffsetFor(alignment));
}

size_t AlignOf(std::align_val_t alignment) { return static_cast<size_t>(alignment); }

}  // namespace

namespace hostwin::detail {

PlatformAllocations::PlatformAllocations() { ++t_platformDepth; }
PlatformAllocations::~PlatformAllocations() { --t_platformDepth; }

}  // namespace hostwin::detail

namespace hostwin {

long LiveAllocationCount() { return g_liveAllocations.load(); }

}  // namespace hostwin

void* operator new(size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(size_t size, std::align_val_t alignment) { return AllocateOrThrow(size, AlignOf(alignment)); }
void* operator new[](size_t size, std::align_val_t alignment) { return AllocateOrThrow(size, AlignOf(alignment)); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return Allocate(size, AlignOf(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return Allocate(size, AlignOf(alignment));
}

void operator delete(void* block) noexcept { Free(block, 0); }
void operator delete[](void* block) noexcept { Free(block, 0); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block, 0); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block, 0); }
void operator delete(void* block, size_t) noexcept { Free(block, 0); }
void operator delete[](void* block, size_t) noexcept { Free(block, 0); }
void operator delete(void* block, std::align_val_t alignment) noexcept { Free(block, AlignOf(alignment)); }
void operator delete[](void* block, std::align_val_t alignment) noexcept { Free(block, AlignOf(alignment)); }
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    Free(block, AlignOf(alignment));
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    Free(block, AlignOf(alignment));
}
void operator delete(void* block, size_t, std::align_val_t alignment) noexcept { Free(block, AlignOf(alignment)); }
void operator delete[](void* block, size_t, std::align_val_t alignment) noexcept { Free(block, AlignOf(alignment)); }
