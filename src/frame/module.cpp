/*
 * Keeps the module handle in one atomic, so threads read it without a lock.
 */
#include "module.h"

#include <atomic>

namespace {
std::atomic<HMODULE> g_module{nullptr};
}

HMODULE LibraryModule() { return g_module.load(std::memory_order_acquire); }

void SetLibraryModule(HMODULE module) { g_module.store(module, std::memory_order_release); }
