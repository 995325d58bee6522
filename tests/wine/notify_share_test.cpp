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
#include "notify/share_layout.h"
#include "wine/share_client.h"

namespace {

constexpr DWORD kWaitMs = share::kShareWaitMs;
constexpr DWORD kArrival = share::kArrival;
using share::App;
using share::BesideThisProgram;
using share::Describe;
using share::Event;
using share::IsOrderedSubset;
using share::ReadLines;
using share::Received;
using share::Script;

// vxcfg.exe beside this program with `arguments`, its output to `output`;
// the process, or null.
HANDLE StartVxcfg(const std::string& arguments, const std::string& output) {
    const std::string vxcfg = BesideThisProgram("vxcfg.exe");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const HANDLE file = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command = "\"" + vxcfg + "\" " + arguments;
    PROCESS_INFORMATION info = {};
    const BOOL started =
        CreateProcessA(vxcfg.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    CloseHandle(file);
    if (!started) return nullptr;
    CloseHandle(info.hThread);
    return info.hProcess;
}

// Runs vxcfg.exe to its end; its output lines and exit code.
std::vector<std::string> RunVxcfg(const std::string& arguments, DWORD* code) {
    const std::string output = BesideThisProgram("share-vxcfg.txt");
    *code = STILL_ACTIVE;
    const HANDLE process = StartVxcfg(arguments, output);
    if (process == nullptr) return {};
    if (WaitForSingleObject(process, 30000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process, code);
    } else {
        TerminateProcess(process, 9);
    }
    CloseHandle(process);
    std::vector<std::string> lines = ReadLines(output);
    DeleteFileA(output.c_str());
    return lines;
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
                << what << ": message " << k << " (" << messages[k].event << ") handled before its process's tree "
                << "changed; listed: " << ::testing::PrintToString(messages[k].ids);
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
        // One event at a time, each handled by all before the next changes
        // the registry that their handlers' listings read.
        for (size_t e = 0; e < 24; ++e) {
            PostAll(script, e, e + 1, true);
            for (const auto& app : apps) ASSERT_TRUE(app->WaitForMessages(e + 1, kWaitMs)) << "event " << e;
        }
        for (int i = 0; i < count; ++i) {
            // Those before it have ended, with two more events after each end.
            ExpectEvery(*apps[i], script, 0, 24 + 2 * i, std::to_string(count) + " apps, app " + std::to_string(i));
            std::vector<std::string> ids;
            apps[i]->Quit();
            EXPECT_EQ(apps[i]->WaitEnd(), 0u);
            ASSERT_TRUE(apps[i]->FinalIds(&ids));
            EXPECT_EQ(ids, script.TreeAfter(23 + 2 * i)) << "app " << i << "'s tree is what the events leave";
            if (i + 1 < count) {
                EXPECT_TRUE(WaitForPending(3)) << "a remaining process reads the driver";
                // The ones still registered get what comes next.
                PostAll(script, 24 + 2 * i, 26 + 2 * i, true);
                for (int k = i + 1; k < count; ++k) {
                    EXPECT_TRUE(apps[k]->WaitForMessages(26 + 2 * i, kWaitMs)) << "app " << k << " after app " << i;
                }
            }
        }
        EXPECT_TRUE(WaitForPending(0)) << count << " apps: the last one's end cancels the requests";
        apps.clear();
        for (size_t j = 0; j <= 15; ++j) readersim::DeleteReaderKey(Script::Name("MA" + std::to_string(count) + "x", j));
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
            app = std::make_unique<App>("long", "--no-list");
        } else {
            app = std::make_unique<App>("long", "--no-list");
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
// after its end but what those requests took before they were cancelled.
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
        std::unique_ptr<App> apps[3];
        for (int i = 0; i < 3; ++i) {
            apps[i] = StartApp("ends" + std::to_string(i), c.end == End::kExit ? "--end exit --no-list" : "--no-list");
        }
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
        while (posted < 100 && !failed) Sleep(1);
        // The role moves between the processes as they take it, and for a
        // moment at each move the section names none: the one to end is the
        // one that the section names next.
        DWORD readerId = 0;
        int ended = 3;
        for (DWORD waited = 0; ended == 3 && waited < kWaitMs; waited += 1) {
            readerId = share::SharedReaderProcessId();
            for (int i = 0; i < 3; ++i) {
                if (readerId != 0 && apps[i]->pid() == readerId) ended = i;
            }
            if (ended == 3) Sleep(1);
        }
        if (ended == 3) ended = 0;
        EXPECT_EQ(apps[ended]->pid(), readerId) << c.what << ": the section names one of them as the reader";
        App* const reader = apps[ended].get();
        App* const second = apps[(ended + 1) % 3].get();
        App* const third = apps[(ended + 2) % 3].get();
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
        for (App* app : {second, third}) {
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
                // Under Wine a process's end is signalled a moment before its
                // requests at the driver are cancelled: the events posted in
                // that moment may still have gone into them.
                EXPECT_LE(m, postedBeforeEnd + c.mayLose) << c.what << ": event " << m << " came after the end";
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
        // The hung one handles its messages after the registry has moved on:
        // its handler lists nothing.
        const std::string hungOptions = "--no-list --hang " + std::to_string(kHangMs);
        std::unique_ptr<App> hung, other;
        if (hungReads) {
            hung = StartApp("hung", hungOptions);
            other = StartApp("other");
        } else {
            other = StartApp("other");
            hung = StartApp("hung", hungOptions);
        }
        const DWORD start = GetTickCount();
        DWORD slowest = 0;
        for (size_t i = 0; i < 10; ++i) {
            const DWORD posted = GetTickCount();
            ASSERT_EQ(script.Post(control_, i, true), static_cast<DWORD>(ERROR_SUCCESS)) << what;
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
        for (size_t j = 0; j <= 6; ++j) readersim::DeleteReaderKey(Script::Name(hungReads ? "HR" : "HT", j));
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

// A section of the layout's name that the test made before any process,
// its header not this library's (or the section too small for it), the rest
// filled with junk: each process then reads the driver alone, as one alone
// on the PC does, and writes nothing into the section; vxcfg check names
// the section as not used.
TEST_F(NotifyShare, SectionWithABadHeaderIsNotUsed) {
    const struct {
        const char* what;
        uint32_t magicXor, versionAdd, sizeAdd;
        DWORD sectionSize;
    } cases[] = {
        {"another magic", 1, 0, 0, sizeof(VxShareSection)},
        {"another version", 0, 1, 0, sizeof(VxShareSection)},
        {"another size", 0, 0, 4, sizeof(VxShareSection) + 4},
        {"a section smaller than its header states", 0, 0, 0, sizeof(VxShareHeader) + 64},
    };
    int run = 0;
    for (const auto& c : cases) {
        const Script script("BH" + std::to_string(run++) + "x");
        const HANDLE mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.sectionSize, VX_SHARE_SECTION_NAME);
        ASSERT_NE(mapping, nullptr) << c.what;
        ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << c.what << ": no process has made it yet";
        auto* view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(view, nullptr) << c.what;
        std::memset(view, 0xA5, c.sectionSize);
        VxShareHeader header = {};
        header.magic = VX_SHARE_MAGIC ^ c.magicXor;
        header.version = VX_SHARE_VERSION + c.versionAdd;
        header.size = sizeof(VxShareSection) + c.sizeAdd;
        header.ringRecords = VX_SHARE_RING_RECORDS;
        header.recordSize = VX_SHARE_RECORD_SIZE;
        header.participantCapacity = VX_SHARE_PARTICIPANTS;
        header.published = 7;
        header.readerProcessId = 0xA5A5A5A5;
        std::memcpy(view, &header, sizeof header);
        const std::vector<uint8_t> before(view, view + c.sectionSize);

        auto a = std::make_unique<App>("bad0", "--no-list");
        ASSERT_TRUE(a->WaitReady()) << c.what;
        auto b = std::make_unique<App>("bad1", "--no-list");
        ASSERT_TRUE(b->WaitReady()) << c.what;
        EXPECT_TRUE(WaitForPending(6)) << c.what << ": each process keeps its own three requests";
        PostAll(script, 0, 6);
        for (DWORD waited = 0; waited < 2000 && a->Messages().size() + b->Messages().size() < 6; waited += 5) {
            Sleep(5);
        }
        // Each arrival reaches one of them; a removal of a reader that arrived
        // through the other finds no node and sends nothing, as before sharing.
        size_t arrivals = 0;
        for (App* app : {a.get(), b.get()}) {
            for (const Event& e : app->Events()) arrivals += e.kind == kArrival ? 1 : 0;
        }
        EXPECT_EQ(arrivals, 4u) << c.what << ": each arrival reaches one of them";
        DWORD code = 0;
        const std::vector<std::string> check = RunVxcfg("check", &code);
        bool named = false;
        for (const std::string& line : check) {
            named |= line.find(std::string("shared section ") + VX_SHARE_SECTION_NAME) != std::string::npos &&
                     line.find("not used") != std::string::npos;
        }
        EXPECT_TRUE(named) << c.what << ": vxcfg check says the section is not used";
        EXPECT_EQ(code, 1u) << c.what << ": a problem for vxcfg check";
        EXPECT_EQ(a->End(), 0u) << c.what;
        EXPECT_EQ(b->End(), 0u) << c.what;
        EXPECT_TRUE(WaitForPending(0)) << c.what;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), view)) << c.what << ": nobody wrote into the section";
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        control_.DropEvents();
    }
}

// vxcfg check beside two applications says how many processes take part
// (itself among them) and which one reads the driver, by process id and
// program name; once that one has ended, the other.
TEST_F(NotifyShare, CheckNamesTheProcessesThatTakePartAndTheReader) {
    auto first = StartApp("part0", "--no-list");
    auto second = StartApp("part1", "--no-list");
    // The summary line and the table's rows of check's report, as
    // "PID PROGRAM ROLE" with single spaces.
    const auto report = [](const std::vector<std::string>& lines, std::string* summary) {
        std::vector<std::string> rows;
        size_t i = 0;
        while (i < lines.size() && lines[i] != "processes sharing the reader driver's events") ++i;
        if (i + 2 < lines.size()) *summary = lines[i + 1];
        for (i += 3; i < lines.size() && !lines[i].empty(); ++i) {
            std::string row;
            for (const std::string& word : share::Split(lines[i], ' ')) {
                if (!word.empty()) row += (row.empty() ? "" : " ") + word;
            }
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const std::string a = std::to_string(first->pid()), b = std::to_string(second->pid());
    DWORD code = 0;
    std::string summary;
    std::vector<std::string> rows = report(RunVxcfg("check", &code), &summary);
    EXPECT_EQ(summary, "  3 processes take part; process " + a + " (share_app.exe) reads the driver");
    ASSERT_EQ(rows.size(), 3u) << summary;
    std::vector<std::string> expected = {a + " share_app.exe reads the driver", b + " share_app.exe takes the records"};
    for (const std::string& row : rows) {
        if (row.find(" vxcfg.exe ") != std::string::npos) {
            EXPECT_EQ(row.substr(row.find(' ')), " vxcfg.exe takes the records (this check)");
        } else {
            EXPECT_NE(std::find(expected.begin(), expected.end(), row), expected.end()) << row;
        }
    }

    EXPECT_EQ(first->End(), 0u);
    EXPECT_TRUE(WaitForPending(3));
    rows = report(RunVxcfg("check", &code), &summary);
    EXPECT_EQ(summary, "  2 processes take part; process " + b + " (share_app.exe) reads the driver");
    ASSERT_EQ(rows.size(), 2u) << summary;
    EXPECT_NE(std::find(rows.begin(), rows.end(), b + " share_app.exe reads the driver"), rows.end());
    EXPECT_EQ(second->End(), 0u);
}

// Two `vxcfg watch` at once print all nine of six arrivals and three
// removals, in order, each.
TEST_F(NotifyShare, TwoWatchersPrintEveryEventInOrder) {
    struct Watcher {
        std::string output;
        HANDLE process = nullptr;
    } watchers[2];
    for (int i = 0; i < 2; ++i) {
        watchers[i].output = BesideThisProgram("share-watch" + std::to_string(i) + ".txt");
        watchers[i].process = StartVxcfg("watch --seconds 15", watchers[i].output);
        ASSERT_NE(watchers[i].process, nullptr) << GetLastError();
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
