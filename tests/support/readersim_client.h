// Client of the simulated reader driver for tests under Wine: installs,
// starts, stops and removes its service, writes the registry keys of the
// readers it plugs, and talks to its control device.
// Windows only: the host build compiles it to nothing.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>

#include "../../tools/readersim/driver_control.h"

// The driver control of tools/readersim/driver_control.h (the service, the
// control device, records), with std::string forms of its text operations
// for the tests.
namespace readersim {

// ---- The driver's service ----

// The driver file beside the running program ("readersim.sys").
std::string DefaultDriverPath();
// InstallDriver of driver_control.h for a path held in a string.
DWORD InstallDriver(const std::string& sysPath);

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

// ---- Readers in the registry ----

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
