// Reader instances in the registry, as the reader driver's installation
// leaves them: subkeys of the legacy enumeration key (kLegacyReadersKey) with
// the values "CreateFileName" and "HardwareID".  Tests
// create and remove them for real, in the host layer's registry and in Wine's.
#pragma once

#include <string>

#include "common/platform.h"

namespace readers {

// The instance key's path under HKEY_LOCAL_MACHINE and the device ID of its
// reader node.
std::string InstanceKeyPath(const std::string& name);
std::string ReaderDeviceId(const std::string& name);

// Creates the instance key (and the keys above it) and writes the two values
// as zero-terminated REG_SZ text; a null value is not written.  True on success.
bool AddReaderInstance(const std::string& name, const char* createFileName, const char* hardwareId);
// Writes one value of an existing or new instance key: exactly `size` bytes
// of `data` with the given type.
bool SetInstanceValue(const std::string& name, const char* valueName, DWORD type, const void* data, DWORD size);
// Deletes one instance key with everything below it; true when it is gone.
bool RemoveReaderInstance(const std::string& name);
// Deletes every instance key and the legacy enumeration key itself.
bool RemoveAllReaderInstances();
// Creates the legacy enumeration key without any instance.
bool AddLegacyKey();

// Deletes the key at `path` under `parent` with all its subkeys; true when it
// is gone (also when it never existed).
bool DeleteKeyTree(HKEY parent, const std::string& path);

}  // namespace readers
