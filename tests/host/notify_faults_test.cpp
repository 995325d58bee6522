// Fault injection over a whole registration: register, an arrival and a
// removal through the monitor, unregister.  For each platform call that the
// start, the thread and the stop make, and for allocations, the Nth call
// fails (once, or from then on) or raises, for N = 1, 2, ... until a run hits
// no fault.  Every run must end without a crash or a hang, with a documented
// result, and with nothing left behind once the registration is ended:
// no thread, no store, no open handle, no module reference and no
// allocation, apart from the request buffers that a forced end leaves to the
// driver on purpose.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame/module.h"
#include "notify_support.h"
#include "support/reader_registry.h"

namespace {

using namespace notify_test;
namespace device = hostwin::device;
namespace window = hostwin::window;
using Clock = std::chrono::steady_clock;

enum class Mode { kOnce, kPersistent };

const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::kOnce:
            return "once";
        case Mode::kPersistent:
            return "from then on";
    }
    return "?";
}

bool MonitorGone() {
    const MonitorContext* monitor = ActiveMonitor();
    const HANDLE thread = monitor != nullptr ? monitor->thread : nullptr;
    if (thread == nullptr) return true;
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
}

// Whether the monitor is waiting for its next event (or has ended).
bool MonitorSettled() { return MonitorGone() || ActiveMonitor()->span.load() == kSpanSafe; }

// Completes the oldest pending request with `record` and waits until the
// monitor has handled it: it issues the slot's request again, or it ends.
bool Deliver(const Record& record) {
    if (device::PendingCount() == 0) return true;
    const unsigned issued = hostwin::CallCount("DeviceIoControl");
    if (!device::CompleteAt(0, record.data(), record.size(), kDriverEventRecordSize)) return true;
    return Eventually([&] { return MonitorGone() || hostwin::CallCount("DeviceIoControl") > issued; }) &&
           Eventually(MonitorSettled);
}

struct RunResult {
    HDEVNOTIFY handle = nullptr;
    BOOL unregistered = FALSE;
    bool progressed = true;  // every wait for the monitor ended in time
    DWORD thread = 0;        // the monitor's, when one was started
};

// Whether the monitor thread ends (by itself, or ended forcibly) in time.
bool MonitorEnds(DWORD thread) { return hostwin::ThreadExitCode(thread, 5000 * 1000) != STILL_ACTIVE; }

// Made before any fault is armed: the run itself allocates nothing.
const Record kArrival = Arrival("Root\\LEGACY_USBvxFP\\ARRIVED", "\\\\.\\vxUsbScanA");
const Record kRemoval = Removal("root\\legacy_usbvxfp\\0000", "\\\\.\\vxUsbScan0");

RunResult RunRegistration(HWND recipient) {
    RunResult run;
    VxBroadcastDeviceInterface filter = InterfaceFilter();
    run.handle = RegisterDeviceNotificationA(recipient, &filter, 0);
    const MonitorContext* monitor = ActiveMonitor();
    const DWORD thread = monitor != nullptr && monitor->thread != nullptr ? monitor->threadId : 0;
    run.progressed = Eventually(MonitorSettled) && Deliver(kArrival) && Deliver(kRemoval);
    run.unregistered = UnregisterDeviceNotification(run.handle);
    // The monitor ends by itself after the unregistration has returned; what
    // it holds (the store lock's record of its thread, say) goes with its end.
    run.thread = thread;
    if (thread != 0 && run.unregistered) run.progressed = MonitorEnds(thread) && run.progressed;
    return run;
}

void Arm(const char* function, unsigned n, Mode mode) {
    if (function == nullptr) {
        hostwin::FailAllocation(n, mode == Mode::kPersistent);
    } else {
        hostwin::FailCall(function, n, mode == Mode::kPersistent);
    }
}

class NotifyFaults : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        hostwin::ResetControls();
        device::Reset();
        device::SetPresent(true);
        ASSERT_TRUE(readers::AddReaderInstance("0000", "\\\\.\\vxUsbScan0", "USB\\VID_1234&PID_0001"));
        window_ = window::Create();
        module_ = LoadLibraryA("vxCfgMgr.dll");
        SetLibraryModule(module_);
        hostwin::SetTimeScale(1000);  // the stop's 10 s become 10 ms
        FindNode(1);                  // the store lock exists from its first use on
        // One clean run first: what a run may leave on first use (the node
        // list's storage, say) is then in the baseline.
        const RunResult clean = RunRegistration(window_);
        ASSERT_NE(clean.handle, nullptr);
        ASSERT_EQ(clean.unregistered, TRUE);
        ASSERT_EQ(window::Messages(window_).size(), 2u) << "the clean run reports the arrival and the removal";
        handles_ = OpenHandlesBesideTheLock();
        keys_ = hostwin::OpenKeyCount();
        references_ = hostwin::ModuleReferenceCount();
    }
    void TearDown() override {
        hostwin::ClearFaults();
        UnregisterDeviceNotification(nullptr);
        SetLibraryModule(nullptr);
        FreeLibrary(module_);
        window::DestroyAll();
        device::Reset();
        readers::RemoveAllReaderInstances();
        hostwin::ResetControls();
    }

    // Runs the registration with the fault armed and checks what it leaves.
    // False when the run hit no fault: the loop is done.
    bool RunWithFault(const char* function, unsigned n, Mode mode) {
        const std::string what = std::string(function ? function : "allocation") + " #" + std::to_string(n) + " " +
                                 ModeName(mode);
        const HWND recipient = window::Create();
        const long allocations = hostwin::LiveAllocationCount();
        Arm(function, n, mode);
        const RunResult run = RunRegistration(recipient);
        const bool hit = hostwin::FaultHit();
        hostwin::ClearFaults();
        EXPECT_TRUE(run.progressed) << what << ": the monitor neither went on nor ended";
        if (!hit) {
            EXPECT_NE(run.handle, nullptr) << what;
            EXPECT_EQ(run.unregistered, TRUE) << what;
        }
        if (run.handle == nullptr) {
            EXPECT_TRUE(hit) << what;
            EXPECT_TRUE(window::Messages(recipient).empty()) << what << ": a failed registration reports nothing";
        }
        for (const auto& m : window::Messages(recipient)) {
            EXPECT_TRUE(m.wParam == 0x8000 || m.wParam == 0x8004) << what;
            EXPECT_EQ(ReadBroadcast(m).deviceType, 5u) << what;
        }
        // An unregistration that failed (a lock or a close that failed) can
        // be made again; it then ends the registration.
        EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE) << what;
        if (run.thread != 0) {
            EXPECT_TRUE(MonitorEnds(run.thread)) << what;
        }
        EXPECT_EQ(ActiveMonitor(), nullptr) << what;
        EXPECT_EQ(Root(), 0u) << what << ": the store is torn down";
        EXPECT_EQ(device::PendingCount(), 0u) << what;
        window::Destroy(recipient);
        // The process is sound afterwards: a clean registration works in
        // full, and its teardown gives back what a failed build may have kept.
        const HWND next = window::Create();
        const RunResult clean = RunRegistration(next);
        EXPECT_TRUE(clean.progressed && clean.handle != nullptr && clean.unregistered == TRUE) << what;
        EXPECT_EQ(window::Messages(next).size(), 2u) << what << ": the next registration reports both events";
        window::Destroy(next);
        CheckNothingLeft(what, function, mode, allocations);
        return hit;
    }

    void CheckNothingLeft(const std::string& what, const char* function, Mode mode, long allocations) {
        // A send that failed sets its broadcast record aside until the
        // module's unload, which this stands for.
        const bool setAside = BroadcastsSetAside();
        ReleaseSetAsideBroadcasts();
        // A key whose close failed stays open in the layer.
        const size_t keys = hostwin::OpenKeyCount();
        if (function == nullptr || std::string(function) != "RegCloseKey") {
            EXPECT_EQ(keys, keys_) << what;
        }
        keys_ = keys;
        // A thread ended forcibly keeps its module reference, and the request
        // buffers that the driver may still write stay allocated.  Once a
        // send has given up, every monitor that ends before the unload keeps
        // its reference too: here the run's and the clean run's.
        const long references = hostwin::ModuleReferenceCount();
        const long kept = references - references_;
        const bool forced = kept >= 1;
        EXPECT_TRUE(kept == 0 || kept == 1 || (setAside && kept == 2)) << what << ": " << kept << " references kept";
        const long leaked = hostwin::LiveAllocationCount() - allocations;
        const bool slotsMayStay = forced || (function != nullptr && (std::string(function) == "CancelIo" ||
                                                                     std::string(function) == "WaitForMultipleObjects"));
        // A thread ended forcibly whose end could not be seen (its wait
        // failing) keeps its context too.
        EXPECT_TRUE(leaked == 0 || (slotsMayStay && leaked > 0 && leaked <= kSlotCount + 1))
            << what << ": " << leaked << " allocations left";
        references_ = references;
        // A close that failed leaves its handle open in the layer.
        const size_t handles = OpenHandlesBesideTheLock();
        const bool closeFailed = function != nullptr && std::string(function) == "CloseHandle";
        // Whether the monitor finishes within the stop's time (10 ms here) or
        // is ended forcibly depends on the machine's load; with the waits
        // failing, the forced end cannot be seen, and the context that stays
        // keeps its handles: the start's three and the slots' events.
        const bool contextMayStay =
            forced && function != nullptr && std::string(function) == "WaitForMultipleObjects";
        if (contextMayStay) {
            EXPECT_LE(handles, handles_ + 3 + kSlotCount) << what;
        } else if (!closeFailed) {
            EXPECT_EQ(handles, handles_) << what;
        } else if (mode != Mode::kPersistent) {
            EXPECT_LE(handles, handles_ + 1) << what;
        }
        handles_ = handles;
    }

    void Exhaust(const char* function, Mode mode) {
        unsigned n = 1;
        for (; n <= 400; ++n) {
            if (!RunWithFault(function, n, mode)) break;
            if (HasFatalFailure()) return;
        }
        EXPECT_LE(n, 400u) << "a fault was still hit at call 400";
        EXPECT_GT(n, 1u) << (function ? function : "allocation") << " is never reached by a registration";
    }

    HWND window_ = nullptr;
    HMODULE module_ = nullptr;
    size_t handles_ = 0;
    size_t keys_ = 0;
    long references_ = 0;
};

TEST_P(NotifyFaults, EachCallFailingOnce) { Exhaust(GetParam(), Mode::kOnce); }
TEST_P(NotifyFaults, EachCallFailingFromThenOn) { Exhaust(GetParam(), Mode::kPersistent); }

INSTANTIATE_TEST_SUITE_P(PlatformCalls, NotifyFaults,
                         // ReleaseMutex is left out: the store gives its lock back
                         // with it, and a release by the owner cannot fail on the
                         // platform; when it does, the lock stays taken for good.
                         ::testing::Values("CreateFileA", "CreateEventA", "GetModuleFileNameA", "LoadLibraryA",
                                           "_beginthreadex", "CreateMutexA", "WaitForMultipleObjects",
                                           "DeviceIoControl", "GetOverlappedResult", "ResetEvent", "SetEvent",
                                           "SendMessageTimeoutA", "CancelIo", "CloseHandle", "GetWindowThreadProcessId",
                                           "RegOpenKeyExA", "RegEnumKeyExA", "RegQueryValueExA", "RegCloseKey"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name[0] == '_' ? name.substr(1) : name;
                         });

class NotifyAllocationFaults : public NotifyFaults {};

TEST_F(NotifyAllocationFaults, EachAllocationFailingOnce) { Exhaust(nullptr, Mode::kOnce); }
TEST_F(NotifyAllocationFaults, EachAllocationFailingFromThenOn) { Exhaust(nullptr, Mode::kPersistent); }

}  // namespace
