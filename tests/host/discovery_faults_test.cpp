// Discovery and the key functions when the platform fails: every registry
// call, the registration mutex and every allocation made to fail at the Nth
// call, once and from then on, until a run meets no fault.  After each run the
// store is either unbuilt and empty or built with its root and hub and a
// subsequence of the readers, the lock is free, and no key, handle or
// allocation is left behind once the store is torn down.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <hostwin/control.h>
#include <hostwin/registry_control.h>

#include "cfgmgr/cfgmgr.h"
#include "store/discovery.h"
#include "support/store_fixture.h"

namespace {

const char kHardwareId[] = "USB\\VID_1A2B&PID_0001";
const std::vector<std::string> kInstances = {"0001", "0002", "0003"};

// Whether another thread can take the store lock now.
bool LockIsFree() {
    hostwin::SetTimeScale(1000);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        if (LockStore()) {
            taken = true;
            UnlockStore();
        }
    });
    other.join();
    hostwin::SetTimeScale(1);
    return taken;
}

// True when `part` is `whole` with some entries left out, the rest in order.
bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t at = 0;
    for (const std::string& entry : part) {
        while (at < whole.size() && whole[at] != entry) ++at;
        if (at == whole.size()) return false;
        ++at;
    }
    return true;
}

class DiscoveryFaults : public ReaderStoreTest {
protected:
    void SetUp() override {
        ReaderStoreTest::SetUp();
        for (const std::string& name : kInstances) {
            ASSERT_TRUE(readers::AddReaderInstance(name, "\\\\.\\vxUsbScan0", kHardwareId));
            expected.push_back(readers::ReaderDeviceId(name));
        }
        // The store lock's mutex is made on first use and kept, and the node
        // list may keep its storage between builds: one build and teardown
        // first, so that the counts taken afterwards are steady.
        ASSERT_NE(BuildStore(), nullptr);
        ASSERT_TRUE(DestroyStore());
    }

    struct Outcome {
        bool hit;       // the armed fault was delivered
        bool built;     // BuildStore gave a handle
        size_t readers;
    };

    // One build with the fault armed by `arm`.
    Outcome RunOnce(const std::function<void()>& arm, bool closeMayLeak) {
        const size_t keys = hostwin::OpenKeyCount();
        const size_t handles = hostwin::OpenHandleCount();
        const long allocations = hostwin::LiveAllocationCount();
        arm();
        const HANDLE registration = BuildStore();
        const bool hit = hostwin::FaultHit();
        hostwin::ClearFaults();
        size_t readers = 0;

        if (registration == nullptr) {
            EXPECT_EQ(NodeCount(), 0u) << "a failed build leaves nothing behind";
            EXPECT_EQ(RegistrationHandle(), nullptr);
        } else {
            EXPECT_EQ(registration, RegistrationHandle());
            EXPECT_EQ(tree::IdOf(tree::Root()), "USB_CTRL");
            EXPECT_EQ(tree::IdOf(tree::Hub()), "USB\\ROOT_HUB");
            const std::vector<std::string> found = tree::ChildIdsOf(tree::Hub());
            EXPECT_TRUE(IsSubsequence(found, expected));
            if (!hit) {
                EXPECT_EQ(found, expected);
            }
            EXPECT_EQ(NodeCount(), 2 + found.size());
            readers = found.size();
        }
        EXPECT_TRUE(StoreInvariantsHold());
        EXPECT_TRUE(LockIsFree());
        if (!closeMayLeak) {
            EXPECT_EQ(hostwin::OpenKeyCount(), keys) << "every key opened was closed";
        }
        EXPECT_TRUE(DestroyStore());
        EXPECT_EQ(hostwin::OpenHandleCount(), handles);
        EXPECT_EQ(hostwin::LiveAllocationCount(), allocations);
        return Outcome{hit, registration != nullptr, readers};
    }

    std::vector<std::string> expected;
};

TEST_F(DiscoveryFaults, EachPlatformCallFailingAtTheNthCall) {
    for (const char* function : {"RegOpenKeyExA", "RegEnumKeyExA", "RegQueryValueExA", "RegCloseKey", "CreateMutexA"}) {
        for (bool persistent : {false, true}) {
            unsigned n = 1;
            for (;; ++n) {
                SCOPED_TRACE(testing::Message() << function << " fails at call " << n << (persistent ? " on" : ""));
                const bool closeMayLeak = std::string(function) == "RegCloseKey";
                if (!RunOnce([&] { hostwin::FailCall(function, n, persistent); }, closeMayLeak).hit) break;
                ASSERT_LT(n, 200u) << "faults never stopped";
            }
            EXPECT_GT(n, 1u) << function << " was called";
        }
    }
}

// An allocation that fails for the root or the hub fails the build as a
// whole; one that fails for a reader's node leaves that reader out of a build
// that succeeds.  Both outcomes occur as the failing allocation moves along.
TEST_F(DiscoveryFaults, EachAllocationFailing) {
    for (bool persistent : {false, true}) {
        bool sawFailedBuild = false, sawBuildWithoutReaders = false;
        unsigned n = 1;
        for (;; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << (persistent ? " on" : ""));
            const Outcome outcome = RunOnce([&] { hostwin::FailAllocation(n, persistent); }, false);
            if (!outcome.hit) break;
            sawFailedBuild = sawFailedBuild || !outcome.built;
            sawBuildWithoutReaders = sawBuildWithoutReaders || (outcome.built && outcome.readers < expected.size());
            ASSERT_LT(n, 200u);
        }
        EXPECT_GT(n, 1u);
        EXPECT_TRUE(sawFailedBuild);
        EXPECT_TRUE(sawBuildWithoutReaders);
    }
}

// The first open is the legacy key's; the second, the first instance's.
TEST_F(DiscoveryFaults, InstanceKeyThatCannotBeOpenedIsSkipped) {
    hostwin::FailCall("RegOpenKeyExA", 2);
    ASSERT_NE(BuildStore(), nullptr);
    EXPECT_EQ(tree::ChildIdsOf(tree::Hub()), (std::vector<std::string>{expected[1], expected[2]}));
    EXPECT_EQ(hostwin::OpenKeyCount(), 0u);
}

TEST_F(DiscoveryFaults, LegacyKeyThatCannotBeOpenedLeavesRootAndHub) {
    hostwin::FailCall("RegOpenKeyExA", 1);
    ASSERT_NE(BuildStore(), nullptr);
    EXPECT_TRUE(tree::ChildrenOf(tree::Hub()).empty());
    EXPECT_EQ(NodeCount(), 2u);
}

TEST_F(DiscoveryFaults, EnumerationFailureKeepsTheInstancesBeforeIt) {
    hostwin::FailCall("RegEnumKeyExA", 3);
    ASSERT_NE(BuildStore(), nullptr);
    EXPECT_EQ(tree::ChildIdsOf(tree::Hub()), (std::vector<std::string>{expected[0], expected[1]}));
    EXPECT_EQ(hostwin::OpenKeyCount(), 0u);
}

TEST_F(DiscoveryFaults, RegistrationMutexThatCannotBeMadeBuildsNothing) {
    hostwin::FailCall("CreateMutexA", 1);
    EXPECT_EQ(BuildStore(), nullptr);
    EXPECT_EQ(NodeCount(), 0u);
    EXPECT_EQ(RegistrationHandle(), nullptr);
    EXPECT_EQ(hostwin::OpenKeyCount(), 0u) << "the registry was not read";
    DEVINST node = 0xDEAD;
    EXPECT_FALSE(AddReaderNode(&node, "USB\\VID_1\\1"));
}

TEST_F(DiscoveryFaults, OpenKeyWhenTheRegistryRefuses) {
    ASSERT_NE(BuildStore(), nullptr);
    const DEVINST reader = tree::ChildrenOf(tree::Hub()).at(0);
    hostwin::FailCall("RegOpenKeyExA", 1);
    HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(CM_Open_DevNode_Key(reader, KEY_READ, 0, 1, &key, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(hostwin::OpenKeyCount(), 0u);
    EXPECT_TRUE(LockIsFree());
}

// While another thread holds the store lock past the time-out, every function
// gives its ordinary failure result and changes nothing.
TEST_F(DiscoveryFaults, LockNotHadInTimeGivesTheStandingResult) {
    ASSERT_NE(BuildStore(), nullptr);
    const DEVINST hub = tree::Hub();
    const size_t nodes = NodeCount();

    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        if (!LockStore()) return;
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        UnlockStore();
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hostwin::SetTimeScale(1000);

    DEVINST out = 0xDEAD;
    EXPECT_EQ(CM_Locate_DevNodeA(&out, nullptr, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(out, 0xDEADu);
    EXPECT_EQ(CM_Get_Parent(&out, hub, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(CM_Get_Child(&out, hub, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(CM_Get_Sibling(&out, hub, 0), CR_NO_SUCH_DEVNODE);
    char buffer[kDeviceIdSize] = "untouched";
    EXPECT_EQ(CM_Get_Device_IDA(hub, buffer, sizeof buffer, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_STREQ(buffer, "untouched");
    ULONG status = 7, problem = 7;
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, hub, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(status, 7u);
    HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(CM_Open_DevNode_Key(hub, KEY_READ, 0, 1, &key, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(key, nullptr);
    DEVINST added = 0xDEAD;
    EXPECT_FALSE(AddReaderNode(&added, "USB\\VID_1\\1"));
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(BuildStore(), nullptr);

    hostwin::SetTimeScale(1);
    release = true;
    holder.join();
    EXPECT_EQ(NodeCount(), nodes);
    EXPECT_EQ(hostwin::OpenKeyCount(), 0u);
}

}  // namespace
