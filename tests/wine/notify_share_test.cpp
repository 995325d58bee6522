// Several applications on one PC under Wine: each a process of its own
// (share_app.exe, or vxcfg.exe watch) with the DLL loaded and a window
// registered, readersim as the reader driver.  Every registered window of
// every process gets every arrival and removal that the driver reports after
// its registration returned, exactly once and in the driver's order, with
// its own process's tree changed before its message; one process at a time
// keeps requests at the driver, and the role passes on when that process
// unregisters, exits or is ended; a process that is slow or hung delays only
// itself, and one that falls further behind than the shared ring holds
// starts again from the newest record with its tree rebuilt.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_suite.h"
#include "support/readersim_client.h"

namespace {

constexpr DWORD kWaitMs = 10000;
constexpr DWORD kArrival = 0x8000;
constexpr DWORD kRemoval = 0x8004;

std::string BesideThisProgram(const std::string& file) {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string text(path, length);
    return text.substr(0, text.find_last_of('\\') + 1) + file;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

// The whole lines of a file that another process is writing.
std::vector<std::string> ReadLines(const std::string& path) {
    std::string text;
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
    CloseHandle(file);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return {};
    return Split(text.substr(0, end), '\n');
}

// One event as the driver reports it and as a window receives it.
struct Event {
    DWORD kind;
    std::string name;  // the interface name
    bool operator==(const Event& other) const { return kind == other.kind && name == other.name; }
};

std::string Describe(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events) text += (e.kind == kArrival ? " +" : " -") + e.name.substr(e.name.size() > 12 ? 12 : 0);
    return text;
}

// One message a process's window took, and the device IDs its process
// listed while it handled the message.
struct Received {
    Event event;
    bool listed = false;
    std::vector<std::string> ids;
    DWORD tick = 0;  // when the test saw its line
};

// A share_app.exe process, its log and its quit event.
class App {
public:
    App(const std::string& tag, const std::string& options) {
        log_ = BesideThisProgram("share-" + tag + ".log");
        DeleteFileA(log_.c_str());
        const std::string quitName = "vxShareTest." + tag + "." + std::to_string(GetCurrentProcessId());
        quit_ = CreateEventA(nullptr, TRUE, FALSE, quitName.c_str());
        const std::string program = BesideThisProgram("share_app.exe");
        std::string command = "\"" + program + "\" \"" + log_ + "\" " + quitName + " " + options;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (quit_ != nullptr && CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                               nullptr, &startup, &info)) {
            process_ = info.hProcess;
            pid_ = info.dwProcessId;
            CloseHandle(info.hThread);
        }
    }
    ~App() {
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
                SetEvent(quit_);
                if (WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
            }
            CloseHandle(process_);
        }
        if (quit_ != nullptr) CloseHandle(quit_);
        DeleteFileA(log_.c_str());
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    HANDLE process() const { return process_; }

    std::vector<std::string> Lines() const { return ReadLines(log_); }
    bool HasLine(const std::string& start) const {
        for (const std::string& line : Lines()) {
            if (line.compare(0, start.size(), start) == 0) return true;
        }
        return false;
    }
    // Until the registration has returned; false when the process ended or
    // failed first.
    bool WaitReady(DWORD ms = kWaitMs) {
        for (DWORD waited = 0; waited < ms; waited += 5, Sleep(5)) {
            if (HasLine("ready ")) return true;
            if (HasLine("failed ") || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return false;
        }
        return false;
    }
    // The messages so far; each new one gets the tick at which it was first seen.
    std::vector<Received> Messages() {
        std::vector<Received> messages;
        for (const std::string& line : Lines()) {
            if (line.compare(0, 4, "msg ") != 0) continue;
            const std::vector<std::string> parts = Split(line, ' ');
            if (parts.size() < 3) continue;
            Received r;
            r.event.kind = std::strtoul(parts[1].c_str(), nullptr, 16);
            r.event.name = parts[2];
            if (parts.size() > 3 && parts[3].compare(0, 4, "ids=") == 0) {
                r.listed = true;
                r.ids = Split(parts[3].substr(4), ',');
            }
            messages.push_back(r);
        }
        const DWORD now = GetTickCount();
        for (size_t i = 0; i < messages.size(); ++i) {
            if (i == seen_.size()) seen_.push_back(now);
            messages[i].tick = seen_[i];
        }
        return messages;
    }
    std::vector<Event> Events() {
        std::vector<Event> events;
        for (const Received& r : Messages()) events.push_back(r.event);
        return events;
    }
    bool WaitForMessages(size_t count, DWORD ms) {
        for (DWORD waited = 0; waited < ms; waited += 2, Sleep(2)) {
            if (Messages().size() >= count) return true;
        }
        return Messages().size() >= count;
    }
    // The readers it listed when told to end ("final" line).
    bool FinalIds(std::vector<std::string>* ids) const {
        for (const std::string& line : Lines()) {
            if (line.compare(0, 10, "final ids=") == 0) {
                *ids = Split(line.substr(10), ',');
                return true;
            }
        }
        return false;
    }
    std::string Value(const std::string& start) const {
        for (const std::string& line : Lines()) {
            if (line.compare(0, start.size(), start) == 0) return line.substr(start.size());
        }
        return "";
    }

    void Quit() { SetEvent(quit_); }
    // Sets the quit event and waits for the end; the exit code.
    DWORD End(DWORD ms = 20000) {
        Quit();
        return WaitEnd(ms);
    }
    DWORD WaitEnd(DWORD ms = 20000) {
        DWORD code = STILL_ACTIVE;
        if (WaitForSingleObject(process_, ms) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
        return code;
    }
    void Kill() {
        TerminateProcess(process_, 7);
        WaitForSingleObject(process_, 20000);
    }

private:
    std::string log_;
    HANDLE quit_ = nullptr;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    std::vector<DWORD> seen_;
};

// The events of the tests: reader j arrives, and from j = 1 on the reader
// before it is then removed, so that every (kind, name) is new and the tree
// after each event is known.
class Script {
public:
    explicit Script(std::string prefix) : prefix_(std::move(prefix)) {}

    static std::string Name(const std::string& prefix, size_t j) { return prefix + std::to_string(j); }
    // Event number `i` of the sequence.
    Event At(size_t i) const {
        if (i == 0) return {kArrival, Path(0)};
        const size_t j = (i + 1) / 2;
        return i % 2 == 1 ? Event{kArrival, Path(j)} : Event{kRemoval, Path(j - 1)};
    }
    std::vector<Event> Range(size_t from, size_t to) const {
        std::vector<Event> events;
        for (size_t i = from; i < to; ++i) events.push_back(At(i));
        return events;
    }
    // The device IDs present after event `i`, in the tree's order.
    std::vector<std::string> TreeAfter(size_t i) const {
        if (i == 0) return {Id(0)};
        const size_t j = (i + 1) / 2;
        if (i % 2 == 1) return {Id(j - 1), Id(j)};
        return {Id(j)};
    }
    std::string Path(size_t j) const { return readersim::DefaultReaderPath(Name(prefix_, j)); }
    std::string Id(size_t j) const { return readersim::ReaderDeviceId(Name(prefix_, j)); }
    std::string Reader(const Event& event) const { return event.name.substr(readersim::DefaultReaderPath("").size()); }

    // Posts event `i`, waiting while the driver's queue is full.
    DWORD Post(readersim::Control& control, size_t i, bool registry) const {
        const Event event = At(i);
        for (;;) {
            DWORD result;
            if (event.kind == kArrival) {
                readersim::PlugOptions options;
                options.name = Reader(event);
                options.writeRegistry = registry;
                result = readersim::PlugReader(control, options);
            } else {
                readersim::UnplugOptions options;
                options.name = Reader(event);
                options.interfaceName = event.name;
                options.removeRegistry = registry;
                result = readersim::UnplugReader(control, options);
            }
            if (result != ERROR_NO_SYSTEM_RESOURCES) return result;
            Sleep(1);
        }
    }

private:
    std::string prefix_;
};

// Whether `got` is `posted` with some events left out, in the same order,
// none twice; `missing` receives the indexes into `posted` left out.
bool IsOrderedSubset(const std::vector<Event>& got, const std::vector<Event>& posted, std::vector<size_t>* missing) {
    size_t p = 0;
    for (const Event& e : got) {
        while (p < posted.size() && !(posted[p] == e)) missing->push_back(p++);
        if (p == posted.size()) return false;
        ++p;
    }
    while (p < posted.size()) missing->push_back(p++);
    return true;
}

class NotifyShare : public DriverSuite {
protected:
    void SetUp() override {
        ASSERT_EQ(installError_, static_cast<DWORD>(ERROR_SUCCESS)) << readersim::DescribeError(installError_);
        ASSERT_EQ(control_.Open(), static_cast<DWORD>(ERROR_SUCCESS));
        control_.DropEvents();
    }
    void TearDown() override {
        control_.DropEvents();
        control_.Close();
    }

    DWORD Pending() {
        ReaderSimState state = {};
        return control_.Query(&state) == ERROR_SUCCESS ? state.pendingRequests : 0xFFFFFFFF;
    }
    DWORD Queued() {
        ReaderSimState state = {};
        return control_.Query(&state) == ERROR_SUCCESS ? state.queuedEvents : 0xFFFFFFFF;
    }
    bool WaitForPending(DWORD count, DWORD ms = kWaitMs) {
        for (DWORD waited = 0; waited < ms; waited += 2, Sleep(2)) {
            if (Pending() == count) return true;
        }
        return Pending() == count;
    }
    // Starts an application and waits until its registration has returned
    // and the driver has the three requests of the one reader.
    std::unique_ptr<App> StartApp(const std::string& tag, const std::string& options = "") {
        auto app = std::make_unique<App>(tag, options);
        EXPECT_TRUE(app->started()) << tag << ": error " << GetLastError();
        EXPECT_TRUE(app->started() && app->WaitReady()) << tag << " did not register";
        EXPECT_TRUE(WaitForPending(3)) << tag << ": one reader, three requests, whatever the number of processes";
        return app;
    }
    void PostAll(const Script& script, size_t from, size_t to, bool registry = false, DWORD pauseMs = 0) {
        for (size_t i = from; i < to; ++i) {
            ASSERT_EQ(script.Post(control_, i, registry), static_cast<DWORD>(ERROR_SUCCESS)) << "event " << i;
            if (pauseMs != 0) Sleep(pauseMs);
        }
    }
    // Every message of `app` is the posted one in order, with the tree of its
    // own process already changed when it was handled.
    static void ExpectEvery(App& app, const Script& script, size_t from, size_t to, const std::string& what) {
        EXPECT_TRUE(app.WaitForMessages(to - from, kWaitMs)) << what;
        const std::vector<Received> messages = app.Messages();
        std::vector<Event> got;
        for (const Received& r : messages) got.push_back(r.event);
        const std::vector<Event> posted = script.Range(from, to);
        EXPECT_EQ(got, posted) << what << ": every event once, in the driver's order;\n got" << Describe(got)
                               << "\n posted" << Describe(posted);
        for (size_t k = 0; k < messages.size() && k < posted.size(); ++k) {
            if (!messages[k].listed) continue;
            // Readers of earlier events may still be listed by a late
            // joiner; the event's own reader must be (not) there.
            const std::string id = readersim::ReaderDeviceId(script.Reader(messages[k].event));
            const bool present = std::find(messages[k].ids.begin(), messages[k].ids.end(), id) != messages[k].ids.end();
            EXPECT_EQ(present, messages[k].event.kind == kArrival)
                << what << ": message " << k << " handled before its process's tree changed";
        }
    }

    readersim::Control control_;
};

// Two and three applications registered at once each get every event, in
// the driver's order, from one set of requests at the driver; each lists
// the changed tree in its handler.  Each unregisters in turn and the others
// go on; the last one's end leaves no request behind.
TEST_F(NotifyShare, EveryApplicationGetsEveryEventInTheDriversOrder) {
    for (const int count : {2, 3}) {
        const Script script("MA" + std::to_string(count) + "x");
        std::vector<std::unique_ptr<App>> apps;
        for (int i = 0; i < count; ++i) apps.push_back(StartApp("all" + std::to_string(i)));
        PostAll(script, 0, 24);
        for (int i = 0; i < count; ++i) {
            ExpectEvery(*apps[i], script, 0, 24, std::to_string(count) + " apps, app " + std::to_string(i));
            std::vector<std::string> ids;
            apps[i]->Quit();
            EXPECT_EQ(apps[i]->WaitEnd(), 0u);
            ASSERT_TRUE(apps[i]->FinalIds(&ids));
            EXPECT_EQ(ids, script.TreeAfter(23)) << "app " << i << "'s tree is what the events leave";
            if (i + 1 < count) {
                EXPECT_TRUE(WaitForPending(3)) << "a remaining process reads the driver";
                // The ones still registered get what comes next.
                PostAll(script, 24 + 2 * i, 26 + 2 * i);
                for (int k = i + 1; k < count; ++k) {
                    EXPECT_TRUE(apps[k]->WaitForMessages(26 + 2 * i, kWaitMs)) << "app " << k << " after app " << i;
                }
            }
        }
        EXPECT_TRUE(WaitForPending(0)) << count << " apps: the last one's end cancels the requests";
        apps.clear();
    }
}

// A short-lived lister (register, list, unregister in a loop, as `vxcfg
// list` does each time it runs) beside a long-lived application: started
// first, the lister holds the driver and hands it back and forth; started
// second, it only takes part.  The long-lived one loses nothing.
TEST_F(NotifyShare, ShortLivedListerBesideALongLivedApplicationLosesNothing) {
    for (const bool listerFirst : {true, false}) {
        const char* what = listerFirst ? "lister first" : "application first";
        const Script script(listerFirst ? "LF" : "LS");
        std::unique_ptr<App> lister, app;
        if (listerFirst) {
            lister = std::make_unique<App>("lister", "--lister");
            ASSERT_TRUE(lister->WaitReady()) << what;
            Sleep(100);
            app = std::make_unique<App>("long", "");
        } else {
            app = std::make_unique<App>("long", "");
            ASSERT_TRUE(app->WaitReady()) << what;
            lister = std::make_unique<App>("lister", "--lister");
            ASSERT_TRUE(lister->WaitReady()) << what;
        }
        ASSERT_TRUE(app->WaitReady()) << what;
        PostAll(script, 0, 120, false, 3);
        ExpectEvery(*app, script, 0, 120, what);
        EXPECT_EQ(lister->End(), 0u) << what;
        const unsigned long cycles = std::strtoul(lister->Value("cycles ").c_str(), nullptr, 10);
        std::printf("[ share ] %s: %lu registrations of the lister while 120 events passed\n", what, cycles);
        EXPECT_GT(cycles, 10u) << what << ": the lister came and went many times meanwhile";
        EXPECT_TRUE(WaitForPending(3)) << what;
        EXPECT_EQ(app->End(), 0u) << what;
        EXPECT_TRUE(WaitForPending(0)) << what;
    }
}

// The process that reads the driver unregisters, exits while registered, or
// is ended by force while events flow.  Another takes the role at once; the
// other two get every event in one order, none twice.  Unregistering loses
// nothing; an exit or a forced end loses at most the records the driver had
// completed into the dying process's three requests, and nothing posted
// after its end.
TEST_F(NotifyShare, ReaderThatEndsHandsTheRoleOnWithoutLoss) {
    enum class End { kUnregister, kExit, kTerminate };
    const struct {
        End end;
        const char* what;
        size_t mayLose;
    } cases[] = {
        {End::kUnregister, "unregistered", 0},
        {End::kExit, "exited while registered", 3},
        {End::kTerminate, "ended by force", 3},
    };
    int run = 0;
    for (const auto& c : cases) {
        const Script script("RE" + std::to_string(run++) + "x");
        auto reader = StartApp("reader", c.end == End::kExit ? "--end exit --no-list" : "--no-list");
        auto second = StartApp("second", "--no-list");
        auto third = StartApp("third", "--no-list");
        ASSERT_TRUE(reader && second && third);
        constexpr size_t kEvents = 400;
        std::atomic<size_t> posted{0};
        std::atomic<bool> failed{false};
        std::thread driver([&] {
            readersim::Control control;
            if (control.Open() != ERROR_SUCCESS) {
                failed = true;
                return;
            }
            for (size_t i = 0; i < kEvents; ++i) {
                if (script.Post(control, i, false) != ERROR_SUCCESS) failed = true;
                posted = i + 1;
                Sleep(1);
            }
        });
        while (posted < 100) Sleep(1);
        switch (c.end) {
            case End::kUnregister:
            case End::kExit:
                reader->Quit();
                break;
            case End::kTerminate:
                TerminateProcess(reader->process(), 7);
                break;
        }
        EXPECT_EQ(WaitForSingleObject(reader->process(), kWaitMs), WAIT_OBJECT_0) << c.what;
        const size_t postedBeforeEnd = posted;
        driver.join();
        EXPECT_FALSE(failed) << c.what;
        const std::vector<Event> all = script.Range(0, kEvents);
        for (App* app : {second.get(), third.get()}) {
            for (DWORD waited = 0; waited < kWaitMs && app->Messages().size() < kEvents - c.mayLose; waited += 5) {
                Sleep(5);
            }
            Sleep(200);
            const std::vector<Event> got = app->Events();
            std::vector<size_t> missing;
            EXPECT_TRUE(IsOrderedSubset(got, all, &missing))
                << c.what << ": in the driver's order, none twice;\n got" << Describe(got);
            EXPECT_LE(missing.size(), c.mayLose) << c.what << ": events lost";
            for (size_t m : missing) {
                EXPECT_LT(m, postedBeforeEnd) << c.what << ": event " << m << " came after the reader's end";
            }
            std::printf("[ share ] reader %s after %zu events: %zu of %zu received\n", c.what, postedBeforeEnd,
                        got.size(), kEvents);
        }
        EXPECT_EQ(second->Events(), third->Events()) << c.what << ": one order for all";
        EXPECT_TRUE(WaitForPending(3)) << c.what << ": the new reader keeps three requests";
        EXPECT_EQ(Queued(), 0u) << c.what << ": the driver holds no event";
        EXPECT_EQ(second->End(), 0u);
        EXPECT_EQ(third->End(), 0u);
        EXPECT_TRUE(WaitForPending(0)) << c.what;
    }
}

// A window that takes no message for 15 s delays only its own process: the
// other process gets each event within a moment, whether the hung one reads
// the driver or only takes part.  The hung one gets them all afterwards.
TEST_F(NotifyShare, HungWindowDelaysOnlyItsOwnProcess) {
    constexpr DWORD kHangMs = 15000;
    for (const bool hungReads : {true, false}) {
        const char* what = hungReads ? "the hung process reads the driver" : "the hung process takes part";
        const Script script(hungReads ? "HR" : "HT");
        std::unique_ptr<App> hung, other;
        if (hungReads) {
            hung = StartApp("hung", "--hang " + std::to_string(kHangMs));
            other = StartApp("other");
        } else {
            other = StartApp("other");
            hung = StartApp("hung", "--hang " + std::to_string(kHangMs));
        }
        const DWORD start = GetTickCount();
        DWORD slowest = 0;
        for (size_t i = 0; i < 10; ++i) {
            const DWORD posted = GetTickCount();
            ASSERT_EQ(script.Post(control_, i, false), static_cast<DWORD>(ERROR_SUCCESS)) << what;
            ASSERT_TRUE(other->WaitForMessages(i + 1, 2000)) << what << ": event " << i << " did not come promptly";
            slowest = std::max(slowest, GetTickCount() - posted);
            Sleep(20);
        }
        EXPECT_LT(GetTickCount() - start, kHangMs / 2) << what;
        EXPECT_LT(slowest, 1000u) << what;
        std::printf("[ share ] %s: the other process's slowest message %lu ms after its event\n", what,
                    static_cast<unsigned long>(slowest));
        EXPECT_LE(hung->Messages().size(), 1u) << what << ": the hung window took no more meanwhile";
        ExpectEvery(*other, script, 0, 10, what);
        EXPECT_TRUE(hung->WaitForMessages(10, kHangMs + kWaitMs)) << what;
        ExpectEvery(*hung, script, 0, 10, std::string(what) + ", the hung one");
        EXPECT_EQ(hung->End(), 0u);
        EXPECT_EQ(other->End(), 0u);
        EXPECT_TRUE(WaitForPending(0)) << what;
    }
}

// More records than the shared ring holds (at least 256) pass while one
// process's window takes 25 ms for each message: the two quick ones get all
// of them in order; the slow one falls behind, starts again from the newest
// record with its tree rebuilt from the registry, and goes on.
TEST_F(NotifyShare, RingWrapsAroundAndAProcessThatFallsBehindStartsAgain) {
    const Script script("WR");
    constexpr size_t kEvents = 700;
    auto reader = StartApp("wrap0", "--no-list");
    auto quick = StartApp("wrap1", "--no-list");
    auto slow = StartApp("slow", "--slow 25 --no-list");
    const DWORD start = GetTickCount();
    PostAll(script, 0, kEvents, true);
    const DWORD postedMs = GetTickCount() - start;
    ExpectEvery(*reader, script, 0, kEvents, "the reader");
    ExpectEvery(*quick, script, 0, kEvents, "a quick process");

    // The slow one has handled no more than its pace allows.
    const size_t behind = slow->Messages().size();
    std::printf("[ share ] %zu events posted in %lu ms; the slow process had taken %zu by then\n", kEvents,
                static_cast<unsigned long>(postedMs), behind);
    EXPECT_LT(behind + 256, kEvents) << "the slow process fell further behind than the ring holds";
    // A last event, after which it has caught up.
    ASSERT_EQ(script.Post(control_, kEvents, true), static_cast<DWORD>(ERROR_SUCCESS));
    const Event last = script.At(kEvents);
    bool caughtUp = false;
    for (DWORD waited = 0; waited < 60000 && !caughtUp; waited += 20, Sleep(20)) {
        const std::vector<Event> got = slow->Events();
        caughtUp = !got.empty() && got.back() == last;
    }
    EXPECT_TRUE(caughtUp) << "the slow process goes on to the newest record";
    const std::vector<Event> got = slow->Events();
    std::vector<size_t> missing;
    EXPECT_TRUE(IsOrderedSubset(got, script.Range(0, kEvents + 1), &missing))
        << "what it got is in the driver's order, none twice";
    EXPECT_GT(missing.size(), 0u) << "it skipped what the ring no longer held";
    std::printf("[ share ] the slow process got %zu of %zu events\n", got.size(), kEvents + 1);
    for (App* app : {reader.get(), quick.get(), slow.get()}) {
        app->Quit();
        EXPECT_EQ(app->WaitEnd(), 0u);
        std::vector<std::string> ids;
        ASSERT_TRUE(app->FinalIds(&ids));
        EXPECT_EQ(ids, script.TreeAfter(kEvents)) << "its tree is what the events and the registry leave";
    }
    for (size_t j = 0; j <= kEvents / 2 + 1; ++j) readersim::DeleteReaderKey(Script::Name("WR", j));
}

// Two `vxcfg watch` at once print all nine of six arrivals and three
// removals, in order, each.
TEST_F(NotifyShare, TwoWatchersPrintEveryEventInOrder) {
    const std::string vxcfg = BesideThisProgram("vxcfg.exe");
    struct Watcher {
        std::string output;
        HANDLE process = nullptr;
    } watchers[2];
    for (int i = 0; i < 2; ++i) {
        watchers[i].output = BesideThisProgram("share-watch" + std::to_string(i) + ".txt");
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        const HANDLE file = CreateFileA(watchers[i].output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = file;
        startup.hStdError = file;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::string command = "\"" + vxcfg + "\" watch --seconds 15";
        PROCESS_INFORMATION info = {};
        ASSERT_TRUE(CreateProcessA(vxcfg.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                   &info))
            << GetLastError();
        CloseHandle(file);
        CloseHandle(info.hThread);
        watchers[i].process = info.hProcess;
        bool watching = false;
        for (DWORD waited = 0; waited < kWaitMs && !watching; waited += 10, Sleep(10)) {
            for (const std::string& line : ReadLines(watchers[i].output)) watching |= line.compare(0, 8, "watching") == 0;
        }
        ASSERT_TRUE(watching) << "watcher " << i << " did not start";
    }
    ASSERT_TRUE(WaitForPending(3));
    std::vector<std::string> expected;
    const char* const steps[] = {"+W0", "+W1", "+W2", "-W0", "+W3", "+W4", "-W2", "+W5", "-W4"};
    for (const char* step : steps) {
        const std::string name = step + 1;
        DWORD result;
        if (step[0] == '+') {
            readersim::PlugOptions options;
            options.name = name;
            result = readersim::PlugReader(control_, options);
        } else {
            readersim::UnplugOptions options;
            options.name = name;
            result = readersim::UnplugReader(control_, options);
        }
        ASSERT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS)) << step;
        expected.push_back(std::string(step[0] == '+' ? "arrival " : "removal ") + readersim::DefaultReaderPath(name));
        Sleep(30);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(WaitForSingleObject(watchers[i].process, 30000), WAIT_OBJECT_0);
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(watchers[i].process, &code);
        CloseHandle(watchers[i].process);
        EXPECT_EQ(code, 0u) << "watcher " << i;
        std::vector<std::string> printed;
        for (const std::string& line : ReadLines(watchers[i].output)) {
            // "HH:MM:SS.mmm arrival NAME"
            if (line.size() > 13 && (line.compare(13, 8, "arrival ") == 0 || line.compare(13, 8, "removal ") == 0)) {
                printed.push_back(line.substr(13));
            }
        }
        EXPECT_EQ(printed, expected) << "watcher " << i << " printed every event in order";
        DeleteFileA(watchers[i].output.c_str());
    }
    for (const char* name : {"W1", "W3", "W5"}) readersim::DeleteReaderKey(name);
}

}  // namespace
