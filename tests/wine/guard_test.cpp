// The guard for caller memory against the real exception dispatch: which
// faults it turns into a failure, what it passes on to the handlers further
// out, that it leaves the thread's exception chain as it found it, and that it
// nests.  Also the one guarded step that owns something afterwards: the key
// that CM_Open_DevNode_Key opened when storing it faults.
#include <windows.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "bad_memory.h"
#include "cfgmgr/cfgmgr.h"
#include "common/exports.h"
#include "common/guard.h"
#include "store/discovery.h"
#include "store/store.h"
#include "support/process_handles.h"
#include "support/reader_registry.h"

namespace {

using badmem::Kind;

void* ExceptionChain() { return reinterpret_cast<NT_TIB*>(NtCurrentTeb())->ExceptionList; }

TEST(Guard, ContainsFaultsInMemoryAndNothingElse) {
    struct Row {
        Kind kind;
        size_t size;
        bool writeSucceeds;
        bool readSucceeds;
    };
    const Row rows[] = {
        {Kind::kUnmapped, 4, false, false},         {Kind::kNoAccess, 4, false, false},
        {Kind::kReadOnly, 4, false, true},          {Kind::kEndsBeforeUnmapped, 4, true, true},
        {Kind::kEndsBeforeUnmapped, 8, false, false},
    };
    const char source[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << badmem::NameOf(row.kind) << ", " << row.size << " bytes");
        badmem::Region region(row.kind, source, sizeof source);
        void* const chain = ExceptionChain();
        EXPECT_EQ(guard::Copy(region.get(), source, row.size), row.writeSucceeds) << "write";
        EXPECT_EQ(ExceptionChain(), chain) << "the chain is as it was after the write";
        char read[8] = {};
        EXPECT_EQ(guard::Copy(read, region.get(), row.size), row.readSucceeds) << "read";
        EXPECT_EQ(ExceptionChain(), chain) << "the chain is as it was after the read";
        if (row.readSucceeds) {
            EXPECT_EQ(std::memcmp(read, source, row.size), 0);
        }
    }
}

TEST(Guard, CopiesTextUpToItsTerminatorOnly) {
    // A text whose zero is the last readable byte is read whole; one that runs
    // into the unmapped page is a fault.
    const char fits[4] = {'a', 'b', 'c', 0};
    badmem::Region ends(Kind::kEndsBeforeUnmapped, fits, sizeof fits);
    char out[16] = {};
    EXPECT_TRUE(guard::CopyText(out, ends.as<char>(), sizeof out));
    EXPECT_STREQ(out, "abc");
    const char runsOn[4] = {'a', 'b', 'c', 'd'};
    badmem::Region runs(Kind::kEndsBeforeUnmapped, runsOn, sizeof runsOn);
    EXPECT_FALSE(guard::CopyText(out, runs.as<char>(), sizeof out));
    EXPECT_FALSE(guard::CopyText(out, "longer than four", 4)) << "no terminator within the capacity";
}

// The outer handler: a frame of the test's own on the exception chain,
// outside the guard's, that records every exception it is offered and
// continues where it was raised.
std::vector<DWORD> g_seen;

extern "C" EXCEPTION_DISPOSITION __cdecl RecordAndContinue(EXCEPTION_RECORD* record, void*, CONTEXT* context, void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
    g_seen.push_back(record->ExceptionCode);
    // A breakpoint instruction is stepped over, whether the context points at
    // it or behind it.
    if (record->ExceptionCode == EXCEPTION_BREAKPOINT && *reinterpret_cast<const BYTE*>(context->Eip) == 0xCC) {
        context->Eip += 1;
    }
    return ExceptionContinueExecution;
}

// Calls step(context) with RecordAndContinue registered around it.
extern "C" void RunWithOuterHandler(GuardedStep step, void* context);
asm(".text\n"
    "_RunWithOuterHandler:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl $_RecordAndContinue\n"
    "  pushl %fs:0\n"
    "  movl %esp, %fs:0\n"
    "  pushl 12(%ebp)\n"
    "  call *8(%ebp)\n"
    "  leal -8(%ebp), %esp\n"
    "  popl %ecx\n"
    "  movl %ecx, %fs:0\n"
    "  addl $4, %esp\n"
    "  popl %ebp\n"
    "  ret\n");

struct Outcome {
    DWORD code = 0;  // what the step raises inside the guard
    std::vector<DWORD> seen;
    int guarded = -1;
    bool finished = false;
    bool chainKept = false;
};

void RaiseInsideTheGuard(void* context) {
    Outcome& outcome = *static_cast<Outcome*>(context);
    struct Job {
        DWORD code;
        bool finished;
    } job{outcome.code, false};
    void* const chain = ExceptionChain();
    outcome.guarded = VxRunGuarded(
        [](void* inner) {
            Job* j = static_cast<Job*>(inner);
            if (j->code == EXCEPTION_BREAKPOINT) {
                asm volatile("int3");  // the processor's own breakpoint
            } else {
                RaiseException(j->code, 0, 0, nullptr);
            }
            j->finished = true;
        },
        &job);
    outcome.finished = job.finished;
    outcome.chainKept = ExceptionChain() == chain;
}

Outcome RunOutside(GuardedStep body, DWORD code) {
    g_seen.clear();
    Outcome outcome;
    outcome.code = code;
    RunWithOuterHandler(body, &outcome);
    outcome.seen = g_seen;
    return outcome;
}

// A breakpoint, a stack overflow, a guard-page hit, a C++ exception of another
// runtime or any other code is not the guard's: it reaches the outer handler,
// and when that handler continues, the step goes on to its end.
TEST(Guard, PassesOnWhatIsNotAFaultInMemory) {
    const DWORD codes[] = {EXCEPTION_BREAKPOINT, EXCEPTION_STACK_OVERFLOW, STATUS_GUARD_PAGE_VIOLATION,
                           0xE06D7363 /* a C++ exception of another compiler */, 0xE0000001};
    for (DWORD code : codes) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        const Outcome outcome = RunOutside(RaiseInsideTheGuard, code);
        EXPECT_EQ(outcome.seen, std::vector<DWORD>{code});
        EXPECT_EQ(outcome.guarded, 1);
        EXPECT_TRUE(outcome.finished);
        EXPECT_TRUE(outcome.chainKept);
    }
}

// An access violation raised by software is contained like one raised by the
// processor: the step ends there and nothing reaches the outer handler.
TEST(Guard, ContainsARaisedAccessViolation) {
    const Outcome outcome = RunOutside(RaiseInsideTheGuard, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_TRUE(outcome.seen.empty());
    EXPECT_EQ(outcome.guarded, 0);
    EXPECT_FALSE(outcome.finished);
    EXPECT_TRUE(outcome.chainKept);
}

// A real guard page: its first touch raises a guard-page exception, which the
// guard passes on; the platform has then lifted the guard, and the copy
// completes when the outer handler continues.
TEST(Guard, PassesOnAGuardPageAndTheCopyThenCompletes) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    void* page = VirtualAlloc(nullptr, info.dwPageSize, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
    ASSERT_NE(page, nullptr);
    static void* s_page;
    s_page = page;
    const Outcome outcome = RunOutside(
        [](void* context) {
            const DWORD value = 0x12345678;
            static_cast<Outcome*>(context)->guarded = guard::Copy(s_page, &value, sizeof value) ? 1 : 0;
        },
        0);
    EXPECT_EQ(outcome.seen, std::vector<DWORD>{STATUS_GUARD_PAGE_VIOLATION});
    EXPECT_EQ(outcome.guarded, 1);
    EXPECT_EQ(*static_cast<DWORD*>(page), 0x12345678u);
    VirtualFree(page, 0, MEM_RELEASE);
}

// After a contained fault the guard's frame is off the chain: an access
// violation raised outside any guard reaches the outer handler.
TEST(Guard, LeavesNoFrameBehindAfterAContainedFault) {
    const Outcome outcome = RunOutside(
        [](void* context) {
            Outcome& o = *static_cast<Outcome*>(context);
            badmem::Region unmapped(Kind::kUnmapped);
            const DWORD value = 1;
            o.guarded = guard::Copy(unmapped.get(), &value, sizeof value) ? 1 : 0;
            RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
            o.finished = true;
        },
        0);
    EXPECT_EQ(outcome.guarded, 0);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.seen, std::vector<DWORD>{EXCEPTION_ACCESS_VIOLATION});
}

struct NestedJob {
    void* inner;    // where the inner guarded copy writes
    void* outer;    // where the outer step writes after it
    int innerResult;
};

void NestedStep(void* context) {
    NestedJob* job = static_cast<NestedJob*>(context);
    const DWORD value = 7;
    job->innerResult = guard::Copy(job->inner, &value, sizeof value) ? 1 : 0;
    std::memcpy(job->outer, &value, sizeof value);
}

TEST(Guard, Nests) {
    badmem::Region unmapped(Kind::kUnmapped);
    DWORD good = 0;
    const struct {
        void* inner;
        void* outer;
        int innerResult;
        int outerResult;
    } rows[] = {
        {unmapped.get(), &good, 0, 1},  // the inner fault stays inside the inner guard
        {&good, unmapped.get(), 1, 0},  // a fault after the inner guard is the outer one's
        {unmapped.get(), unmapped.get(), 0, 0},
    };
    for (const auto& row : rows) {
        void* const chain = ExceptionChain();
        NestedJob job{row.inner, row.outer, -1};
        EXPECT_EQ(VxRunGuarded(NestedStep, &job), row.outerResult);
        EXPECT_EQ(job.innerResult, row.innerResult);
        EXPECT_EQ(ExceptionChain(), chain);
    }
}

struct OpenKeyCall {
    DEVINST reader;
    HKEY* place;
    CONFIGRET result;
};

DWORD WINAPI OpenKeyIntoPlace(void* argument) {
    OpenKeyCall& call = *static_cast<OpenKeyCall*>(argument);
    call.result = CM_Open_DevNode_Key(call.reader, KEY_READ, 0, 1, call.place, 1);
    return 0;
}

// The key's place is writable when the call clears it and read-only when the
// call stores the opened key: the test holds the store lock in between, so
// the order is certain.  The key is closed again and the call answers 13.
TEST(Guard, OpenDevNodeKeyClosesTheKeyWhenStoringItFaults) {
    ASSERT_TRUE(readers::AddReaderInstance("Guarded0", "\\\\.\\vxUsbScanGuarded0", "USB\\VID_1234&PID_5678"));
    ASSERT_NE(BuildStore(), nullptr);
    DEVINST hub = 0, reader = 0;
    ASSERT_EQ(CM_Locate_DevNodeA(&hub, kHubId, 0), CR_SUCCESS);
    ASSERT_EQ(CM_Get_Child(&reader, hub, 0), CR_SUCCESS);
    const size_t handlesBefore = handles::OpenInThisProcess();
    ASSERT_GT(handlesBefore, 0u) << "the platform counts no handles";

    badmem::Region region(Kind::kReadOnly);  // committed, made writable for the clear below
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(region.get(), info.dwPageSize, PAGE_READWRITE, &old));
    HKEY* place = region.as<HKEY>();
    *place = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));

    OpenKeyCall call{reader, place, 0xFFFFFFFF};
    ASSERT_TRUE(LockStore());
    HANDLE thread = CreateThread(nullptr, 0, OpenKeyIntoPlace, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (*static_cast<volatile HKEY*>(place) != nullptr) Sleep(1);  // cleared: the call now waits for the lock
    ASSERT_TRUE(VirtualProtect(region.get(), info.dwPageSize, PAGE_READONLY, &old));
    UnlockStore();
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    CloseHandle(thread);

    EXPECT_EQ(call.result, CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(*place, nullptr);
    // Linked statically, the calling thread gets no thread detach: the store
    // lock's record of it, with its thread handle, is given back here instead.
    ReleaseStoreLockEndedThreads();
    EXPECT_EQ(handles::OpenInThisProcess(), handlesBefore) << "the opened key was closed";
    EXPECT_TRUE(LockStore()) << "the lock is free";
    UnlockStore();
    EXPECT_TRUE(DestroyStore());
    readers::RemoveReaderInstance("Guarded0");
}

}  // namespace
