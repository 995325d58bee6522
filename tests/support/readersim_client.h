// Client of the simulated reader driver: installs, starts, stops and removes
// its service, writes the registry keys of the readers it plugs, and talks
// to its control device.  Used by readersim.exe and by tests under Wine.
// Windows only: the host build compiles it to nothing.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>

#include "../../tools/readersim/readersim_protocol.h"

namespace readersim {

// Every operation answers ERROR_SUCCESS or the Win32 error of the step that
// failed.

// ---- The driver's service ----

// The driver file beside the running program ("readersim.sys").
std::string DefaultDriverPath();
// Creates the demand-start kernel-driver service for the file at `sysPath`
// (which is used where it lies: the service names it by its full NT path)
// and starts it.  ERROR_FILE_NOT_FOUND when there is no such file,
// ERROR_SERVICE_EXISTS when the service is installed already.  A service
// that cannot be started is removed again.
DWORD InstallDriver(const std::string& sysPath);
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

// "Root\LEGACY_USBvxFP\" followed by the instance name.
std::string ReaderDeviceId(const std::string& instanceName);
// "\\.\vxUsbScan" followed by the instance name.
std::string DefaultReaderPath(const std::string& instanceName);
// A name that makes an instance key and a device ID that fits the record:
// 1 to 43 characters, no backslash, no control character.
bool IsValidReaderName(const std::string& instanceName);
// Fills a record; each byte of a text becomes the code unit of that value.
// With `terminated`, a text must leave room for its null (false when it
// does not); without, it may fill its whole field.
bool MakeRecord(uint32_t kind, const std::string& deviceId, const std::string& interfaceName, bool terminated,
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
DWORD WriteReaderKey(const std::string& instanceName, const std::string& createFileName,
                     const std::string& hardwareId, bool* created = nullptr);
// ERROR_SUCCESS also when the key does not exist.
DWORD DeleteReaderKey(const std::string& instanceName);
// The instance key's "CreateFileName"; ERROR_FILE_NOT_FOUND without one.
DWORD ReadReaderPath(const std::string& instanceName, std::string* path);

// ---- Plugging and unplugging ----

struct PlugOptions {
    std::string name;           // instance name
    std::string path;           // "CreateFileName"; empty: DefaultReaderPath(name)
    std::string interfaceName;  // empty: the path
    std::string hardwareId;     // empty: kDefaultHardwareId
    bool writeRegistry = true;
};

// Writes the instance key (unless told not to), then reports the arrival of
// "Root\LEGACY_USBvxFP\<name>".  A key that this call created is removed
// again when the report fails.  ERROR_INVALID_NAME for a bad name,
// ERROR_INVALID_PARAMETER for a text that does not fit the record.
DWORD PlugReader(Control& control, const PlugOptions& options, DWORD* delivered = nullptr);

struct UnplugOptions {
    std::string name;
    std::string interfaceName;  // empty: the key's "CreateFileName", else DefaultReaderPath(name)
    bool removeRegistry = true;
};

// Reports the removal, then deletes the instance key (unless told not to).
DWORD UnplugReader(Control& control, const UnplugOptions& options, DWORD* delivered = nullptr);

// The system's text for a Win32 error, without the line end.
std::string DescribeError(DWORD error);

}  // namespace readersim

#endif  // _WIN32
