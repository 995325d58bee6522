// Thread-local storage slots as the platform's TlsAlloc family provides them:
// a process-wide set of slot numbers and, in each thread, one value per slot,
// null until the thread sets it.  A slot freed and allocated again reads null
// in every thread: each allocation of a slot starts a new generation of it.
// Reading and setting a value take no lock, as on the platform, where they
// touch only the thread's own block: the layer adds no ordering between the
// threads that use a slot.
#include <atomic>
#include <mutex>

#include "internal.h"

namespace {

constexpr DWORD kSlotCount = 64;

struct Slots {
    std::mutex lock;  // serialises allocation and freeing
    std::atomic<unsigned> generation[kSlotCount] = {};  // 0 while the slot is not allocated
    unsigned lastGeneration[kSlotCount] = {};
};

Slots& Table() {
    static hostwin::detail::Immortal<Slots> slots;
    return slots.get();
}

struct Value {
    unsigned generation = 0;
    LPVOID value = nullptr;
};
thread_local Value t_values[kSlotCount];

// The slot's current generation, or 0 when it is not allocated.
unsigned GenerationOf(DWORD index) {
    if (index >= kSlotCount) return 0;
    return Table().generation[index].load(std::memory_order_acquire);
}

}  // namespace

DWORD TlsAlloc() {
    if (hostwin::detail::CallFails("TlsAlloc")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    Slots& slots = Table();
    std::lock_guard<std::mutex> lock(slots.lock);
    for (DWORD index = 0; index < kSlotCount; ++index) {
        if (slots.generation[index].load(std::memory_order_relaxed) != 0) continue;
        if (++slots.lastGeneration[index] == 0) ++slots.lastGeneration[index];  // never 0 once allocated
        slots.generation[index].store(slots.lastGeneration[index], std::memory_order_release);
        return index;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
    Slots& slots = Table();
    std::lock_guard<std::mutex> lock(slots.lock);
    if (index >= kSlotCount || slots.generation[index].load(std::memory_order_relaxed) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    slots.generation[index].store(0, std::memory_order_release);
    return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
    const unsigned generation = GenerationOf(index);
    if (generation == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    const Value& value = t_values[index];
    return value.generation == generation ? value.value : nullptr;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
    const unsigned generation = GenerationOf(index);
    if (generation == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_values[index] = Value{generation, value};
    return TRUE;
}
