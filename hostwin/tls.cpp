// Thread-local storage slots as the platform's TlsAlloc family provides them:
// a process-wide set of slot numbers and, in each thread, one value per slot,
// null until the thread sets it.  A slot freed and allocated again reads null
// in every thread: each allocation of a slot starts a new generation of it.
#include <mutex>

#include "internal.h"

namespace {

constexpr DWORD kSlotCount = 64;

struct Slots {
    std::mutex lock;
    bool used[kSlotCount] = {};
    unsigned generation[kSlotCount] = {};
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
    Slots& slots = Table();
    std::lock_guard<std::mutex> lock(slots.lock);
    return slots.used[index] ? slots.generation[index] : 0;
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
        if (slots.used[index]) continue;
        slots.used[index] = true;
        ++slots.generation[index];  // never 0 once allocated
        return index;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
    Slots& slots = Table();
    std::lock_guard<std::mutex> lock(slots.lock);
    if (index >= kSlotCount || !slots.used[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    slots.used[index] = false;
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
