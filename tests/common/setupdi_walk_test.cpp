// Walks of the tree while readers leave: readers removed from the store, as
// the monitor removes them on the driver's word, at moments spread evenly over
// one walk, in many trials.  Whatever the moment, a set lists every reader
// that stays (each once, in creation order, a removed one or not), and the
// temporary set behind opening by path finds the reader that stays last.  The
// same cases in the host build and under Wine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exports.h"
#include "setupdi/setupdi.h"
#include "store/discovery.h"
#include "store/store.h"
#include "support/reader_registry.h"
#include "support/store_fixture.h"
#include "support/tree_walk.h"
#ifdef _WIN32
#include <process.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kReaders = 4;  // W0 to W3 under the hub
constexpr unsigned kMoments = 50;  // removal moments spread over one walk
constexpr unsigned kRounds = 6;    // trials at each moment, per case and operation

std::string PathOf(unsigned i) { return "\\\\.\\vxUsbScanW" + std::to_string(i); }

// A thread that, once told to go, waits `delay` without sleeping and then
// removes its nodes, one right after the other.
struct Removal {
    std::vector<DEVINST> nodes;
    Clock::duration delay{};
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::atomic<unsigned> removed{0};
};

unsigned WINAPI RemoveAtTheMoment(void* context) {
    auto* removal = static_cast<Removal*>(context);
    removal->ready = true;
    while (!removal->go.load()) {
    }
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < removal->delay) {
    }
    for (DEVINST node : removal->nodes) removal->removed += RemoveNode(node) ? 1 : 0;
    return 0;
}

using tree::MembersOf;

// True when `members` are readers of `readers` in their order, each once,
// with every reader that is not leaving among them.
bool ListsEveryReaderThatStays(const std::vector<DEVINST>& members, const std::vector<DEVINST>& readers,
                               const std::vector<unsigned>& leaving) {
    size_t at = 0;
    for (unsigned i = 0; i < readers.size(); ++i) {
        const bool listed = at < members.size() && members[at] == readers[i];
        if (listed) ++at;
        bool leaves = false;
        for (unsigned gone : leaving) leaves = leaves || gone == i;
        if (!listed && !leaves) return false;
    }
    return at == members.size();
}

enum class Operation { kClassDevices, kOpenByPath };

struct Case {
    const char* name;
    std::vector<unsigned> leaving;  // indexes of the readers removed
};

const Case kCases[] = {
    {"the second reader leaves", {1}},
    {"the second and third readers leave in a burst", {1, 2}},
};

class SetupDiWalk : public ReaderStoreTest {
protected:
    void SetUp() override {
        ReaderStoreTest::SetUp();
        for (unsigned i = 0; i < kReaders; ++i) {
            ASSERT_TRUE(readers::AddReaderInstance("W" + std::to_string(i), PathOf(i).c_str(),
                                                   "USB\\VID_1234&PID_5678"));
        }
    }

    // A fresh store and its readers in order.
    static std::vector<DEVINST> Rebuild() {
        DestroyStore();
        if (BuildStore() == nullptr) return {};
        return tree::ChildrenOf(tree::Hub());
    }

    // The time of one whole enumeration, the median of a few.
    static Clock::duration WalkTime() {
        std::vector<Clock::duration> times;
        for (int i = 0; i < 15; ++i) {
            const Clock::time_point start = Clock::now();
            HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
            times.push_back(Clock::now() - start);
            SetupDiDestroyDeviceInfoList(set);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

    // Runs the operation while the case's readers are removed `delay` after
    // its start; true when it found every reader that stays.
    static bool RunTrial(Operation operation, const Case& c, const std::vector<DEVINST>& readers,
                         Clock::duration delay) {
        Removal removal;
        for (unsigned i : c.leaving) removal.nodes.push_back(readers[i]);
        removal.delay = delay;
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RemoveAtTheMoment, &removal, 0, nullptr));
        EXPECT_NE(thread, nullptr);
        if (thread == nullptr) return false;
        while (!removal.ready.load()) {
        }
        removal.go = true;
        bool found = false;
        if (operation == Operation::kClassDevices) {
            HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
            found = ListsEveryReaderThatStays(MembersOf(set), readers, c.leaving);
            SetupDiDestroyDeviceInfoList(set);
        } else {
            HDEVINFO list = SetupDiCreateDeviceInfoList(nullptr, nullptr);
            VxDeviceInterfaceData iface = {};
            found = SetupDiOpenDeviceInterfaceA(list, PathOf(kReaders - 1).c_str(), 0, &iface) &&
                    iface.reserved == readers[kReaders - 1] && MembersOf(list).size() == 1;
            SetupDiDestroyDeviceInfoList(list);
        }
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_EQ(removal.removed.load(), c.leaving.size()) << "the readers were removed";
        return found;
    }
};

TEST_F(SetupDiWalk, ReadersThatStayAreListedAndOpenWhateverTheMomentOthersLeave) {
    ASSERT_EQ(Rebuild().size(), kReaders);
    const Clock::duration walk = WalkTime();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (Operation operation : {Operation::kClassDevices, Operation::kOpenByPath}) {
            const char* what = operation == Operation::kClassDevices ? "a set of class devices lacked a reader that "
                                                                       "stays"
                                                                     : "the reader that stays last did not open "
                                                                       "by its path";
            unsigned missed = 0;
            unsigned trials = 0;
            for (unsigned round = 0; round < kRounds; ++round) {
                for (unsigned moment = 0; moment < kMoments; ++moment) {
                    const std::vector<DEVINST> readers = Rebuild();
                    ASSERT_EQ(readers.size(), kReaders);
                    ++trials;
                    if (!RunTrial(operation, c, readers, walk * moment / kMoments)) ++missed;
                }
            }
            EXPECT_EQ(missed, 0u) << what << " in " << missed << " of " << trials << " trials (one walk takes "
                                  << std::chrono::duration_cast<std::chrono::microseconds>(walk).count() << " us)";
        }
    }
}

}  // namespace
