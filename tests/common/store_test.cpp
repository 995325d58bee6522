// The node store: creation order and links, deletion of nodes and subtrees,
// handle validation and numbering, device-ID comparison, teardown, and the
// store lock (nesting, a holder that blocks others until their wait gives up,
// a holder that ends without giving it back).  Under Wine the lock waits on
// the platform's own event and thread handles.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/store_view.h"
#ifdef _WIN32
#include <process.h>
#else
#include <hostwin/control.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

using storeview::ChildrenOf;
using storeview::Count;
using storeview::IdOf;
using storeview::LinksOf;
using storeview::ListOrder;

// ---- threads ----

// Runs `body(context)` on a thread of its own and gives its exit code, or
// STILL_ACTIVE when it did not end in time.
DWORD RunOnThread(unsigned(WINAPI* body)(void*), void* context) {
    // _beginthreadex answers 0 when it cannot start a thread, so after the cast the failure shows
    // as a null handle.
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, context, 0, nullptr));
    // The caller sees the same answer for a thread that never started as for one that did not end,
    // so comparing with the expected exit code fails in both cases.
    if (thread == nullptr) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    // The store lock's wait gives up after 10 s; this one is far longer.
    if (WaitForSingleObject(thread, 300000) == WAIT_OBJECT_0) GetExitCodeThread(thread, &code);
    // Closing gives up only this reference to the thread; it does not end a thread that is still
    // running.
    CloseHandle(thread);
    return code;
}

// The exit code carries the answer: FindNode gives back the handle itself when the node is live,
// and 0 when it is not or when the lock cannot be had. LockIsFree compares the two, so it must be
// given the handle of a live node; with 0 a failed take would look like a free lock.
unsigned WINAPI FindFromAnotherThread(void* context) { return FindNode(*static_cast<DEVINST*>(context)); }

// True when another thread gets the lock at once: no hold was left behind.
bool LockIsFree(DEVINST existing) { return RunOnThread(FindFromAnotherThread, &existing) == existing; }

// A built store without discovery: the registration mutex marks it built and
// DestroyStore closes it.
class StoreTest : public ::testing::Test {
protected:
    // Needs a store with no nodes and no registration, which is also why DestroyStoreTwice may
    // call it again after a teardown. The lock is held to the end of the scope, as wherever these
    // tests read NodeCount or RegistrationHandle directly.
    void SetUp() override {
        StoreLock lock;
        ASSERT_TRUE(lock.held());
        ASSERT_EQ(NodeCount(), 0u) << "an earlier case left nodes behind";
        ASSERT_EQ(RegistrationHandle(), nullptr);
        // Unnamed and not owned by this thread. Once it is handed to SetRegistrationHandle the
        // store closes it in DestroyStore, so the fixture must not.
        registration_ = CreateMutexA(nullptr, FALSE, nullptr);
        ASSERT_NE(registration_, nullptr);
        SetRegistrationHandle(registration_);
    }
    void TearDown() override {
        // The teardown deletes whatever nodes a test left, so the tests need not clean up after
        // themselves.
        EXPECT_TRUE(DestroyStore());
        EXPECT_EQ(Count(), 0u);
#ifndef _WIN32
        // Done here and not in the test that changes the time scale, because TearDown also runs
        // when an ASSERT has left the test body early.
        hostwin::ResetControls();
#endif
    }

    // root, hub under it, three readers under the hub
    void BuildTree() {
        // Parents come first, since CreateNode refuses a parent it does not know. A parent of 0
        // means a root, so if this call failed the hub would silently become a root; the check of
        // root_ below catches that.
        root_ = CreateNode(0, "USB_CTRL");
        hub_ = CreateNode(root_, "USB\\ROOT_HUB");
        // All three readers share one device ID: only the handle tells nodes apart.
        for (DEVINST& reader : readers_) reader = CreateNode(hub_, "Root\\LEGACY_USBvxFP\\0000");
        ASSERT_NE(root_, 0u);
        ASSERT_NE(hub_, 0u);
        for (DEVINST reader : readers_) ASSERT_NE(reader, 0u);
    }

    // Kept to compare with the store's handle and to show that the teardown closed it; the store
    // owns it.
    HANDLE registration_ = nullptr;
    DEVINST root_ = 0;
    DEVINST hub_ = 0;
    DEVINST readers_[3] = {};
};

// A plain TEST without the fixture, so no registration mutex marks the store as built. Lookups,
// comparisons and deletions must then fail quietly, and the teardown still counts as a success,
// both before and after them.
TEST(StoreUnbuilt, FindsNothingAndTeardownDoesNothing) {
    ASSERT_TRUE(DestroyStore()) << "not built: nothing to close";
    {
        StoreLock lock;
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(RegistrationHandle(), nullptr);
        EXPECT_EQ(NodeCount(), 0u);
    }
    for (DEVINST value : {DEVINST{0}, DEVINST{1}, DEVINST{0x1000}, DEVINST{0xFFFFFFFF}}) {
        EXPECT_EQ(FindNode(value), 0u) << value;
        EXPECT_FALSE(NodeIdEquals(value, "USB_CTRL")) << value;
        EXPECT_FALSE(DeleteNode(value)) << value;
    }
    EXPECT_TRUE(DestroyStore());
    EXPECT_TRUE(StoreInvariantsHold());
}

TEST_F(StoreTest, ChildrenChainInCreationOrder) {
    const DEVINST parent = CreateNode(0, "P");
    const DEVINST a = CreateNode(parent, "A");
    const DEVINST b = CreateNode(parent, "B");
    const DEVINST c = CreateNode(parent, "C");
    ASSERT_NE(c, 0u);
    EXPECT_TRUE(StoreInvariantsHold());

    EXPECT_EQ(ChildrenOf(parent), (std::vector<DEVINST>{a, b, c}));
    EXPECT_EQ(ListOrder(), (std::vector<DEVINST>{parent, a, b, c}));
    // parent, firstChild, nextSibling, prevSibling
    EXPECT_EQ(LinksOf(parent), (std::vector<DEVINST>{0, a, 0, 0}));
    EXPECT_EQ(LinksOf(a), (std::vector<DEVINST>{parent, 0, b, 0}));
    EXPECT_EQ(LinksOf(b), (std::vector<DEVINST>{parent, 0, c, a}));
    EXPECT_EQ(LinksOf(c), (std::vector<DEVINST>{parent, 0, 0, b}));
    EXPECT_EQ(IdOf(b), "B");
}

TEST_F(StoreTest, RootsAndEmptyIdsAndUnknownParents) {
    const DEVINST first = CreateNode(0, nullptr);
    const DEVINST second = CreateNode(0, "second root");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(IdOf(first), "") << "a null ID leaves the ID empty";
    EXPECT_TRUE(NodeIdEquals(first, ""));
    // Two roots exist at this point, yet neither names the other as a sibling; only children of
    // one parent are chained.
    EXPECT_EQ(LinksOf(first), (std::vector<DEVINST>{0, 0, 0, 0})) << "roots are linked to nothing";
    EXPECT_EQ(LinksOf(second), (std::vector<DEVINST>{0, 0, 0, 0}));

    const DEVINST gone = CreateNode(first, "gone");
    ASSERT_TRUE(DeleteNode(gone));
    const size_t before = Count();
    // A deleted node's handle is refused as a parent just like a made-up number, so a stale handle
    // cannot bring a node back into the tree.
    for (DEVINST parent : {gone, first + second + 12345, DEVINST{0xFFFFFFFF}}) {
        EXPECT_EQ(CreateNode(parent, "orphan"), 0u) << parent;
    }
    EXPECT_EQ(Count(), before) << "a refused node leaves nothing behind";
    EXPECT_TRUE(StoreInvariantsHold());
}

TEST_F(StoreTest, DeletingOneOfThreeChildren) {
    struct Case {
        int deleted;
        int firstAfter;  // index of the parent's first child afterwards
    };
    // Deleting child 0 moves the parent's first child on to child 1; deleting child 1 or 2 leaves
    // child 0 first. With child 1 gone, rest is {child 0, child 2}, and these two must now point
    // at each other.
    for (const Case c : {Case{0, 1}, Case{1, 0}, Case{2, 0}}) {
        SCOPED_TRACE("deleting child " + std::to_string(c.deleted));
        const DEVINST parent = CreateNode(0, "P");
        DEVINST child[3];
        for (DEVINST& h : child) h = CreateNode(parent, "child");
        ASSERT_TRUE(DeleteNode(child[c.deleted]));
        EXPECT_TRUE(StoreInvariantsHold());

        std::vector<DEVINST> rest;
        for (int i = 0; i < 3; ++i) {
            if (i != c.deleted) rest.push_back(child[i]);
        }
        EXPECT_EQ(ChildrenOf(parent), rest);
        EXPECT_EQ(LinksOf(parent)[1], child[c.firstAfter]);
        EXPECT_EQ(LinksOf(rest[0]), (std::vector<DEVINST>{parent, 0, rest[1], 0}));
        EXPECT_EQ(LinksOf(rest[1]), (std::vector<DEVINST>{parent, 0, 0, rest[0]}));
        EXPECT_EQ(FindNode(child[c.deleted]), 0u);
        // Takes the two remaining children with it, so that the next case starts from an empty
        // store.
        ASSERT_TRUE(DeleteNode(parent));
        EXPECT_EQ(Count(), 0u);
    }
}

TEST_F(StoreTest, DeletingTheHubTakesItsReaders) {
    BuildTree();
    const size_t before = Count();
    ASSERT_TRUE(DeleteNode(hub_));
    // The hub and its three readers make four; of the five nodes only the root stays, and its
    // first-child link goes back to 0.
    EXPECT_EQ(Count(), before - 4);
    EXPECT_EQ(LinksOf(root_), (std::vector<DEVINST>{0, 0, 0, 0}));
    for (DEVINST gone : {hub_, readers_[0], readers_[1], readers_[2]}) EXPECT_EQ(FindNode(gone), 0u);
    EXPECT_EQ(ListOrder(), (std::vector<DEVINST>{root_}));
    EXPECT_TRUE(StoreInvariantsHold());
}

TEST_F(StoreTest, StaleAndMadeUpHandlesChangeNothing) {
    BuildTree();
    ASSERT_TRUE(DeleteNode(readers_[1]));
    const DEVINST stale = readers_[1];
    const std::vector<DEVINST> order = ListOrder();
    for (DEVINST value : {stale, DEVINST{0}, root_ + hub_ + 100000, DEVINST{0xFFFFFFFF}, DEVINST{0xDEADBEEF}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(FindNode(value), 0u);
        EXPECT_FALSE(NodeIdEquals(value, "Root\\LEGACY_USBvxFP\\0000"));
        EXPECT_FALSE(DeleteNode(value));
        // Compared after each value, so that a refused deletion that still disturbed the list is
        // pinned to the handle that caused it.
        EXPECT_EQ(ListOrder(), order);
    }
    EXPECT_EQ(FindNode(hub_), hub_);
    EXPECT_EQ(ChildrenOf(hub_), (std::vector<DEVINST>{readers_[0], readers_[2]}));
    EXPECT_TRUE(StoreInvariantsHold());
}

TEST_F(StoreTest, NodeIdEqualsIgnoresAsciiCaseOnly) {
    BuildTree();
    struct Case {
        const char* text;
        BOOL expected;
    };
    // Besides case variants these cover a prefix of the ID, a longer text, one differing
    // character, and the empty and null texts, neither of which matches a node that has an ID.
    const Case cases[] = {
        {"USB\\ROOT_HUB", TRUE},   {"usb\\root_hub", TRUE},  {"Usb\\Root_Hub", TRUE},
        {"USB\\ROOT", FALSE},      {"USB\\ROOT_HUB2", FALSE}, {"USB\\ROOT-HUB", FALSE},
        {"", FALSE},               {nullptr, FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NodeIdEquals(hub_, c.text), c.expected) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST_F(StoreTest, RemoveNode) {
    BuildTree();
    // Cleared first so that the code checked below can only come from this call and not from an
    // earlier failure.
    SetLastError(0);
    EXPECT_FALSE(RemoveNode(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(LIB_E_NULL_ARGUMENT));
    EXPECT_EQ(Count(), 5u);

    EXPECT_TRUE(RemoveNode(readers_[0]));
    EXPECT_EQ(FindNode(readers_[0]), 0u);
    EXPECT_FALSE(RemoveNode(readers_[0])) << "already gone";
    EXPECT_EQ(Count(), 4u);
    EXPECT_TRUE(StoreInvariantsHold());
}

TEST_F(StoreTest, DestroyStoreTwice) {
    BuildTree();
    ASSERT_TRUE(DestroyStore());
    EXPECT_EQ(Count(), 0u);
    {
        StoreLock lock;
        EXPECT_EQ(RegistrationHandle(), nullptr);
    }
    // CloseHandle fails on a handle that is already closed, which serves here as the proof that
    // DestroyStore closed it.
    EXPECT_FALSE(CloseHandle(registration_)) << "the teardown closed the registration mutex";
    EXPECT_TRUE(DestroyStore()) << "nothing left to do";
    EXPECT_EQ(Count(), 0u);
    SetUp();  // built again for the fixture's own teardown
}

TEST_F(StoreTest, DeviceIdLengthLimit) {
    const DEVINST root = CreateNode(0, "root");
    struct Case {
        size_t length;
        bool accepted;
    };
    // 259 characters is the longest ID accepted, 260 with the terminating null. A longer one is
    // refused outright, not cut short, and leaves no node behind.
    for (const Case c : {Case{0, true}, Case{259, true}, Case{260, false}, Case{400, false}}) {
        SCOPED_TRACE(c.length);
        const std::string id(c.length, 'I');
        const size_t before = Count();
        const DEVINST node = CreateNode(root, id.c_str());
        if (c.accepted) {
            ASSERT_NE(node, 0u);
            EXPECT_EQ(IdOf(node), id);
            EXPECT_TRUE(NodeIdEquals(node, id.c_str()));
            EXPECT_TRUE(DeleteNode(node));
        } else {
            EXPECT_EQ(node, 0u);
        }
        EXPECT_EQ(Count(), before);
        EXPECT_EQ(ChildrenOf(root), std::vector<DEVINST>{});
    }
}

TEST_F(StoreTest, NestedTakesOnOneThread) {
    BuildTree();
    {
        StoreLock outer;
        ASSERT_TRUE(outer.held());
        StoreLock inner;
        ASSERT_TRUE(inner.held());
        // The store's functions take the lock themselves, so this is a third take on the same
        // thread; it only nests and cannot block.
        const DEVINST added = CreateNode(hub_, "added under the lock");
        ASSERT_NE(added, 0u);
        EXPECT_EQ(FindNode(added), added);
        EXPECT_TRUE(DeleteNode(hub_)) << "deletes each child under a further take";
        // Six nodes before the deletion: the root, the hub, three readers and the added one. The
        // hub takes its four children with it, which leaves the root.
        EXPECT_EQ(NodeCount(), 1u);
    }
    // Asked from another thread because a take on this one would simply nest and not show a hold
    // left behind.
    EXPECT_TRUE(LockIsFree(root_)) << "every take was given back";
    EXPECT_TRUE(StoreInvariantsHold());
}

// One store operation run while another thread holds the lock, with the
// result that it gives when it cannot have the lock.
struct BlockedOperation {
    const char* name;
    DWORD (*run)(DEVINST node);
    // What the operation returns without the lock, widened to DWORD. For StoreInvariantsHold this
    // is 0 too, so a false from it can also mean that the lock was not had.
    DWORD failure;
};

const BlockedOperation kBlockedOperations[] = {
    {"CreateNode", [](DEVINST node) -> DWORD { return CreateNode(node, "late"); }, 0},
#ifndef _WIN32  // each case costs the full 10 s on the platform
    {"DeleteNode", [](DEVINST node) -> DWORD { return DeleteNode(node); }, FALSE},
    {"FindNode", [](DEVINST node) -> DWORD { return FindNode(node); }, 0},
    {"NodeIdEquals", [](DEVINST node) -> DWORD { return NodeIdEquals(node, "USB\\ROOT_HUB"); }, FALSE},
    {"RemoveNode", [](DEVINST node) -> DWORD { return RemoveNode(node); }, FALSE},
    {"DestroyStore", [](DEVINST) -> DWORD { return DestroyStore(); }, FALSE},
    {"StoreInvariantsHold", [](DEVINST) -> DWORD { return StoreInvariantsHold() ? 1 : 0; }, 0},
#endif
};

// Filled in by the worker and read only after RunOnThread has seen it end, so its fields need no
// atomics.
struct BlockedRun {
    const BlockedOperation* operation;
    DEVINST node;
    DWORD result;
    long elapsedMs;
};

unsigned WINAPI RunBlocked(void* context) {
    auto* run = static_cast<BlockedRun*>(context);
    const Clock::time_point start = Clock::now();
    run->result = run->operation->run(run->node);
    run->elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return 0;
}

TEST_F(StoreTest, HolderMakesOthersGiveUpWithTheirFailureResult) {
#ifndef _WIN32
    constexpr unsigned kScale = 1000;
    hostwin::SetTimeScale(kScale);
#else
    constexpr unsigned kScale = 1;
#endif
    // With a time-out of 10000 ms and a scale of 1000 the wait is 10 ms, and the check below asks
    // for at least 9; on the platform the scale is 1 and it asks for 9000.
    const long lockWaitMs = static_cast<long>(kLockTimeoutMs / kScale);
    BuildTree();
    const std::vector<DEVINST> order = ListOrder();
    for (const BlockedOperation& operation : kBlockedOperations) {
        SCOPED_TRACE(operation.name);
        // The result starts as 0xBAD, which is no operation's failure value, so a result that was
        // never stored cannot pass for a refusal.
        BlockedRun run{&operation, hub_, 0xBAD, 0};
        {
            StoreLock holder;
            ASSERT_TRUE(holder.held());
            // This thread keeps the lock while it waits for the worker. That is no deadlock,
            // because the worker's own take gives up after the time-out.
            ASSERT_EQ(RunOnThread(RunBlocked, &run), 0u);
        }
        EXPECT_EQ(run.result, operation.failure);
        EXPECT_GE(run.elapsedMs, lockWaitMs * 9 / 10) << "it waited for the lock first";
        EXPECT_EQ(ListOrder(), order) << "nothing changed";
        StoreLock lock;
        // The refused DestroyStore must have left the registration in place, or the store would no
        // longer count as built.
        EXPECT_EQ(RegistrationHandle(), registration_);
    }
    EXPECT_TRUE(StoreInvariantsHold());
}

// Returns without UnlockStore on purpose; the exit code tells whether it had the lock.
unsigned WINAPI TakeLockAndEnd(void*) { return LockStore() ? 1 : 0; }

TEST_F(StoreTest, LockLeftByAnEndedThreadIsTakenOver) {
    const DEVINST root = CreateNode(0, "root");
    ASSERT_EQ(RunOnThread(TakeLockAndEnd, nullptr), 1u) << "the thread got the lock and ended holding it";
    // The take inside CreateNode is the one that has to take the lock over from the ended thread.
    const DEVINST child = CreateNode(root, "after the takeover");
    EXPECT_NE(child, 0u);
    EXPECT_EQ(ChildrenOf(root), (std::vector<DEVINST>{child}));
    EXPECT_TRUE(LockIsFree(root)) << "the takeover's hold was given back too";
    EXPECT_TRUE(StoreInvariantsHold());
}

// The first number from `from` on that no node in `live` holds, skipping 0.
DEVINST FirstFree(DEVINST from, const std::vector<DEVINST>& live) {
    // DEVINST is unsigned, so the count runs from 0xFFFFFFFF to 0, which is skipped, and on to 1.
    // From 0xFFFFFFFF with that number live and 1 free, the answer is 1.
    for (DEVINST candidate = from;; ++candidate) {
        if (candidate == 0) continue;
        bool used = false;
        for (DEVINST h : live) used = used || h == candidate;
        if (!used) return candidate;
    }
}

TEST_F(StoreTest, HandlesAreNeverReusedAndWrapAroundSkipsLiveOnes) {
    const DEVINST first = CreateNode(0, "first");
    ASSERT_TRUE(DeleteNode(first));
    const DEVINST second = CreateNode(0, "second");
    EXPECT_NE(second, first) << "a stale handle must not name a newer node";
    EXPECT_FALSE(NodeIdEquals(first, "second"));

    // Moves the numbering back onto ground already used. If second is 2, then one becomes 1;
    // starting again at 2 finds 2 live and gives 3 to skipped.
    SetNextHandleForTesting(1);
    const DEVINST one = CreateNode(0, "one");
    EXPECT_EQ(one, FirstFree(1, {second}));
    SetNextHandleForTesting(second);
    const DEVINST skipped = CreateNode(0, "skips a live handle");
    EXPECT_EQ(skipped, FirstFree(second, {one, second}));

    // The highest number is itself a valid handle; the node after it must pass over 0 and each
    // live number. With 1, 2 and 3 live, wrapped becomes 4.
    SetNextHandleForTesting(0xFFFFFFFF);
    const DEVINST last = CreateNode(0, "last");
    const DEVINST wrapped = CreateNode(0, "wrapped");
    EXPECT_EQ(last, 0xFFFFFFFFu);
    EXPECT_EQ(wrapped, FirstFree(1, {one, second, skipped, last})) << "0 is never a handle";
    EXPECT_NE(wrapped, 0u);
    EXPECT_TRUE(NodeIdEquals(one, "one"));
    EXPECT_TRUE(NodeIdEquals(second, "second"));
    EXPECT_TRUE(NodeIdEquals(wrapped, "wrapped"));
    // Second, one, skipped, last and wrapped; first was deleted at the start.
    EXPECT_EQ(Count(), 5u);
    EXPECT_TRUE(StoreInvariantsHold());
}

}  // namespace
