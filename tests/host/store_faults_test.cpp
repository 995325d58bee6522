// The node store under failures that only the host layer can make: an
// allocation that fails at every possible point of CreateNode, a store lock
// whose event or thread handle cannot be made or whose wait fails, and the
// count of handles and allocations after a teardown.
#include <vector>

#include <gtest/gtest.h>
#include <hostwin/control.h>

#include "store/store.h"
#include "support/store_view.h"

namespace {

using storeview::ChildrenOf;
using storeview::ListOrder;

unsigned WINAPI FindFromAnotherThread(void* context) { return FindNode(*static_cast<DEVINST*>(context)); }

// True when another thread gets the lock at once: no hold was left behind.
bool LockIsFree(DEVINST existing) {
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, FindFromAnotherThread, &existing, 0, nullptr));
    if (thread == nullptr) return false;
    DWORD code = 0;
    const bool ended = WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return ended && code == existing;
}

void MarkBuilt() {
    StoreLock lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(NodeCount(), 0u);
    HANDLE registration = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(registration, nullptr);
    SetRegistrationHandle(registration);
}

class StoreFaults : public ::testing::Test {
protected:
    void SetUp() override {
        hostwin::ResetControls();
        hostwin::SetTimeScale(1000);  // a lock that cannot be had gives up in 10 ms
        MarkBuilt();
    }
    void TearDown() override {
        hostwin::ResetControls();
        EXPECT_TRUE(DestroyStore());
    }
};

TEST_F(StoreFaults, AllocationFailureInCreateNodeChangesNothing) {
    const DEVINST root = CreateNode(0, "root");
    ASSERT_NE(root, 0u);
    unsigned failedRuns = 0;
    // The node list is linked through the nodes, so the node's own
    // allocation is the one that a creation can lose; each creation meets it.
    for (int creation = 0; creation < 12; ++creation) {
        const bool persistent = creation % 2 == 1;
        SCOPED_TRACE(creation);
        for (unsigned nth = 1;; ++nth) {
            ASSERT_LT(nth, 50u) << "CreateNode never stopped meeting the fault";
            const std::vector<DEVINST> order = ListOrder();
            const std::vector<DEVINST> children = ChildrenOf(root);
            const long liveBefore = hostwin::LiveAllocationCount();
            hostwin::FailAllocation(nth, persistent);
            const DEVINST made = CreateNode(root, "Root\\LEGACY_USBvxFP\\0000");
            const bool hit = hostwin::FaultHit();
            hostwin::ClearFaults();
            const long liveAfter = hostwin::LiveAllocationCount();
            if (!hit) {
                ASSERT_NE(made, 0u);
                break;
            }
            ++failedRuns;
            SCOPED_TRACE(nth);
            EXPECT_EQ(made, 0u);
            EXPECT_EQ(liveAfter, liveBefore) << "the half-made node was released";
            EXPECT_EQ(ListOrder(), order);
            EXPECT_EQ(ChildrenOf(root), children);
            EXPECT_TRUE(LockIsFree(root)) << "the lock was given back";
            EXPECT_TRUE(StoreInvariantsHold());
        }
    }
    EXPECT_GE(failedRuns, 12u) << "every creation failed at least once";
    EXPECT_EQ(ChildrenOf(root).size(), 12u);
}

// What the lock needs before a thread's first take: a handle to the thread
// and the event on which it waits (once per record).  A thread-local slot is
// not among them: without one, records are found by thread id.
const char* const kLockPrerequisites[] = {"CreateEventA", "DuplicateHandle"};

TEST_F(StoreFaults, StoreLockThatCannotBeMadeFailsEveryOperation) {
    const DEVINST root = CreateNode(0, "root");
    const DEVINST child = CreateNode(root, "child");
    ASSERT_NE(child, 0u);
    for (const char* function : kLockPrerequisites) {
        SCOPED_TRACE(function);
        CloseStoreLock();  // the next operation has to make what the lock needs anew
        hostwin::ResetCounts();
        hostwin::FailCall(function, 1, true);

        EXPECT_FALSE(LockStore());
        EXPECT_EQ(CreateNode(root, "late"), 0u);
        EXPECT_EQ(FindNode(root), 0u);
        EXPECT_FALSE(NodeIdEquals(root, "root"));
        EXPECT_FALSE(DeleteNode(child));
        EXPECT_FALSE(RemoveNode(child));
        EXPECT_FALSE(DestroyStore());
        EXPECT_FALSE(StoreInvariantsHold());
        EXPECT_TRUE(hostwin::FaultHit());
        EXPECT_EQ(hostwin::CallCount("SetEvent"), 0u) << "nothing given back that was not had";

        hostwin::ClearFaults();
        EXPECT_EQ(ListOrder(), (std::vector<DEVINST>{root, child})) << "the store is as it was";
        EXPECT_TRUE(NodeIdEquals(root, "root"));
        EXPECT_TRUE(StoreInvariantsHold());
    }
}

TEST_F(StoreFaults, StoreLockMadeOnTheNextTryAfterAFailure) {
    const DEVINST root = CreateNode(0, "root");
    for (const char* function : kLockPrerequisites) {
        SCOPED_TRACE(function);
        CloseStoreLock();
        hostwin::FailCall(function, 1);
        EXPECT_EQ(FindNode(root), 0u);
        EXPECT_EQ(FindNode(root), root);
        EXPECT_TRUE(LockIsFree(root));
    }
}

// Another thread holds the lock until told to give it back.
struct Holder {
    HANDLE holding = nullptr;  // set once it holds the lock
    HANDLE release = nullptr;  // set by the test
};

unsigned WINAPI HoldUntilReleased(void* context) {
    auto* holder = static_cast<Holder*>(context);
    if (!LockStore()) return 1;
    SetEvent(holder->holding);
    WaitForSingleObject(holder->release, INFINITE);
    UnlockStore();
    return 0;
}

// A wait for a lock that another thread holds which fails is no hold: the
// operation gives its failure result at once, changes nothing and gives back
// nothing; the holder's lock is untouched and free once it gives it back.
TEST_F(StoreFaults, FailedWaitForAHeldLockFailsTheOperationAndIsNoHold) {
    const DEVINST root = CreateNode(0, "root");
    const DEVINST child = CreateNode(root, "child");
    struct Case {
        const char* name;
        DWORD (*run)(DEVINST root, DEVINST child);
        DWORD failure;
    };
    const Case cases[] = {
        {"CreateNode", [](DEVINST r, DEVINST) -> DWORD { return CreateNode(r, "late"); }, 0},
        {"DeleteNode", [](DEVINST, DEVINST c) -> DWORD { return DeleteNode(c); }, FALSE},
        {"FindNode", [](DEVINST r, DEVINST) -> DWORD { return FindNode(r); }, 0},
        {"DestroyStore", [](DEVINST, DEVINST) -> DWORD { return DestroyStore(); }, FALSE},
    };
    hostwin::SetTimeScale(1);  // a failure, not the time-out, must end the wait
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Holder holder{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        HANDLE thread =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, HoldUntilReleased, &holder, 0, nullptr));
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(holder.holding, 60000), WAIT_OBJECT_0);
        hostwin::ResetCounts();
        hostwin::FailCall("WaitForMultipleObjects", 1);
        EXPECT_EQ(c.run(root, child), c.failure);
        EXPECT_TRUE(hostwin::FaultHit());
        hostwin::ClearFaults();
        EXPECT_EQ(hostwin::CallCount("SetEvent"), 0u) << "nothing given back that was not had";
        SetEvent(holder.release);
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        CloseHandle(thread);
        CloseHandle(holder.holding);
        CloseHandle(holder.release);
        EXPECT_EQ(ListOrder(), (std::vector<DEVINST>{root, child}));
        EXPECT_TRUE(LockIsFree(root));
    }
}

// The platform's failure stays a failure: WAIT_FAILED, never 0, which would
// read as the first handle signalled.
TEST_F(StoreFaults, WaitAnyGivesTheFailedWaitAsWaitFailed) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    hostwin::FailCall("WaitForMultipleObjects", 1);
    EXPECT_EQ(WaitAny(1, &event, 0), WAIT_FAILED);
    EXPECT_TRUE(hostwin::FaultHit());
    CloseHandle(event);
}

TEST(StoreTeardown, ReturnsEveryHandleAndAllocation) {
    hostwin::ResetControls();
    CloseStoreLock();
    const size_t handlesBefore = hostwin::OpenHandleCount();
    const long allocationsBefore = hostwin::LiveAllocationCount();

    MarkBuilt();
    const DEVINST root = CreateNode(0, "USB_CTRL");
    const DEVINST hub = CreateNode(root, "USB\\ROOT_HUB");
    std::vector<DEVINST> readers;
    for (int i = 0; i < 20; ++i) readers.push_back(CreateNode(hub, "Root\\LEGACY_USBvxFP\\0000"));
    ASSERT_TRUE(RemoveNode(readers[3]));
    ASSERT_NE(CreateNode(0, "a second root"), 0u);
    readers.clear();
    readers.shrink_to_fit();

    EXPECT_TRUE(DestroyStore());
    CloseStoreLock();
    EXPECT_EQ(hostwin::OpenHandleCount(), handlesBefore) << "registration mutex and store lock closed";
    EXPECT_EQ(hostwin::LiveAllocationCount(), allocationsBefore) << "every node and the list's storage freed";
}

}  // namespace
