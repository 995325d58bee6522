// Client of the simulated reader driver; see readersim_client.h.  The string
// forms of tools/readersim/driver_control.h's text operations.
#ifdef _WIN32

#include "readersim_client.h"

namespace readersim {

namespace {

// Room for any text these forms hand over: a Win32 path or a registry key
// name, with what the driver control puts before it.
const size_t kTextSize = 1024;

}  // namespace

std::string DefaultDriverPath() {
    char path[kTextSize];
    // The buffer and size select the driver control's overload, so this is no recursion; the other
    // string forms work the same way.
    DefaultDriverPath(path, sizeof path);
    return path;
}

// c_str() is what selects the const char* overload; passing the string itself would call this
// function again without end.
DWORD InstallDriver(const std::string& sysPath) { return InstallDriver(sysPath.c_str()); }

std::string ReaderDeviceId(const std::string& instanceName) {
    char id[kTextSize];
    ReaderDeviceId(instanceName.c_str(), id, sizeof id);
    return id;
}

std::string DefaultReaderPath(const std::string& instanceName) {
    char path[kTextSize];
    DefaultReaderPath(instanceName.c_str(), path, sizeof path);
    return path;
}

bool IsValidReaderName(const std::string& instanceName) {
    // The search for a null comes first because c_str() ends at one: a name of "ab", a null and
    // "\cd" would otherwise be judged as just "ab".
    return instanceName.find('\0') == std::string::npos && IsValidReaderName(instanceName.c_str());
}

bool MakeRecord(uint32_t kind, const std::string& deviceId, const std::string& interfaceName, bool terminated,
                DriverEventRecord* record) {
    // Each text ends at its first null here; bytes after one do not reach the record.
    return MakeRecord(kind, deviceId.c_str(), interfaceName.c_str(), terminated, record);
}

DWORD WriteReaderKey(const std::string& instanceName, const std::string& createFileName,
                     const std::string& hardwareId, bool* created) {
    return WriteReaderKey(instanceName.c_str(), createFileName.c_str(), hardwareId.c_str(), created);
}

DWORD DeleteReaderKey(const std::string& instanceName) { return DeleteReaderKey(instanceName.c_str()); }

DWORD ReadReaderPath(const std::string& instanceName, std::string* path) {
    char text[kTextSize];
    const DWORD error = ReadReaderPath(instanceName.c_str(), text, sizeof text);
    // On failure the caller's string keeps its old value.
    if (error == ERROR_SUCCESS) *path = text;
    return error;
}

DWORD PlugReader(Control& control, const PlugOptions& options, DWORD* delivered) {
    // Checked while the name is still a string, because an embedded null would shorten it below
    // and plug a reader of another name.
    if (!IsValidReaderName(options.name)) return ERROR_INVALID_NAME;
    ReaderPlug plug;
    // The plug only borrows these pointers, so options must stay alive and unchanged until the
    // call returns. An empty option arrives as an empty text, not as a null pointer.
    plug.name = options.name.c_str();
    plug.path = options.path.c_str();
    plug.interfaceName = options.interfaceName.c_str();
    plug.hardwareId = options.hardwareId.c_str();
    plug.writeRegistry = options.writeRegistry;
    return PlugReader(control, plug, delivered);
}

DWORD UnplugReader(Control& control, const UnplugOptions& options, DWORD* delivered) {
    // The same check as for plugging, so that a shortened name cannot unplug some other reader.
    if (!IsValidReaderName(options.name)) return ERROR_INVALID_NAME;
    ReaderUnplug unplug;
    unplug.name = options.name.c_str();
    unplug.interfaceName = options.interfaceName.c_str();
    unplug.removeRegistry = options.removeRegistry;
    return UnplugReader(control, unplug, delivered);
}

std::string DescribeError(DWORD error) {
    char text[512];
    DescribeError(error, text, sizeof text);
    return text;
}

}  // namespace readersim

#endif  // _WIN32
