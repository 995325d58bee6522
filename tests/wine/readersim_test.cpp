// The simulated reader driver under Wine: installed and started in the
// build's prefix, its PnP device opened for overlapped I/O as the library
// opens it, its records checked byte for byte, its queue, cancellation and
// control checks exercised, and its control program run as a user runs it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_suite.h"
#include "support/readersim_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 4 bytes of kind, then 64 UTF-16 units of device ID from offset 4, then 68 units of interface
// name from offset 132: 4 + 128 + 136 = 268. The offsets in the helpers and tests below follow
// from this layout.
const DWORD kRecordSize = 268;
// An upper bound for waits that should end almost at once. Reaching it means a failure, so a
// longer value slows failing runs but not passing ones.
const DWORD kWaitMs = 5000;
const uint32_t kStatusUnsuccessful = 0xC0000001u;
const uint32_t kStatusInsufficientResources = 0xC000009Au;
// An NTSTATUS widened to ULONG_PTR because it is compared with OVERLAPPED.Internal, which has that
// type.
const ULONG_PTR kStatusCancelled = 0xC0000120u;
// The fill of each output buffer before a request is issued. It differs from the zero padding
// inside a record, so a driver that clears bytes past the reported count is noticed as well as one
// that writes data there.
const uint8_t kUntouched = 0xAA;

// The record as the library reads it, put together from its offsets.
Bytes ExpectedRecord(uint32_t kind, const std::string& deviceId, const std::string& interfaceName) {
    // Starting from zeros supplies the high byte of each UTF-16 unit, the terminating nulls and
    // the padding, so the loops below place low bytes alone. The texts must therefore be ASCII.
    // Lengths are not checked here: a device ID over 64 characters would run into the interface
    // name.
    Bytes record(kRecordSize, 0);
    // Little-endian: kind 0x8004 becomes the bytes 04 80 00 00.
    for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(kind >> (8 * i));
    for (size_t i = 0; i < deviceId.size(); ++i) record[4 + 2 * i] = static_cast<uint8_t>(deviceId[i]);
    for (size_t i = 0; i < interfaceName.size(); ++i) record[132 + 2 * i] = static_cast<uint8_t>(interfaceName[i]);
    return record;
}

// One IOCTL_GET_PNP_EVENT request with its own buffer, OVERLAPPED and event.
struct Request {
    HANDLE device = INVALID_HANDLE_VALUE;
    // The system writes to this structure and to the buffer until the request ends, so a Request
    // must neither move nor be destroyed while it is pending.
    OVERLAPPED overlapped = {};
    Bytes buffer;
    // Filled by DeviceIoControl itself. For a request that completes later the count comes from
    // Outcome, which is what the tests read.
    DWORD bytes = 0;
    BOOL issuedResult = FALSE;
    DWORD issuedError = 0;

    // Closes the event and nothing more. It does not cancel or wait, so whoever owns the Request
    // must see it end first, as TearDown and the race test do.
    ~Request() {
        if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
    }
    // The event is manual-reset, so asking does not consume the signal and a test may call this
    // repeatedly. The default of 0 ms polls. It tells that the request ended, not whether it
    // succeeded.
    bool Done(DWORD waitMs = 0) const { return WaitForSingleObject(overlapped.hEvent, waitMs) == WAIT_OBJECT_0; }
    // GetOverlappedResult without waiting: ERROR_SUCCESS or the request's error.
    DWORD Outcome(DWORD* count) {
        *count = 0;
        // On a request that is still pending this gives ERROR_IO_INCOMPLETE, so callers establish
        // Done first. It needs the device handle to be open still.
        return GetOverlappedResult(device, &overlapped, count, FALSE) ? ERROR_SUCCESS : GetLastError();
    }
};

HANDLE OpenPnpDevice() {
    // Without FILE_FLAG_OVERLAPPED a DeviceIoControl that the driver keeps pending would block the
    // calling thread, and no test could hold several requests at once.
    return CreateFileA(READERSIM_PNP_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

std::string ProgramDirectory() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string result(path, length);
    // Keeps the trailing backslash, so a file name can be appended directly: C:\t\test.exe gives
    // C:\t\. If there is no backslash, npos + 1 wraps to 0 and the result is empty, which leaves a
    // bare file name.
    return result.substr(0, result.find_last_of('\\') + 1);
}

struct ToolRun {
    // Remains when the pipe or the process cannot be created. It equals none of the statuses the
    // tests expect (0, 1 and 2), so a tool that never ran fails the check.
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;  // stdout and stderr together
};

// Runs readersim.exe with `arguments` and collects what it prints.
ToolRun RunTool(const std::string& arguments) {
    ToolRun run;
    // The TRUE makes both pipe ends inheritable, which the child needs for its standard output and
    // error.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
    // The child needs the write end alone, so the read end is taken back out of inheritance.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    std::string command = "\"" + ProgramDirectory() + "readersim.exe\" " + arguments;
    // Handle inheritance must be on (the first TRUE) or the pipe handle in the startup information
    // would mean nothing in the child. The command line is a non-const parameter, hence the
    // pointer into the string's own buffer.
    BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // This must come before the reading loop. While this process holds a write end, the pipe does
    // not reach its end when the child exits, and ReadFile would block for good.
    CloseHandle(writeEnd);
    if (started) {
        char chunk[512];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got != 0) run.output.append(chunk, got);
        // The wait follows the reading, not the other way round: a child that fills the pipe
        // blocks until someone reads, and waiting for it first would deadlock. The wait has no
        // limit, so a tool that hangs holds up the run.
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return run;
}

// Installs and starts the driver for the whole suite and removes it at the
// end, also when a test fails; each test starts with no pending request and
// no queued event, and leaves none behind.
class ReaderSim : public DriverSuite {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so when the driver is not there each test
        // reports the install error instead of a chain of follow-on failures.
        ASSERT_EQ(installError_, static_cast<DWORD>(ERROR_SUCCESS))
            << "installing the driver failed: " << readersim::DescribeError(installError_);
        ASSERT_EQ(control_.Open(), static_cast<DWORD>(ERROR_SUCCESS));
        // Events left by an earlier test would complete this test's first requests at once and
        // shift the records it expects, so the queue is emptied before anything is issued.
        ASSERT_EQ(control_.DropEvents(), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(State().pendingRequests, 0u) << "a request was left pending";
    }

    void TearDown() override {
        for (HANDLE device : devices_) {
            // CancelIo reaches the requests that the calling thread issued on the handle. The
            // tests issue theirs on the main thread, which also runs TearDown. The closing that
            // follows ends what is left on the handle.
            CancelIo(device);
            CloseHandle(device);
        }
        // Every request ends before its buffer and OVERLAPPED are released.
        for (auto& request : requests_) {
            // Requests that were refused at issue, such as the one with a 267-byte buffer, never
            // signal their event, and those completed at issue are over already. Waiting on the
            // first kind would run into the time limit.
            if (!request->issuedResult && request->issuedError == ERROR_IO_PENDING) {
                EXPECT_TRUE(request->Done(kWaitMs)) << "a request did not end";
            }
        }
        // Comes after the waits because this frees the buffers and OVERLAPPED structures and
        // closes the events. Released earlier, they could still be written by a request in flight.
        requests_.clear();
        devices_.clear();
        if (control_.IsOpen()) control_.DropEvents();
        // Runs for each name noted, whether or not its key still exists, and ignores the result:
        // many tests have removed the key themselves by then.
        for (const std::string& name : keys_) readersim::DeleteReaderKey(name);
    }

    HANDLE OpenDevice() {
        HANDLE device = OpenPnpDevice();
        EXPECT_NE(device, INVALID_HANDLE_VALUE) << "open failed, error " << GetLastError();
        // Noted so that TearDown closes it. On failure the invalid handle is returned with a
        // non-fatal failure recorded, so each caller asserts on the result before using it.
        if (device != INVALID_HANDLE_VALUE) devices_.push_back(device);
        return device;
    }

    // Closes a device handle that OpenDevice gave.
    void CloseDevice(HANDLE device) {
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (*it == device) {
                // Taken off the list before it is closed, so TearDown does not close the same
                // value again, which by then might belong to another object.
                devices_.erase(it);
                break;
            }
        }
        CloseHandle(device);
    }

    // Issues a request with an output buffer of `size` bytes, each kUntouched.
    Request* Issue(HANDLE device, DWORD size = kRecordSize) {
        // Each Request is allocated on its own because the vector may move its elements as it
        // grows, while the driver's pending requests hold addresses of the buffer and the
        // OVERLAPPED. The returned pointer stays valid until TearDown clears the list.
        requests_.push_back(std::make_unique<Request>());
        Request* request = requests_.back().get();
        request->device = device;
        request->buffer.assign(size, kUntouched);
        // Manual-reset, so that Done can be asked in a test and once more in TearDown.
        request->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        request->issuedResult = DeviceIoControl(device, IOCTL_GET_PNP_EVENT, nullptr, 0, request->buffer.data(), size,
                                                &request->bytes, &request->overlapped);
        // The error must be read before any other call can replace it. It is ERROR_IO_PENDING for
        // a request that the driver keeps, and another code for one refused outright.
        request->issuedError = request->issuedResult ? ERROR_SUCCESS : GetLastError();
        return request;
    }

    // Issues a request that must stay pending.
    Request* IssuePending(HANDLE device, DWORD size = kRecordSize) {
        // The two checks are non-fatal, so the request is returned and tracked even when it did
        // not stay pending. The issue order is the order in which the driver serves requests, and
        // tests count positions by it.
        Request* request = Issue(device, size);
        EXPECT_FALSE(request->issuedResult);
        EXPECT_EQ(request->issuedError, static_cast<DWORD>(ERROR_IO_PENDING));
        return request;
    }

    ReaderSimState State() {
        // When the query fails, the zeros are returned along with a recorded failure, so a count
        // of 0 from here is meaningful only if the test passes that check.
        ReaderSimState state = {};
        EXPECT_EQ(control_.Query(&state), static_cast<DWORD>(ERROR_SUCCESS));
        return state;
    }

    // The driver's dispatch may trail the caller's return: wait for it.
    bool WaitForPending(uint32_t count) {
        // Up to 500 polls with 10 ms between them, then one last look after the final sleep. Tests
        // call this before they plug or complete anything: an event sent before the request is
        // registered would go to the queue, and a completion would find no such position.
        for (DWORD waited = 0; waited < kWaitMs; waited += 10) {
            if (State().pendingRequests == count) return true;
            Sleep(10);
        }
        return State().pendingRequests == count;
    }

    // An empty path leaves the choice to PlugReader, and the tests then expect \\.\vxUsbScan
    // followed by the name. With registry false the event is reported and no instance key is
    // written.
    void Plug(const std::string& name, const std::string& path = std::string(), bool registry = true) {
        readersim::PlugOptions options;
        options.name = name;
        options.path = path;
        options.writeRegistry = registry;
        // Noted before the plug, so that TearDown removes the key even if the plug fails halfway.
        // The assertion below ends this helper alone; the calling test carries on.
        keys_.push_back(name);
        ASSERT_EQ(readersim::PlugReader(control_, options), static_cast<DWORD>(ERROR_SUCCESS));
    }

    void Unplug(const std::string& name, bool removeRegistry = true) {
        readersim::UnplugOptions options;
        options.name = name;
        // False keeps the instance key, so the same reader can be unplugged again later with its
        // recorded path.
        options.removeRegistry = removeRegistry;
        ASSERT_EQ(readersim::UnplugReader(control_, options), static_cast<DWORD>(ERROR_SUCCESS));
    }

    // The request completed with exactly `expected`; nothing beyond it written.
    static void ExpectRecord(Request* request, const Bytes& expected) {
        // The fatal checks here return from this helper and not from the test. It serves requests
        // completed at issue too, because their event is signalled and their result is available
        // in the same way.
        ASSERT_TRUE(request->Done(kWaitMs)) << "the request did not complete";
        DWORD count = 0;
        ASSERT_EQ(request->Outcome(&count), static_cast<DWORD>(ERROR_SUCCESS));
        // Must hold before the next line: the count then equals the expected size, and the range
        // taken from the buffer is the range that gets compared.
        ASSERT_EQ(count, static_cast<DWORD>(expected.size()));
        Bytes head(request->buffer.begin(), request->buffer.begin() + count);
        EXPECT_EQ(head, expected);
        // With the default 268-byte buffer and a full record this loop has nothing to check. It
        // bites when the buffer is larger (300 bytes leave 32 to examine) or the count is smaller
        // (267 leaves one).
        for (size_t i = count; i < request->buffer.size(); ++i)
            ASSERT_EQ(request->buffer[i], kUntouched) << "byte " << i << " beyond the record was written";
    }

    readersim::Control control_;
    std::vector<HANDLE> devices_;
    std::vector<std::unique_ptr<Request>> requests_;
    // Names whose instance keys TearDown deletes. Tests that go round Plug, by calling PlugReader
    // or the tool, add their names by hand.
    std::vector<std::string> keys_;
};

bool KeyExists(const std::string& name) {
    HKEY key = nullptr;
    std::string path = std::string(readersim::kLegacyEnumKey) + "\\" + name;
    // Any failure to open counts as absence, so a key that exists but cannot be read would look
    // deleted.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A REG_SZ value of the instance key, or "<missing>".
std::string KeyText(const std::string& name, const char* value) {
    HKEY key = nullptr;
    std::string path = std::string(readersim::kLegacyEnumKey) + "\\" + name;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
    char buffer[256] = {};
    // One byte less than the zeroed buffer, so a value stored without its terminating null still
    // ends in one. A value over 255 bytes fails with ERROR_MORE_DATA and is reported as missing.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    LONG error = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || type != REG_SZ) return "<missing>";
    return buffer;
}

// ---- Records ----

TEST_F(ReaderSim, ArrivalAndRemovalRecordsAreExactAndGoToTheOldestRequest) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Request* first = IssuePending(device);
    Request* second = IssuePending(device);
    Request* third = IssuePending(device);
    // All three must be registered before the plug; otherwise the arrival might meet an empty list
    // and the test would not show which request is served first.
    ASSERT_TRUE(WaitForPending(3));

    Plug("rsRecord1", "\\\\.\\vxUsbScan7");
    ExpectRecord(first, ExpectedRecord(0x8000, "Root\\LEGACY_USBvxFP\\rsRecord1", "\\\\.\\vxUsbScan7"));
    EXPECT_FALSE(second->Done());
    EXPECT_FALSE(third->Done());
    // The texts end with a null inside their fields.
    EXPECT_EQ(first->buffer[4 + 2 * 29], 0);
    // \\.\vxUsbScan7 has 14 characters, so its null is unit 14 of the field, at byte 132 + 28 =
    // 160. In the same way the 29 characters of the device ID put its null at byte 4 + 58 = 62.
    EXPECT_EQ(first->buffer[132 + 2 * 14], 0);

    // The removal names the interface that the instance key records.
    Unplug("rsRecord1");
    ExpectRecord(second, ExpectedRecord(0x8004, "Root\\LEGACY_USBvxFP\\rsRecord1", "\\\\.\\vxUsbScan7"));
    EXPECT_FALSE(third->Done());
    EXPECT_EQ(State().pendingRequests, 1u);
}

TEST_F(ReaderSim, LongestTextsKeepTheirNullInsideTheField) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Request* request = IssuePending(device, 300);  // room to see that nothing past 268 bytes is written
    ASSERT_TRUE(WaitForPending(1));

    const std::string name(43, 'n');        // a device ID of 63 characters
    const std::string path(67, 'p');        // an interface name of 67 characters
    Plug("rs" + name.substr(2), path, false);
    ExpectRecord(request, ExpectedRecord(0x8000, "Root\\LEGACY_USBvxFP\\rs" + name.substr(2), path));
    // Unit 63 is bytes 130 and 131, the last before the interface name at 132. A driver that
    // dropped the null here would run the two texts together.
    EXPECT_EQ(request->buffer[4 + 2 * 63], 0);
    EXPECT_EQ(request->buffer[4 + 2 * 63 + 1], 0);
    // Unit 67 is bytes 266 and 267, the last two of the record. The 32 bytes after it in the
    // 300-byte buffer are checked by ExpectRecord.
    EXPECT_EQ(request->buffer[132 + 2 * 67], 0);
    EXPECT_EQ(request->buffer[132 + 2 * 67 + 1], 0);
}

TEST_F(ReaderSim, CompletesTheRequestAtAChosenPosition) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Request* requests[3] = {IssuePending(device), IssuePending(device), IssuePending(device)};
    ASSERT_TRUE(WaitForPending(3));

    // Arbitrary bytes, with texts that fill their fields without a null.
    Bytes chosen(kRecordSize);
    for (DWORD i = 0; i < kRecordSize; ++i) chosen[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(control_.CompleteWithBytes(1, chosen.data(), kRecordSize), static_cast<DWORD>(ERROR_SUCCESS));
    ExpectRecord(requests[1], chosen);
    EXPECT_FALSE(requests[0]->Done());
    EXPECT_FALSE(requests[2]->Done());
    EXPECT_EQ(State().pendingRequests, 2u);

    // Positions count the requests still pending: 1 is now the third.
    ASSERT_EQ(control_.CompleteWithBytes(1, chosen.data(), kRecordSize), static_cast<DWORD>(ERROR_SUCCESS));
    ExpectRecord(requests[2], chosen);
    EXPECT_FALSE(requests[0]->Done());
    EXPECT_EQ(control_.CompleteWithBytes(1, chosen.data(), kRecordSize), static_cast<DWORD>(READERSIM_ERROR_NO_REQUEST));

    Plug("rsPosition", std::string(), false);
    ExpectRecord(requests[0], ExpectedRecord(0x8000, "Root\\LEGACY_USBvxFP\\rsPosition", "\\\\.\\vxUsbScanrsPosition"));
}

// ---- Byte counts and failures ----

TEST_F(ReaderSim, CompletesWithAChosenByteCount) {
    struct Case {
        DWORD bufferSize;
        uint32_t length;
    };
    // The lengths lie around the limits: one byte under a record, nothing at all, a single byte,
    // one byte over a record, and 512, the largest completion that is accepted. Length 0 is a
    // success with a count of 0, not a failure.
    const Case cases[] = {{268, 267}, {268, 0}, {268, 1}, {300, 269}, {512, 512}};
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Bytes data(READERSIM_COMPLETION_DATA_SIZE);
    // A pattern that changes from byte to byte, so data shifted by one position does not compare
    // equal. It repeats after 256 bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5C);

    for (const Case& c : cases) {
        SCOPED_TRACE("buffer " + std::to_string(c.bufferSize) + ", length " + std::to_string(c.length));
        Request* request = IssuePending(device, c.bufferSize);
        // Each round ends its own request, so exactly one is pending here and position 0 below is
        // the one just issued.
        ASSERT_TRUE(WaitForPending(1));
        ASSERT_EQ(control_.CompleteWithBytes(0, data.data(), c.length), static_cast<DWORD>(ERROR_SUCCESS));
        ExpectRecord(request, Bytes(data.begin(), data.begin() + c.length));
    }
}

TEST_F(ReaderSim, NeverReportsMoreBytesThanTheRequestHolds) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Request* request = IssuePending(device);
    ASSERT_TRUE(WaitForPending(1));
    Bytes data(269, 0x11);
    // 269 bytes are within the completion's own limit of 512, so what refuses them is the size of
    // this request's buffer. The request must stay pending, neither cut short nor failed.
    EXPECT_EQ(control_.CompleteWithBytes(0, data.data(), 269), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A short real wait instead of a poll, so that a wrong completion arriving slightly late is
    // seen too.
    EXPECT_FALSE(request->Done(50));
    EXPECT_EQ(State().pendingRequests, 1u);
}

TEST_F(ReaderSim, FailsARequestWithTheChosenStatus) {
    struct Case {
        uint32_t status;
        DWORD error;
    };
    // The driver sets an NTSTATUS and the application sees the Win32 error it maps to: 0xC0000001
    // becomes ERROR_GEN_FAILURE, for example. A cancelled status set by the control program looks
    // the same as a real cancellation.
    const Case cases[] = {{kStatusUnsuccessful, ERROR_GEN_FAILURE},
                          {kStatusInsufficientResources, ERROR_NO_SYSTEM_RESOURCES},
                          {0xC0000120u, ERROR_OPERATION_ABORTED}};
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        Request* request = IssuePending(device);
        ASSERT_TRUE(WaitForPending(1));
        ASSERT_EQ(control_.Fail(0, c.status), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_TRUE(request->Done(kWaitMs));
        DWORD count = 1;
        EXPECT_EQ(request->Outcome(&count), c.error);
        EXPECT_EQ(count, 0u);
        // A failed request carries no data: the buffer still has its fill throughout.
        EXPECT_EQ(request->buffer, Bytes(kRecordSize, kUntouched));
    }
}

TEST_F(ReaderSim, RefusesARequestWithTooSmallABuffer) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Issued with Issue and not IssuePending because the refusal must come at once: 267 bytes
    // cannot hold a record, and the driver must not keep the request.
    Request* request = Issue(device, kRecordSize - 1);
    EXPECT_FALSE(request->issuedResult);
    EXPECT_EQ(request->issuedError, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(State().pendingRequests, 0u);
}

// ---- Cancellation ----

TEST_F(ReaderSim, CancelIoEndsEveryPendingRequest) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Request* requests[3] = {IssuePending(device), IssuePending(device), IssuePending(device)};
    ASSERT_TRUE(WaitForPending(3));

    ASSERT_TRUE(CancelIo(device));
    for (Request* request : requests) {
        ASSERT_TRUE(request->Done(kWaitMs));
        DWORD count = 1;
        EXPECT_EQ(request->Outcome(&count), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(count, 0u);
    }
    // Waited for instead of read once, since the driver's own count may settle slightly after the
    // events are signalled.
    EXPECT_TRUE(WaitForPending(0));

    // The cancelled requests are gone from the driver: an arrival now waits.
    DWORD delivered = 99;
    DriverEventRecord record;
    ASSERT_TRUE(readersim::MakeRecord(READERSIM_KIND_ARRIVAL, "Root\\LEGACY_USBvxFP\\rsCancel", "x", true, &record));
    ASSERT_EQ(control_.PostEvent(record, &delivered), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(delivered, static_cast<DWORD>(READERSIM_DELIVERED_TO_QUEUE));
}

TEST_F(ReaderSim, ClosingAHandleCancelsOnlyItsOwnRequests) {
    // Two handles to the device are open at the same time, and the requests of both stand in one
    // count, which is why three are expected below.
    HANDLE closing = OpenDevice();
    HANDLE staying = OpenDevice();
    ASSERT_NE(closing, INVALID_HANDLE_VALUE);
    ASSERT_NE(staying, INVALID_HANDLE_VALUE);
    Request* ofClosing[2] = {IssuePending(closing), IssuePending(closing)};
    Request* ofStaying = IssuePending(staying);
    ASSERT_TRUE(WaitForPending(3));

    CloseDevice(closing);
    for (Request* request : ofClosing) {
        ASSERT_TRUE(request->Done(kWaitMs)) << "closing the handle did not end its request";
        // The device handle is closed, so GetOverlappedResult cannot be used. Internal holds the
        // final NTSTATUS and is readable once the event is signalled.
        EXPECT_EQ(request->overlapped.Internal, kStatusCancelled);
    }
    EXPECT_TRUE(WaitForPending(1));
    EXPECT_FALSE(ofStaying->Done());

    Plug("rsClose", std::string(), false);
    ExpectRecord(ofStaying, ExpectedRecord(0x8000, "Root\\LEGACY_USBvxFP\\rsClose", "\\\\.\\vxUsbScanrsClose"));
}

// Wine unloads a driver when it is stopped, whether handles are open or not
// (NT waits for them to close): the unload ends the pending requests.
TEST_F(ReaderSim, StoppingTheDriverEndsItsPendingRequests) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Request* request = IssuePending(device);
    ASSERT_TRUE(WaitForPending(1));
    // The control handle belongs to the driver about to be stopped. It is opened afresh after the
    // restart, and TearDown uses it only if it is open.
    control_.Close();

    ASSERT_EQ(readersim::StopDriver(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(request->Done(kWaitMs));
    DWORD count = 1;
    EXPECT_EQ(request->Outcome(&count), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);

    // The driver is installed once for the whole suite, so it has to run again before the next
    // test starts.
    ASSERT_EQ(readersim::StartDriver(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(control_.Open(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(State().pendingRequests, 0u);
}

// ---- Events that find no request ----

TEST_F(ReaderSim, QueuesEventsUntilRequestsComeAndKeepsTheirOrder) {
    DWORD delivered = 99;
    readersim::PlugOptions plug;
    plug.name = "rsQueued";
    plug.writeRegistry = false;
    // No request has been issued yet, so both the arrival and the removal go to the queue. Without
    // an instance key the removal falls back to the default path, as the second record below
    // shows.
    ASSERT_EQ(readersim::PlugReader(control_, plug, &delivered), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(delivered, static_cast<DWORD>(READERSIM_DELIVERED_TO_QUEUE));
    readersim::UnplugOptions unplug;
    unplug.name = "rsQueued";
    unplug.removeRegistry = false;
    ASSERT_EQ(readersim::UnplugReader(control_, unplug, &delivered), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(State().queuedEvents, 2u);

    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Issue and not IssuePending, because a queued event may complete the request right inside the
    // call. The first request must get the arrival and the second the removal.
    Request* first = Issue(device);
    Request* second = Issue(device);
    const std::string id = "Root\\LEGACY_USBvxFP\\rsQueued";
    ExpectRecord(first, ExpectedRecord(0x8000, id, "\\\\.\\vxUsbScanrsQueued"));
    ExpectRecord(second, ExpectedRecord(0x8004, id, "\\\\.\\vxUsbScanrsQueued"));
    EXPECT_EQ(State().queuedEvents, 0u);
    EXPECT_EQ(State().pendingRequests, 0u);
}

TEST_F(ReaderSim, TheEventQueueIsBoundedAndCanBeDropped) {
    DriverEventRecord record;
    ASSERT_TRUE(readersim::MakeRecord(READERSIM_KIND_ARRIVAL, "Root\\LEGACY_USBvxFP\\rsFull", "", true, &record));
    // Each post fits until the capacity is reached; the one after the loop is refused instead of
    // pushing out an older event. An empty interface name is accepted in these records.
    for (uint32_t i = 0; i < READERSIM_EVENT_QUEUE_CAPACITY; ++i)
        ASSERT_EQ(control_.PostEvent(record), static_cast<DWORD>(ERROR_SUCCESS)) << "event " << i;
    EXPECT_EQ(control_.PostEvent(record), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(State().queuedEvents, READERSIM_EVENT_QUEUE_CAPACITY);

    // A plug that cannot be reported leaves no instance key behind.
    readersim::PlugOptions plug;
    plug.name = "rsFullKey";
    keys_.push_back(plug.name);
    EXPECT_EQ(readersim::PlugReader(control_, plug), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_FALSE(KeyExists("rsFullKey"));

    DWORD dropped = 0;
    // The count returned is that of the events thrown away, so it must equal the full capacity,
    // which also shows that the refused post and plug left nothing in the queue.
    ASSERT_EQ(control_.DropEvents(&dropped), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(dropped, READERSIM_EVENT_QUEUE_CAPACITY);
    EXPECT_EQ(State().queuedEvents, 0u);
}

// ---- Checks of control requests ----

Bytes RecordBytes(uint32_t kind, const std::u16string& id, const std::u16string& name) {
    // Unlike ExpectedRecord this takes UTF-16 and clips at the field size, so it can build records
    // the driver must refuse: 64 characters of ID fill bytes 4 to 131 and leave no null before the
    // interface name.
    Bytes bytes(kRecordSize, 0);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(kind >> (8 * i));
    for (size_t i = 0; i < id.size() && i < 64; ++i) std::memcpy(&bytes[4 + 2 * i], &id[i], 2);
    for (size_t i = 0; i < name.size() && i < 68; ++i) std::memcpy(&bytes[132 + 2 * i], &name[i], 2);
    return bytes;
}

Bytes CompletionBytes(uint32_t position, uint32_t status, uint32_t length) {
    // Zeroed as a whole, so the data part is defined even when the length claims more than it
    // holds.
    ReaderSimCompletion completion = {};
    completion.position = position;
    completion.status = status;
    completion.length = length;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&completion);
    return Bytes(raw, raw + sizeof completion);
}

Bytes Resized(Bytes bytes, size_t size) {
    // Shrinks by cutting the end and grows by adding zeros. The argument is a copy, so the good
    // request it was made from stays usable for other rows.
    bytes.resize(size);
    return bytes;
}

TEST_F(ReaderSim, RefusesMalformedControlRequests) {
    const Bytes goodRecord = RecordBytes(0x8000, u"Root\\LEGACY_USBvxFP\\x", u"\\\\.\\vxUsbScanx");
    const Bytes goodCompletion = CompletionBytes(0, 0, 0);
    struct Case {
        const char* what;
        DWORD code;
        Bytes input;
        DWORD outputSize;
        DWORD error;
    };
    const Case cases[] = {
        {"event, no input", READERSIM_IOCTL_POST_EVENT, Bytes(), 4, ERROR_INVALID_PARAMETER},
        {"event, 267 bytes", READERSIM_IOCTL_POST_EVENT, Resized(goodRecord, 267), 4, ERROR_INVALID_PARAMETER},
        {"event, 269 bytes", READERSIM_IOCTL_POST_EVENT, Resized(goodRecord, 269), 4, ERROR_INVALID_PARAMETER},
        {"event, output of 2", READERSIM_IOCTL_POST_EVENT, goodRecord, 2, ERROR_INVALID_PARAMETER},
        {"event, kind 0", READERSIM_IOCTL_POST_EVENT, RecordBytes(0, u"a", u"b"), 4, ERROR_INVALID_PARAMETER},
        {"event, kind 0x8001", READERSIM_IOCTL_POST_EVENT, RecordBytes(0x8001, u"a", u"b"), 4,
         ERROR_INVALID_PARAMETER},
        {"event, empty ID", READERSIM_IOCTL_POST_EVENT, RecordBytes(0x8000, u"", u"b"), 4, ERROR_INVALID_PARAMETER},
        {"event, ID without null", READERSIM_IOCTL_POST_EVENT, RecordBytes(0x8000, std::u16string(64, u'i'), u"b"), 4,
         ERROR_INVALID_PARAMETER},
        {"event, name without null", READERSIM_IOCTL_POST_EVENT,
         RecordBytes(0x8004, u"a", std::u16string(68, u'n')), 4, ERROR_INVALID_PARAMETER},
        {"complete, no input", READERSIM_IOCTL_COMPLETE, Bytes(), 0, ERROR_INVALID_PARAMETER},
        {"complete, one byte short", READERSIM_IOCTL_COMPLETE, Resized(goodCompletion, goodCompletion.size() - 1), 0,
         ERROR_INVALID_PARAMETER},
        {"complete, one byte long", READERSIM_IOCTL_COMPLETE, Resized(goodCompletion, goodCompletion.size() + 1), 0,
         ERROR_INVALID_PARAMETER},
        {"complete, status pending", READERSIM_IOCTL_COMPLETE, CompletionBytes(0, 0x103, 0), 0,
         ERROR_INVALID_PARAMETER},
        {"complete, warning status", READERSIM_IOCTL_COMPLETE, CompletionBytes(0, 0x80000005u, 0), 0,
         ERROR_INVALID_PARAMETER},
        {"complete, informational status", READERSIM_IOCTL_COMPLETE, CompletionBytes(0, 0x40000000u, 0), 0,
         ERROR_INVALID_PARAMETER},
        {"complete, failure with data", READERSIM_IOCTL_COMPLETE, CompletionBytes(0, kStatusUnsuccessful, 4), 0,
         ERROR_INVALID_PARAMETER},
        {"complete, 513 bytes", READERSIM_IOCTL_COMPLETE, CompletionBytes(0, 0, 513), 0, ERROR_INVALID_PARAMETER},
        {"complete, huge length", READERSIM_IOCTL_COMPLETE, CompletionBytes(0, 0, 0xFFFFFFFFu), 0,
         ERROR_INVALID_PARAMETER},
        {"complete, no such position", READERSIM_IOCTL_COMPLETE, CompletionBytes(1, 0, 0), 0, READERSIM_ERROR_NO_REQUEST},
        {"query, with input", READERSIM_IOCTL_QUERY, Bytes(4), sizeof(ReaderSimState), ERROR_INVALID_PARAMETER},
        {"query, small output", READERSIM_IOCTL_QUERY, Bytes(), sizeof(ReaderSimState) - 1, ERROR_INVALID_PARAMETER},
        {"drop, with input", READERSIM_IOCTL_DROP_EVENTS, Bytes(1), 4, ERROR_INVALID_PARAMETER},
        {"drop, output of 2", READERSIM_IOCTL_DROP_EVENTS, Bytes(), 2, ERROR_INVALID_PARAMETER},
        {"unknown code", READERSIM_CTL_CODE(READERSIM_CONTROL_DEVICE_TYPE, 0x9FF), Bytes(), 0, ERROR_INVALID_FUNCTION},
        {"PnP code on the control device", IOCTL_GET_PNP_EVENT, Bytes(), kRecordSize, ERROR_INVALID_FUNCTION},
    };

    // A pending request witnesses that no bad request touches it.
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Request* witness = IssuePending(device);
    ASSERT_TRUE(WaitForPending(1));

    for (const Case& c : cases) {
        Bytes output(c.outputSize + 16, kUntouched);
        DWORD returned = 0;
        EXPECT_EQ(control_.Raw(c.code, c.input.empty() ? nullptr : c.input.data(), static_cast<DWORD>(c.input.size()),
                               c.outputSize == 0 ? nullptr : output.data(), c.outputSize, &returned),
                  c.error)
            << c.what;
        EXPECT_EQ(returned, 0u) << c.what;
    }
    EXPECT_FALSE(witness->Done());
    ReaderSimState state = State();
    EXPECT_EQ(state.pendingRequests, 1u);
    EXPECT_EQ(state.queuedEvents, 0u);
    EXPECT_EQ(state.protocolVersion, READERSIM_PROTOCOL_VERSION);
}

TEST_F(ReaderSim, ThePnpDeviceAnswersOnlyItsOwnCode) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ReaderSimState state = {};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(device, READERSIM_IOCTL_QUERY, nullptr, 0, &state, sizeof state, &returned, &overlapped);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // The handle is overlapped, so the refusal may come at once or later. In the second case the
    // TRUE waits for the end, so the OVERLAPPED and the state on the stack are not in use when the
    // test returns.
    if (error == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(device, &overlapped, &returned, TRUE);
        error = ok ? ERROR_SUCCESS : GetLastError();
    }
    CloseHandle(overlapped.hEvent);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

// ---- The registry ----

TEST_F(ReaderSim, PlugWritesTheInstanceKeyAndUnplugRemovesIt) {
    Plug("rsKey1", "\\\\.\\vxUsbScan3");
    EXPECT_EQ(KeyText("rsKey1", "CreateFileName"), "\\\\.\\vxUsbScan3");
    EXPECT_EQ(KeyText("rsKey1", "HardwareID"), "USB\\VID_1234&PID_5678");
    // The reader's key stays, which lets the next unplug find and remove it.
    Unplug("rsKey1", false);
    EXPECT_TRUE(KeyExists("rsKey1")) << "--keep-registry removed the key";
    Unplug("rsKey1");
    EXPECT_FALSE(KeyExists("rsKey1"));

    Plug("rsKey2", std::string(), false);
    EXPECT_FALSE(KeyExists("rsKey2")) << "--no-registry wrote a key";
    // Two plugs and two unplugs of the steps above, none of which had a request to go to. The
    // registry options affect the key and not the reporting.
    EXPECT_EQ(State().queuedEvents, 4u);
}

TEST_F(ReaderSim, RefusesReaderNamesThatMakeNoDeviceId) {
    // An empty name, one with the separator of device IDs, one a character too long (20 + 44 = 64
    // leaves no room for the null), and one with a control character.
    const std::string names[] = {"", "a\\b", std::string(44, 'x'), std::string("tab\there")};
    for (const std::string& name : names) {
        readersim::PlugOptions options;
        options.name = name;
        EXPECT_EQ(readersim::PlugReader(control_, options), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
    }
    EXPECT_EQ(State().queuedEvents, 0u);
}

// ---- Cancellation racing completion ----

// One thread reports numbered arrivals while another issues requests and
// cancels those that have not completed at once.  Every event ends up in
// exactly one completed request, in the order reported.
TEST_F(ReaderSim, NoEventIsLostOrDuplicatedWhenCancellationRacesCompletion) {
    const int kEvents = 300;
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::vector<int> received;
    std::atomic<bool> posted{false};
    std::atomic<int> cancelled{0};

    std::thread poster([&] {
        // The thread has a control handle of its own and does not share the fixture's.
        readersim::Control control;
        if (control.Open() != ERROR_SUCCESS) return;
        // The number is the last part of the device ID, so the reader can recover it. A full queue
        // is not an error here: the post is repeated until a request or two have made room, and so
        // no number is skipped.
        for (int i = 0; i < kEvents; ++i) {
            DriverEventRecord record;
            readersim::MakeRecord(READERSIM_KIND_ARRIVAL, "Root\\LEGACY_USBvxFP\\" + std::to_string(i), "", true,
                                  &record);
            while (control.PostEvent(record) == ERROR_NO_SYSTEM_RESOURCES) Sleep(1);
            Sleep(i % 3);  // let requests be pending when events come
        }
        // Set after the last post. If the thread could not open the control device it stays false,
        // and the test fails on that rather than on missing events alone.
        posted = true;
    });

    // Judges a request by its actual outcome, not by whether CancelIo was called on it. A
    // cancelled one carries no event and is counted apart; a completed one must hold a full
    // record.
    auto take = [&](Request& request) {
        DWORD count = 0;
        const DWORD error = request.Outcome(&count);
        if (error == ERROR_OPERATION_ABORTED) {
            ++cancelled;
            return;
        }
        ASSERT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(count, kRecordSize);
        std::string id;
        // Takes the low byte of each unit up to the null, then the digits after the last
        // backslash: Root\LEGACY_USBvxFP\17 gives 17.
        for (int i = 0; i < 64 && request.buffer[4 + 2 * i] != 0; ++i) id += static_cast<char>(request.buffer[4 + 2 * i]);
        received.push_back(std::stoi(id.substr(id.find_last_of('\\') + 1)));
    };

    // Cancelled rounds receive nothing, so more rounds than events are needed. The limit of 4 *
    // 300 = 1200 ends the loop if events are lost, and the size check below then reports it.
    for (int round = 0; static_cast<int>(received.size()) < kEvents && round < 4 * kEvents; ++round) {
        // Lives on the stack for one round, which is sound because the wait below sees the request
        // end before the scope does.
        Request request;
        request.device = device;
        request.buffer.assign(kRecordSize, kUntouched);
        request.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Success here means a queued event was taken at once; there is nothing to cancel then,
        // and the record is read below in the usual way.
        if (!DeviceIoControl(device, IOCTL_GET_PNP_EVENT, nullptr, 0, request.buffer.data(), kRecordSize,
                             &request.bytes, &request.overlapped)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            // Odd rounds cancel at once, racing the poster; even ones wait.
            if (!request.Done(round % 2 != 0 ? 0 : kWaitMs)) CancelIo(device);
            // CancelIo does not mean that the request was cancelled: an event may have completed
            // it just before. Waiting for the end and then looking at the outcome keeps such an
            // event from being thrown away.
            ASSERT_TRUE(request.Done(kWaitMs));
        }
        take(request);
    }
    poster.join();
    ASSERT_TRUE(posted);
    // A count of 300 together with received[i] == i for each i excludes loss, duplicates and
    // reordering at once.
    ASSERT_EQ(static_cast<int>(received.size()), kEvents);
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(received[i], i) << "event order broken";
    EXPECT_EQ(State().queuedEvents, 0u);
    EXPECT_EQ(State().pendingRequests, 0u);
    // Reported and not asserted, because how many cancellations win the race depends on timing. A
    // run with 0 would have tested little.
    RecordProperty("cancelled_requests", cancelled.load());
}

// ---- The control program ----

TEST_F(ReaderSim, ToolPlugsUnplugsAndCompletesRequests) {
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Request* requests[4] = {IssuePending(device), IssuePending(device), IssuePending(device), IssuePending(device)};
    ASSERT_TRUE(WaitForPending(4));
    // The tool writes the key from another process, so the fixture does not learn of it by itself.
    keys_.push_back("rsTool");

    for (const char* pending : {"pending", "PENDING"}) {
        ToolRun run = RunTool(pending);
        EXPECT_EQ(run.exitCode, 0u) << pending << ": " << run.output;
        EXPECT_EQ(run.output, "4\r\n") << pending;
    }
    ToolRun run;

    // The plug takes the oldest request, leaving requests 1, 2 and 3 at positions 0, 1 and 2.
    run = RunTool("plug rsTool --path \\\\.\\vxUsbScan9 --hardware-id USB\\VID_AAAA&PID_BBBB");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectRecord(requests[0], ExpectedRecord(0x8000, "Root\\LEGACY_USBvxFP\\rsTool", "\\\\.\\vxUsbScan9"));
    EXPECT_EQ(KeyText("rsTool", "HardwareID"), "USB\\VID_AAAA&PID_BBBB");

    // Position 2 is therefore requests[3]. A kind that PostEvent would refuse is allowed here,
    // because a completion is not checked as an event.
    run = RunTool("complete --position 2 --kind 0x1234 --id SOME\\ID --interface NAME");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectRecord(requests[3], ExpectedRecord(0x1234, "SOME\\ID", "NAME"));

    // Two are left and position 1 is requests[2]. The 10 bytes are the 4 of the kind and the 6 of
    // "ABC" in UTF-16, so the record stops right after the last letter.
    run = RunTool("short --bytes 10 --id ABC --position 1");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ExpectRecord(requests[2], Resized(ExpectedRecord(0x8000, "ABC", ""), 10));

    // Without --position the oldest request is meant, which is now requests[1], the last one
    // pending.
    run = RunTool("fail --status 0xC000009A");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    ASSERT_TRUE(requests[1]->Done(kWaitMs));
    DWORD count = 0;
    EXPECT_EQ(requests[1]->Outcome(&count), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));

    run = RunTool("unplug rsTool");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("queued"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("warning"), std::string::npos) << "a plugged reader is known: " << run.output;
    EXPECT_FALSE(KeyExists("rsTool"));
    // The removal was queued because nothing was pending any more, and this request collects it.
    // Its path comes from the key, read before the tool deleted it.
    Request* late = Issue(device);
    ExpectRecord(late, ExpectedRecord(0x8004, "Root\\LEGACY_USBvxFP\\rsTool", "\\\\.\\vxUsbScan9"));
}

// record writes the key that plug writes and reports nothing; an unplug of
// a reader that has no key warns and still reports the removal.
TEST_F(ReaderSim, ToolRecordsWithoutAnEventAndWarnsOfUnknownReaders) {
    keys_.push_back("rsRec");
    ToolRun run = RunTool("RECORD rsRec --Path \\\\.\\vxUsbScanR --hardware-id USB\\VID_AAAA&PID_0001");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("recorded rsRec"), std::string::npos) << run.output;
    EXPECT_EQ(KeyText("rsRec", "CreateFileName"), "\\\\.\\vxUsbScanR");
    EXPECT_EQ(KeyText("rsRec", "HardwareID"), "USB\\VID_AAAA&PID_0001");
    EXPECT_EQ(State().queuedEvents, 0u) << "record reported an event";

    run = RunTool("record rsRec");  // again, with the defaults: rewritten
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(KeyText("rsRec", "CreateFileName"), "\\\\.\\vxUsbScanrsRec");
    EXPECT_EQ(KeyText("rsRec", "HardwareID"), "USB\\VID_1234&PID_5678");

    // Output to a pipe is written as it is, in the ANSI code page: only a
    // console gets its text converted.
    keys_.push_back("rsCaf\xE9");
    run = RunTool("record rsCaf\xE9");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("recorded rsCaf\xE9 (HKLM\\"), std::string::npos) << run.output;

    run = RunTool("unplug rsNever");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("warning: rsNever has no instance key"), std::string::npos) << run.output;
    HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    ExpectRecord(Issue(device), ExpectedRecord(0x8004, "Root\\LEGACY_USBvxFP\\rsNever", "\\\\.\\vxUsbScanrsNever"));
}

TEST_F(ReaderSim, ToolRejectsBadArgumentsWithExitStatus2) {
    const char* const commands[] = {
        "",
        "frobnicate",
        "plug",
        "plug a\\b",
        "plug x y",
        "plug x --path",
        "plug x --colour red",
        "unplug",
        "short",
        "short --bytes 513",
        "short --bytes ten",
        "complete",
        "complete --id x --position -1",
        // Numbers are digits, or 0x and hexadecimal digits, and nothing else.
        "complete --id x --position \" -1\"",
        "complete --id x --position \" 1\"",
        "complete --id x --position \"1 \"",
        "complete --id x --position +1",
        "complete --id x --position 0x",
        "complete --id x --position 1x",
        "complete --id x --position 4294967296",
        "fail --status \" 0xC0000001\"",
        "fail --status -0x3FFFFFFF",
        "short --bytes \" 5\"",
        "complete --id x --kind sideways",
        "fail --status 0x80000005",
        "install a b",
        "record",
        "record a\\b",
        "record x --path",
        "record x --path \"\"",
        "record x --interface y",
    };
    for (const char* command : commands) {
        ToolRun run = RunTool(command);
        EXPECT_EQ(run.exitCode, 2u) << "readersim " << command << ": " << run.output;
        EXPECT_NE(run.output.find("readersim: "), std::string::npos) << command;
    }
    EXPECT_EQ(State().queuedEvents, 0u);
}

// The command line as the help describes it: each line with its exit status
// and the first line printed (stdout and stderr together).
TEST_F(ReaderSim, ToolCommandLinesGiveTheirStatusAndFirstLine) {
    struct Case {
        const char* command;
        DWORD exitCode;
        const char* firstLine;
    };
    // The rows run in order and the last three depend on it: the first drop finds the queue empty,
    // the plug adds one event without writing a key, and the second drop removes it, with "event"
    // in the singular.
    const Case cases[] = {
        {"", 2, "readersim: no command given (readersim --help lists the commands)"},
        {"frobnicate", 2, "readersim: unknown command \"frobnicate\" (readersim --help lists the commands)"},
        {"--help", 0, "usage: readersim COMMAND [ARGUMENTS]   (commands and options in any letter case)"},
        {"HELP", 0, "usage: readersim COMMAND [ARGUMENTS]   (commands and options in any letter case)"},
        {"help plug", 0, "usage: readersim plug NAME [--path PATH] [--interface TEXT] [--hardware-id ID] [--no-registry]"},
        {"PLUG --HELP", 0, "usage: readersim plug NAME [--path PATH] [--interface TEXT] [--hardware-id ID] [--no-registry]"},
        {"install /?", 0, "usage: readersim install [PATH]"},
        {"help frobnicate", 2, "readersim: unknown command \"frobnicate\" (readersim --help lists the commands)"},
        {"help plug more", 2, "readersim: help: unexpected argument \"more\" (readersim --help lists the commands)"},
        {"--version", 0, "readersim 2.2.4.97"},
        {"--version extra", 2, "readersim: --version: unexpected argument \"extra\" (readersim --help lists the commands)"},
        {"plug", 2, "readersim: plug: missing argument (readersim help plug shows its usage)"},
        {"plug x y", 2, "readersim: plug: unexpected argument \"y\" (readersim help plug shows its usage)"},
        {"status extra", 2, "readersim: status: unexpected argument \"extra\" (readersim help status shows its usage)"},
        {"plug x --colour red", 2, "readersim: plug: unknown option \"--colour\" (readersim help plug shows its usage)"},
        {"plug x --no-registry=yes", 2,
         "readersim: plug: --no-registry takes no value (readersim help plug shows its usage)"},
        {"plug x --path", 2, "readersim: plug: --path needs a value (readersim help plug shows its usage)"},
        {"plug x --path=a --path=b", 2, "readersim: plug: --path given twice (readersim help plug shows its usage)"},
        {"short --bytes=513", 2,
         "readersim: short: needs --bytes with a number from 0 to 512 (readersim help short shows its usage)"},
        {"drop", 0, "readersim: dropped 0 queued events"},
        {"plug rsTable --path=\\\\.\\vxUsbScanT --no-registry", 0,
         "readersim: plugged rsTable (Root\\LEGACY_USBvxFP\\rsTable), queued until a request comes"},
        {"drop", 0, "readersim: dropped 1 queued event"},
    };
    for (const Case& c : cases) {
        ToolRun run = RunTool(c.command);
        // If the output has no line end, find gives npos and the whole output is taken as the
        // first line.
        const std::string firstLine = run.output.substr(0, run.output.find("\r\n"));
        EXPECT_EQ(run.exitCode, c.exitCode) << "readersim " << c.command << ": " << run.output;
        EXPECT_EQ(firstLine, c.firstLine) << "readersim " << c.command;
    }
    // Every help ends with the exit statuses.
    for (const char* help : {"--help", "help drop"}) {
        ToolRun run = RunTool(help);
        EXPECT_NE(run.output.find("exit status: 0 done"), std::string::npos) << help;
        EXPECT_NE(run.output.find("2 a bad command line."), std::string::npos) << help;
    }
}

// A device path that the library does not hand out draws a warning, for
// plug and record alike; one that it does, none.  A plug of a reader that
// has its key already warns that it will be listed twice.
TEST_F(ReaderSim, ToolWarnsOfPathsThatNoApplicationListsAndOfReadersListedTwice) {
    keys_.push_back("rsPathOk");
    keys_.push_back("rsPathOdd");
    const char* const warning = "does not begin \\\\.\\vxUsbScan: the library lists only readers whose path does";
    struct Case {
        const char* command;
        bool warned;
    };
    // The first row shows that the prefix is compared without regard to case. The rows write keys
    // for both readers, and the check after the loop relies on the key of rsPathOk being there.
    const Case cases[] = {
        {"plug rsPathOk --path \\\\.\\VXUSBSCAN7", false},
        {"plug rsPathOdd --path=C:\\odd", true},
        {"record rsPathOdd --path odd", true},
        {"record rsPathOk", false},
    };
    for (const Case& c : cases) {
        ToolRun run = RunTool(c.command);
        EXPECT_EQ(run.exitCode, 0u) << c.command << ": " << run.output;
        EXPECT_EQ(run.output.find(warning) != std::string::npos, c.warned) << c.command << ": " << run.output;
    }
    const char* const twice = "warning: rsPathOk had an instance key already";
    EXPECT_NE(RunTool("plug rsPathOk").output.find(twice), std::string::npos);
    // A new name, the default path and no key: no reason for either warning.
    EXPECT_EQ(RunTool("plug rsPathNew --no-registry").output.find("warning"), std::string::npos);
}

// The install's retries: only the service manager's passing refusals are
// tried again, and no longer than the time given.
struct FakeAttempts {
    std::vector<DWORD> results;  // one per try; the last repeats
    size_t tries = 0;
};

// The clock of the retry test. FakePause moves it forward instead of sleeping, so the test takes
// no real time and the moments of the tries are exact.
DWORD g_fakeNow = 0;
DWORD FakeNow() { return g_fakeNow; }
void FakePause(DWORD ms) { g_fakeNow += ms; }
DWORD FakeAttempt(void* context) {
    auto* attempts = static_cast<FakeAttempts*>(context);
    // Past the end of the list the last result is repeated, which lets one entry stand for a
    // refusal that never passes. The list must have at least one entry, or size() - 1 would wrap.
    const size_t index = attempts->tries < attempts->results.size() ? attempts->tries : attempts->results.size() - 1;
    ++attempts->tries;
    return attempts->results[index];
}
int g_retriesHeard = 0;
void HearRetry(DWORD) { ++g_retriesHeard; }

TEST(ReaderSimRetry, TriesAgainOnlyWhileTheServiceManagerRefusesInPassing) {
    // At most 2000 ms of trying with pauses of 500 ms, measured and spent through the two fake
    // functions.
    const readersim::RetryTiming timing = {2000, 500, FakeNow, FakePause};
    struct Case {
        std::vector<DWORD> results;
        DWORD expected;
        size_t tries;
    };
    const Case cases[] = {
        {{ERROR_SUCCESS}, ERROR_SUCCESS, 1},
        {{ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_DATABASE_LOCKED, ERROR_SUCCESS}, ERROR_SUCCESS, 3},
        {{ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_EXISTS}, ERROR_SERVICE_EXISTS, 2},
        {{ERROR_ACCESS_DENIED}, ERROR_ACCESS_DENIED, 1},
        // Refused for good: tries at 0, 500, 1000, 1500 and 2000 ms, then the refusal.
        {{ERROR_SERVICE_DATABASE_LOCKED}, ERROR_SERVICE_DATABASE_LOCKED, 5},
    };
    for (const Case& c : cases) {
        FakeAttempts attempts;
        attempts.results = c.results;
        g_fakeNow = 0xFFFFF000u;  // the tick count wraps during the retries
        g_retriesHeard = 0;
        EXPECT_EQ(readersim::RetryPassingRefusals(FakeAttempt, &attempts, timing, HearRetry), c.expected);
        EXPECT_EQ(attempts.tries, c.tries);
        // The callback is heard once for each repetition and not for the first try: 5 tries give 4
        // calls, and an immediate success gives none.
        EXPECT_EQ(static_cast<size_t>(g_retriesHeard), c.tries - 1);
    }
}

TEST_F(ReaderSim, ToolReportsFailuresWithExitStatus1) {
    struct Case {
        const char* command;
        const char* message;
    };
    const Case cases[] = {
        {"install", "already installed and running: nothing to do"},
        {"INSTALL", "readersim uninstall, then readersim install"},
        {"start", "already running"},
        {"fail --position 3", "no pending request at position 3"},
        {"fail --position 0x10", "no pending request at position 16"},
        {"fail --position 010", "no pending request at position 10"},
        {"fail --position 4294967295", "no pending request at position 4294967295"},
        {"complete --id x", "no pending request at position 0"},
    };
    for (const Case& c : cases) {
        ToolRun run = RunTool(c.command);
        EXPECT_EQ(run.exitCode, 1u) << "readersim " << c.command << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << "readersim " << c.command << ": " << run.output;
    }
}

// Wine enforces no registry permissions, so the refusal that NT 4.0 gives an
// administrator under Enum is shown by the text the tool prints for it.
TEST(ReaderSimAdvice, AccessDeniedUnderEnumSaysWhatNt4RequiresAndTheWaysOn) {
    struct Case {
        const char* command;
        const char* wayRound;  // the command's own, or null
    };
    const Case cases[] = {{"plug", "plug with --no-registry"}, {"unplug", "unplug with --keep-registry"},
                          {"record", nullptr}};
    for (const Case& c : cases) {
        char text[1024];
        readersim::DescribeEnumAccessDenied(c.command, "0002", text, sizeof text);
        const std::string advice = text;
        SCOPED_TRACE(advice);
        EXPECT_EQ(advice.rfind(std::string(c.command) + ": access denied writing "
                               "HKLM\\System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP\\0002", 0), 0u);
        EXPECT_NE(advice.find("only SYSTEM write under HKLM\\System\\CurrentControlSet\\Enum"), std::string::npos);
        EXPECT_NE(advice.find("administrator rights are not enough"), std::string::npos);
        EXPECT_NE(advice.find("as SYSTEM through the schedule service"), std::string::npos);
        EXPECT_NE(advice.find("Full Control of HKLM\\System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP"),
                  std::string::npos);
        EXPECT_NE(advice.find("regedt32"), std::string::npos);
        if (c.wayRound != nullptr) {
            EXPECT_NE(advice.find(c.wayRound), std::string::npos);
        }
        EXPECT_EQ(advice.find("--no-registry") != std::string::npos, std::string(c.command) == "plug");
    }
    // Cut to fit, and always ended.
    char small[40];
    memset(small, 'x', sizeof small);
    readersim::DescribeEnumAccessDenied("plug", "0002", small, sizeof small);
    EXPECT_EQ(strlen(small), sizeof small - 1);
}

TEST_F(ReaderSim, ToolStopsStartsAndReinstallsTheDriver) {
    // The steps stop and remove the driver this handle leads to, so it is given up first and
    // opened again at the end.
    control_.Close();
    struct Step {
        const char* command;
        DWORD exitCode;
        const char* message;
    };
    // Each step starts from the state the one before it left, so rows cannot be moved or dropped
    // singly. The install from a missing path must leave nothing behind, or the plain install
    // after it would be refused as already installed.
    const Step steps[] = {
        {"stop", 0, "stopped the driver"},
        {"stop", 1, "not running"},
        {"pending", 1, "the driver is not running"},
        {"plug rsStopped", 1, "the driver is not running"},
        {"install", 1, "already installed but not running: readersim start starts it"},
        {"record rsRecStopped", 0, "recorded rsRecStopped"},
        {"start", 0, "started the driver"},
        {"pending", 0, "0"},
        {"uninstall", 0, "removed its service"},
        {"uninstall", 1, "not installed"},
        {"start", 1, "not installed"},
        {"pending", 1, "the driver service is not installed"},
        {"install Z:\\no\\such\\readersim.sys", 1, "no driver file at"},
        {"install", 0, "installed and started"},
        {"status", 0, "driver: running"},
    };
    for (const Step& step : steps) {
        ToolRun run = RunTool(step.command);
        EXPECT_EQ(run.exitCode, step.exitCode) << "readersim " << step.command << ": " << run.output;
        EXPECT_NE(run.output.find(step.message), std::string::npos) << "readersim " << step.command << ": " << run.output;
    }
    // A plug that cannot reach the driver must not leave a key for a reader that was never
    // reported.
    EXPECT_FALSE(KeyExists("rsStopped"));
    EXPECT_TRUE(KeyExists("rsRecStopped")) << "record needs no driver";
    readersim::DeleteReaderKey("rsRecStopped");
    // Shows that the reinstalled driver answers, and gives TearDown an open handle for dropping
    // events.
    ASSERT_EQ(control_.Open(), static_cast<DWORD>(ERROR_SUCCESS)) << "the driver is not back";
}

}  // namespace
