// Device-change notification end to end under Wine: the DLL loaded as an
// application loads it, a real window with its own message loop, real
// registry keys, and readersim as the reader driver that plugs, unplugs and
// completes requests in chosen ways.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "support/driver_suite.h"
#include "support/readersim_client.h"
#include "wine/device_window.h"
#include "wine/process_threads.h"

namespace {

// The upper bound for a single wait. The waits end as soon as their condition holds, so a passing
// case seldom comes near it.
constexpr DWORD kWaitMs = 5000;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;

typedef HANDLE(WINAPI* RegisterFn)(HANDLE, LPVOID, DWORD);
typedef BOOL(WINAPI* UnregisterFn)(HANDLE);
typedef HDEVINFO(WINAPI* GetClassDevsFn)(const GUID*, PCSTR, HWND, DWORD);
typedef BOOL(WINAPI* EnumDeviceInfoFn)(HDEVINFO, DWORD, VxDevInfoData*);
typedef BOOL(WINAPI* DestroyListFn)(HDEVINFO);
typedef CONFIGRET(WINAPI* GetDeviceIdFn)(DEVINST, char*, ULONG, ULONG);

template <class Fn>
Fn Resolve(HMODULE module, const char* name) {
    // A missing export comes out as null, which Load checks for.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The DLL's exports that the cases use, found by name.
struct Library {
    HMODULE module = nullptr;
    RegisterFn registerNotification = nullptr;
    UnregisterFn unregisterNotification = nullptr;
    GetClassDevsFn getClassDevs = nullptr;
    EnumDeviceInfoFn enumDeviceInfo = nullptr;
    DestroyListFn destroyList = nullptr;
    GetDeviceIdFn getDeviceId = nullptr;

    // False when the DLL or one of the exports is missing. In the second case module stays set, so
    // that TearDown can still free it.
    bool Load() {
        module = LoadLibraryA("vxCfgMgr.dll");
        if (module == nullptr) return false;
        registerNotification = Resolve<RegisterFn>(module, "RegisterDeviceNotificationA");
        unregisterNotification = Resolve<UnregisterFn>(module, "UnregisterDeviceNotification");
        getClassDevs = Resolve<GetClassDevsFn>(module, "SetupDiGetClassDevsA");
        enumDeviceInfo = Resolve<EnumDeviceInfoFn>(module, "SetupDiEnumDeviceInfo");
        destroyList = Resolve<DestroyListFn>(module, "SetupDiDestroyDeviceInfoList");
        getDeviceId = Resolve<GetDeviceIdFn>(module, "CM_Get_Device_IDA");
        return registerNotification && unregisterNotification && getClassDevs && enumDeviceInfo && destroyList &&
               getDeviceId;
    }

    // The other fields of the filter stay zero. The device type is a parameter so that a case can
    // offer types that the library refuses.
    HANDLE Register(HWND window, DWORD deviceType = kDbtDevtypDeviceInterface) const {
        VxBroadcastDeviceInterface filter = {};
        filter.size = sizeof filter;
        filter.deviceType = deviceType;
        return registerNotification(window, &filter, 0);
    }

    // The device IDs of the readers that an application enumerates now.
    std::vector<std::string> ReaderIds() const {
        // An empty list can mean no readers, no store or a failed call; the cases use it to tell
        // that the store has been torn down.
        std::vector<std::string> ids;
        const HDEVINFO set = getClassDevs(nullptr, nullptr, nullptr, 0x12);  // present, device interfaces
        if (set == nullptr || set == INVALID_HANDLE_VALUE) return ids;
        VxDevInfoData data = {};
        // The record is reused for each index, so its size is set once, ahead of the loop.
        data.cbSize = sizeof data;
        for (DWORD i = 0; enumDeviceInfo(set, i, &data); ++i) {
            char id[260] = {};
            // A reader whose ID cannot be read is left out, so the list can be shorter than the
            // set.
            if (getDeviceId(data.devInst, id, sizeof id, 0) == CR_SUCCESS) ids.push_back(id);
        }
        destroyList(set);
        return ids;
    }
};

std::string ReaderId(const std::string& name) { return readersim::ReaderDeviceId(name); }

// A record as the driver would complete it, byte by byte; the texts' code
// units are given in full (with or without a null of their own).
std::vector<uint8_t> RawRecord(uint32_t kind, const std::u16string& deviceId, const std::u16string& interfaceName) {
    // Zero-filled, so a text shorter than its field is followed by nulls, while one that fills its
    // field has no terminator at all. The cases for unterminated fields rely on this.
    std::vector<uint8_t> record(READERSIM_RECORD_SIZE, 0);
    // Lowest byte first: 0x8004 becomes 04 80 00 00.
    for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(kind >> (8 * i));
    const auto put = [&](size_t offset, size_t units, const std::u16string& text) {
        // Text beyond the field is dropped, so it cannot run into the next field. Each code unit
        // takes two bytes, low byte first: 0x0141 is stored as 41 01.
        for (size_t i = 0; i < units && i < text.size(); ++i) {
            record[offset + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
            record[offset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
        }
    };
    // The ID follows the four bytes of the kind. With 64 code units of two bytes each it ends at 4
    // + 128 = 132, where the interface name begins.
    put(4, READERSIM_DEVICE_ID_CHARS, deviceId);
    put(132, READERSIM_INTERFACE_CHARS, interfaceName);
    return record;
}

// Turns each char into one code unit, which is right for plain ASCII. The cases that need higher
// characters write them as u"" literals instead.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::vector<std::string> Names(const std::vector<DeviceWindow::Message>& messages) {
    std::vector<std::string> names;
    for (const auto& m : messages) names.push_back(m.Name());
    return names;
}


// One run of a helper program with `arguments`, waited for up to `timeoutMs`
// and ended by force when it has not ended by then.
struct HelperRun {
    bool started = false;
    bool ended = false;
    DWORD lifeMs = 0;               // from its start to its end or to the time-out
    DWORD exitCode = STILL_ACTIVE;
    size_t threadsLeft = 0;         // when it did not end: its threads at the time-out
};

HelperRun RunHelper(const std::string& program, const std::string& arguments, DWORD timeoutMs) {
    HelperRun run;
    std::string command = "\"" + program + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return run;
    }
    run.started = true;
    const DWORD start = GetTickCount();
    run.ended = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    run.lifeMs = GetTickCount() - start;
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    if (!run.ended) {
        run.threadsLeft = ThreadsOf(process.dwProcessId).size();
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

// The thread that started in this process since `before` was taken: the
// monitor, the one thread the library starts; 0 unless exactly one did.
DWORD StartedThread(const std::vector<DWORD>& before) {
    // The earlier list has to be taken after the window was created and before the registration;
    // otherwise the window's own thread counts as started too and the answer is 0.
    std::vector<DWORD> started;
    for (DWORD id : ProcessThreads()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) started.push_back(id);
    }
    return started.size() == 1 ? started[0] : 0;
}

// The exit code of a thread once it has ended; STILL_ACTIVE when it has not
// ended within `ms`.
DWORD ExitCodeOnceEnded(HANDLE thread, DWORD ms) {
    DWORD code = STILL_ACTIVE;
    // With ms at 0 this only looks and does not wait, which is how a case checks that a thread is
    // still running.
    if (WaitForSingleObject(thread, ms) == WAIT_OBJECT_0) GetExitCodeThread(thread, &code);
    return code;
}

// A manual-reset event that lives for a scope.
struct Event {
    // Manual reset: once set it stays set, so a wait that begins after the SetEvent passes as
    // well.
    HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(handle); }
};

// Sets an event when the scope ends, so that a handler waiting on it lets the
// window's thread go before the window is destroyed, on every path.
struct SetOnExit {
    // Declare it after the window and after the event it sets. Locals are destroyed in reverse
    // order, so the event is then set first, the window goes next and the handle is closed last.
    HANDLE handle;
    ~SetOnExit() { SetEvent(handle); }
};

// Gives each case an open control channel to the simulated driver, an empty event queue, no reader
// keys and a loaded library. The helpers count the requests outstanding at the driver to tell how
// far the monitor has come: three while it listens, none once it has ended.
class NotifyEndToEnd : public DriverSuite {
protected:
    void SetUp() override {
        ASSERT_EQ(installError_, static_cast<DWORD>(ERROR_SUCCESS)) << readersim::DescribeError(installError_);
        ASSERT_EQ(control_.Open(), static_cast<DWORD>(ERROR_SUCCESS));
        // An event left in the driver's queue would be handed to this case's monitor as if it had
        // happened now.
        control_.DropEvents();
        // A registration builds its store from these keys, so a leftover key would appear as an
        // installed reader.
        RemoveReaderKeys();
        ASSERT_TRUE(library_.Load()) << "error " << GetLastError();
    }
    void TearDown() override {
        // Runs even when SetUp stopped early, hence the null checks here and below. Unregistering
        // comes first, so that a monitor still running is told to stop before the keys, the
        // control channel and the module go.
        if (library_.unregisterNotification != nullptr) library_.unregisterNotification(nullptr);
        RemoveReaderKeys();
        control_.DropEvents();
        control_.Close();
        if (library_.module != nullptr) FreeLibrary(library_.module);
    }

    static void RemoveReaderKeys() {
        // A case that uses a new reader name has to add it here, or its key survives into the
        // cases that follow.
        for (const char* name : {"E2E0", "E2E1", "E2E2", "E2E3", "DUP", "ORDER"}) readersim::DeleteReaderKey(name);
    }

    DWORD Pending() {
        ReaderSimState state = {};
        // A failed query gives a number that no case waits for, so it cannot be mistaken for an
        // idle driver with 0 requests.
        return control_.Query(&state) == ERROR_SUCCESS ? state.pendingRequests : 0xFFFFFFFF;
    }
    bool WaitForPending(DWORD count) {
        for (DWORD waited = 0; waited < kWaitMs; waited += 2) {
            if (Pending() == count) return true;
            Sleep(2);
        }
        // One last look after the final sleep, so that a count reached during it still passes.
        return Pending() == count;
    }
    HANDLE RegisterAndWait(HWND window) {
        const HANDLE handle = library_.Register(window);
        // Waiting here keeps the next plug from racing the monitor's start: an event posted from
        // now on finds a request to complete. The check does not stop the case, because a function
        // that returns a value cannot use the asserting form.
        EXPECT_TRUE(WaitForPending(3)) << "the monitor keeps three requests outstanding";
        return handle;
    }
    // With no interface name given, the reader is reported under its default path. Plugging also
    // leaves a reader key in the registry, which a later registration finds.
    DWORD Plug(const std::string& name, const std::string& interfaceName = "") {
        readersim::PlugOptions options;
        options.name = name;
        options.interfaceName = interfaceName;
        return readersim::PlugReader(control_, options);
    }
    DWORD Unplug(const std::string& name) {
        readersim::UnplugOptions options;
        options.name = name;
        return readersim::UnplugReader(control_, options);
    }
    // Completes the request at `position` with `record` (cut to `length`
    // bytes), then waits until the monitor has handled it and issued its
    // request again; any message has reached the window by then.
    bool CompleteAndSettle(uint32_t position, const std::vector<uint8_t>& record,
                           uint32_t length = READERSIM_RECORD_SIZE) {
        // The completion takes the count from three to two, so seeing three again means that the
        // monitor has been round its loop once.
        return control_.CompleteWithBytes(position, record.data(), length) == ERROR_SUCCESS && WaitForPending(3);
    }

    // The monitor thread that a registration made since `threadsBefore_` was
    // taken started, opened
    // for its end and exit code; null when there is not exactly one.
    HANDLE OpenMonitorThread() {
        const DWORD id = StartedThread(threadsBefore_);
        // The handle has to be opened while the monitor still runs, because it keeps the exit code
        // readable after the end. The caller closes it.
        return id == 0 ? nullptr : OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
    }

    readersim::Control control_;
    Library library_;
    // Filled by the case itself just before it registers; OpenMonitorThread compares against it.
    std::vector<DWORD> threadsBefore_;
};

TEST_F(NotifyEndToEnd, ArrivalAndRemovalReachTheWindowAfterTheTreeHasChanged) {
    ASSERT_EQ(readersim::WriteReaderKey("E2E0", "\\\\.\\vxUsbScanE2E0", readersim::kDefaultHardwareId),
              static_cast<DWORD>(ERROR_SUCCESS));
    // What the window's handler sees when it enumerates; declared before the
    // window so that it outlives the window's thread.
    std::mutex seenMutex;
    // Holds one listing for each message, written on the window's thread and read by the test,
    // both under seenMutex.
    std::vector<std::vector<std::string>> seenInHandler;
    Event firstHandled, secondHandled;
    DeviceWindow window;
    window.SetHandler([&](const DeviceWindow::Message&) {
        // The library is called before the mutex is taken, so the test's lock is never held across
        // a call into the DLL.
        std::vector<std::string> ids = library_.ReaderIds();
        std::lock_guard<std::mutex> lock(seenMutex);
        seenInHandler.push_back(ids);
        // Still under the lock, so the size tells reliably whether this was the first message or a
        // later one.
        SetEvent(seenInHandler.size() == 1 ? firstHandled.handle : secondHandled.handle);
    });
    const HANDLE handle = RegisterAndWait(window.hwnd());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(library_.ReaderIds(), (std::vector<std::string>{ReaderId("E2E0")}));

    const std::string name40 = "\\\\.\\vxUsbScanE2E1-padded-to-forty-chars!";
    ASSERT_EQ(name40.size(), 40u);
    ASSERT_EQ(Plug("E2E1", name40), static_cast<DWORD>(ERROR_SUCCESS));
    // This shows that the message came in, not that the handler has finished; the event below
    // covers that.
    ASSERT_TRUE(window.WaitForMessages(1, kWaitMs));
    // (The removal takes the reader's key away, which the enumeration reads.)
    ASSERT_EQ(WaitForSingleObject(firstHandled.handle, kWaitMs), WAIT_OBJECT_0);
    // A reader installed before the registration, removed with its ID in other letter case.
    ASSERT_EQ(Unplug("e2e0"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(window.WaitForMessages(2, kWaitMs));
    ASSERT_EQ(WaitForSingleObject(secondHandled.handle, kWaitMs), WAIT_OBJECT_0);

    const auto messages = window.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, 0x8000u);
    ASSERT_TRUE(messages[0].hasRecord);
    // The size is a fixed 32 bytes plus the characters of the name: 32 + 40 = 72.
    EXPECT_EQ(messages[0].Size(), 72u);
    EXPECT_EQ(messages[0].DeviceType(), 5u);
    EXPECT_EQ(messages[0].Reserved(), 0u);
    EXPECT_TRUE(messages[0].ZeroClassGuid());
    EXPECT_EQ(messages[0].Name(), name40);
    EXPECT_EQ(messages[1].kind, 0x8004u);
    // The unplug used the ID in lower case, but the message carries the name as the store had it
    // from the registry.
    EXPECT_EQ(messages[1].Name(), "\\\\.\\vxUsbScanE2E0");
    // The name has 17 characters, which makes 49 bytes in all.
    EXPECT_EQ(messages[1].Size(), 32u + 17u);

    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seenInHandler.size(), 2u);
    EXPECT_EQ(seenInHandler[0], (std::vector<std::string>{ReaderId("E2E0"), ReaderId("E2E1")}))
        << "the arrived reader is already in the tree when its message is handled";
    EXPECT_EQ(seenInHandler[1], (std::vector<std::string>{ReaderId("E2E1")}))
        << "the removed reader is already gone";

    EXPECT_EQ(library_.unregisterNotification(handle), TRUE);
    EXPECT_TRUE(WaitForPending(0)) << "the requests are cancelled";
    // The key of E2E1 is still in the registry, so an empty list shows that the store is gone and
    // not merely that no reader is left.
    EXPECT_TRUE(library_.ReaderIds().empty());
}

TEST_F(NotifyEndToEnd, TwoArrivalsWithOneIdAddTwoReaders) {
    DeviceWindow window;
    RegisterAndWait(window.hwnd());
    ASSERT_EQ(Plug("DUP"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(Plug("DUP"), static_cast<DWORD>(ERROR_SUCCESS));
    // The tree is changed before each message is sent, so after two messages both readers must be
    // listed.
    ASSERT_TRUE(window.WaitForMessages(2, kWaitMs));
    EXPECT_EQ(library_.ReaderIds(), (std::vector<std::string>{ReaderId("DUP"), ReaderId("DUP")}));
}

TEST_F(NotifyEndToEnd, RecordsThatChangeNothingSendNothing) {
    DeviceWindow window;
    RegisterAndWait(window.hwnd());
    // Each record has the full length and fails on its content alone, so the monitor has to skip
    // it and issue the request again.
    const struct {
        const char* what;
        std::vector<uint8_t> record;
    } cases[] = {
        {"removal of an unknown ID", RawRecord(0x8004, u"Root\\LEGACY_USBvxFP\\NONE", u"x")},
        {"another kind", RawRecord(0x8001, Widen(ReaderId("E2E1")), u"x")},
        {"an empty ID", RawRecord(0x8000, u"", u"\\\\.\\vxUsbScanE2E1")},
        {"an ID code unit above 0xFF", RawRecord(0x8000, u"Root\\LEGACY_USBvxFP\\\u0141", u"x")},
    };
    for (const auto& c : cases) {
        // Three requests outstanding again means the record has been dealt with, so the checks
        // below cannot pass merely by looking too early.
        ASSERT_TRUE(CompleteAndSettle(0, c.record)) << c.what;
        EXPECT_TRUE(window.Messages().empty()) << c.what;
        EXPECT_TRUE(library_.ReaderIds().empty()) << c.what;
    }
}

TEST_F(NotifyEndToEnd, FieldsWithoutTerminatorAreCutAtTheEndOfTheirField) {
    DeviceWindow window;
    RegisterAndWait(window.hwnd());
    // Both texts fill their fields to the last code unit, 64 for the ID and 68 for the name, so
    // neither has a null.
    ASSERT_TRUE(CompleteAndSettle(0, RawRecord(0x8000, std::u16string(64, u'I'), std::u16string(68, u'N'))));
    ASSERT_TRUE(window.WaitForMessages(1, kWaitMs));
    const auto message = window.Messages()[0];
    EXPECT_EQ(message.Name(), std::string(68, 'N'));
    // All 68 characters of the name are kept: 32 + 68 = 100 bytes.
    EXPECT_EQ(message.Size(), 32u + 68u);
    // 0xC4 and 0xE9 still fit into one byte, so this record is accepted, unlike an ID with 0x141.
    // Each code unit becomes the byte of the same value.
    ASSERT_TRUE(CompleteAndSettle(0, RawRecord(0x8000, u"Root\\LEGACY_USBvxFP\\\u00C4", u"n\u00E9")));
    ASSERT_TRUE(window.WaitForMessages(2, kWaitMs));
    EXPECT_EQ(window.Messages()[1].Name(), "n\xE9");
    // The cut ID names its node: 63 characters and the null fill the 64 bytes.
    ASSERT_TRUE(CompleteAndSettle(0, RawRecord(0x8004, std::u16string(63, u'i'), u"gone")));
    ASSERT_TRUE(window.WaitForMessages(3, kWaitMs));
    EXPECT_EQ(window.Messages()[2].kind, 0x8004u);
}

TEST_F(NotifyEndToEnd, EarlierIssuedRequestIsHandledFirstWhateverOrderTheyCompleted) {
    Event entered, release;
    std::atomic<int> handled{0};
    DeviceWindow window;
    // Should an assertion below end the case early, this frees the handler before the window is
    // destroyed.
    SetOnExit releaseAtEnd{release.handle};
    window.SetHandler([&](const DeviceWindow::Message&) {
        // Only the first message is held up; the later ones pass straight through, so the order of
        // their names is the order of handling.
        if (handled++ == 0) {
            SetEvent(entered.handle);
            WaitForSingleObject(release.handle, kWaitMs);
        }
    });
    RegisterAndWait(window.hwnd());
    // The driver completes the oldest request first, which after a fresh registration is that of
    // slot 0.
    ASSERT_EQ(Plug("E2E1", "slot0"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(WaitForSingleObject(entered.handle, kWaitMs), WAIT_OBJECT_0);
    // Pending now, oldest first: slot 1, slot 2.  Slot 2 completes first, but
    // slot 1's request was issued earlier.
    ASSERT_EQ(Pending(), 2u);
    // Positions count from the oldest pending request, so 1 is slot 2 here. Completing it leaves
    // slot 1 at position 0 for the next call.
    ASSERT_EQ(control_.CompleteWithBytes(1, RawRecord(0x8000, Widen(ReaderId("E2E2")), u"slot2").data(),
                                         READERSIM_RECORD_SIZE),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(control_.CompleteWithBytes(0, RawRecord(0x8000, Widen(ReaderId("E2E3")), u"slot1").data(),
                                         READERSIM_RECORD_SIZE),
              static_cast<DWORD>(ERROR_SUCCESS));
    SetEvent(release.handle);
    ASSERT_TRUE(window.WaitForMessages(3, kWaitMs));
    // By order of completion slot2 would come before slot1; the expected order is that of issue.
    EXPECT_EQ(Names(window.Messages()), (std::vector<std::string>{"slot0", "slot1", "slot2"}));
}

struct DriverOrderCase {
    const char* what;
    bool installedBefore;  // the reader is in the registry when the registration builds the store
    std::vector<bool> plugs;  // true: plug, false: unplug, in the driver's order
};

// Repeated plugs and unplugs of one reader make a swapped pair visible, both in the kinds of the
// messages and in the final listing. The second row starts with a reader that is already
// installed, so that its first event can be a removal.
TEST_F(NotifyEndToEnd, EventsOfOneReaderKeepTheDriversOrderAgainstASlowWindow) {
    const DriverOrderCase cases[] = {
        {"arrival and removal pairs", false, {true, false, true, false, true, false}},
        {"removal, then replug", true, {false, true, false, true}},
    };
    for (const DriverOrderCase& c : cases) {
        if (c.installedBefore) {
            ASSERT_EQ(readersim::WriteReaderKey("ORDER", readersim::DefaultReaderPath("ORDER"),
                                                readersim::kDefaultHardwareId),
                      static_cast<DWORD>(ERROR_SUCCESS));
        }
        DeviceWindow window;
        // The window answers each message in 120 ms, so the driver's next
        // completions land in the slots while the monitor waits in its send.
        window.SetHandler([](const DeviceWindow::Message&) { Sleep(120); });
        const HANDLE handle = RegisterAndWait(window.hwnd());
        ASSERT_NE(handle, nullptr) << c.what;
        for (bool plug : c.plugs) {
            ASSERT_EQ(plug ? Plug("ORDER") : Unplug("ORDER"), static_cast<DWORD>(ERROR_SUCCESS)) << c.what;
        }
        // Grows with the number of events: six give 5000 + 1200 = 6200 ms, against 6 * 120 = 720
        // ms that the window itself takes.
        const DWORD allowMs = kWaitMs + 200 * static_cast<DWORD>(c.plugs.size());
        ASSERT_TRUE(window.WaitForMessages(c.plugs.size(), allowMs)) << c.what;
        std::vector<WPARAM> kinds, expected;
        // The reader is the same in each message, so only the kind can show the order.
        for (const auto& m : window.Messages()) kinds.push_back(m.kind);
        for (bool plug : c.plugs) expected.push_back(plug ? 0x8000u : 0x8004u);
        EXPECT_EQ(kinds, expected) << c.what << ": one message per event, in the driver's order";
        const bool presentAtEnd = c.plugs.back();
        EXPECT_EQ(library_.ReaderIds(), presentAtEnd ? std::vector<std::string>{ReaderId("ORDER")}
                                                     : std::vector<std::string>{})
            << c.what << ": the listing is what the driver's last event left";
        EXPECT_EQ(library_.unregisterNotification(handle), TRUE) << c.what;
        // The second row ends with the reader plugged in, which leaves its key behind. Cleaning up
        // here keeps the rows independent of their order.
        readersim::DeleteReaderKey("ORDER");
        control_.DropEvents();
    }
}

TEST_F(NotifyEndToEnd, UnregistrationInsideTheHandlerAnswersAtOnce) {
    // -1 is neither TRUE nor FALSE, so the polling loop below can tell that the call has not
    // returned yet.
    std::atomic<BOOL> result{-1};
    std::atomic<DWORD> elapsed{0xFFFFFFFF};
    std::atomic<int> handled{0};
    DeviceWindow window;
    window.SetHandler([&](const DeviceWindow::Message&) {
        // Only the first message unregisters. The new registration further down uses the same
        // window, and its message must not end it again.
        if (handled++ != 0) return;
        // Another reader arrives while the monitor waits in this send: once
        // the send returns, it is not reported.
        Plug("E2E2");
        const DWORD start = GetTickCount();
        result = library_.unregisterNotification(nullptr);
        elapsed = GetTickCount() - start;
    });
    // Taken with the window already running and the monitor not yet started, so the monitor is the
    // only new thread.
    threadsBefore_ = ProcessThreads();
    RegisterAndWait(window.hwnd());
    const HANDLE monitor = OpenMonitorThread();
    ASSERT_NE(monitor, nullptr);
    ASSERT_EQ(Plug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    for (DWORD waited = 0; result == -1 && waited < kWaitMs; waited += 5) Sleep(5);
    EXPECT_EQ(result.load(), TRUE);
    EXPECT_LT(elapsed.load(), 500u) << "the stop does not wait for a thread that waits for this handler";
    std::printf("unregistration inside the handler returned in %lu ms\n", static_cast<unsigned long>(elapsed.load()));
    // Exit code 0 is the monitor's own return; a monitor ended by force has 0xFFFFFFFF, as the
    // case with the blocked window shows.
    EXPECT_EQ(ExitCodeOnceEnded(monitor, kWaitMs), 0u) << "the monitor ends by itself";
    CloseHandle(monitor);
    EXPECT_TRUE(WaitForPending(0)) << "no request left pending";
    // Leaves time for a stray message about E2E2 to come in before the count is checked.
    Sleep(50);
    EXPECT_EQ(window.Messages().size(), 1u) << "nothing further is sent";
    EXPECT_TRUE(library_.ReaderIds().empty()) << "the store is torn down";

    // A new registration works in full.
    const HANDLE handle = RegisterAndWait(window.hwnd());
    ASSERT_NE(handle, nullptr);
    // The new store is built from the registry, so it holds E2E2 too, although its arrival was
    // never reported to the window.
    EXPECT_EQ(library_.ReaderIds(), (std::vector<std::string>{ReaderId("E2E1"), ReaderId("E2E2")}));
    ASSERT_EQ(Plug("E2E3"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(window.WaitForMessages(2, kWaitMs));
    EXPECT_EQ(window.Messages()[1].Name(), readersim::DefaultReaderPath("E2E3"));
    EXPECT_EQ(library_.unregisterNotification(handle), TRUE);
}

// The handler unregisters and registers again while the monitor waits in its
// send with two requests outstanding; the readers plugged after that land in
// those requests (the driver completes the oldest first) and still reach the
// new registration's tree and window, in order, through the one monitor.
TEST_F(NotifyEndToEnd, EventsAfterARegistrationInsideTheHandlerReachIt) {
    std::atomic<int> handled{0};
    std::atomic<bool> registered{false};
    DeviceWindow window;
    window.SetHandler([&](const DeviceWindow::Message&) {
        // Runs for the first message only; the messages for E2E2 and E2E3 would otherwise
        // unregister again.
        if (handled++ != 0) return;
        library_.unregisterNotification(nullptr);
        // The handle is not kept: the case ends this registration with a null handle, which is
        // accepted as well.
        registered = library_.Register(window.hwnd()) != nullptr;
        // Enumeration keeps working inside the handler.
        EXPECT_EQ(library_.ReaderIds(), (std::vector<std::string>{ReaderId("E2E1")}));
        // The registration has returned: these are its events.
        Plug("E2E2");
        Plug("E2E3");
    });
    threadsBefore_ = ProcessThreads();
    RegisterAndWait(window.hwnd());
    const HANDLE monitor = OpenMonitorThread();
    ASSERT_NE(monitor, nullptr);
    ASSERT_EQ(Plug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(window.WaitForMessages(3, kWaitMs)) << "the readers plugged after the registration are reported";
    ASSERT_TRUE(registered.load());
    EXPECT_TRUE(WaitForPending(3)) << "one monitor keeps three requests outstanding";
    // A wait of 0 ms only looks: the thread opened before the re-registration is still running, so
    // it was kept and not replaced.
    EXPECT_EQ(ExitCodeOnceEnded(monitor, 0), static_cast<DWORD>(STILL_ACTIVE)) << "it went on for the new registration";
    EXPECT_EQ(library_.ReaderIds(), (std::vector<std::string>{ReaderId("E2E1"), ReaderId("E2E2"), ReaderId("E2E3")}));
    ASSERT_EQ(Unplug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(window.WaitForMessages(4, kWaitMs));
    const auto messages = window.Messages();
    // The last name is E2E1 again, this time for its removal, which the kind below confirms.
    EXPECT_EQ(Names(messages), (std::vector<std::string>{readersim::DefaultReaderPath("E2E1"),
                                                         readersim::DefaultReaderPath("E2E2"),
                                                         readersim::DefaultReaderPath("E2E3"),
                                                         readersim::DefaultReaderPath("E2E1")}));
    EXPECT_EQ(messages[3].kind, 0x8004u);
    EXPECT_EQ(library_.ReaderIds(), (std::vector<std::string>{ReaderId("E2E2"), ReaderId("E2E3")}));
    EXPECT_EQ(library_.unregisterNotification(nullptr), TRUE);
    EXPECT_EQ(ExitCodeOnceEnded(monitor, kWaitMs), 0u);
    CloseHandle(monitor);
}

// Thread X unregisters while the monitor sends to the window, whose handler
// unregisters or registers too: neither call waits for the other, and the
// monitor ends by itself (or goes on for the handler's registration).
TEST_F(NotifyEndToEnd, UnregistrationBesideACallFromTheHandlerDoNotBlockEachOther) {
    // The rounds differ in what the handler calls while X unregisters, and so in whether the
    // monitor ends or goes on.
    for (const bool handlerRegisters : {false, true}) {
        const char* what = handlerRegisters ? "the handler registers" : "the handler unregisters";
        // Declared before the window, whose handler uses both events, so that they are destroyed
        // after it.
        Event inHandler, xStarted;
        std::atomic<DWORD> handlerMs{0xFFFFFFFF};
        std::atomic<bool> handlerResult{false};
        std::atomic<int> handled{0};
        DeviceWindow window;
        window.SetHandler([&](const DeviceWindow::Message&) {
            if (handled++ != 0) return;
            // The first event lets the test start X and the second says that X is about to call.
            // The pause after that gives X time to get into the library, so that the two calls
            // overlap.
            SetEvent(inHandler.handle);
            WaitForSingleObject(xStarted.handle, kWaitMs);
            Sleep(100);  // X is in its stop by now
            const DWORD start = GetTickCount();
            handlerResult = handlerRegisters ? library_.Register(window.hwnd()) != nullptr
                                             : library_.unregisterNotification(nullptr) == TRUE;
            handlerMs = GetTickCount() - start;
        });
        threadsBefore_ = ProcessThreads();
        RegisterAndWait(window.hwnd());
        const HANDLE monitor = OpenMonitorThread();
        ASSERT_NE(monitor, nullptr) << what;
        ASSERT_EQ(Plug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS)) << what;
        ASSERT_EQ(WaitForSingleObject(inHandler.handle, kWaitMs), WAIT_OBJECT_0) << what;
        std::atomic<DWORD> xMs{0xFFFFFFFF};
        std::atomic<BOOL> xResult{-1};
        std::thread x([&] {
            SetEvent(xStarted.handle);
            const DWORD start = GetTickCount();
            xResult = library_.unregisterNotification(nullptr);
            xMs = GetTickCount() - start;
        });
        // X works on locals of this round by reference, so it has to be finished before they go
        // out of scope.
        x.join();
        // The limit is far above the 2000 ms allowed below, so a call that did block for some
        // seconds is still measured and reported with its time.
        for (DWORD waited = 0; handlerMs == 0xFFFFFFFF && waited < 25000; waited += 5) Sleep(5);
        std::printf("%s: X's unregistration %lu ms, the handler's call %lu ms\n", what,
                    static_cast<unsigned long>(xMs.load()), static_cast<unsigned long>(handlerMs.load()));
        EXPECT_EQ(xResult.load(), TRUE) << what;
        EXPECT_TRUE(handlerResult.load()) << what;
        EXPECT_LT(xMs.load(), 2000u) << what;
        EXPECT_LT(handlerMs.load(), 2000u) << what;
        // The handler's registration came after X's call and is still in force. It has to be ended
        // here, or the monitor would not exit as expected below.
        if (handlerRegisters) {
            EXPECT_TRUE(WaitForPending(3)) << what << ": the one monitor goes on";
            ASSERT_EQ(Plug("E2E2"), static_cast<DWORD>(ERROR_SUCCESS)) << what;
            EXPECT_TRUE(window.WaitForMessages(2, kWaitMs)) << what;
            EXPECT_EQ(library_.unregisterNotification(nullptr), TRUE) << what;
        }
        EXPECT_EQ(ExitCodeOnceEnded(monitor, kWaitMs), 0u) << what << ": it ended by itself";
        CloseHandle(monitor);
        EXPECT_TRUE(WaitForPending(0)) << what;
        // The next round uses the same readers and expects to start without them.
        RemoveReaderKeys();
        control_.DropEvents();
    }
}

// The helper DLL beside this one.
std::string DetachHelperPath() {
    char path[MAX_PATH] = {};
    // A null module stands for the running executable, so the helper is looked for beside the test
    // program whatever the current directory is.
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string text(path, length);
    // The cut keeps the last backslash. Without one, npos + 1 wraps to 0 and the bare file name is
    // left.
    return text.substr(0, text.find_last_of('\\') + 1) + "notify_detach_helper.dll";
}

// An application's DLL registers and unregisters in its process detach, with
// the loader's lock held: the monitor does its last work and then waits for
// that lock in its exit.  The unregistration does not wait for it, so the
// unload is prompt, and the monitor ends by itself once the lock is free.
TEST_F(NotifyEndToEnd, UnregistrationInAModulesDetachIsPrompt) {
    DeviceWindow window;
    const HMODULE helper = LoadLibraryA(DetachHelperPath().c_str());
    ASSERT_NE(helper, nullptr) << "error " << GetLastError();
    // No WINAPI here: the helper exports this function with the compiler's default calling
    // convention, and the two have to agree.
    typedef BOOL (*HelperRegisterFn)(HWND);
    const auto helperRegister = Resolve<HelperRegisterFn>(helper, "HelperRegister");
    ASSERT_NE(helperRegister, nullptr);
    // Taken after the helper was loaded, so that a thread started during its load could not be
    // taken for the monitor.
    threadsBefore_ = ProcessThreads();
    ASSERT_TRUE(helperRegister(window.hwnd()));
    ASSERT_TRUE(WaitForPending(3));
    const HANDLE monitor = OpenMonitorThread();
    ASSERT_NE(monitor, nullptr);
    ASSERT_EQ(Plug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(window.WaitForMessages(1, kWaitMs));

    const DWORD start = GetTickCount();
    // The helper's DllMain unregisters only when the module is really unloaded, so this has to
    // drop the last reference to it.
    EXPECT_TRUE(FreeLibrary(helper));  // its detach unregisters
    const DWORD elapsed = GetTickCount() - start;
    std::printf("unload of a module that unregisters in its detach: %lu ms\n", static_cast<unsigned long>(elapsed));
    EXPECT_LT(elapsed, 2000u);
    EXPECT_EQ(ExitCodeOnceEnded(monitor, kWaitMs), 0u) << "the monitor ends by itself once the loader's lock is free";
    CloseHandle(monitor);
    EXPECT_TRUE(WaitForPending(0));
    EXPECT_TRUE(library_.ReaderIds().empty()) << "the registration has ended";
}

// Here the window's thread is busy with a task of its own and not inside the message handler. The
// monitor's send can therefore only complete if the unregistration lets it in while it waits.
TEST_F(NotifyEndToEnd, UnregistrationOnTheRecipientsThreadLetsTheSendInFlightThrough) {
    std::atomic<BOOL> result{-1};
    std::atomic<DWORD> elapsed{0xFFFFFFFF};
    DeviceWindow window;
    threadsBefore_ = ProcessThreads();
    RegisterAndWait(window.hwnd());
    const HANDLE monitor = OpenMonitorThread();
    ASSERT_NE(monitor, nullptr);
    // The window's thread, busy with its own work, has a reader plugged; the
    // monitor's message waits for it while it calls the unregistration.
    ASSERT_TRUE(window.RunOnThread([&] {
        Plug("E2E1");
        // Gives the monitor time to take the event and start its send, which stays blocked as long
        // as this thread does not handle messages.
        Sleep(300);
        const DWORD start = GetTickCount();
        result = library_.unregisterNotification(nullptr);
        elapsed = GetTickCount() - start;
    }));
    for (DWORD waited = 0; result == -1 && waited < 15000; waited += 5) Sleep(5);
    EXPECT_EQ(result.load(), TRUE);
    EXPECT_LT(elapsed.load(), 2000u) << "the send in flight is let through instead of timing out";
    std::printf("unregistration on the recipient's thread with a send in flight returned in %lu ms\n",
                static_cast<unsigned long>(elapsed.load()));
    // The one message was handled during the unregistration; a send that had been given up would
    // have left the list empty.
    EXPECT_EQ(window.Messages().size(), 1u);
    EXPECT_EQ(ExitCodeOnceEnded(monitor, kWaitMs), 0u) << "ended by itself, not forcibly";
    CloseHandle(monitor);
    EXPECT_TRUE(WaitForPending(0));
}

// The window's thread unregisters, with the monitor's message waiting for
// it, inside the handler of a posted message or of a message that another
// thread sent: the message is let through before the call returns, and none
// reaches the window after that.
TEST_F(NotifyEndToEnd, NoMessageReachesTheWindowAfterTheUnregistrationHasReturned) {
    for (const bool sent : {false, true}) {
        const char* what = sent ? "inside another thread's sent message" : "inside a posted message";
        std::atomic<bool> returned{false};
        std::atomic<int> late{0};
        std::atomic<BOOL> result{-1};
        std::atomic<DWORD> elapsed{0xFFFFFFFF};
        DeviceWindow window;
        window.SetHandler([&](const DeviceWindow::Message&) {
            if (returned) ++late;
        });
        threadsBefore_ = ProcessThreads();
        RegisterAndWait(window.hwnd());
        const HANDLE monitor = OpenMonitorThread();
        ASSERT_NE(monitor, nullptr) << what;
        const auto task = [&] {
            Plug("E2E1");
            Sleep(300);  // the monitor's message waits for this thread now
            const DWORD start = GetTickCount();
            result = library_.unregisterNotification(nullptr);
            elapsed = GetTickCount() - start;
            returned = true;
        };
        if (sent) {
            std::thread([&] { window.SendToRun(task); }).join();
        } else {
            ASSERT_TRUE(window.RunOnThread(task)) << what;
        }
        for (DWORD waited = 0; !returned && waited < 25000; waited += 5) Sleep(5);
        EXPECT_EQ(ExitCodeOnceEnded(monitor, kWaitMs), 0u) << what << ": it ended by itself";
        CloseHandle(monitor);
        Sleep(100);
        std::printf("%s: the unregistration returned in %lu ms; %d message(s) after it had returned\n", what,
                    static_cast<unsigned long>(elapsed.load()), late.load());
        EXPECT_EQ(result.load(), TRUE) << what;
        EXPECT_LT(elapsed.load(), 2000u) << what;
        EXPECT_EQ(window.Messages().size(), 1u) << what << ": the message sent before the stop reaches the window";
        EXPECT_EQ(late.load(), 0) << what << ": a message reached the window after the call had returned";
        EXPECT_TRUE(WaitForPending(0)) << what;
        RemoveReaderKeys();
        readersim::DeleteReaderKey("E2E1");
        control_.DropEvents();
    }
}

// The helper program beside this one.
std::string ExitHelperPath() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string text(path, length);
    // Same rule as for the helper DLL: the directory with its trailing backslash, or nothing when
    // the path has none.
    return text.substr(0, text.find_last_of('\\') + 1) + "notify_exit_helper.exe";
}

TEST_F(NotifyEndToEnd, ProcessThatExitsWithARegistrationAndEventsInFlightEndsPromptly) {
    ASSERT_EQ(readersim::WriteReaderKey("E2E0", "\\\\.\\vxUsbScanE2E0", readersim::kDefaultHardwareId),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Readers come and go as fast as the driver takes them, for whichever
    // helper's monitor has requests outstanding.
    std::atomic<bool> done{false};
    std::atomic<unsigned> posted{0};
    std::thread driver([&] {
        for (unsigned i = 0; !done; ++i) {
            const std::string name = (i & 2) ? "E2E1" : "E2E2";
            if (((i & 1) == 0 ? Plug(name) : Unplug(name)) == ERROR_SUCCESS) ++posted;
            Sleep(1);
        }
    });
    const std::string helper = ExitHelperPath();
    const int runs = 20;
    DWORD slowestMs = 0;
    for (int run = 0; run < runs; ++run) {
        const DWORD exitCode = 40 + run;
        const DWORD runMs = 30 + 13 * (run % 9);  // the exit falls at varying points of the work
        const HelperRun ran = RunHelper(helper, std::to_string(exitCode) + " " + std::to_string(runMs), 20000);
        ASSERT_TRUE(ran.started) << "error " << GetLastError();
        const DWORD lifeMs = ran.lifeMs;
        EXPECT_TRUE(ran.ended) << "run " << run << " did not end; " << ran.threadsLeft << " threads left";
        EXPECT_EQ(ran.exitCode, exitCode) << "run " << run;
        // Start-up, registration and the planned work take a fraction of a
        // second; a detach that waited for a lock or a heap would take seconds.
        EXPECT_LT(lifeMs, runMs + 3000) << "run " << run;
        slowestMs = std::max(slowestMs, lifeMs - std::min(lifeMs, runMs));
    }
    done = true;
    driver.join();
    EXPECT_GT(posted.load(), 0u) << "events were in flight";
    std::printf("%d helper processes, %u events posted meanwhile; slowest exit %lu ms after its planned end\n", runs,
                posted.load(), static_cast<unsigned long>(slowestMs));
    for (const char* name : {"E2E1", "E2E2"}) readersim::DeleteReaderKey(name);
}

// An application's module ends its registration during the process's exit,
// in its detach or in a static destructor, while readers come and go: every
// other thread, the monitor's too, has been ended by then.  The unregistration
// answers at once, and the process ends promptly.
TEST_F(NotifyEndToEnd, UnregistrationDuringProcessExitIsPrompt) {
    std::atomic<bool> done{false};
    std::atomic<unsigned> posted{0};
    std::thread driver([&] {
        for (unsigned i = 0; !done; ++i) {
            const std::string name = (i & 2) ? "E2E1" : "E2E2";
            if (((i & 1) == 0 ? Plug(name) : Unplug(name)) == ERROR_SUCCESS) ++posted;
            Sleep(1);
        }
    });
    const std::string helper = ExitHelperPath();
    char temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    const std::string report = std::string(temp) + "vx_exit_report.txt";
    const struct {
        int place;
        const char* what;
    } places[] = {{1, "in its detach"}, {2, "in a static destructor"}};
    for (const auto& place : places) {
        DWORD slowestCallMs = 0, slowestExitMs = 0;
        for (int run = 0; run < 4; ++run) {
            DeleteFileA(report.c_str());
            const DWORD exitCode = 60 + run;
            const DWORD runMs = 150 + 40 * static_cast<DWORD>(run);  // the exit falls at varying points
            const HelperRun ran = RunHelper(helper,
                                            std::to_string(exitCode) + " " + std::to_string(runMs) + " " +
                                                std::to_string(place.place) + " \"" + report + "\"",
                                            30000);
            ASSERT_TRUE(ran.started) << "error " << GetLastError();
            const DWORD lifeMs = ran.lifeMs;
            int result = -1;
            unsigned long callMs = 0xFFFFFFFF;
            if (FILE* file = std::fopen(report.c_str(), "r")) {
                if (std::fscanf(file, "%d %lu", &result, &callMs) != 2) result = -1;
                std::fclose(file);
            }
            std::printf("%s, run %d: the unregistration %lu ms, the process ended %lu ms after its planned end\n",
                        place.what, run, callMs, static_cast<unsigned long>(lifeMs - std::min(lifeMs, runMs)));
            EXPECT_TRUE(ran.ended) << place.what << ", run " << run;
            EXPECT_EQ(ran.exitCode, exitCode) << place.what << ", run " << run;
            EXPECT_EQ(result, 1) << place.what << ", run " << run << ": the unregistration ran and succeeded";
            EXPECT_LT(callMs, 2000u) << place.what << ", run " << run;
            EXPECT_LT(lifeMs, runMs + 3000) << place.what << ", run " << run;
            slowestCallMs = std::max<DWORD>(slowestCallMs, static_cast<DWORD>(callMs));
            slowestExitMs = std::max(slowestExitMs, lifeMs - std::min(lifeMs, runMs));
        }
        std::printf("%s: slowest unregistration %lu ms, slowest exit %lu ms after its planned end\n", place.what,
                    static_cast<unsigned long>(slowestCallMs), static_cast<unsigned long>(slowestExitMs));
    }
    done = true;
    driver.join();
    DeleteFileA(report.c_str());
    EXPECT_GT(posted.load(), 0u) << "events were in flight";
    for (const char* name : {"E2E1", "E2E2"}) readersim::DeleteReaderKey(name);
}

TEST_F(NotifyEndToEnd, RequestThatFailsOrIsShortEndsTheMonitor) {
    // The first round completes a request with too few bytes, the second fails one with an error
    // status; both must end the monitor in the same way.
    for (const bool fail : {false, true}) {
        DeviceWindow window;
        const HANDLE handle = RegisterAndWait(window.hwnd());
        ASSERT_NE(handle, nullptr);
        if (fail) {
            ASSERT_EQ(control_.Fail(0, kStatusUnsuccessful), static_cast<DWORD>(ERROR_SUCCESS));
        } else {
            const auto record = RawRecord(0x8000, Widen(ReaderId("E2E1")), u"short");
            // The name field ends at 132 + 68 * 2 = 268, so 267 bytes is one short of a whole
            // record. The content itself is valid, which leaves the length as the only reason to
            // refuse it.
            ASSERT_EQ(control_.CompleteWithBytes(0, record.data(), 267), static_cast<DWORD>(ERROR_SUCCESS));
        }
        EXPECT_TRUE(WaitForPending(0)) << "the monitor cancels its requests and ends";
        // Preset to another value, so that the check below sees what the call wrote and not the
        // start value.
        DWORD delivered = 0xFF;
        readersim::PlugOptions options;
        options.name = "E2E2";
        ASSERT_EQ(readersim::PlugReader(control_, options, &delivered), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(delivered, static_cast<DWORD>(READERSIM_DELIVERED_TO_QUEUE)) << "nobody asks any more";
        Sleep(50);
        EXPECT_TRUE(window.Messages().empty());
        // The registration outlives its monitor: the store still has to be torn down, and that is
        // what the call reports on.
        EXPECT_EQ(library_.unregisterNotification(handle), TRUE) << "the teardown's result";
        // The arrival of E2E2 is still queued and would otherwise go to the monitor of the next
        // round.
        control_.DropEvents();
        readersim::DeleteReaderKey("E2E2");
    }
}

TEST_F(NotifyEndToEnd, RegistrationWithoutTheDriverGivesAHandleAndNoMessage) {
    ASSERT_EQ(readersim::WriteReaderKey("E2E0", "\\\\.\\vxUsbScanE2E0", readersim::kDefaultHardwareId),
              static_cast<DWORD>(ERROR_SUCCESS));
    // The channel is closed before the driver is stopped and opened again once it runs, because
    // TearDown still works through it.
    control_.Close();
    ASSERT_EQ(readersim::StopDriver(), static_cast<DWORD>(ERROR_SUCCESS));
    DeviceWindow window;
    // Registers directly, since RegisterAndWait would wait for three requests that cannot come
    // without a driver.
    const HANDLE handle = library_.Register(window.hwnd());
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(library_.ReaderIds(), (std::vector<std::string>{ReaderId("E2E0")})) << "the store is built all the same";
    EXPECT_EQ(library_.unregisterNotification(handle), TRUE);
    ASSERT_EQ(readersim::StartDriver(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(control_.Open(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(window.Messages().empty());
}

TEST_F(NotifyEndToEnd, FilterOfAnotherTypeOrNoFilterGivesNullAndBuildsNothing) {
    ASSERT_EQ(readersim::WriteReaderKey("E2E0", "\\\\.\\vxUsbScanE2E0", readersim::kDefaultHardwareId),
              static_cast<DWORD>(ERROR_SUCCESS));
    DeviceWindow window;
    // Type 5, the device interface, is the one the library takes; these are values on both sides
    // of it.
    for (DWORD type : {0u, 2u, 3u, 6u}) EXPECT_EQ(library_.Register(window.hwnd(), type), nullptr) << type;
    EXPECT_EQ(library_.registerNotification(window.hwnd(), nullptr, 0), nullptr);
    // The key of E2E0 exists, so a store built by mistake would list it; an empty list shows that
    // none was built.
    EXPECT_TRUE(library_.ReaderIds().empty());
    EXPECT_EQ(Pending(), 0u) << "no monitor";
}

TEST_F(NotifyEndToEnd, UnregistrationWithoutRegistrationAndWithNull) {
    // Succeeds with nothing registered, which TearDown relies on after cases that have already
    // unregistered.
    EXPECT_EQ(library_.unregisterNotification(nullptr), TRUE);
    DeviceWindow window;
    RegisterAndWait(window.hwnd());
    EXPECT_EQ(library_.unregisterNotification(nullptr), TRUE);
    EXPECT_TRUE(WaitForPending(0));
    EXPECT_TRUE(library_.ReaderIds().empty());
}

TEST_F(NotifyEndToEnd, RegisterUnregisterRegisterStartsAfresh) {
    DeviceWindow window;
    RegisterAndWait(window.hwnd());
    ASSERT_EQ(Plug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(window.WaitForMessages(1, kWaitMs));
    ASSERT_EQ(library_.unregisterNotification(nullptr), TRUE);
    // Without this wait the three requests of the old monitor could be taken for those of the new
    // one.
    ASSERT_TRUE(WaitForPending(0));

    // The reader's key stays: the new build finds it as an installed reader.
    const HANDLE second = RegisterAndWait(window.hwnd());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(library_.ReaderIds(), (std::vector<std::string>{ReaderId("E2E1")}));
    ASSERT_EQ(Unplug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(window.WaitForMessages(2, kWaitMs));
    // The removal is reported although this registration never saw the reader arrive: it knows the
    // reader from the registry.
    EXPECT_EQ(window.Messages()[1].kind, 0x8004u);
    EXPECT_EQ(library_.unregisterNotification(second), TRUE);
}

TEST_F(NotifyEndToEnd, SecondRegistrationTakesOverTheRecipient) {
    DeviceWindow first;
    DeviceWindow second;
    const HANDLE handle = RegisterAndWait(first.hwnd());
    // The same handle comes back, so there is one registration whose window is replaced, not two
    // side by side.
    EXPECT_EQ(library_.Register(second.hwnd()), handle);
    EXPECT_EQ(Pending(), 3u) << "no second monitor";
    ASSERT_EQ(Plug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(second.WaitForMessages(1, kWaitMs));
    EXPECT_TRUE(first.Messages().empty());
    EXPECT_EQ(library_.unregisterNotification(handle), TRUE);
}

TEST_F(NotifyEndToEnd, MonitorKeepsTheModuleLoadedUntilItEnds) {
    DeviceWindow window;
    RegisterAndWait(window.hwnd());
    // The application lets go of the library without unregistering.
    ASSERT_TRUE(FreeLibrary(library_.module));
    // The module handle is used only for comparison here, because this case has given up its own
    // reference to the library.
    EXPECT_EQ(GetModuleHandleA("vxCfgMgr.dll"), library_.module) << "the monitor thread holds it";
    ASSERT_EQ(Plug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(window.WaitForMessages(1, kWaitMs)) << "the monitor still runs in mapped code";
    // Taking the library up again and unregistering lets the module go.
    ASSERT_EQ(LoadLibraryA("vxCfgMgr.dll"), library_.module);
    EXPECT_EQ(library_.unregisterNotification(nullptr), TRUE);
}

TEST_F(NotifyEndToEnd, ForcedStopOfAWindowThatDoesNotAnswer) {
    Event entered, release;
    DeviceWindow window;
    SetOnExit releaseAtEnd{release.handle};
    window.SetHandler([&](const DeviceWindow::Message&) {
        SetEvent(entered.handle);
        // Much longer than the stop is prepared to wait, so the monitor stays stuck in its send
        // until the library ends it by force.
        WaitForSingleObject(release.handle, 60000);
    });
    const std::vector<DWORD> before = ProcessThreads();
    RegisterAndWait(window.hwnd());
    std::vector<DWORD> started;
    for (DWORD id : ProcessThreads()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) started.push_back(id);
    }
    ASSERT_EQ(started.size(), 1u) << "the monitor is the one thread the library starts";
    // Opened before the stop, so that the exit code can still be read after the thread has been
    // ended.
    const HANDLE monitor = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, started[0]);
    ASSERT_NE(monitor, nullptr);

    ASSERT_EQ(Plug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(WaitForSingleObject(entered.handle, kWaitMs), WAIT_OBJECT_0);
    const DWORD start = GetTickCount();
    EXPECT_EQ(library_.unregisterNotification(nullptr), TRUE);
    const DWORD elapsed = GetTickCount() - start;
    // The stop gives the monitor about ten seconds before it uses force. The lower bound shows
    // that it did wait, with some room for coarse ticks, and the upper one that it did not wait
    // for the handler's 60 seconds.
    EXPECT_GE(elapsed, 9500u);
    EXPECT_LT(elapsed, 15000u);
    ASSERT_EQ(WaitForSingleObject(monitor, kWaitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(monitor, &code));
    // This code marks a forced end; a monitor that returns by itself leaves 0.
    EXPECT_EQ(code, 0xFFFFFFFFu);
    CloseHandle(monitor);
    EXPECT_TRUE(WaitForPending(0)) << "the ended thread's requests are cancelled";
    SetEvent(release.handle);  // the window finishes with the message, whose record stays mapped

    // The process goes on: a new registration works in full.
    DeviceWindow next;
    const HANDLE handle = RegisterAndWait(next.hwnd());
    ASSERT_NE(handle, nullptr);
    // The new store took E2E1 from the key its arrival left behind, so the removal finds a node
    // and is reported.
    ASSERT_EQ(Unplug("E2E1"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(next.WaitForMessages(1, kWaitMs));
    EXPECT_EQ(library_.unregisterNotification(handle), TRUE);
}

}  // namespace
