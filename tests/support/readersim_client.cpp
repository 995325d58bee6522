// Client of the simulated reader driver; see readersim_client.h.
#ifdef _WIN32

#include "readersim_client.h"

#include <cstring>

namespace readersim {

const char kLegacyEnumKey[] = "System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP";
const char kDefaultHardwareId[] = "USB\\VID_1234&PID_5678";

namespace {

const char kDeviceIdPrefix[] = "Root\\LEGACY_USBvxFP\\";
const char kReaderPathPrefix[] = "\\\\.\\vxUsbScan";
const DWORD kStartWaitMs = 5000;
const DWORD kStopWaitMs = 10000;
const DWORD kPollMs = 20;

struct ServiceHandle {
    SC_HANDLE handle = nullptr;
    ServiceHandle() = default;
    explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
    ~ServiceHandle() {
        if (handle != nullptr) CloseServiceHandle(handle);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
};

struct KeyHandle {
    HKEY handle = nullptr;
    ~KeyHandle() {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

DWORD ErrorOr(BOOL ok) { return ok ? ERROR_SUCCESS : GetLastError(); }

DWORD OpenManager(DWORD access, ServiceHandle* manager) {
    manager->handle = OpenSCManagerA(nullptr, nullptr, access);
    return manager->handle != nullptr ? ERROR_SUCCESS : GetLastError();
}

DWORD OpenDriverService(DWORD access, ServiceHandle* service) {
    ServiceHandle manager;
    DWORD error = OpenManager(SC_MANAGER_CONNECT, &manager);
    if (error != ERROR_SUCCESS) return error;
    service->handle = OpenServiceA(manager.handle, READERSIM_SERVICE_NAME, access);
    return service->handle != nullptr ? ERROR_SUCCESS : GetLastError();
}

DWORD ServiceState(SC_HANDLE service, DWORD* state) {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service, &status)) return GetLastError();
    *state = status.dwCurrentState;
    return ERROR_SUCCESS;
}

// StartServiceA returns once the driver's entry has run; the wait covers a
// host that reports the start before the devices are in place.
DWORD WaitForControlDevice() {
    Control control;
    DWORD error = ERROR_SUCCESS;
    for (DWORD waited = 0; waited <= kStartWaitMs; waited += kPollMs) {
        error = control.Open();
        if (error != ERROR_FILE_NOT_FOUND) return error;
        Sleep(kPollMs);
    }
    return error;
}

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
    SERVICE_STATUS status = {};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return GetLastError();
    return WaitForStopped(service);
}

// The full NT path of a file given by a Win32 path with a drive letter.
DWORD MakeImagePath(const std::string& sysPath, std::string* imagePath) {
    char full[MAX_PATH];
    char* filePart = nullptr;
    DWORD length = GetFullPathNameA(sysPath.c_str(), sizeof full, full, &filePart);
    if (length == 0) return GetLastError();
    if (length >= sizeof full) return ERROR_FILENAME_EXCED_RANGE;
    DWORD attributes = GetFileAttributesA(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ERROR_FILE_NOT_FOUND;
    if (!(full[1] == ':' && full[2] == '\\')) return ERROR_BAD_PATHNAME;  // no drive letter: a share
    *imagePath = std::string("\\??\\") + full;
    return ERROR_SUCCESS;
}

std::string ReaderKeyPath(const std::string& instanceName) {
    return std::string(kLegacyEnumKey) + "\\" + instanceName;
}

bool FillText(uint16_t* field, size_t fieldChars, const std::string& text, bool terminated) {
    const size_t limit = terminated ? fieldChars - 1 : fieldChars;
    if (text.size() > limit) return false;
    for (size_t i = 0; i < fieldChars; ++i)
        field[i] = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    return true;
}

DWORD SetTextValue(HKEY key, const char* name, const std::string& text) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

}  // namespace

// ---- The driver's service ----

std::string DefaultDriverPath() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) return "readersim.sys";
    std::string result(path, length);
    size_t slash = result.find_last_of("\\/");
    result.resize(slash == std::string::npos ? 0 : slash + 1);
    return result + "readersim.sys";
}

DWORD InstallDriver(const std::string& sysPath) {
    std::string imagePath;
    DWORD error = MakeImagePath(sysPath, &imagePath);
    if (error != ERROR_SUCCESS) return error;

    ServiceHandle manager;
    error = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, &manager);
    if (error != ERROR_SUCCESS) return error;
    ServiceHandle service(CreateServiceA(manager.handle, READERSIM_SERVICE_NAME, "Simulated reader driver",
                                         SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                         SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr));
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

DWORD UninstallDriver() {
    ServiceHandle service;
    DWORD error = OpenDriverService(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE, &service);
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
    DWORD error = OpenDriverService(SERVICE_START | SERVICE_QUERY_STATUS, &service);
    if (error != ERROR_SUCCESS) return error;
    return StartAndWait(service.handle);
}

DWORD StopDriver() {
    ServiceHandle service;
    DWORD error = OpenDriverService(SERVICE_STOP | SERVICE_QUERY_STATUS, &service);
    if (error != ERROR_SUCCESS) return error;
    return StopAndWait(service.handle);
}

DWORD QueryDriverState(DWORD* state) {
    ServiceHandle service;
    DWORD error = OpenDriverService(SERVICE_QUERY_STATUS, &service);
    if (error != ERROR_SUCCESS) return error;
    return ServiceState(service.handle, state);
}

// ---- Records and names ----

std::string ReaderDeviceId(const std::string& instanceName) { return kDeviceIdPrefix + instanceName; }

std::string DefaultReaderPath(const std::string& instanceName) { return kReaderPathPrefix + instanceName; }

bool IsValidReaderName(const std::string& instanceName) {
    const size_t longest = READERSIM_DEVICE_ID_CHARS - 1 - (sizeof kDeviceIdPrefix - 1);
    if (instanceName.empty() || instanceName.size() > longest) return false;
    for (char c : instanceName) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') return false;
    }
    return true;
}

bool MakeRecord(uint32_t kind, const std::string& deviceId, const std::string& interfaceName, bool terminated,
                DriverEventRecord* record) {
    record->kind = kind;
    return FillText(record->deviceId, READERSIM_DEVICE_ID_CHARS, deviceId, terminated) &&
           FillText(record->interfaceName, READERSIM_INTERFACE_CHARS, interfaceName, terminated);
}

// ---- The control device ----

Control::~Control() { Close(); }

DWORD Control::Open() {
    Close();
    handle_ = CreateFileA(READERSIM_CONTROL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    return handle_ != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
}

void Control::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

DWORD Control::Raw(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                   DWORD* returned) {
    DWORD ignored = 0;
    return ErrorOr(DeviceIoControl(handle_, code, const_cast<void*>(input), inputSize, output, outputSize,
                                   returned != nullptr ? returned : &ignored, nullptr));
}

DWORD Control::PostEvent(const DriverEventRecord& record, DWORD* delivered) {
    uint32_t where = 0;
    DWORD returned = 0;
    DWORD error = Raw(READERSIM_IOCTL_POST_EVENT, &record, sizeof record, &where, sizeof where, &returned);
    if (error == ERROR_SUCCESS && returned != sizeof where) error = ERROR_INVALID_DATA;
    if (error == ERROR_SUCCESS && delivered != nullptr) *delivered = where;
    return error;
}

DWORD Control::CompleteWithBytes(uint32_t position, const void* data, uint32_t length) {
    if (length > READERSIM_COMPLETION_DATA_SIZE) return ERROR_INVALID_PARAMETER;
    ReaderSimCompletion completion = {};
    completion.position = position;
    completion.status = 0;
    completion.length = length;
    if (length != 0) std::memcpy(completion.data, data, length);
    return Raw(READERSIM_IOCTL_COMPLETE, &completion, sizeof completion, nullptr, 0, nullptr);
}

DWORD Control::Fail(uint32_t position, uint32_t status) {
    ReaderSimCompletion completion = {};
    completion.position = position;
    completion.status = status;
    return Raw(READERSIM_IOCTL_COMPLETE, &completion, sizeof completion, nullptr, 0, nullptr);
}

DWORD Control::Query(ReaderSimState* state) {
    DWORD returned = 0;
    DWORD error = Raw(READERSIM_IOCTL_QUERY, nullptr, 0, state, sizeof *state, &returned);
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

DWORD WriteReaderKey(const std::string& instanceName, const std::string& createFileName,
                     const std::string& hardwareId, bool* created) {
    KeyHandle key;
    DWORD disposition = 0;
    DWORD error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, ReaderKeyPath(instanceName).c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key.handle, &disposition);
    if (error != ERROR_SUCCESS) return error;
    if (created != nullptr) *created = disposition == REG_CREATED_NEW_KEY;
    error = SetTextValue(key.handle, "CreateFileName", createFileName);
    if (error == ERROR_SUCCESS) error = SetTextValue(key.handle, "HardwareID", hardwareId);
    return error;
}

DWORD DeleteReaderKey(const std::string& instanceName) {
    DWORD error = RegDeleteKeyA(HKEY_LOCAL_MACHINE, ReaderKeyPath(instanceName).c_str());
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

DWORD ReadReaderPath(const std::string& instanceName, std::string* path) {
    KeyHandle key;
    DWORD error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ReaderKeyPath(instanceName).c_str(), 0, KEY_READ, &key.handle);
    if (error != ERROR_SUCCESS) return error;
    char buffer[MAX_PATH] = {};
    DWORD size = sizeof buffer - 1;  // room for a null the value may lack
    DWORD type = 0;
    error = RegQueryValueExA(key.handle, "CreateFileName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (error != ERROR_SUCCESS) return error;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    buffer[size < sizeof buffer ? size : sizeof buffer - 1] = '\0';
    *path = buffer;
    return ERROR_SUCCESS;
}

// ---- Plugging and unplugging ----

DWORD PlugReader(Control& control, const PlugOptions& options, DWORD* delivered) {
    if (!IsValidReaderName(options.name)) return ERROR_INVALID_NAME;
    const std::string path = options.path.empty() ? DefaultReaderPath(options.name) : options.path;
    const std::string interfaceName = options.interfaceName.empty() ? path : options.interfaceName;
    const std::string hardwareId = options.hardwareId.empty() ? kDefaultHardwareId : options.hardwareId;
    DriverEventRecord record;
    if (!MakeRecord(READERSIM_KIND_ARRIVAL, ReaderDeviceId(options.name), interfaceName, true, &record))
        return ERROR_INVALID_PARAMETER;

    bool created = false;
    if (options.writeRegistry) {
        DWORD error = WriteReaderKey(options.name, path, hardwareId, &created);
        if (error != ERROR_SUCCESS) return error;
    }
    DWORD error = control.PostEvent(record, delivered);
    if (error != ERROR_SUCCESS && created) DeleteReaderKey(options.name);
    return error;
}

DWORD UnplugReader(Control& control, const UnplugOptions& options, DWORD* delivered) {
    if (!IsValidReaderName(options.name)) return ERROR_INVALID_NAME;
    std::string interfaceName = options.interfaceName;
    if (interfaceName.empty() && ReadReaderPath(options.name, &interfaceName) != ERROR_SUCCESS)
        interfaceName = DefaultReaderPath(options.name);
    DriverEventRecord record;
    if (!MakeRecord(READERSIM_KIND_REMOVAL, ReaderDeviceId(options.name), interfaceName, true, &record))
        return ERROR_INVALID_PARAMETER;

    DWORD error = control.PostEvent(record, delivered);
    if (error != ERROR_SUCCESS) return error;
    return options.removeRegistry ? DeleteReaderKey(options.name) : ERROR_SUCCESS;
}

std::string DescribeError(DWORD error) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  text, sizeof text, nullptr);
    std::string result(text, length);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    if (result.empty()) result = "error " + std::to_string(error);
    return result;
}

}  // namespace readersim

#endif  // _WIN32
