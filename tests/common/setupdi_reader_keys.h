// Reader instance keys for the set and interface tests.
#pragma once

#include <string>

#include "common/types.h"
#include "store/discovery.h"

namespace setupdi_test {

// Reader instance keys under the legacy enumeration key, written as the
// driver's installation writes them; Clear removes every instance.
class ReaderKeys {
public:
    // The key name is joined without a separator, so kLegacyReadersKey has to end in a backslash
    // for this to be the key that Remove deletes as a child. An existing instance is opened and
    // its two values are overwritten. If a value cannot be written, the key stays behind.
    bool Install(const std::string& instance, const std::string& path) {
        HKEY key = nullptr;
        const std::string name = std::string(kLegacyReadersKey) + instance;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(key);
        return SetText(instance, "CreateFileName", path) && SetText(instance, "HardwareID", "USB\\VID_1234&PID_5678");
    }
    // The extra byte stores the terminating zero with the text. SetBinary leaves it out, so data
    // without a terminator can be set up too.
    bool SetText(const std::string& instance, const char* value, const std::string& text) {
        return Set(instance, value, REG_SZ, text.c_str(), text.size() + 1);
    }
    bool SetBinary(const std::string& instance, const char* value, const std::string& bytes) {
        return Set(instance, value, REG_BINARY, bytes.data(), bytes.size());
    }
    // False when the instance or the value is missing.
    bool DeleteValue(const std::string& instance, const char* value) {
        HKEY key = Open(instance);
        if (key == nullptr) return false;
        const bool done = RegDeleteValueA(key, value) == ERROR_SUCCESS;
        RegCloseKey(key);
        return done;
    }
    // RegDeleteKeyA does not recurse, so this fails while the instance has subkeys.
    bool Remove(const std::string& instance) {
        HKEY legacy = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, KEY_ALL_ACCESS, &legacy) != ERROR_SUCCESS) {
            return false;
        }
        const bool done = RegDeleteKeyA(legacy, instance.c_str()) == ERROR_SUCCESS;
        RegCloseKey(legacy);
        return done;
    }
    void Clear() {
        HKEY legacy = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, KEY_ALL_ACCESS, &legacy) != ERROR_SUCCESS) return;
        char name[256];
        for (;;) {
            // RegEnumKeyExA overwrites the size with the length of the name found, so the full
            // size is restored each round.
            DWORD size = sizeof name;
            // Index 0 each time, because a deletion moves the next instance into its place.
            if (RegEnumKeyExA(legacy, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            // Without this stop, an undeletable key would be found at index 0 forever.
            if (RegDeleteKeyA(legacy, name) != ERROR_SUCCESS) break;
        }
        RegCloseKey(legacy);
    }

private:
    // The caller closes the returned key.
    HKEY Open(const std::string& instance) {
        HKEY key = nullptr;
        const std::string name = std::string(kLegacyReadersKey) + instance;
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS ? key
                                                                                                          : nullptr;
    }
    bool Set(const std::string& instance, const char* value, DWORD type, const void* data, size_t size) {
        HKEY key = Open(instance);
        if (key == nullptr) return false;
        const bool done = RegSetValueExA(key, value, 0, type, static_cast<const BYTE*>(data),
                                         static_cast<DWORD>(size)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return done;
    }
};

}  // namespace setupdi_test
