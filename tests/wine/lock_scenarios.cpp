// The store lock through the shipped DLL's exports alone, in the two
// scenarios where ended threads used to wedge it, and one without a
// thread-local slot:
//   ended-holder SECONDS  one thread registers and unregisters in a loop (each
//                         unregistration sweeps the lock's records); another
//                         calls CM_Get_Parent without pause and is ended by
//                         TerminateThread after 1 to 5 ms; then a new thread's
//                         CM_Get_Parent is timed.  No call may be slow.  The
//                         trials run in batches, each in a process of its own:
//                         a thread ended by force leaves its stack reserved, so
//                         one process's address space holds only several
//                         hundred of them.
//   lost-wake ROUNDS      a registration holds the lock over a long build (400
//                         reader keys); two threads wait in CM_Get_Parent; the
//                         moment the registration returns, one of them is
//                         ended.  The other must get the lock at once.
//   no-slot               every thread-local slot the process has is taken,
//                         then the DLL is loaded and used from several threads.
// A thread is ended only once it has made its first call: its record, handle
// and wake event exist, so the end falls in the lock's steps and not in an
// allocation (an end inside the heap stops the whole process, whatever the
// library does).
// Prints one line per scenario (and per batch) and exits 0 when every call was
// answered in time.  A plain program (no test framework, no C++ threads): the
// no-slot case leaves no slot for a runtime that would want one.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/reader_registry.h"

namespace {

typedef HANDLE(WINAPI* RegisterFn)(HANDLE, LPVOID, DWORD);
typedef BOOL(WINAPI* UnregisterFn)(HANDLE);
typedef CONFIGRET(WINAPI* GetParentFn)(DEVINST*, DEVINST, ULONG);

RegisterFn g_register;
UnregisterFn g_unregister;
GetParentFn g_getParent;

constexpr DWORD kSlowMs = 1000;    // the lock's time-out is 10000 ms; a prompt answer takes well under this
constexpr DWORD kGaveUpMs = 5000;  // a waiter left watching a live holder gives up after 10000 ms

bool LoadDll() {
    const HMODULE dll = LoadLibraryA("vxCfgMgr.dll");
    if (dll == nullptr) return false;
    g_register = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "RegisterDeviceNotificationA")));
    g_unregister =
        reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "UnregisterDeviceNotification")));
    g_getParent = reinterpret_cast<GetParentFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CM_Get_Parent")));
    return g_register != nullptr && g_unregister != nullptr && g_getParent != nullptr;
}

HANDLE Register() {
    VxBroadcastDeviceInterface filter = {};
    filter.size = sizeof filter;
    filter.deviceType = kDbtDevtypDeviceInterface;
    return g_register(nullptr, &filter, 0);  // no driver here, so no monitor and no message
}

DWORD TimedGetParent() {
    const DWORD start = GetTickCount();
    DEVINST parent = 0;
    g_getParent(&parent, 0x5A5A5A5A, 0);  // no such node: answered under the lock
    return GetTickCount() - start;
}

HANDLE Start(LPTHREAD_START_ROUTINE body, void* context) {
    return CreateThread(nullptr, 0, body, context, 0, nullptr);
}

bool Finish(HANDLE thread, DWORD ms) {
    const bool ended = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

volatile LONG g_stop = 0;

DWORD WINAPI RegisterInALoop(void*) {
    while (g_stop == 0) {
        const HANDLE handle = Register();
        if (handle != nullptr) g_unregister(handle);
    }
    return 0;
}

// Signals `started` after its first call, then calls without pause until it
// is ended.
DWORD WINAPI GetParentWithoutPause(void* started) {
    TimedGetParent();
    SetEvent(static_cast<HANDLE>(started));
    for (;;) TimedGetParent();
}

DWORD WINAPI TimeOneGetParent(void* context) {
    *static_cast<DWORD*>(context) = TimedGetParent();
    return 0;
}

// The exit code of a batch: the number of slow calls, or kBatchBroken when a
// thread could not be started or did not start its calls.
constexpr DWORD kBatchBroken = 100000;

// One batch of `trials` trials of ended-holder in this process.
int EndedHolderBatch(unsigned trials) {
    const HANDLE registering = Start(RegisterInALoop, nullptr);
    const HANDLE started = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (registering == nullptr || started == nullptr) return kBatchBroken;
    unsigned slow = 0, done = 0;
    DWORD slowest = 0;
    bool broken = false;
    srand(GetTickCount() ^ GetCurrentProcessId());
    for (; done < trials && !broken; ++done) {
        const HANDLE victim = Start(GetParentWithoutPause, started);
        if (victim == nullptr || WaitForSingleObject(started, 30000) != WAIT_OBJECT_0) {
            broken = true;
            if (victim != nullptr) TerminateThread(victim, 9);
            if (victim != nullptr) Finish(victim, INFINITE);
            break;
        }
        Sleep(1 + rand() % 5);
        TerminateThread(victim, 9);
        Finish(victim, INFINITE);
        DWORD ms = 0;
        const HANDLE timed = Start(TimeOneGetParent, &ms);
        if (timed == nullptr) {
            broken = true;
            break;
        }
        if (!Finish(timed, 30000)) ms = 30000;
        if (ms > slowest) slowest = ms;
        if (ms >= kSlowMs) ++slow;
    }
    InterlockedExchange(&g_stop, 1);
    Finish(registering, 30000);
    CloseHandle(started);
    printf("  batch: %u trials, %u slow, slowest %lu ms%s\n", done, slow, static_cast<unsigned long>(slowest),
           broken ? "; a thread could not be started" : "");
    fflush(stdout);
    return broken ? kBatchBroken : static_cast<int>(slow);
}

// Runs batches of ended-holder, each in a new process of this program, until
// `seconds` have passed.
int EndedHolder(DWORD seconds) {
    constexpr unsigned kTrialsPerBatch = 150;
    char program[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    if (length == 0 || length >= sizeof program) return 1;
    std::string command = std::string("\"") + program + "\" ended-holder-batch " + std::to_string(kTrialsPerBatch);
    const DWORD start = GetTickCount();
    unsigned batches = 0, slow = 0;
    bool broken = false;
    while (GetTickCount() - start < seconds * 1000 && !broken) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        if (!CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
            broken = true;
            break;
        }
        CloseHandle(process.hThread);
        DWORD code = kBatchBroken;
        if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process.hProcess, &code)) {
            TerminateProcess(process.hProcess, kBatchBroken);
            code = kBatchBroken;
        }
        CloseHandle(process.hProcess);
        ++batches;
        if (code >= kBatchBroken) {
            broken = true;
        } else {
            slow += code;
        }
    }
    printf("ended-holder: %u trials in %u processes in %lu s, %u slow (>= %lu ms)%s\n", batches * kTrialsPerBatch,
           batches, static_cast<unsigned long>((GetTickCount() - start) / 1000), slow,
           static_cast<unsigned long>(kSlowMs), broken ? "; a batch broke off (see its line)" : "");
    return slow == 0 && batches > 0 && !broken ? 0 : 1;
}

// A waiter of lost-wake: makes its first call (its record, handle and wake
// event) before the round, then, at `go`, signals `calling` and makes the
// timed call.  The one to be ended then parks until it is: a thread ended on
// its way out would leave the loader's lock held, and every later thread's
// start and end would wait for it.
struct Waiter {
    HANDLE ready = nullptr;
    HANDLE go = nullptr;
    HANDLE calling = nullptr;
    bool parks = false;
    volatile LONG answered = 0;
    DWORD ms = 0;
};

DWORD WINAPI WaitInGetParent(void* context) {
    auto* waiter = static_cast<Waiter*>(context);
    TimedGetParent();
    SetEvent(waiter->ready);
    WaitForSingleObject(waiter->go, INFINITE);
    SetEvent(waiter->calling);
    waiter->ms = TimedGetParent();
    InterlockedExchange(&waiter->answered, 1);
    if (waiter->parks) Sleep(INFINITE);
    return 0;
}

struct Build {
    HANDLE done;
    HANDLE handle;
    DWORD returnedAt;  // tick count when the registration returned
};

DWORD WINAPI BuildStore(void* context) {
    auto* build = static_cast<Build*>(context);
    build->handle = Register();
    build->returnedAt = GetTickCount();
    SetEvent(build->done);
    return 0;
}

HANDLE NewEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// Starts a waiter's thread and lets it make its first call.
HANDLE StartWaiter(Waiter* waiter) {
    waiter->ready = NewEvent();
    waiter->go = NewEvent();
    waiter->calling = NewEvent();
    if (waiter->ready == nullptr || waiter->go == nullptr || waiter->calling == nullptr) return nullptr;
    const HANDLE thread = Start(WaitInGetParent, waiter);
    if (thread != nullptr && WaitForSingleObject(waiter->ready, 30000) == WAIT_OBJECT_0) return thread;
    if (thread != nullptr) {
        TerminateThread(thread, 9);
        Finish(thread, INFINITE);
    }
    return nullptr;
}

// Lets a waiter make its timed call and gives it time to be waiting in it.
void StartCall(Waiter* waiter) {
    SetEvent(waiter->go);
    WaitForSingleObject(waiter->calling, 30000);
    Sleep(10);
}

void CloseWaiter(Waiter* waiter) {
    const HANDLE events[] = {waiter->ready, waiter->go, waiter->calling};
    for (HANDLE event : events) {
        if (event != nullptr) CloseHandle(event);
    }
}

// How a round of lost-wake ends its waiter.
struct Aim {
    bool suspend;   // suspended in its wait before the give-back, ended after the registration returned
    DWORD endAtMs;  // otherwise: ended this long after the registration began (0: when it returns)
};

// One round of lost-wake; false when a thread or an event could not be had.
// The waiter to be ended waits first, the other second.  `answered` gets
// whether the ended waiter had had its answer, `waited` the remaining
// waiter's call, `after` a fresh call afterwards, `buildMs` the registration's
// time.
bool LostWakeRound(const Aim& aim, bool* answered, DWORD* waited, DWORD* after, DWORD* buildMs) {
    Waiter victim, stays;
    victim.parks = true;
    const HANDLE registrationDone = NewEvent();
    HANDLE victimThread = registrationDone != nullptr ? StartWaiter(&victim) : nullptr;
    HANDLE staysThread = victimThread != nullptr ? StartWaiter(&stays) : nullptr;
    Build build = {registrationDone, nullptr, 0};
    const DWORD buildStart = GetTickCount();
    const HANDLE builder = staysThread != nullptr ? Start(BuildStore, &build) : nullptr;
    const bool made = builder != nullptr;
    if (made) {
        Sleep(20);  // the build is under way and holds the lock
        StartCall(&victim);
        if (aim.suspend) SuspendThread(victimThread);
        StartCall(&stays);
        const DWORD now = GetTickCount() - buildStart;
        const bool aimed = !aim.suspend && aim.endAtMs > now;
        WaitForSingleObject(registrationDone, aimed ? aim.endAtMs - now : INFINITE);
        TerminateThread(victimThread, 9);
        *answered = victim.answered != 0;
        *waited = Finish(staysThread, 30000) ? stays.ms : 30000;
        staysThread = nullptr;
        Finish(builder, INFINITE);
        *buildMs = build.returnedAt - buildStart;
        if (build.handle != nullptr) g_unregister(build.handle);
        *after = TimedGetParent();
    }
    if (victimThread != nullptr) {
        TerminateThread(victimThread, 9);
        Finish(victimThread, INFINITE);
    }
    if (staysThread != nullptr) {
        SetEvent(stays.go);
        Finish(staysThread, 30000);
    }
    CloseWaiter(&victim);
    CloseWaiter(&stays);
    if (registrationDone != nullptr) CloseHandle(registrationDone);
    return made;
}

// Even rounds suspend the waiter in its wait, so that the give-back finds it
// waiting and it cannot act on its wake before it is ended.  Odd rounds end
// it at a moment aimed at the give-back: when the first registration
// returned, then a few ms either side of where the last build ended, so that
// it is ended waiting, woken and not yet acting, holding the lock, or done.
int LostWake(unsigned rounds) {
    constexpr unsigned kReaders = 400;
    for (unsigned i = 0; i < kReaders; ++i) {
        const std::string name = "LOCKHOLD" + std::to_string(i);
        if (!readers::AddReaderInstance(name, "\\\\.\\vxUsbScanLock", "USB\\VID_0000&PID_0000")) {
            printf("lost-wake: reader keys could not be made\n");
            readers::RemoveAllReaderInstances();
            return 1;
        }
    }
    unsigned passed = 0, broken = 0, aimedRounds = 0, answeredFirst = 0;
    DWORD slowest = 0, longestWait = 0, lastBuild = 0;
    for (unsigned round = 0; round < rounds; ++round) {
        Aim aim = {round % 2 == 0, 0};
        if (!aim.suspend && lastBuild != 0) {
            const int offset = static_cast<int>((round / 2) % 8) - 5;  // -5 .. +2 ms
            aim.endAtMs = static_cast<DWORD>(static_cast<int>(lastBuild) + offset);
        }
        bool answered = false;
        DWORD waited = 0, after = 0, buildMs = 0;
        if (!LostWakeRound(aim, &answered, &waited, &after, &buildMs)) {
            ++broken;
            continue;
        }
        lastBuild = buildMs;
        if (!aim.suspend) ++aimedRounds;
        if (!aim.suspend && answered) ++answeredFirst;
        if (waited > longestWait) longestWait = waited;
        if (after > slowest) slowest = after;
        if (waited < kGaveUpMs && after < kSlowMs) ++passed;
    }
    readers::RemoveAllReaderInstances();
    printf("lost-wake: %u of %u rounds answered the remaining waiter in time (its longest call %lu ms, the build's "
           "hold included; the last build %lu ms); of the %u aimed ends %u fell before the ended waiter's answer; "
           "slowest fresh take %lu ms%s\n",
           passed, rounds, static_cast<unsigned long>(longestWait), static_cast<unsigned long>(lastBuild), aimedRounds,
           aimedRounds - answeredFirst, static_cast<unsigned long>(slowest),
           broken != 0 ? "; some rounds could not start their threads" : "");
    return passed == rounds ? 0 : 1;
}

struct Counting {
    LONG counter = 0;
    LONG failures = 0;
};

DWORD WINAPI CallsWithoutSlot(void* context) {
    auto* counting = static_cast<Counting*>(context);
    for (int i = 0; i < 200; ++i) {
        DEVINST parent = 0;
        if (g_getParent(&parent, 0x5A5A5A5A, 0) == CR_SUCCESS) InterlockedIncrement(&counting->failures);
        InterlockedIncrement(&counting->counter);
    }
    return 0;
}

int NoSlot() {
    std::vector<DWORD> taken;
    for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc()) taken.push_back(slot);
    if (!LoadDll()) {
        printf("no-slot: the DLL could not be loaded\n");
        return 1;
    }
    const HANDLE handle = Register();
    Counting counting;
    std::vector<HANDLE> threads;
    for (int i = 0; i < 6; ++i) threads.push_back(Start(CallsWithoutSlot, &counting));
    bool allEnded = true;
    for (HANDLE thread : threads) allEnded = Finish(thread, 60000) && allEnded;
    const DWORD slowest = TimedGetParent();
    const bool unregistered = handle != nullptr && g_unregister(handle) == TRUE;
    for (DWORD slot : taken) TlsFree(slot);
    printf("no-slot: %zu slots taken first; registration %s, unregistration %s; %ld calls from 6 threads, %ld wrong; "
           "a last call %lu ms\n",
           taken.size(), handle != nullptr ? "made" : "FAILED", unregistered ? "made" : "FAILED", counting.counter,
           counting.failures, static_cast<unsigned long>(slowest));
    return handle != nullptr && unregistered && allEnded && counting.counter == 1200 && counting.failures == 0 &&
                   slowest < kSlowMs
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printf("usage: lock_scenarios ended-holder SECONDS | lost-wake ROUNDS | no-slot\n");
        return 2;
    }
    if (strcmp(argv[1], "no-slot") == 0) return NoSlot();
    if (strcmp(argv[1], "ended-holder-batch") == 0 && argc > 2) {
        return LoadDll() ? EndedHolderBatch(static_cast<unsigned>(atoi(argv[2]))) : static_cast<int>(kBatchBroken);
    }
    if (!LoadDll()) {
        printf("the DLL could not be loaded\n");
        return 1;
    }
    const unsigned count = static_cast<unsigned>(atoi(argc > 2 ? argv[2] : "3"));
    if (strcmp(argv[1], "ended-holder") == 0) return EndedHolder(count);
    if (strcmp(argv[1], "lost-wake") == 0) return LostWake(count);
    return 2;
}
