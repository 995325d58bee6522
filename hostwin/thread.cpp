// Threads, their forced end, and the module stand-ins through which a thread
// keeps its module loaded.
//
// Every thread that meets the layer has a record: threads that
// _beginthreadex started get it from their creator, any other thread (the
// main thread, a test's std::thread) on its first call.  A thread-local slot
// owns the record and, when the thread ends, marks it ended and abandons its
// mutexes, which is how the layer learns of the end of a thread it did not
// start.  A thread that is terminated, or that leaves through
// FreeLibraryAndExitThread, is marked ended the same way and then parked for
// good: like the platform's thread end it runs no destructors of its frames,
// and what those frames hold stays reachable rather than leaking.
#include <pthread.h>

#include <cstring>
#include <vector>

#include <hostwin/control.h>

#include "internal.h"

namespace hostwin::detail {

namespace {

// Flags of _beginthreadex that the layer does not provide.
constexpr unsigned kCreateSuspended = 0x4;

struct ThreadRecord : Object {
    explicit ThreadRecord(DWORD threadId) : id(threadId) {}
    bool Signalled(DWORD) const override { return ended; }
    bool Acquire(DWORD) override { return false; }

    // The fields below are read and written under LayerLock().
    const DWORD id;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    bool terminateRequested = false;
    DWORD terminateCode = 0;
};

std::atomic<DWORD> g_nextThreadId{0x100};

DWORD NewThreadId() { return g_nextThreadId.fetch_add(4); }

// Every thread record by id, for hostwin::ThreadExitCode.  Under LayerLock().
std::vector<std::shared_ptr<ThreadRecord>>& AllThreads() {
    static Immortal<std::vector<std::shared_ptr<ThreadRecord>>> all;
    return all.get();
}

std::shared_ptr<ThreadRecord> NewRecord() {
    PlatformAllocations platform;
    auto record = std::make_shared<ThreadRecord>(NewThreadId());
    std::lock_guard<std::mutex> lock(LayerLock());
    AllThreads().push_back(record);
    return record;
}

// Under LayerLock(): the thread has ended with `code` (or with the code of a
// TerminateThread that reached it first); waiters on it and on the mutexes it
// held may go on.
void MarkEnded(ThreadRecord& record, DWORD code) {
    if (record.ended) return;
    record.ended = true;
    record.exitCode = record.terminateRequested ? record.terminateCode : code;
    AbandonMutexesOf(record.id);
    NotifyThreadEnded(record.id);
    LayerChanged().notify_all();
}

[[noreturn]] void Park(std::unique_lock<std::mutex>& lock) {
    static Immortal<std::condition_variable> never;  // nothing ever notifies it
    for (;;) never.get().wait(lock);
}

std::atomic<void (*)()> g_threadDetachEntry{nullptr};
void RunThreadDetach();
void PassLoaderLock();

struct ThreadSlot {
    std::shared_ptr<ThreadRecord> record;
    bool detached = false;
    ~ThreadSlot() {
        if (record == nullptr) return;
        RunThreadDetach();
        std::lock_guard<std::mutex> lock(LayerLock());
        MarkEnded(*record, 0);  // a thread the layer did not start has no exit code of its own
    }
};

thread_local ThreadSlot t_slot;

// The loader's DLL_THREAD_DETACH, once per thread, on the ending thread and
// before its handle is signalled.
void RunThreadDetach() {
    if (t_slot.detached) return;
    t_slot.detached = true;
    void (*const entry)() = g_threadDetachEntry.load();
    if (entry != nullptr) entry();
}

ThreadRecord& Self() {
    if (t_slot.record == nullptr) t_slot.record = NewRecord();
    return *t_slot.record;
}

struct Launch {
    std::shared_ptr<ThreadRecord> record;
    ThreadStartRoutine start;
    void* argument;
};

void* ThreadMain(void* context) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(context));
    t_slot.record = launch->record;
    PassLoaderLock();  // a new thread's attach runs under the loader's lock
    const DWORD code = launch->start(launch->argument);
    PassLoaderLock();  // the detach runs under the loader's lock
    RunThreadDetach();
    std::lock_guard<std::mutex> lock(LayerLock());
    MarkEnded(*launch->record, code);
    return nullptr;
}

bool StartThread(Launch* launch) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attributes, ThreadMain, launch) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// ---- the module ----

HINSTANCE__ g_module{};
std::atomic<long> g_moduleReferences{0};
constexpr char kModuleFileName[] = "vxCfgMgr.dll";

// Gives back one reference; false when none is held or the module is null.
bool ReleaseModule(HMODULE module) {
    if (module == nullptr) return false;
    long held = g_moduleReferences.load();
    while (held > 0) {
        if (g_moduleReferences.compare_exchange_weak(held, held - 1)) return true;
    }
    return false;
}

// The thread that holds the loader's lock (hostwin::HoldLoaderLock); 0 for
// none.  Under LayerLock().
DWORD g_loaderHolder = 0;

// Waits while another thread holds the loader's lock.  Under LayerLock().
void PassLoaderLock(std::unique_lock<std::mutex>& lock, DWORD self) {
    BlockUntil(lock, [self] { return g_loaderHolder == 0 || g_loaderHolder == self; }, INFINITE);
}

// The same, for a caller that does not hold LayerLock().
void PassLoaderLock() {
    const DWORD self = CurrentThread();
    std::unique_lock<std::mutex> lock(LayerLock());
    PassLoaderLock(lock, self);
}

}  // namespace

DWORD CurrentThread() { return Self().id; }

void TerminationPoint(std::unique_lock<std::mutex>& lock) {
    ThreadRecord& self = Self();
    if (!self.terminateRequested) return;
    MarkEnded(self, self.terminateCode);
    Park(lock);
}

}  // namespace hostwin::detail

namespace hostwin {

long ModuleReferenceCount() { return detail::g_moduleReferences.load(); }

ThreadDetachEntry SetThreadDetachEntry(ThreadDetachEntry entry) { return detail::g_threadDetachEntry.exchange(entry); }

void HoldLoaderLock(bool hold) {
    const DWORD self = detail::CurrentThread();
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    if (hold) {
        detail::PassLoaderLock(lock, self);
        detail::g_loaderHolder = self;
    } else if (detail::g_loaderHolder == self) {
        detail::g_loaderHolder = 0;
    }
    detail::LayerChanged().notify_all();
}

unsigned ThreadExitCode(unsigned thread, unsigned milliseconds) {
    std::unique_lock<std::mutex> lock(detail::LayerLock());
    std::shared_ptr<detail::ThreadRecord> record;
    for (const auto& candidate : detail::AllThreads()) {
        if (candidate->id == thread) record = candidate;
    }
    if (record == nullptr) return STILL_ACTIVE;
    bool finite = false;
    const auto deadline = detail::Deadline(milliseconds, &finite);
    detail::LayerChanged().wait_until(lock, deadline, [&] { return record->ended; });
    return record->ended ? record->exitCode : STILL_ACTIVE;
}

}  // namespace hostwin

using namespace hostwin::detail;

uintptr_t _beginthreadex(void*, unsigned, ThreadStartRoutine start, void* argument, unsigned initFlags,
                         unsigned* threadId) {
    if (CallFails("_beginthreadex")) return 0;
    if (start == nullptr || (initFlags & kCreateSuspended) != 0) return 0;
    auto record = NewRecord();
    PlatformAllocations platform;
    auto* launch = new Launch{record, start, argument};
    HANDLE handle;
    {
        std::lock_guard<std::mutex> lock(LayerLock());
        handle = Insert(record);
    }
    if (!StartThread(launch)) {
        delete launch;
        std::lock_guard<std::mutex> lock(LayerLock());
        Erase(handle);
        return 0;
    }
    if (threadId != nullptr) *threadId = record->id;
    return reinterpret_cast<uintptr_t>(handle);
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    if (CallFails("TerminateThread")) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const DWORD self = CurrentThread();
    std::unique_lock<std::mutex> lock(LayerLock());
    const std::shared_ptr<ThreadRecord> target = LookupAs<ThreadRecord>(thread);
    if (target == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (target->ended || target->terminateRequested) return TRUE;
    target->terminateRequested = true;
    target->terminateCode = exitCode;
    LayerChanged().notify_all();  // a target blocked in the layer wakes and ends
    if (target->id == self) TerminationPoint(lock);
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (CallFails("GetExitCodeThread")) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(LayerLock());
    const std::shared_ptr<ThreadRecord> target = LookupAs<ThreadRecord>(thread);
    if (target == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = target->ended ? target->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetCurrentThreadId() { return CurrentThread(); }

namespace {
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}  // namespace

HANDLE GetCurrentProcess() { return kCurrentProcess; }

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD, BOOL,
                     DWORD options) {
    if (CallFails("DuplicateHandle")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess || target == nullptr ||
        (options & DUPLICATE_CLOSE_SOURCE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Self();  // the calling thread's record exists before the lock is taken
    PlatformAllocations platform;
    std::lock_guard<std::mutex> lock(LayerLock());
    std::shared_ptr<Object> object = source == kCurrentThread ? t_slot.record : Lookup(source);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = Insert(std::move(object));
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    CountCall("Sleep");
    CurrentThread();  // the record exists before the lock is taken
    std::unique_lock<std::mutex> lock(LayerLock());
    BlockUntil(lock, [] { return false; }, milliseconds);
}

DWORD GetModuleFileNameA(HMODULE, LPSTR fileName, DWORD size) {
    if (CallFails("GetModuleFileNameA")) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const DWORD length = sizeof kModuleFileName - 1;
    if (length >= size) {  // cut to fit, terminated, as the platform does
        std::memcpy(fileName, kModuleFileName, size - 1);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, kModuleFileName, length + 1);
    return length;
}

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (CallFails("LoadLibraryA")) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (fileName == nullptr || fileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PassLoaderLock();
    g_moduleReferences.fetch_add(1);
    return &g_module;
}

BOOL FreeLibrary(HMODULE module) {
    const bool fails = CallFails("FreeLibrary");
    if (!fails) PassLoaderLock();
    if (fails || !ReleaseModule(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    CountCall("FreeLibraryAndExitThread");
    PassLoaderLock();
    ReleaseModule(module);
    RunThreadDetach();  // the thread exits as ExitThread would: the loader's detach runs
    ThreadRecord& self = Self();
    std::unique_lock<std::mutex> lock(LayerLock());
    MarkEnded(self, exitCode);
    Park(lock);
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    if (CallFails("DisableThreadLibraryCalls") || module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace {
// Folds the ASCII letters only: the result does not depend on a locale.
int FoldAscii(char c) {
    const int u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? u - 'A' + 'a' : u;
}
}  // namespace

int _strnicmp(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const int ca = FoldAscii(a[i]);
        const int cb = FoldAscii(b[i]);
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

