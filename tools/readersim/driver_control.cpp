// Control of the simulated reader driver; see driver_control.h.
#ifdef _WIN32

#include "driver_control.h"

#include <stdio.h>
#include <string.h>

#include "../../src/common/platform_flags.h"

namespace readersim {

// The extern declarations in driver_control.h give these two constants external linkage. Without
// that include, const at namespace scope would make them local to this file.
const char kLegacyEnumKey[] = "System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP";
const char kDefaultHardwareId[] = "USB\\VID_1234&PID_5678";

namespace {

const char kDeviceIdPrefix[] = "Root\\LEGACY_USBvxFP\\";
const char kReaderPathPrefix[] = "\\\\.\\vxUsbScan";
const DWORD kStartWaitMs = 5000;
const DWORD kStopWaitMs = 10000;
const DWORD kPollMs = 20;
// An instance key's path under HKEY_LOCAL_MACHINE: the legacy key, a
// backslash and a key name of at most 255 characters.
const size_t kKeyPathSize = sizeof kLegacyEnumKey + 1 + 255;

// Owns one service manager or service handle and closes it on each way out of a scope. The Open
// functions below assign `handle` without closing an earlier one, so they must be given an empty
// object.
struct ServiceHandle {
    SC_HANDLE handle = nullptr;
    ServiceHandle() = default;
    explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
    ~ServiceHandle() {
        if (handle != nullptr) CloseServiceHandle(handle);
    }
    // A copy would close the same handle twice.
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
};

// The registry calls fill `handle` through its address. When such a call fails the handle stays
// null and nothing is closed.
struct KeyHandle {
    HKEY handle = nullptr;
    ~KeyHandle() {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

// The argument is evaluated before the body, so GetLastError is read straight after the call that
// is passed in. Put no other call between them.
DWORD ErrorOr(BOOL ok) { return ok ? ERROR_SUCCESS : GetLastError(); }

// `first` followed by `second` into `text`; false (and `text` empty) when
// it does not fit.
bool JoinText(char* text, size_t size, const char* first, const char* second) {
    const size_t firstLength = strlen(first);
    const size_t secondLength = strlen(second);
    if (size == 0) return false;
    // Equality is refused too, since the null needs a byte: 3 + 4 characters do not fit in 7 bytes
    // but do in 8. The buffers must not overlap, because the copies are made with memcpy.
    if (firstLength + secondLength >= size) {
        text[0] = '\0';
        return false;
    }
    memcpy(text, first, firstLength);
    // The extra byte copied is the null of `second`, which ends the joined text.
    memcpy(text + firstLength, second, secondLength + 1);
    return true;
}

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

DWORD OpenManager(DWORD access, ServiceHandle* manager) {
    manager->handle = OpenSCManagerA(nullptr, nullptr, access);
    return manager->handle != nullptr ? ERROR_SUCCESS : GetLastError();
}

DWORD OpenDriverService(DWORD access, ServiceHandle* service) {
    ServiceHandle manager;
    DWORD error = OpenManager(platform::kManagerConnect, &manager);
    if (error != ERROR_SUCCESS) return error;
    service->handle = OpenServiceA(manager.handle, READERSIM_SERVICE_NAME, access);
    return service->handle != nullptr ? ERROR_SUCCESS : GetLastError();
}

// Writes `state` only on success. The handle needs SERVICE_QUERY_STATUS access.
DWORD ServiceState(SC_HANDLE service, DWORD* state) {
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    if (!QueryServiceStatus(service, &status)) return GetLastError();
    *state = status.dwCurrentState;
    return ERROR_SUCCESS;
}

// StartServiceA returns once the driver's entry has run; the wait covers a
// host that reports the start before the devices are in place.
DWORD WaitForControlDevice() {
    Control control;
    DWORD error = ERROR_SUCCESS;
    // Counts the requested sleeps and not a clock: 5000 / 20 gives up to 251 tries, and the real
    // wait can be longer than five seconds.
    for (DWORD waited = 0; waited <= kStartWaitMs; waited += kPollMs) {
        error = control.Open();
        if (error != ERROR_FILE_NOT_FOUND) return error;
        Sleep(kPollMs);
    }
    return error;
}

// Polls because a stop request can return while the service is still stopping. A failed query ends
// the wait with its own error; a service that never reaches SERVICE_STOPPED gives ERROR_TIMEOUT
// after the last poll.
DWORD WaitForStopped(SC_HANDLE service) {
    for (DWORD waited = 0; waited <= kStopWaitMs; waited += kPollMs) {
        DWORD state = 0;
        DWORD error = ServiceState(service, &state);
        if (error != ERROR_SUCCESS) return error;
        if (state == SERVICE_STOPPED) return ERROR_SUCCESS;
        Sleep(kPollMs);
    }
    return ERROR_TIMEOUT;
}

DWORD StartAndWait(SC_HANDLE service) {
    if (!StartServiceA(service, 0, nullptr)) return GetLastError();
    return WaitForControlDevice();
}

DWORD StopAndWait(SC_HANDLE service) {
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    if (!ControlService(service, platform::kServiceControlStop, &status)) return GetLastError();
    return WaitForStopped(service);
}

// The full NT path ("\??\C:\...") of a file given by a Win32 path with a
// drive letter, into `imagePath` of MAX_PATH + 4 bytes.
DWORD MakeImagePath(const char* sysPath, char* imagePath, size_t size) {
    char full[MAX_PATH];
    char* filePart = nullptr;
    DWORD length = GetFullPathNameA(sysPath, sizeof full, full, &filePart);
    if (length == 0) return GetLastError();
    // On success the length leaves out the null; when the buffer is too small it is the size
    // needed. A value of 260 or more therefore means that `full` was not filled.
    if (length >= sizeof full) return ERROR_FILENAME_EXCED_RANGE;
    DWORD attributes = GetFileAttributesA(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_FILE_NOT_FOUND;
    if (!(full[1] == ':' && full[2] == '\\')) return ERROR_BAD_PATHNAME;  // no drive letter: a share
    return JoinText(imagePath, size, "\\??\\", full) ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE;
}

// Joins in two steps, since JoinText takes two texts. The first cannot fail: `prefix` has exactly
// the room for the key, one backslash and the null. The second fails when the name is too long for
// `path`.
bool ReaderKeyPath(const char* instanceName, char* path, size_t size) {
    char prefix[sizeof kLegacyEnumKey + 1];
    JoinText(prefix, sizeof prefix, kLegacyEnumKey, "\\");
    return JoinText(path, size, prefix, instanceName);
}

// The length is checked first, so a text that does not fit leaves the field untouched. One that
// fits also clears the rest of the field, so no earlier contents remain in the record.
bool FillText(uint16_t* field, size_t fieldChars, const char* text, bool terminated) {
    const size_t limit = terminated ? fieldChars - 1 : fieldChars;
    const size_t length = strlen(text);
    if (length > limit) return false;
    // The cast to unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, where a signed
    // char would give 0xFFE9.
    for (size_t i = 0; i < fieldChars; ++i) field[i] = i < length ? static_cast<unsigned char>(text[i]) : 0;
    return true;
}

DWORD SetTextValue(HKEY key, const char* name, const char* text) {
    // The size stored for a REG_SZ value includes its null, hence the + 1.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(strlen(text) + 1));
}

}  // namespace

// ---- The driver's service ----

void DefaultDriverPath(char* path, size_t size) {
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    // A path cut off to fit is reported with a length equal to the buffer size, so that case takes
    // the bare file name as well.
    if (length == 0 || length >= sizeof program) {
        JoinText(path, size, "", "readersim.sys");
        return;
    }
    program[length] = '\0';
    char* folderEnd = program;  // just past the last separator
    for (char* c = program; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/') folderEnd = c + 1;
    }
    *folderEnd = '\0';
    // A joined path too long for the caller's buffer falls back to the bare name; if even that
    // does not fit, `path` is left empty.
    if (!JoinText(path, size, program, "readersim.sys")) JoinText(path, size, "", "readersim.sys");
}

namespace {

// One try of InstallDriver; `context` is the driver file's path.
DWORD InstallOnce(void* context) {
    const char* sysPath = static_cast<const char*>(context);
    char imagePath[MAX_PATH + 8];
    DWORD error = MakeImagePath(sysPath, imagePath, sizeof imagePath);
    if (error != ERROR_SUCCESS) return error;

    ServiceHandle manager;
    error = OpenManager(platform::kManagerConnect | platform::kManagerCreateService, &manager);
    if (error != ERROR_SUCCESS) return error;
    ServiceHandle service(CreateServiceA(manager.handle, READERSIM_SERVICE_NAME, "Simulated reader driver",
                                         platform::kServiceAllAccess, platform::kServiceKernelDriver,
                                         platform::kServiceDemandStart,
                                         platform::kServiceErrorNormal, imagePath, nullptr, nullptr, nullptr, nullptr,
                                         nullptr));
    if (service.handle == nullptr) return GetLastError();

    error = StartAndWait(service.handle);
    if (error != ERROR_SUCCESS) {
        // A service that cannot start is not left behind to block a retry.
        DWORD state = 0;
        if (ServiceState(service.handle, &state) == ERROR_SUCCESS && state != SERVICE_STOPPED)
            StopAndWait(service.handle);
        DeleteService(service.handle);
    }
    return error;
}

// These two wrappers have the plain calling convention that RetryTiming's pointers expect;
// GetTickCount and Sleep use WINAPI, which differs on 32-bit x86.
DWORD TickCount() { return GetTickCount(); }
void Pause(DWORD ms) { Sleep(ms); }

}  // namespace

bool IsPassingServiceRefusal(DWORD error) {
    return error == ERROR_SERVICE_REQUEST_TIMEOUT || error == ERROR_SERVICE_DATABASE_LOCKED;
}

// Tries at least once, even with a limit of 0. The limit is tested after a try and before the
// pause, so a try can begin after it: with 30000 and 500, a refusal at 29900 ms still leads to one
// more try at about 30400. The refusal that ends the loop is returned without a call to `onRetry`.
DWORD RetryPassingRefusals(DWORD (*attempt)(void* context), void* context, const RetryTiming& timing,
                           void (*onRetry)(DWORD error)) {
    const DWORD start = timing.now();
    for (;;) {
        const DWORD error = attempt(context);
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 is 0x200, or 512 ms.
        if (!IsPassingServiceRefusal(error) || timing.now() - start >= timing.limitMs) return error;
        if (onRetry != nullptr) onRetry(error);
        timing.pause(timing.pauseMs);
    }
}

DWORD InstallDriver(const char* sysPath, void (*onRetry)(DWORD error)) {
    const RetryTiming timing = {kServiceRetryMs, kServiceRetryPauseMs, TickCount, Pause};
    // The cast only lets the path travel as void*; InstallOnce turns it back into a const pointer
    // and does not write through it.
    return RetryPassingRefusals(InstallOnce, const_cast<char*>(sysPath), timing, onRetry);
}

DWORD UninstallDriver() {
    ServiceHandle service;
    DWORD error = OpenDriverService(platform::kServiceStop | platform::kServiceQueryStatus | platform::kServiceDelete, &service);
    if (error != ERROR_SUCCESS) return error;
    DWORD state = 0;
    error = ServiceState(service.handle, &state);
    if (error != ERROR_SUCCESS) return error;
    if (state != SERVICE_STOPPED) {
        error = StopAndWait(service.handle);
        if (error != ERROR_SUCCESS && error != ERROR_SERVICE_NOT_ACTIVE) return error;
    }
    return ErrorOr(DeleteService(service.handle));
}

DWORD StartDriver() {
    ServiceHandle service;
    DWORD error = OpenDriverService(platform::kServiceStart | platform::kServiceQueryStatus, &service);
    if (error != ERROR_SUCCESS) return error;
    return StartAndWait(service.handle);
}

DWORD StopDriver() {
    ServiceHandle service;
    DWORD error = OpenDriverService(platform::kServiceStop | platform::kServiceQueryStatus, &service);
    if (error != ERROR_SUCCESS) return error;
    return StopAndWait(service.handle);
}

DWORD QueryDriverState(DWORD* state) {
    ServiceHandle service;
    DWORD error = OpenDriverService(platform::kServiceQueryStatus, &service);
    if (error != ERROR_SUCCESS) return error;
    return ServiceState(service.handle, state);
}

// ---- Records and names ----

bool ReaderDeviceId(const char* instanceName, char* text, size_t size) {
    return JoinText(text, size, kDeviceIdPrefix, instanceName);
}

bool DefaultReaderPath(const char* instanceName, char* text, size_t size) {
    return JoinText(text, size, kReaderPathPrefix, instanceName);
}

bool IsValidReaderName(const char* instanceName) {
    // The prefix has 20 characters, so a field of 64 leaves 64 - 1 - 20 = 43 for the name.
    // Changing the prefix or the field size stops the build here until kLongestReaderName is
    // changed to match.
    static_assert(kLongestReaderName == READERSIM_DEVICE_ID_CHARS - 1 - (sizeof kDeviceIdPrefix - 1),
                  "a reader's device ID fills the record's field, its null included");
    // The name must not be null; PlugReader and UnplugReader test for that before they call.
    const size_t length = strlen(instanceName);
    if (length == 0 || length > kLongestReaderName) return false;
    for (size_t i = 0; i < length; ++i) {
        // Compared as unsigned, so bytes from 0x80 up are accepted; as negative chars they would
        // fall below 0x20 and be refused. A backslash is refused because in a key path it would
        // start another subkey.
        const unsigned char byte = static_cast<unsigned char>(instanceName[i]);
        if (byte < 0x20 || byte == 0x7F || byte == '\\') return false;
    }
    return true;
}

bool MakeRecord(uint32_t kind, const char* deviceId, const char* interfaceName, bool terminated,
                DriverEventRecord* record) {
    record->kind = kind;
    // Stops at the first text that does not fit, which leaves the record partly filled. Use the
    // record only when the result is true.
    return FillText(record->deviceId, READERSIM_DEVICE_ID_CHARS, deviceId, terminated) &&
           FillText(record->interfaceName, READERSIM_INTERFACE_CHARS, interfaceName, terminated);
}

// ---- The control device ----

Control::~Control() { Close(); }

DWORD Control::Open() {
    Close();
    handle_ = CreateFileA(READERSIM_CONTROL_DEVICE_PATH, platform::kGenericReadWrite, 0, nullptr, platform::kOpenExisting, 0,
                          nullptr);
    return handle_ != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
}

void Control::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    // The reset makes a second Close harmless, such as the destructor's after an explicit call,
    // and keeps IsOpen right.
    handle_ = INVALID_HANDLE_VALUE;
}

DWORD Control::Raw(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                   DWORD* returned) {
    // DeviceIoControl needs somewhere to put the byte count when it gets no OVERLAPPED, so a
    // caller that passes null for `returned` is given this.
    DWORD ignored = 0;
    return ErrorOr(DeviceIoControl(handle_, code, const_cast<void*>(input), inputSize, output, outputSize,
                                   returned != nullptr ? returned : &ignored, nullptr));
}

DWORD Control::PostEvent(const DriverEventRecord& record, DWORD* delivered) {
    uint32_t where = 0;
    DWORD returned = 0;
    DWORD error = Raw(READERSIM_IOCTL_POST_EVENT, &record, sizeof record, &where, sizeof where, &returned);
    // A reply of another size would leave `where` at 0 or partly written, so it counts as an error
    // and `delivered` is not touched.
    if (error == ERROR_SUCCESS && returned != sizeof where) error = ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS && delivered != nullptr) *delivered = where;
    return error;
}

DWORD Control::CompleteWithBytes(uint32_t position, const void* data, uint32_t length) {
    // Checked before the copy, because `completion.data` is a fixed array of this size.
    if (length > READERSIM_COMPLETION_DATA_SIZE) return ERROR_INVALID_PARAMETER;
    ReaderSimCompletion completion;
    // The whole structure is sent whatever `length` is, so the bytes past the data are zeroed and
    // carry no leftover stack contents to the driver.
    memset(&completion, 0, sizeof completion);
    completion.position = position;
    completion.status = 0;
    completion.length = length;
    // With a length of 0, `data` is not read and may be null.
    if (length != 0) memcpy(completion.data, data, length);
    return Raw(READERSIM_IOCTL_COMPLETE, &completion, sizeof completion, nullptr, 0, nullptr);
}

DWORD Control::Fail(uint32_t position, uint32_t status) {
    ReaderSimCompletion completion;
    // Also leaves `length` at 0, which is how a failure is sent without data.
    memset(&completion, 0, sizeof completion);
    completion.position = position;
    completion.status = status;
    return Raw(READERSIM_IOCTL_COMPLETE, &completion, sizeof completion, nullptr, 0, nullptr);
}

DWORD Control::Query(ReaderSimState* state) {
    DWORD returned = 0;
    DWORD error = Raw(READERSIM_IOCTL_QUERY, nullptr, 0, state, sizeof *state, &returned);
    // The size comes first, since the version can be relied on only once the full structure has
    // arrived. After an error, do not use the contents of `state`: they may already have been
    // written.
    if (error == ERROR_SUCCESS && returned != sizeof *state) return ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS && state->protocolVersion != READERSIM_PROTOCOL_VERSION)
        return ERROR_REVISION_MISMATCH;
    return error;
}

DWORD Control::DropEvents(DWORD* dropped) {
    uint32_t count = 0;
    DWORD returned = 0;
    DWORD error = Raw(READERSIM_IOCTL_DROP_EVENTS, nullptr, 0, &count, sizeof count, &returned);
    if (error == ERROR_SUCCESS && returned != sizeof count) error = ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS && dropped != nullptr) *dropped = count;
    return error;
}

// ---- Readers in the registry ----

DWORD WriteReaderKey(const char* instanceName, const char* createFileName, const char* hardwareId, bool* created) {
    char path[kKeyPathSize];
    if (!ReaderKeyPath(instanceName, path, sizeof path)) return ERROR_INVALID_NAME;
    KeyHandle key;
    DWORD disposition = 0;
    DWORD error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, platform::kOptionNonVolatile, platform::kKeyWrite, nullptr,
                                  &key.handle, &disposition);
    if (error != ERROR_SUCCESS) return error;
    if (created != nullptr) *created = disposition == REG_CREATED_NEW_KEY;
    error = SetTextValue(key.handle, "CreateFileName", createFileName);
    if (error == ERROR_SUCCESS) error = SetTextValue(key.handle, "HardwareID", hardwareId);
    return error;
}

DWORD DeleteReaderKey(const char* instanceName) {
    char path[kKeyPathSize];
    if (!ReaderKeyPath(instanceName, path, sizeof path)) return ERROR_INVALID_NAME;
    DWORD error = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
    // RegDeleteKeyA does not remove a key that has subkeys; that failure is passed on to the
    // caller.
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

bool HasReaderKey(const char* instanceName) {
    char path[kKeyPathSize];
    if (!ReaderKeyPath(instanceName, path, sizeof path)) return false;
    KeyHandle key;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, platform::kKeyRead, &key.handle) == ERROR_SUCCESS;
}

DWORD ReadReaderPath(const char* instanceName, char* path, size_t size) {
    char keyPath[kKeyPathSize];
    if (!ReaderKeyPath(instanceName, keyPath, sizeof keyPath)) return ERROR_INVALID_NAME;
    KeyHandle key;
    DWORD error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, platform::kKeyRead, &key.handle);
    if (error != ERROR_SUCCESS) return error;
    char buffer[MAX_PATH];
    memset(buffer, 0, sizeof buffer);
    DWORD bufferSize = sizeof buffer - 1;  // room for a null the value may lack
    DWORD type = 0;
    error = RegQueryValueExA(key.handle, "CreateFileName", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                             &bufferSize);
    if (error != ERROR_SUCCESS) return error;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    buffer[bufferSize < sizeof buffer ? bufferSize : sizeof buffer - 1] = '\0';
    return JoinText(path, size, "", buffer) ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER;
}

// ---- Plugging and unplugging ----

DWORD PlugReader(Control& control, const ReaderPlug& plug, DWORD* delivered) {
    if (plug.name == nullptr || !IsValidReaderName(plug.name)) return ERROR_INVALID_NAME;
    // Exactly enough for the longest valid name: 13 characters of prefix, 43 of name and the null
    // make 57. With the name checked above, neither this join nor the device ID's can fail, so
    // their results are not tested.
    char defaultPath[sizeof kReaderPathPrefix + kLongestReaderName];
    DefaultReaderPath(plug.name, defaultPath, sizeof defaultPath);
    const char* path = IsEmpty(plug.path) ? defaultPath : plug.path;
    // The fallbacks chain: for the name A1 and no other text, the path is \\.\vxUsbScanA1 and the
    // interface name is the same.
    const char* interfaceName = IsEmpty(plug.interfaceName) ? path : plug.interfaceName;
    const char* hardwareId = IsEmpty(plug.hardwareId) ? kDefaultHardwareId : plug.hardwareId;
    char deviceId[READERSIM_DEVICE_ID_CHARS];
    ReaderDeviceId(plug.name, deviceId, sizeof deviceId);
    DriverEventRecord record;
    // The record is built before the registry is touched, so a text that does not fit leaves no
    // key behind.
    if (!MakeRecord(READERSIM_KIND_ARRIVAL, deviceId, interfaceName, true, &record)) return ERROR_INVALID_PARAMETER;

    bool created = false;
    if (plug.writeRegistry) {
        DWORD error = WriteReaderKey(plug.name, path, hardwareId, &created);
        if (error != ERROR_SUCCESS) return error;
    }
    // Sent after the key is written, so whoever reacts to the arrival can already find the key.
    DWORD error = control.PostEvent(record, delivered);
    // A key that existed before is kept, with the values just written to it. The result of the
    // deletion is dropped in favour of the error from the post.
    if (error != ERROR_SUCCESS && created) DeleteReaderKey(plug.name);
    return error;
}

DWORD UnplugReader(Control& control, const ReaderUnplug& unplug, DWORD* delivered) {
    if (unplug.name == nullptr || !IsValidReaderName(unplug.name)) return ERROR_INVALID_NAME;
    char keyPath[MAX_PATH];
    const char* interfaceName = unplug.interfaceName;
    // Only the path is stored in the key. A reader plugged with an interface name of its own needs
    // that name passed again here, or the removal will carry the path instead.
    if (IsEmpty(interfaceName)) {
        interfaceName = keyPath;
        if (ReadReaderPath(unplug.name, keyPath, sizeof keyPath) != ERROR_SUCCESS)
            DefaultReaderPath(unplug.name, keyPath, sizeof keyPath);
    }
    char deviceId[READERSIM_DEVICE_ID_CHARS];
    ReaderDeviceId(unplug.name, deviceId, sizeof deviceId);
    DriverEventRecord record;
    if (!MakeRecord(READERSIM_KIND_REMOVAL, deviceId, interfaceName, true, &record)) return ERROR_INVALID_PARAMETER;

    DWORD error = control.PostEvent(record, delivered);
    // The key is kept when the report fails, so another call can still read the same path from it.
    if (error != ERROR_SUCCESS) return error;
    // An error from here means that the removal was already reported and only the key's deletion
    // failed.
    return unplug.removeRegistry ? DeleteReaderKey(unplug.name) : ERROR_SUCCESS;
}

void DescribeEnumAccessDenied(const char* command, const char* instanceName, char* text, size_t size) {
    if (size == 0) return;
    const char* wayRound = "";
    if (strcmp(command, "plug") == 0) {
        wayRound = ", or plug with --no-registry (no instance key: the SetupDi functions never list that reader, "
                   "though an application registered as it is plugged gets its arrival and removal)";
    } else if (strcmp(command, "unplug") == 0) {
        wayRound = ", or unplug with --keep-registry (the key stays); the removal was reported all the same";
    }
    _snprintf(text, size - 1,
              "%s: access denied writing HKLM\\%s\\%s: Windows NT 4.0 lets only SYSTEM write under "
              "HKLM\\System\\CurrentControlSet\\Enum (administrators may only read it), so administrator rights "
              "are not enough. To go on: run readersim as SYSTEM through the schedule service (with the Schedule "
              "service started, at HH:MM /interactive cmd opens a console that runs as SYSTEM), or give "
              "Administrators Full Control of HKLM\\%s (of its parent Enum\\Root while it does not exist) with "
              "regedt32 (Security, Permissions)%s",
              command, kLegacyEnumKey, instanceName, kLegacyEnumKey, wayRound);
    text[size - 1] = '\0';
}

void DescribeError(DWORD error, char* text, size_t size) {
    if (size == 0) return;
    DWORD length = FormatMessageA(platform::kFormatSystemText, nullptr, error, 0,
                                  text, static_cast<DWORD>(size), nullptr);
    if (length >= size) length = static_cast<DWORD>(size - 1);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
    text[length] = '\0';
    if (length != 0) return;
    // "error " and the number: this file calls no printf, so that it builds
    // the same into the tool and into the tests' programs.
    char digits[12];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + error % 10);
        error /= 10;
    } while (error != 0);
    char number[12];
    for (size_t i = 0; i < count; ++i) number[i] = digits[count - 1 - i];
    number[count] = '\0';
    JoinText(text, size, "error ", number);
}

}  // namespace readersim

#endif  // _WIN32
