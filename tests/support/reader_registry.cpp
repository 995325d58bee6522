/*
 * Creates, fills and deletes reader instance keys in the registry under HKEY_LOCAL_MACHINE. An
 * instance's path is kLegacyReadersKey with the name appended directly, which relies on that
 * constant's final backslash. Writers go through CreateKey, which opens a key that exists and
 * makes one that does not; removals go through DeleteKeyTree. Each function closes the key it
 * opened before it returns.
 */
#include "support/reader_registry.h"

#include <cstring>
#include <vector>

#include "store/discovery.h"

namespace readers {

namespace {

bool CreateKey(const std::string& path, HKEY* key) {
    DWORD disposition = 0;
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, key, &disposition) == ERROR_SUCCESS;
}

// The names of a key's direct subkeys.
std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD size = sizeof name;
        // The call overwrites size with the name's length without its null, so size is set anew
        // each round. Any error ends the list, including the one that reports no more subkeys.
        if (RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

}  // namespace

std::string InstanceKeyPath(const std::string& name) { return std::string(kLegacyReadersKey) + name; }

std::string ReaderDeviceId(const std::string& name) { return std::string(kReaderIdPrefix) + name; }

bool SetInstanceValue(const std::string& name, const char* valueName, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (!CreateKey(InstanceKeyPath(name), &key)) return false;
    const LONG result = RegSetValueExA(key, valueName, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

bool AddReaderInstance(const std::string& name, const char* createFileName, const char* hardwareId) {
    HKEY key = nullptr;
    if (!CreateKey(InstanceKeyPath(name), &key)) return false;
    RegCloseKey(key);
    bool ok = true;
    if (createFileName != nullptr) {
        // The size includes the terminating null: "abc" is written as 4 bytes.
        ok = SetInstanceValue(name, "CreateFileName", REG_SZ, createFileName,
                              static_cast<DWORD>(std::strlen(createFileName) + 1)) && ok;
    }
    if (hardwareId != nullptr) {
        ok = SetInstanceValue(name, "HardwareID", REG_SZ, hardwareId, static_cast<DWORD>(std::strlen(hardwareId) + 1)) &&
             ok;
    }
    return ok;
}

bool DeleteKeyTree(HKEY parent, const std::string& path) {
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    if (opened != ERROR_SUCCESS) return false;
    bool ok = true;
    // The names are collected before the first deletion, since deleting during an index-based
    // enumeration would shift the indexes and skip keys. The recursive call stands before "&& ok"
    // so that one failure does not keep the remaining children from being tried.
    for (const std::string& child : SubkeyNames(key)) ok = DeleteKeyTree(key, child) && ok;
    RegCloseKey(key);
    // RegDeleteKeyA refuses a key that still has subkeys, so this comes after the children.
    const LONG deleted = RegDeleteKeyA(parent, path.c_str());
    return ok && (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND);
}

bool RemoveReaderInstance(const std::string& name) { return DeleteKeyTree(HKEY_LOCAL_MACHINE, InstanceKeyPath(name)); }

bool RemoveAllReaderInstances() {
    std::string legacy = kLegacyReadersKey;
    legacy.pop_back();  // the key itself, without the final backslash
    return DeleteKeyTree(HKEY_LOCAL_MACHINE, legacy);
}

bool AddLegacyKey() {
    HKEY key = nullptr;
    if (!CreateKey(kLegacyReadersKey, &key)) return false;
    RegCloseKey(key);
    return true;
}

}  // namespace readers
