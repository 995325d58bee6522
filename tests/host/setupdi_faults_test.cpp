// Faults injected into the making of sets: a failing allocation or platform
// call at every point in turn, once and from then on.  Each run must end in
// one of the allowed results (no set, or a set that lacks only readers whose
// entries could not be made, in their order), leave the store as it was, and
// give back every allocation, key and set.
#include <gtest/gtest.h>

#include <hostwin/control.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/exports.h"
#include "setupdi/setupdi.h"
#include "store/discovery.h"
#include "store/store.h"
#include "support/reader_registry.h"
#include "support/store_fixture.h"

namespace {

constexpr unsigned kReaders = 3;
constexpr const char kHardwareId[] = "USB\\VID_1234&PID_5678";
constexpr unsigned kMaxRuns = 5000;

std::string PathOf(unsigned i) { return "\\\\.\\vxUsbScan" + std::to_string(i); }

// The device paths of a set's members, read through the interface functions.
std::vector<std::string> PathsOf(HDEVINFO set) {
    std::vector<std::string> paths;
    for (DWORD index = 0;; ++index) {
        VxDevInfoData info = {};
        if (!SetupDiEnumDeviceInfo(set, index, &info)) break;
        VxDeviceInterfaceData iface = {};
        iface.reserved = info.devInst;
        char record[265] = {};
        auto* detail = reinterpret_cast<VxDeviceInterfaceDetailData*>(record);
        paths.push_back(SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, sizeof record, nullptr, nullptr)
                            ? detail->devicePath
                            : "<unreadable>");
    }
    return paths;
}

bool IsOrderedSubset(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    auto at = whole.begin();
    for (const std::string& item : part) {
        at = std::find(at, whole.end(), item);
        if (at == whole.end()) return false;
        ++at;
    }
    return true;
}

// A way to make the nth fallible step fail.  A local fault spoils one reader's
// entry at most when it strikes once; a failed wait for the store lock may cut
// the walk short.
struct Fault {
    const char* name;
    std::function<void(unsigned n, bool persistent)> arm;
    bool local;
};

const std::vector<Fault>& Faults() {
    static const std::vector<Fault> faults = {
        {"allocation", [](unsigned n, bool persistent) { hostwin::FailAllocation(n, persistent); }, true},
        {"RegOpenKeyExA", [](unsigned n, bool persistent) { hostwin::FailCall("RegOpenKeyExA", n, persistent); },
         true},
        {"RegQueryValueExA",
         [](unsigned n, bool persistent) { hostwin::FailCall("RegQueryValueExA", n, persistent); }, true},
        {"WaitForMultipleObjects",
         [](unsigned n, bool persistent) { hostwin::FailCall("WaitForMultipleObjects", n, persistent); }, false},
    };
    return faults;
}

class SetupDiFaults : public ReaderStoreTest {
protected:
    void SetUp() override {
        ReaderStoreTest::SetUp();
        for (unsigned i = 0; i < kReaders; ++i) {
            ASSERT_TRUE(readers::AddReaderInstance("F" + std::to_string(i), PathOf(i).c_str(), kHardwareId));
            all_.push_back(PathOf(i));
        }
        ASSERT_NE(BuildStore(), nullptr);
        // One set made and destroyed first, so that memory that lives as long as
        // the library (the store lock's mutex, counters) is not counted as leaked.
        SetupDiDestroyDeviceInfoList(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0));
    }
    void TearDown() override {
        hostwin::ClearFaults();
        ReaderStoreTest::TearDown();
    }

    // Runs `operation` with each fault at each point in turn until a run meets
    // no fault; `check` judges the outcome of each run, told whether the fault
    // was a local one that struck once.
    void Exhaust(const std::function<HDEVINFO()>& operation,
                 const std::function<void(HDEVINFO, bool hit, bool localOnce, const std::string& where)>& check) {
        for (const Fault& fault : Faults()) {
            for (bool persistent : {false, true}) {
                unsigned n = 1;
                for (; n <= kMaxRuns; ++n) {
                    const std::string where = std::string(fault.name) + (persistent ? " from " : " at ") +
                                              std::to_string(n);
                    const long allocations = hostwin::LiveAllocationCount();
                    const size_t keys = hostwin::OpenKeyCount();
                    const size_t handles = hostwin::OpenHandleCount();
                    const size_t sets = LiveSetCount();
                    bool hit = false;
                    {
                        fault.arm(n, persistent);
                        HDEVINFO set = operation();
                        hit = hostwin::FaultHit();
                        hostwin::ClearFaults();
                        check(set, hit, fault.local && !persistent, where);
                        SetupDiDestroyDeviceInfoList(set);
                    }
                    EXPECT_EQ(hostwin::LiveAllocationCount(), allocations) << where;
                    EXPECT_EQ(hostwin::OpenKeyCount(), keys) << where;
                    EXPECT_EQ(hostwin::OpenHandleCount(), handles) << where;
                    EXPECT_EQ(LiveSetCount(), sets) << where;
                    EXPECT_TRUE(StoreInvariantsHold()) << where;
                    if (::testing::Test::HasFailure() || !hit) break;
                }
                EXPECT_LT(n, kMaxRuns) << fault.name << ": the faults never ran out";
            }
        }
    }

    std::vector<std::string> all_;
};

TEST_F(SetupDiFaults, ClassDevicesGiveNoSetOrASetMissingReaders) {
    Exhaust([] { return SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0); },
            [this](HDEVINFO set, bool hit, bool localOnce, const std::string& where) {
                if (set == nullptr) {
                    EXPECT_TRUE(hit) << where << ": no set without a fault";
                    return;
                }
                const std::vector<std::string> paths = PathsOf(set);
                EXPECT_TRUE(IsOrderedSubset(paths, all_)) << where;
                if (localOnce) {
                    EXPECT_GE(paths.size() + 1, all_.size()) << where << ": more than one reader lost";
                }
                if (!hit) {
                    EXPECT_EQ(paths, all_) << where;
                }
            });
}

TEST_F(SetupDiFaults, AnEmptyListIsMadeWholeOrNotAtAll) {
    Exhaust([] { return SetupDiCreateDeviceInfoList(nullptr, nullptr); },
            [](HDEVINFO set, bool hit, bool, const std::string& where) {
                if (set == nullptr) {
                    EXPECT_TRUE(hit) << where << ": no list without a fault";
                } else {
                    EXPECT_TRUE(PathsOf(set).empty()) << where;
                }
            });
}

TEST_F(SetupDiFaults, OpeningByPathAddsTheReaderOrLeavesTheSetAsItWas) {
    // The list is made with no fault armed; the fault strikes inside the open.
    for (const Fault& fault : Faults()) {
        for (bool persistent : {false, true}) {
            unsigned n = 1;
            for (; n <= kMaxRuns; ++n) {
                const std::string where = std::string(fault.name) + (persistent ? " from " : " at ") +
                                          std::to_string(n);
                const long allocations = hostwin::LiveAllocationCount();
                const size_t keys = hostwin::OpenKeyCount();
                bool hit = false;
                {
                    HDEVINFO target = SetupDiCreateDeviceInfoList(nullptr, nullptr);
                    ASSERT_NE(target, nullptr);
                    VxDeviceInterfaceData iface = {};
                    fault.arm(n, persistent);
                    const BOOL opened = SetupDiOpenDeviceInterfaceA(target, PathOf(1).c_str(), 0, &iface);
                    hit = hostwin::FaultHit();
                    hostwin::ClearFaults();
                    const std::vector<std::string> paths = PathsOf(target);
                    if (opened) {
                        EXPECT_EQ(paths, std::vector<std::string>{PathOf(1)}) << where;
                        EXPECT_NE(iface.reserved, 0u) << where;
                    } else {
                        EXPECT_TRUE(hit) << where << ": refused without a fault";
                        EXPECT_TRUE(paths.empty()) << where << ": a failed open changed the set";
                        EXPECT_EQ(iface.reserved, 0u) << where;
                    }
                    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(target));
                }
                EXPECT_EQ(hostwin::LiveAllocationCount(), allocations) << where;
                EXPECT_EQ(hostwin::OpenKeyCount(), keys) << where;
                EXPECT_TRUE(StoreInvariantsHold()) << where;
                if (::testing::Test::HasFailure() || !hit) break;
            }
            EXPECT_LT(n, kMaxRuns) << fault.name;
        }
    }
}

}  // namespace
