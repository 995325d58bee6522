// Control of the simulated reader driver: installs, starts, stops and removes
// its service, writes the registry keys of the readers it plugs, and talks
// to its control device.  Plain C++ on the platform's calls, with texts in
// caller's buffers: readersim.exe is built from it, and so is the tests'
// client (tests/support/readersim_client.h), which adds std::string forms.
// Windows only.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "readersim_protocol.h"

namespace readersim {

// Every operation answers ERROR_SUCCESS or the Win32 error of the step that
// failed.

// ---- The driver's service ----

// The driver file beside the running program ("readersim.sys"), into `path`
// of `size` bytes; "readersim.sys" alone when the program's own path is not
// to be had.
void DefaultDriverPath(char* path, size_t size);
// The service manager refuses for a while when it has just started or is
// busy: 1053 (ERROR_SERVICE_REQUEST_TIMEOUT, a start it did not see finish)
// and 1055 (ERROR_SERVICE_DATABASE_LOCKED).  A refusal of that kind passes.
bool IsPassingServiceRefusal(DWORD error);

// How long the install waits out such refusals, and the pause between tries.
constexpr DWORD kServiceRetryMs = 30000;
constexpr DWORD kServiceRetryPauseMs = 500;

struct RetryTiming {
    DWORD limitMs;
    DWORD pauseMs;
    DWORD (*now)();            // a millisecond tick count
    void (*pause)(DWORD ms);
};

// Runs `attempt` again while it fails with a passing refusal and `limitMs`
// have not passed since the first try; `onRetry` (optional) hears each
// refusal before the pause.  The last try's result.
DWORD RetryPassingRefusals(DWORD (*attempt)(void* context), void* context, const RetryTiming& timing,
                           void (*onRetry)(DWORD error));

// Creates the demand-start kernel-driver service for the file at `sysPath`
// (which is used where it lies: the service names it by its full NT path)
// and starts it, trying again for up to kServiceRetryMs while the service
// manager refuses in passing (`onRetry` hears of each such refusal).
// ERROR_FILE_NOT_FOUND when there is no such file, ERROR_SERVICE_EXISTS when
// the service is installed already.  A service that cannot be started is
// removed again.
DWORD InstallDriver(const char* sysPath, void (*onRetry)(DWORD error) = nullptr);
// Stops the service when it runs, then deletes it.
// ERROR_SERVICE_DOES_NOT_EXIST when it is not installed.
DWORD UninstallDriver();
// ERROR_SERVICE_ALREADY_RUNNING when it runs.  Returns once the control
// device can be opened.
DWORD StartDriver();
// ERROR_SERVICE_NOT_ACTIVE when it is not running.  Returns once stopped.
DWORD StopDriver();
// The service's state (SERVICE_RUNNING, SERVICE_STOPPED, ...).
DWORD QueryDriverState(DWORD* state);

// ---- Records and names ----

// The longest instance name whose device ID fits the driver's record.
constexpr size_t kLongestReaderName = 43;

// "Root\LEGACY_USBvxFP\" followed by the instance name, into `text` of
// `size` bytes.  False (and `text` empty) when it does not fit.
bool ReaderDeviceId(const char* instanceName, char* text, size_t size);
// "\\.\vxUsbScan" followed by the instance name, likewise.
bool DefaultReaderPath(const char* instanceName, char* text, size_t size);
// A name that makes an instance key and a device ID that fits the record:
// 1 to 43 characters, no backslash, no control character.
bool IsValidReaderName(const char* instanceName);
// Fills a record; each byte of a text becomes the code unit of that value.
// With `terminated`, a text must leave room for its null (false when it
// does not); without, it may fill its whole field.
bool MakeRecord(uint32_t kind, const char* deviceId, const char* interfaceName, bool terminated,
                DriverEventRecord* record);

// ---- The control device ----

class Control {
public:
    Control() = default;
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // ERROR_FILE_NOT_FOUND when the driver is not running.
    DWORD Open();
    void Close();
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

    // READERSIM_IOCTL_POST_EVENT; `delivered` (optional) receives
    // READERSIM_DELIVERED_TO_REQUEST or READERSIM_DELIVERED_TO_QUEUE.
    DWORD PostEvent(const DriverEventRecord& record, DWORD* delivered = nullptr);
    // READERSIM_IOCTL_COMPLETE with `length` bytes of `data` and success.
    DWORD CompleteWithBytes(uint32_t position, const void* data, uint32_t length);
    // READERSIM_IOCTL_COMPLETE with an error status and no data.
    DWORD Fail(uint32_t position, uint32_t status);
    DWORD Query(ReaderSimState* state);
    // `dropped` (optional) receives the number of events discarded.
    DWORD DropEvents(DWORD* dropped = nullptr);
    // Any control request, as given: for tests of the driver's checks.
    DWORD Raw(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize, DWORD* returned);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// ---- Readers in the registry ----

// Under HKEY_LOCAL_MACHINE, without a final backslash.
extern const char kLegacyEnumKey[];
extern const char kDefaultHardwareId[];

// Creates or rewrites the instance key with "CreateFileName" and
// "HardwareID" (REG_SZ).  `created` (optional) tells whether the key is new.
DWORD WriteReaderKey(const char* instanceName, const char* createFileName, const char* hardwareId,
                     bool* created = nullptr);
// ERROR_SUCCESS also when the key does not exist.
DWORD DeleteReaderKey(const char* instanceName);
// Whether the reader's instance key exists.
bool HasReaderKey(const char* instanceName);
// The instance key's "CreateFileName" into `path` of `size` bytes;
// ERROR_FILE_NOT_FOUND without one, ERROR_INVALID_DATA when it is no text.
DWORD ReadReaderPath(const char* instanceName, char* path, size_t size);

// ---- Plugging and unplugging ----

// What to plug; a null or empty text takes its default.
struct ReaderPlug {
    const char* name;           // instance name
    const char* path;           // "CreateFileName"; default DefaultReaderPath(name)
    const char* interfaceName;  // default: the path
    const char* hardwareId;     // default kDefaultHardwareId
    bool writeRegistry;
};

// Writes the instance key (unless told not to), then reports the arrival of
// "Root\LEGACY_USBvxFP\<name>".  A key that this call created is removed
// again when the report fails.  ERROR_INVALID_NAME for a bad name,
// ERROR_INVALID_PARAMETER for a text that does not fit the record.
DWORD PlugReader(Control& control, const ReaderPlug& plug, DWORD* delivered = nullptr);

struct ReaderUnplug {
    const char* name;
    const char* interfaceName;  // default: the key's "CreateFileName", else DefaultReaderPath(name)
    bool removeRegistry;
};

// Reports the removal, then deletes the instance key (unless told not to).
DWORD UnplugReader(Control& control, const ReaderUnplug& unplug, DWORD* delivered = nullptr);

// What to say when writing or deleting an instance key is refused with
// ERROR_ACCESS_DENIED: Windows NT 4.0 lets only SYSTEM write under
// HKLM\System\CurrentControlSet\Enum (administrators may only read it), and
// the ways on.  `command` is "plug", "record" or "unplug", whose own way
// round the key (--no-registry, --keep-registry) ends the text.
void DescribeEnumAccessDenied(const char* command, const char* instanceName, char* text, size_t size);

// The system's text for a Win32 error without the line end, or "error N",
// into `text` of `size` bytes.
void DescribeError(DWORD error, char* text, size_t size);

}  // namespace readersim

#endif  // _WIN32
