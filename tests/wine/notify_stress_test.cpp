// The DLL under load, under Wine, as applications use it: eight threads
// enumerate readers through the SetupDi and Configuration Manager exports
// while readersim plugs and unplugs several readers as fast as it can and
// another thread keeps changing the registration.
//
// With one registration in place (its recipient taken over back and forth
// between two windows, fast ones or a slow and a fast one), every event that
// the driver accepted yields exactly one message, the messages of each reader
// come in the driver's order, and the readers listed at the end are those
// that the events leave.  The same holds when the window's handler ends the
// registration and makes a new one while readers come and go: the events that
// land in the requests of the monitor that was stopping reach the new
// registration.  Two processes of their own (share_app.exe) registered at
// once each get every event while the one that reads the driver is ended by
// force every 1.5 s and a new one joins: each loses at most what the driver
// had completed into an ended reader's three requests.  Then registrations
// are made and ended 2,000 times
// under the same load, after which the process holds as many handles and as
// much heap as before.  A thread that does not finish in time is a deadlock:
// the program reports it and ends.
//
// Short by default, for CI.  The long form sets the seconds of plugging per
// form and the number of registration cycles in the environment, e.g.
//   export VX_STRESS_SECONDS=60 VX_STRESS_CYCLES=20000
//   cmake/wine-run.sh build/target/wineprefix build/target/bin/reliability_tests.exe
// (VX_STRESS_SEED chooses the plugging sequence.)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/driver_suite.h"
#include "support/process_handles.h"
#include "support/readersim_client.h"
#include "wine/dll_client.h"
#include "wine/process_threads.h"
#include "wine/share_client.h"

namespace {

// ---- settings ----

DWORD Setting(const char* name, DWORD fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) return fallback;
    return static_cast<DWORD>(std::strtoul(value, nullptr, 10));
}

const DWORD kEventSeconds = Setting("VX_STRESS_SECONDS", 5);
const DWORD kCycles = Setting("VX_STRESS_CYCLES", 2000);
const DWORD kSeed = Setting("VX_STRESS_SEED", 20261223);
constexpr int kEnumerators = 8;
constexpr int kReaders = 6;          // ST0 .. ST5
constexpr int kInstalledAtBuild = 2;  // ST0 and ST1 have keys before the registration
constexpr DWORD kJoinMs = 30000;      // longer than any wait of the library
constexpr long kSlowUnregistrationMs = 5000;  // the stop's forced end comes after 10000
constexpr DWORD kReaderLifeMs = 1500;          // how long a reader process lives in the phase of two processes
constexpr size_t kLostAtAnEnd = 3;             // records completed into an ended reader's requests

std::string ReaderName(int reader) { return "ST" + std::to_string(reader); }

// The reader a message names by its interface name (the default device
// path); -1 for none of ours.
int ReaderOfInterface(const char* name) {
    const std::string prefix = readersim::DefaultReaderPath("ST");
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return -1;
    const char* digit = name + prefix.size();
    if (digit[0] < '0' || digit[0] >= '0' + kReaders || digit[1] != 0) return -1;
    return digit[0] - '0';
}

// The reader a device ID names; -1 for none of ours.
int ReaderOfId(const std::string& id) {
    for (int reader = 0; reader < kReaders; ++reader) {
        if (id == readersim::ReaderDeviceId(ReaderName(reader))) return reader;
    }
    return -1;
}

// ---- the process's resources ----

struct HeapUse {
    size_t bytes = 0;
    size_t blocks = 0;
};

// The busy blocks of every heap of the process, the C runtime's among them.
HeapUse BusyHeap() {
    HeapUse use;
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                use.bytes += entry.cbData;
                ++use.blocks;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return use;
}

// ---- threads and windows ----

// A thread that can be waited for with a limit.
class Worker {
public:
    explicit Worker(std::function<void()> body) : body_(std::move(body)) {
        handle_ = CreateThread(nullptr, 0, &Worker::Run, this, 0, nullptr);
    }
    ~Worker() {
        if (handle_ != nullptr) {
            WaitForSingleObject(handle_, INFINITE);
            CloseHandle(handle_);
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    bool started() const { return handle_ != nullptr; }

    // Waits for the thread's end.  A thread that has neither ended nor moved
    // `progress` on (when given) for kJoinMs is deadlocked, and the process
    // cannot go on: it is reported and ended.
    void JoinOrEnd(const char* what, const std::atomic<long>* progress = nullptr) {
        if (handle_ == nullptr) return;
        long seen = progress != nullptr ? progress->load() : 0;
        for (DWORD still = 0; WaitForSingleObject(handle_, 1000) != WAIT_OBJECT_0;) {
            const long now = progress != nullptr ? progress->load() : 0;
            still = now != seen ? 0 : still + 1000;
            seen = now;
            if (still >= kJoinMs) {
                std::fprintf(stderr, "DEADLOCK: %s has not gone on within %lu ms\n", what,
                             static_cast<unsigned long>(kJoinMs));
                std::fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
        CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    static DWORD WINAPI Run(void* self) {
        static_cast<Worker*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    HANDLE handle_ = nullptr;
};

// A hidden top-level window on a thread of its own with a message loop; its
// handler runs for each WM_DEVICECHANGE while the sender waits.  It keeps
// nothing of the messages itself, so it allocates nothing per message.
class StressWindow {
public:
    using Handler = std::function<void(WPARAM kind, const VxBroadcastDeviceInterface* record)>;

    explicit StressWindow(Handler handler) : handler_(std::move(handler)) {
        ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::make_unique<Worker>([this] { Run(); });
        WaitForSingleObject(ready_, 10000);
    }
    ~StressWindow() {
        if (hwnd_ != nullptr) PostMessageA(hwnd_, WM_CLOSE, 0, 0);
        thread_->JoinOrEnd("a window's thread");
        CloseHandle(ready_);
    }
    StressWindow(const StressWindow&) = delete;
    StressWindow& operator=(const StressWindow&) = delete;
    HWND hwnd() const { return hwnd_; }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<StressWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (message == WM_DEVICECHANGE) {
            if (self != nullptr) self->handler_(wParam, reinterpret_cast<const VxBroadcastDeviceInterface*>(lParam));
            return TRUE;
        }
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }

    void Run() {
        static const bool registered = [] {
            WNDCLASSA windowClass = {};
            windowClass.lpfnWndProc = &StressWindow::Procedure;
            windowClass.hInstance = GetModuleHandleA(nullptr);
            windowClass.lpszClassName = "vxStressWindow";
            return RegisterClassA(&windowClass) != 0;
        }();
        if (registered) {
            hwnd_ = CreateWindowExA(0, "vxStressWindow", "", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                    GetModuleHandleA(nullptr), nullptr);
        }
        if (hwnd_ != nullptr) SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetEvent(ready_);
        if (hwnd_ == nullptr) return;
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    }

    Handler handler_;
    HWND hwnd_ = nullptr;
    HANDLE ready_ = nullptr;
    std::unique_ptr<Worker> thread_;
};

// ---- the load ----

uint32_t NextRandom(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

// What the enumerating threads saw that an application must never see.
struct Anomalies {
    std::mutex mutex;
    std::atomic<long> count{0};
    std::string first;

    void Note(const std::string& what) {
        if (count++ == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            first = what;
        }
    }
};

// One enumeration, checked: a member whose node has gone answers no ID and
// never comes back; each ID is one of our readers', each path the path of
// the member's own reader; with `unique`, no reader is listed twice (the
// events under way never give one reader two nodes).
void EnumerateAndCheck(const DllClient& dll, bool unique, Anomalies* anomalies, std::atomic<long>* vanished) {
    std::vector<DllClient::Member> members;
    if (!dll.Enumerate(&members)) {
        anomalies->Note("no set of class devices");
        return;
    }
    bool listed[kReaders] = {};
    for (const DllClient::Member& member : members) {
        if (!member.hasId) {
            ++*vanished;
            if (member.hasInterface) anomalies->Note("a member without a node has an interface");
            continue;
        }
        const int reader = ReaderOfId(member.id);
        if (reader < 0) {
            anomalies->Note("a member that is none of the readers: " + member.id);
            continue;
        }
        if (unique && listed[reader]) anomalies->Note("one reader listed twice: " + member.id);
        listed[reader] = true;
        if (member.hasPath && member.path != readersim::DefaultReaderPath(ReaderName(reader))) {
            anomalies->Note("the path of another reader: " + member.id + " " + member.path);
        }
    }
}

// The plugging thread's side: the events that the driver accepted, in its
// order, and the readers they leave listed, in the tree's order.
struct Plugger {
    struct Posted {
        int reader;
        DWORD kind;
    };
    std::vector<Posted> posted;
    std::vector<std::string> listed;  // device IDs: build order first, then arrivals
    bool plugged[kReaders] = {};
    long queueFullWaits = 0;
    DWORD error = ERROR_SUCCESS;

    // Gives the first kInstalledAtBuild readers their keys, so that the
    // registration's build lists them; the first failure of the registry.
    DWORD InstallReadersAtBuild() {
        for (int reader = 0; reader < kInstalledAtBuild; ++reader) {
            const std::string name = ReaderName(reader);
            const DWORD written =
                readersim::WriteReaderKey(name, readersim::DefaultReaderPath(name), readersim::kDefaultHardwareId);
            if (written != ERROR_SUCCESS) return written;
            plugged[reader] = true;
            listed.push_back(readersim::ReaderDeviceId(name));
        }
        return ERROR_SUCCESS;
    }

    // Plugs or unplugs one reader chosen at random; when the driver's queue is
    // full, waits and tries again until `stop`.
    void Step(readersim::Control& control, uint32_t* random, const std::atomic<bool>& stop) {
        const int reader = static_cast<int>(NextRandom(random) % kReaders);
        const std::string name = ReaderName(reader);
        const bool arrival = !plugged[reader];
        for (;;) {
            DWORD result;
            if (arrival) {
                readersim::PlugOptions options;
                options.name = name;
                result = readersim::PlugReader(control, options);
            } else {
                readersim::UnplugOptions options;
                options.name = name;
                options.interfaceName = readersim::DefaultReaderPath(name);
                result = readersim::UnplugReader(control, options);
            }
            if (result == ERROR_SUCCESS) break;
            if (result != ERROR_NO_SYSTEM_RESOURCES) {
                error = result;
                return;
            }
            if (stop) return;
            ++queueFullWaits;
            Sleep(1);
        }
        posted.push_back({reader, arrival ? kDbtDeviceArrival : kDbtDeviceRemoveComplete});
        plugged[reader] = arrival;
        const std::string id = readersim::ReaderDeviceId(name);
        if (arrival) {
            listed.push_back(id);
        } else {
            listed.erase(std::find(listed.begin(), listed.end(), id));
        }
    }
};

// The messages as the windows took them, in the order of the sends.
struct Received {
    std::mutex mutex;
    std::vector<Plugger::Posted> messages;
    std::atomic<long> foreign{0};  // messages of no reader of ours, or without a record

    void Take(WPARAM kind, const VxBroadcastDeviceInterface* record) {
        const int reader = record != nullptr ? ReaderOfInterface(record->name) : -1;
        if (reader < 0) {
            ++foreign;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back({reader, static_cast<DWORD>(kind)});
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

class NotifyStress : public DriverSuite {
protected:
    void SetUp() override {
        ASSERT_EQ(installError_, static_cast<DWORD>(ERROR_SUCCESS)) << readersim::DescribeError(installError_);
        ASSERT_EQ(control_.Open(), static_cast<DWORD>(ERROR_SUCCESS));
        RemoveReaderKeys();
        control_.DropEvents();
        ASSERT_TRUE(dll_.Load()) << "error " << GetLastError();
    }
    void TearDown() override {
        dll_.Unregister(nullptr);
        RemoveReaderKeys();
        control_.DropEvents();
        control_.Close();
    }

    static void RemoveReaderKeys() {
        for (int reader = 0; reader < kReaders; ++reader) readersim::DeleteReaderKey(ReaderName(reader));
    }
    ReaderSimState State() {
        ReaderSimState state = {};
        control_.Query(&state);
        return state;
    }
    bool WaitForPending(DWORD count, DWORD ms) {
        for (DWORD waited = 0; waited < ms; waited += 2) {
            if (State().pendingRequests == count) return true;
            Sleep(2);
        }
        return false;
    }

    void RunEventsUnderLoad(bool slowWindow);

    readersim::Control control_;
    DllClient dll_;
};

void NotifyStress::RunEventsUnderLoad(bool slowWindow) {
    Plugger plugger;
    ASSERT_EQ(plugger.InstallReadersAtBuild(), static_cast<DWORD>(ERROR_SUCCESS));
    Received received;
    uint32_t slowRandom = kSeed ^ 0x5A5A5A5A;
    // The slow window answers as an application that enumerates and does
    // some work of its own: from a few milliseconds up to 40.
    StressWindow first([&](WPARAM kind, const VxBroadcastDeviceInterface* record) {
        received.Take(kind, record);
        if (!slowWindow) return;
        dll_.ReaderIds();
        const uint32_t r = NextRandom(&slowRandom);
        Sleep(r % 20 == 0 ? 40 : r % 6);
    });
    StressWindow second([&](WPARAM kind, const VxBroadcastDeviceInterface* record) { received.Take(kind, record); });
    ASSERT_NE(first.hwnd(), nullptr);
    ASSERT_NE(second.hwnd(), nullptr);
    const HANDLE registration = dll_.Register(first.hwnd());
    ASSERT_NE(registration, nullptr);
    ASSERT_TRUE(WaitForPending(3, 5000)) << "the monitor keeps three requests outstanding";
    ASSERT_EQ(dll_.ReaderIds(), plugger.listed);
    readersim::Control plugControl;
    ASSERT_EQ(plugControl.Open(), static_cast<DWORD>(ERROR_SUCCESS));

    // No assertion may return from here on: the threads below use this frame.
    std::atomic<bool> stopLoad{false}, stopPlugging{false};
    Anomalies anomalies;
    std::atomic<long> enumerations{0}, vanished{0}, takeovers{0}, wrongHandles{0};
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kEnumerators; ++i) {
        workers.push_back(std::make_unique<Worker>([&] {
            while (!stopLoad) {
                EnumerateAndCheck(dll_, true, &anomalies, &vanished);
                ++enumerations;
            }
        }));
    }
    // The recipient changes hands back and forth: a registration while one is
    // in place takes over the recipient and gives the same handle.
    Worker registrar([&] {
        for (bool toSecond = true; !stopLoad; toSecond = !toSecond) {
            if (dll_.Register(toSecond ? second.hwnd() : first.hwnd()) != registration) ++wrongHandles;
            ++takeovers;
            Sleep(3);
        }
    });
    uint32_t random = kSeed;
    const DWORD start = GetTickCount();
    Worker plugging([&] {
        while (!stopPlugging && plugger.error == ERROR_SUCCESS) plugger.Step(plugControl, &random, stopPlugging);
    });
    Sleep(kEventSeconds * 1000);
    stopPlugging = true;
    plugging.JoinOrEnd("the plugging thread");
    const DWORD plugged = GetTickCount() - start;

    // Every event the driver accepted is handled: the driver holds none, the
    // monitor has its three requests out again, and the windows have taken
    // one message for each, or they never will.
    DWORD settled = 0;
    for (DWORD waited = 0; waited < 20000; waited += 5, Sleep(5)) {
        const ReaderSimState state = State();
        if (received.Count() >= plugger.posted.size() && state.queuedEvents == 0 && state.pendingRequests == 3) {
            settled = GetTickCount() - start;
            break;
        }
    }
    stopLoad = true;
    registrar.JoinOrEnd("the registering thread");
    for (auto& worker : workers) worker->JoinOrEnd("an enumerating thread");

    EXPECT_EQ(plugger.error, static_cast<DWORD>(ERROR_SUCCESS)) << readersim::DescribeError(plugger.error);
    EXPECT_NE(settled, 0u) << "the events have not all been handled within 20 s";
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        EXPECT_EQ(received.messages.size(), plugger.posted.size()) << "one message for each event";
        for (int reader = 0; reader < kReaders; ++reader) {
            std::vector<DWORD> sent, taken;
            for (const auto& p : plugger.posted) {
                if (p.reader == reader) sent.push_back(p.kind);
            }
            for (const auto& m : received.messages) {
                if (m.reader == reader) taken.push_back(m.kind);
            }
            EXPECT_EQ(taken, sent) << "the messages of " << ReaderName(reader) << " in the driver's order";
        }
    }
    EXPECT_EQ(received.foreign.load(), 0) << "messages that name none of the readers";
    EXPECT_EQ(dll_.ReaderIds(), plugger.listed) << "the readers that the events leave";
    EXPECT_EQ(anomalies.count.load(), 0) << anomalies.first;
    EXPECT_EQ(wrongHandles.load(), 0) << "a registration in place gives its handle";
    EXPECT_GT(enumerations.load(), 0);
    EXPECT_GT(takeovers.load(), 0);
    EXPECT_EQ(dll_.Unregister(registration), TRUE);
    EXPECT_TRUE(WaitForPending(0, 5000)) << "the requests are cancelled";

    std::printf("[ stress ] %s windows: %zu events (%ld queue-full waits) in %lu ms, %zu messages, settled at %lu ms; "
                "%ld enumerations (%ld members gone while listed), %ld takeovers\n",
                slowWindow ? "slow and fast" : "fast", plugger.posted.size(), plugger.queueFullWaits,
                static_cast<unsigned long>(plugged), received.Count(), static_cast<unsigned long>(settled),
                enumerations.load(), vanished.load(), takeovers.load());
}

TEST_F(NotifyStress, EveryEventOnceInTheDriversOrderWithFastWindows) { RunEventsUnderLoad(false); }

TEST_F(NotifyStress, EveryEventOnceInTheDriversOrderWithSlowAndFastWindows) { RunEventsUnderLoad(true); }

// The window's handler ends the registration and makes a new one while
// readersim plugs and unplugs and threads enumerate.  It does so when every
// event posted so far has reached it (then the new tree, built from the
// registry, is what the events leave), with the plugging held off meanwhile,
// and then plugs or unplugs a reader itself: the monitor waits in its send
// with two requests outstanding, which the driver completes first.  Every
// event reaches the window once, in the driver's order, and the readers
// listed at the end are those that the events leave.
TEST_F(NotifyStress, EveryEventReachesTheRegistrationInPlaceWhenTheHandlerRegistersAgain) {
    Plugger plugger;
    ASSERT_EQ(plugger.InstallReadersAtBuild(), static_cast<DWORD>(ERROR_SUCCESS));
    readersim::Control plugControl;
    ASSERT_EQ(plugControl.Open(), static_cast<DWORD>(ERROR_SUCCESS));
    std::mutex posting;  // held by whoever posts an event, and by the handler while it registers anew
    const std::atomic<bool> never{false};
    std::atomic<bool> stopPlugging{false}, stopLoad{false};
    Received received;
    std::atomic<long> reregistrations{0}, failedRegistrations{0}, wrongTrees{0};
    uint32_t random = kSeed;
    uint32_t handlerRandom = kSeed ^ 0x0F0F0F0F;
    StressWindow window([&](WPARAM kind, const VxBroadcastDeviceInterface* record) {
        received.Take(kind, record);
        if (NextRandom(&handlerRandom) % 2 != 0) return;
        std::lock_guard<std::mutex> lock(posting);
        if (received.Count() != plugger.posted.size()) return;
        dll_.Unregister(nullptr);
        if (dll_.Register(window.hwnd()) == nullptr) ++failedRegistrations;
        // The new tree holds the installed readers in the registry's order,
        // which is by name under Wine.
        std::sort(plugger.listed.begin(), plugger.listed.end());
        if (dll_.ReaderIds() != plugger.listed) ++wrongTrees;
        ++reregistrations;
        if (plugger.error == ERROR_SUCCESS) plugger.Step(plugControl, &random, never);
    });
    ASSERT_NE(window.hwnd(), nullptr);
    ASSERT_NE(dll_.Register(window.hwnd()), nullptr);
    ASSERT_TRUE(WaitForPending(3, 5000));

    // No assertion may return from here on: the threads below use this frame.
    Anomalies anomalies;
    std::atomic<long> enumerations{0}, vanished{0};
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kEnumerators / 2; ++i) {
        workers.push_back(std::make_unique<Worker>([&] {
            while (!stopLoad) {
                EnumerateAndCheck(dll_, true, &anomalies, &vanished);
                ++enumerations;
            }
        }));
    }
    const DWORD start = GetTickCount();
    // Bursts of one to eight events, each followed by a wait until all have
    // reached the window; the last one's handler may register anew.  The
    // plugger never holds `posting` while it waits.
    const std::atomic<bool> noWait{true};
    Worker plugging([&] {
        uint32_t burstRandom = kSeed ^ 0x3C3C3C3C;
        while (!stopPlugging && plugger.error == ERROR_SUCCESS) {
            for (uint32_t burst = 1 + NextRandom(&burstRandom) % 8; burst > 0 && !stopPlugging;) {
                std::lock_guard<std::mutex> lock(posting);
                const size_t before = plugger.posted.size();
                plugger.Step(plugControl, &random, noWait);  // a full queue is tried again
                if (plugger.posted.size() != before) --burst;
            }
            for (DWORD waited = 0; waited < 5000; waited += 1, Sleep(1)) {
                std::lock_guard<std::mutex> lock(posting);
                if (received.Count() == plugger.posted.size()) break;
            }
        }
    });
    Sleep(kEventSeconds * 1000);
    stopPlugging = true;
    plugging.JoinOrEnd("the plugging thread");
    const DWORD plugged = GetTickCount() - start;
    DWORD settled = 0;
    for (DWORD waited = 0; waited < 20000; waited += 5, Sleep(5)) {
        std::lock_guard<std::mutex> lock(posting);
        const ReaderSimState state = State();
        if (received.Count() >= plugger.posted.size() && state.queuedEvents == 0 && state.pendingRequests == 3) {
            settled = GetTickCount() - start;
            break;
        }
    }
    stopLoad = true;
    for (auto& worker : workers) worker->JoinOrEnd("an enumerating thread");

    std::lock_guard<std::mutex> lock(posting);
    EXPECT_EQ(plugger.error, static_cast<DWORD>(ERROR_SUCCESS)) << readersim::DescribeError(plugger.error);
    EXPECT_NE(settled, 0u) << "the events have not all been handled within 20 s";
    {
        std::lock_guard<std::mutex> messagesLock(received.mutex);
        EXPECT_EQ(received.messages.size(), plugger.posted.size()) << "one message for each event";
        size_t inOrder = 0;
        while (inOrder < received.messages.size() && inOrder < plugger.posted.size() &&
               received.messages[inOrder].reader == plugger.posted[inOrder].reader &&
               received.messages[inOrder].kind == plugger.posted[inOrder].kind) {
            ++inOrder;
        }
        EXPECT_EQ(inOrder, plugger.posted.size()) << "the messages follow the driver's order up to there";
    }
    EXPECT_EQ(received.foreign.load(), 0) << "messages that name none of the readers";
    EXPECT_EQ(dll_.ReaderIds(), plugger.listed) << "the readers that the events leave";
    EXPECT_EQ(anomalies.count.load(), 0) << anomalies.first;
    EXPECT_GT(reregistrations.load(), 0);
    EXPECT_EQ(failedRegistrations.load(), 0);
    EXPECT_EQ(wrongTrees.load(), 0) << "a new registration's tree is what the events left";
    EXPECT_EQ(dll_.Unregister(nullptr), TRUE);
    EXPECT_TRUE(WaitForPending(0, 5000)) << "the requests are cancelled";

    std::printf("[ stress ] handler registering anew: %zu events (%ld queue-full waits) in %lu ms, %zu messages, "
                "settled at %lu ms; %ld registrations made in the handler; %ld enumerations (%ld members gone while "
                "listed)\n",
                plugger.posted.size(), plugger.queueFullWaits, static_cast<unsigned long>(plugged), received.Count(),
                static_cast<unsigned long>(settled), reregistrations.load(), enumerations.load(), vanished.load());
}

// One process of the phase of two processes: the events posted when it
// started, when its registration had returned, and when it was ended (or the
// phase ended).
struct ProcessLife {
    std::unique_ptr<share::App> app;
    size_t readyAt = 0;
    size_t endedAt = 0;
    bool ended = false;  // by force, as the reader
};

// The posted events around one forced end of the reader: from just before
// the end to the moment the process was gone.
struct ReaderEnd {
    size_t from = 0;
    size_t to = 0;
};

// Every event posted while `life` was registered reached it once, in the
// driver's order, but for at most kLostAtAnEnd around each forced end of
// another process during its life (under Wine a process's end is signalled
// a moment before its requests at the driver are cancelled, so the events
// posted in that moment count as around it); the first fault, or "".
std::string CheckLife(share::App& app, const ProcessLife& life, const std::vector<share::Event>& posted,
                      const std::vector<ReaderEnd>& ends, size_t* lost) {
    const std::vector<share::Event> got = app.Events();
    std::vector<size_t> missing;
    if (!share::IsOrderedSubset(got, posted, &missing)) return "messages out of the driver's order or repeated";
    // A process ended by force loses what it had not handled yet: it is held
    // to the events up to the last one it got.
    size_t until = life.endedAt;
    if (life.ended) {
        until = got.empty() ? 0 : std::find(posted.begin(), posted.end(), got.back()) - posted.begin() + 1;
    }
    std::vector<size_t> lostAt(ends.size(), 0);
    for (size_t m : missing) {
        if (m < life.readyAt || m >= until) continue;
        // A removal of a reader that arrived before the registration finds no
        // node (the readers have no keys here) and sends nothing.
        if (posted[m].kind == share::kRemoval) {
            const share::Event arrival{share::kArrival, posted[m].name};
            const auto found = std::find(posted.rbegin() + static_cast<long>(posted.size() - m), posted.rend(), arrival);
            if (found == posted.rend() || static_cast<size_t>(posted.rend() - found - 1) < life.readyAt) continue;
        }
        size_t k = 0;
        // Lost records went into the ended process's requests just before
        // its end, or in the moment before they were cancelled: allow for
        // the events posted around it, three of them at most.
        while (k < ends.size() && !(m + 20 >= ends[k].from && m < ends[k].to + 20 && ends[k].to <= until)) {
            ++k;
        }
        if (k == ends.size()) {
            std::string endsText;
            for (const ReaderEnd& e : ends) endsText += " " + std::to_string(e.from) + "-" + std::to_string(e.to);
            return "event " + std::to_string(m) + " lost away from any end of a reader (registered at event " +
                   std::to_string(life.readyAt) + ", " + std::to_string(got.size()) + " received, " +
                   std::to_string(missing.size()) + " missing; ends at" + endsText + ")";
        }
        if (++lostAt[k] > kLostAtAnEnd) return "more than three events lost at one end of a reader";
        ++*lost;
    }
    return "";
}

// Two processes registered at once while readersim plugs and unplugs; every
// kReaderLifeMs the one that the shared section names as the reader (else
// the older one) is ended by force and a new one joins.  Each process counts
// every event it gets.
TEST_F(NotifyStress, EveryEventReachesEachOfTwoProcessesWhileTheReaderIsEndedTimeAfterTime) {
    const share::Script script("SP");
    std::atomic<size_t> posted{0};
    std::atomic<bool> stopPlugging{false};
    std::atomic<DWORD> plugError{ERROR_SUCCESS};
    std::vector<ProcessLife> lives;
    std::vector<ReaderEnd> ends;
    unsigned tag = 0;
    const auto join = [&]() -> bool {
        ProcessLife life;
        life.app = std::make_unique<share::App>("stress" + std::to_string(tag++), "--no-list");
        if (!life.app->started() || !life.app->WaitReady()) return false;
        // The event being posted as the registration returned may have come
        // before it: the ones after it are due.
        life.readyAt = posted + 1;
        lives.push_back(std::move(life));
        return true;
    };
    ASSERT_TRUE(join());
    ASSERT_TRUE(WaitForPending(3, 5000));
    ASSERT_TRUE(join());
    ASSERT_TRUE(WaitForPending(3, 5000)) << "one reader for the two";

    // No assertion may return from here on: the thread below uses this frame.
    Worker plugging([&] {
        readersim::Control control;
        DWORD error = control.Open();
        // About one event a millisecond: as fast as the single-process phases
        // go, and slow enough that no process falls a whole ring behind (which
        // it would survive by starting again from the newest record; the
        // tests of several processes show that).
        for (size_t i = 0; error == ERROR_SUCCESS && !stopPlugging; ++i) {
            error = script.Post(control, i, false);
            if (error == ERROR_SUCCESS) posted = i + 1;
            Sleep(1);
        }
        plugError = error;
    });
    const DWORD start = GetTickCount();
    bool joined = true;
    size_t namedAsReader = 0;
    while (joined && GetTickCount() - start + kReaderLifeMs <= kEventSeconds * 1000) {
        Sleep(kReaderLifeMs);
        // The role moves as the processes take it: the one to end is the one
        // that the section names now, else the older one.
        const DWORD readerId = share::SharedReaderProcessId();
        size_t reader = 0;
        while (lives[reader].ended) ++reader;
        for (size_t i = reader; i < lives.size(); ++i) {
            if (!lives[i].ended && lives[i].app->pid() == readerId) {
                reader = i;
                ++namedAsReader;
            }
        }
        ReaderEnd end;
        end.from = posted;
        TerminateProcess(lives[reader].app->process(), 7);
        WaitForSingleObject(lives[reader].app->process(), 20000);
        end.to = posted;
        lives[reader].ended = true;
        lives[reader].endedAt = end.to;
        ends.push_back(end);
        joined = join();
    }
    Sleep(300);  // the last one to join has events due to it too
    stopPlugging = true;
    plugging.JoinOrEnd("the plugging thread");
    const size_t total = posted;
    const std::vector<share::Event> all = script.Range(0, total);
    for (ProcessLife& life : lives) {
        if (!life.ended) life.endedAt = total;
    }
    // The two left get what the driver reported, or never will.
    DWORD settled = 0;
    for (DWORD waited = 0; waited < 20000 && settled == 0; waited += 20, Sleep(20)) {
        bool allIn = State().queuedEvents == 0;
        for (ProcessLife& life : lives) {
            if (life.ended || !allIn) continue;
            const std::vector<share::Event> got = life.app->Events();
            allIn = !got.empty() && got.back() == all.back();
        }
        if (allIn) settled = GetTickCount() - start;
    }

    EXPECT_TRUE(joined) << "a new process could not register";
    EXPECT_EQ(plugError.load(), static_cast<DWORD>(ERROR_SUCCESS)) << readersim::DescribeError(plugError);
    EXPECT_NE(settled, 0u) << "the processes left did not get the last event within 20 s";
    EXPECT_GE(ends.size(), 2u);
    size_t lostTotal = 0;
    std::string counts;
    for (size_t i = 0; i < lives.size(); ++i) {
        size_t lost = 0;
        EXPECT_EQ(CheckLife(*lives[i].app, lives[i], all, ends, &lost), "") << "process " << i;
        lostTotal += lost;
        counts += " " + std::to_string(lives[i].app->Events().size());
    }
    EXPECT_TRUE(WaitForPending(3, 5000)) << "the last reader keeps three requests";
    for (ProcessLife& life : lives) {
        if (!life.ended) {
            EXPECT_EQ(life.app->End(), 0u);
        }
    }
    EXPECT_TRUE(WaitForPending(0, 5000)) << "the last one's end cancels the requests";
    std::printf("[ stress ] two processes: %zu events, a process ended by force %zu times (%zu of them named as the "
                "reader); messages per process:%s; %zu lost at the ends; settled at %lu ms\n",
                total, ends.size(), namedAsReader, counts.c_str(), lostTotal, static_cast<unsigned long>(settled));
}

// What a run of registration cycles under load counted.
struct CycleRun {
    std::atomic<long> cycles{0};
    DWORD milliseconds = 0;
    long failedRegistrations = 0;
    long failedUnregistrations = 0;
    long slowestUnregistrationMs = 0;
    long events = 0;
    long enumerations = 0;
    DWORD plugError = ERROR_SUCCESS;
};

// `cycles` registrations made and ended on one thread while eight threads
// enumerate and readersim plugs and unplugs as fast as it can.
void RunCycles(const DllClient& dll, HWND window, readersim::Control& plugControl, DWORD cycles, Anomalies* anomalies,
               CycleRun* result) {
    CycleRun& run = *result;
    std::atomic<bool> stop{false};
    std::atomic<long> enumerations{0}, vanished{0};
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kEnumerators; ++i) {
        workers.push_back(std::make_unique<Worker>([&] {
            while (!stop) {
                EnumerateAndCheck(dll, false, anomalies, &vanished);
                ++enumerations;
            }
        }));
    }
    Worker plugging([&] {
        Plugger plugger;
        uint32_t random = kSeed;
        while (!stop && plugger.error == ERROR_SUCCESS) plugger.Step(plugControl, &random, stop);
        run.events = static_cast<long>(plugger.posted.size());
        run.plugError = plugger.error;
    });
    const DWORD start = GetTickCount();
    Worker cycling([&] {
        for (DWORD i = 0; i < cycles; ++i) {
            const HANDLE handle = dll.Register(window);
            if (handle == nullptr) ++run.failedRegistrations;
            if (i % 4 == 0) Sleep(2);  // some registrations last long enough to report events
            const DWORD before = GetTickCount();
            if (dll.Unregister(handle) != TRUE) ++run.failedUnregistrations;
            ++run.cycles;
            run.slowestUnregistrationMs = std::max<long>(run.slowestUnregistrationMs, GetTickCount() - before);
            if (run.slowestUnregistrationMs >= kSlowUnregistrationMs) break;  // no use waiting for more of them
        }
    });
    cycling.JoinOrEnd("the registering thread", &run.cycles);
    run.milliseconds = GetTickCount() - start;
    stop = true;
    plugging.JoinOrEnd("the plugging thread");
    for (auto& worker : workers) worker->JoinOrEnd("an enumerating thread");
    run.enumerations = enumerations.load();
}

class RegistrationCycles : public NotifyStress {
protected:
    // Cycles under load, after a short round of the same that lets the
    // platform make what it makes on first use; the handles and the heap are
    // measured around the second round, with the process at rest.
    void RunAndMeasure() {
        std::atomic<long> messages{0};
        StressWindow window([&](WPARAM, const VxBroadcastDeviceInterface*) { ++messages; });
        ASSERT_NE(window.hwnd(), nullptr);
        readersim::Control plugControl;
        ASSERT_EQ(plugControl.Open(), static_cast<DWORD>(ERROR_SUCCESS));
        Anomalies anomalies;
        threadsAtRest_ = ProcessThreads().size();
        CycleRun warmUp;
        RunCycles(dll_, window.hwnd(), plugControl, 20, &anomalies, &warmUp);
        Settle(window.hwnd());
        const size_t handlesBefore = handles::OpenInThisProcess();
        const HeapUse heapBefore = BusyHeap();
        ASSERT_GT(handlesBefore, 0u) << "the handle count is read";
        ASSERT_GT(heapBefore.blocks, 0u) << "the heap is walked";

        CycleRun run;
        RunCycles(dll_, window.hwnd(), plugControl, kCycles, &anomalies, &run);
        Settle(window.hwnd());
        const size_t handlesAfter = handles::OpenInThisProcess();
        const HeapUse heapAfter = BusyHeap();
        std::printf("[ stress ] %lu registration cycles in %lu ms (slowest unregistration %ld ms) with %ld events "
                    "(%ld messages), %ld enumerations; handles %zu -> %zu; heap %zu bytes in %zu blocks -> %zu bytes "
                    "in %zu blocks\n",
                    static_cast<unsigned long>(run.cycles.load()), static_cast<unsigned long>(run.milliseconds),
                    run.slowestUnregistrationMs, run.events, messages.load(), run.enumerations, handlesBefore,
                    handlesAfter, heapBefore.bytes, heapBefore.blocks, heapAfter.bytes, heapAfter.blocks);

        EXPECT_EQ(run.cycles.load(), static_cast<long>(kCycles));
        EXPECT_EQ(run.failedRegistrations, 0);
        EXPECT_EQ(run.failedUnregistrations, 0);
        EXPECT_LT(run.slowestUnregistrationMs, kSlowUnregistrationMs)
            << "an unregistration waited for the monitor's forced end";
        EXPECT_EQ(run.plugError, static_cast<DWORD>(ERROR_SUCCESS)) << readersim::DescribeError(run.plugError);
        EXPECT_GT(run.events, 0);
        EXPECT_GT(run.enumerations, 0);
        EXPECT_EQ(anomalies.count.load(), 0) << anomalies.first;
        EXPECT_EQ(handlesAfter, handlesBefore);
        EXPECT_EQ(heapAfter.bytes, heapBefore.bytes);
        EXPECT_EQ(heapAfter.blocks, heapBefore.blocks);
    }

    // No monitor left, no event queued, no reader key, every thread that the
    // round started gone, and no record of an ended thread left in the store
    // lock.  The lock gives those records (a thread handle and an event each)
    // back at a registration's teardown, and the round's last monitor and its
    // registering and enumerating threads end after the last one: a quiet
    // registration (no event, so its monitor takes no record) once they are
    // gone gives them back, and its own monitor is waited for too.
    void Settle(HWND window) {
        EXPECT_TRUE(WaitForPending(0, 5000)) << "no monitor is left";
        RemoveReaderKeys();
        control_.DropEvents();
        EXPECT_TRUE(ThreadsBackToRest()) << "the round's threads have ended";
        const HANDLE quiet = dll_.Register(window);
        EXPECT_NE(quiet, nullptr);
        if (quiet != nullptr) dll_.Unregister(quiet);
        EXPECT_TRUE(WaitForPending(0, 5000)) << "no monitor is left";
        EXPECT_TRUE(ThreadsBackToRest()) << "the quiet registration's monitor has ended";
    }
    // Whether the process is back to the threads it had at rest (counted
    // before the first round), within 10 s.
    bool ThreadsBackToRest() const {
        for (int waited = 0; waited < 10000; waited += 5) {
            if (ProcessThreads().size() <= threadsAtRest_) return true;
            Sleep(5);
        }
        return false;
    }
    size_t threadsAtRest_ = 0;
};

// Registrations made and ended under load, readersim plugging as fast as it
// can, so that events are in flight at each end and a stopping monitor always
// finds completed requests: every unregistration is prompt (a monitor ended by
// force would leave its slots behind), and afterwards the process holds the
// handles and the heap it held before.
TEST_F(RegistrationCycles, LeaveNoHandleAndNoHeapBehind) { RunAndMeasure(); }

}  // namespace
