// The host layer's registry: an in-memory HKEY_LOCAL_MACHINE with the
// behaviour that the platform shows and the library relies on.  Names compare
// without regard to ASCII case; subkeys enumerate in the platform's order (by
// name, ASCII letters folded to lower case); values are bytes with a type that
// is kept but never interpreted; a key deleted while a handle to it is open
// stays reachable through that handle only, and every use of it then answers
// ERROR_KEY_DELETED.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hostwin/registry_control.h>

#include "internal.h"

namespace {

using hostwin::detail::CallFails;
using hostwin::detail::Immortal;
using hostwin::detail::PlatformAllocations;

constexpr size_t kMaxNameLength = 255;  // the platform's limit for one key name

unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Negative, zero or positive as `a` sorts before, with or after `b`.
int CompareNames(const std::string& a, const std::string& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const unsigned char ca = Fold(static_cast<unsigned char>(a[i]));
        const unsigned char cb = Fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::string name;
    std::weak_ptr<Key> parent;
    std::vector<std::shared_ptr<Key>> children;  // sorted by CompareNames
    std::vector<Value> values;
    bool deleted = false;
    FILETIME lastWrite{0, 0};
};

struct OpenKey {
    std::shared_ptr<Key> key;
    REGSAM access = 0;
};

struct Registry {
    std::mutex lock;
    std::shared_ptr<Key> root = std::make_shared<Key>();
    OpenKey machine{root, KEY_ALL_ACCESS};  // what HKEY_LOCAL_MACHINE names
    std::map<uintptr_t, OpenKey> open;
    uintptr_t nextHandle = kFirstKeyHandle;
    DWORD writeClock = 0;

    // Key handles lie in a range of their own, apart from the kernel objects'
    // handles and the predefined keys, and are never reused.
    static constexpr uintptr_t kFirstKeyHandle = 0x40000000;
};

// Made on first use, as the layer's own memory.
Registry& State() {
    PlatformAllocations platform;
    static Immortal<Registry> registry;
    return registry.get();
}

// The rights that a desired access grants, generic rights mapped as the
// platform maps them for keys.
REGSAM GrantedAccess(REGSAM desired) {
    REGSAM granted = desired & KEY_ALL_ACCESS;
    if (desired & 0x80000000u) granted |= KEY_READ;        // GENERIC_READ
    if (desired & 0x40000000u) granted |= KEY_WRITE;       // GENERIC_WRITE
    if (desired & 0x20000000u) granted |= KEY_READ;        // GENERIC_EXECUTE
    if (desired & 0x10000000u) granted |= KEY_ALL_ACCESS;  // GENERIC_ALL
    if (desired & 0x02000000u) granted |= KEY_ALL_ACCESS;  // MAXIMUM_ALLOWED
    return granted;
}

// The key behind a handle, with the access it was opened for; null for a
// handle that is not open.  Call with the registry's lock held.
const OpenKey* Resolve(Registry& registry, HKEY handle) {
    if (handle == HKEY_LOCAL_MACHINE) return &registry.machine;
    const auto found = registry.open.find(reinterpret_cast<uintptr_t>(handle));
    return found != registry.open.end() ? &found->second : nullptr;
}

HKEY Issue(Registry& registry, std::shared_ptr<Key> key, REGSAM desired) {
    const uintptr_t value = registry.nextHandle;
    registry.nextHandle += 4;
    registry.open.emplace(value, OpenKey{std::move(key), GrantedAccess(desired)});
    hostwin::detail::g_openKeys.fetch_add(1);
    return reinterpret_cast<HKEY>(value);
}

// Splits a relative path at its backslashes.  Empty components (a doubled or
// a trailing backslash) are passed over as the platform does; a leading
// backslash is refused with ERROR_BAD_PATHNAME, a name too long with
// ERROR_INVALID_PARAMETER.
LONG SplitPath(const char* path, std::vector<std::string>* parts) {
    if (path == nullptr) return ERROR_SUCCESS;
    if (path[0] == '\\') return ERROR_BAD_PATHNAME;
    const char* start = path;
    for (const char* p = path;; ++p) {
        if (*p == '\\' || *p == 0) {
            if (p > start) {
                if (static_cast<size_t>(p - start) > kMaxNameLength) return ERROR_INVALID_PARAMETER;
                parts->emplace_back(start, p);
            }
            if (*p == 0) break;
            start = p + 1;
        }
    }
    return ERROR_SUCCESS;
}

std::vector<std::shared_ptr<Key>>::iterator LowerBound(Key& key, const std::string& name) {
    return std::lower_bound(key.children.begin(), key.children.end(), name,
                            [](const std::shared_ptr<Key>& child, const std::string& n) {
                                return CompareNames(child->name, n) < 0;
                            });
}

std::shared_ptr<Key> FindChild(Key& key, const std::string& name) {
    const auto at = LowerBound(key, name);
    return (at != key.children.end() && CompareNames((*at)->name, name) == 0) ? *at : nullptr;
}

void Touch(Registry& registry, Key& key) {
    ++registry.writeClock;
    key.lastWrite = FILETIME{registry.writeClock, 0};
}

Value* FindValue(Key& key, const char* name) {
    const std::string wanted = name != nullptr ? name : "";
    for (Value& value : key.values) {
        if (CompareNames(value.name, wanted) == 0) return &value;
    }
    return nullptr;
}

// Marks a key and its whole subtree deleted, so that handles still open on
// any of them answer ERROR_KEY_DELETED.
void MarkDeleted(Key& key) {
    key.deleted = true;
    for (const std::shared_ptr<Key>& child : key.children) MarkDeleted(*child);
    key.children.clear();
    key.values.clear();
}

// The open key and its access for a call that needs `right`; the result code
// for a handle that is not open, a deleted key or a missing right.
LONG Usable(Registry& registry, HKEY handle, REGSAM right, const OpenKey** open) {
    *open = Resolve(registry, handle);
    if (*open == nullptr) return ERROR_INVALID_HANDLE;
    if ((*open)->key->deleted) return ERROR_KEY_DELETED;
    if (right != 0 && ((*open)->access & right) != right) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The key that `handle` names and the names of `subKey`'s parts below it: what
// the calls that take a key and a subkey path start from.  Call with the
// registry's lock held.
LONG StartOfPath(Registry& registry, HKEY handle, LPCSTR subKey, std::shared_ptr<Key>* base,
                 std::vector<std::string>* parts) {
    const OpenKey* open = nullptr;
    const LONG usable = Usable(registry, handle, 0, &open);
    if (usable != ERROR_SUCCESS) return usable;
    const LONG split = SplitPath(subKey, parts);
    if (split != ERROR_SUCCESS) return split;
    *base = open->key;
    return ERROR_SUCCESS;
}

// The existing key at `subKey` below `handle`.  Call with the registry's lock
// held.
LONG FindPath(Registry& registry, HKEY handle, LPCSTR subKey, std::shared_ptr<Key>* found) {
    std::vector<std::string> parts;
    std::shared_ptr<Key> at;
    const LONG start = StartOfPath(registry, handle, subKey, &at, &parts);
    if (start != ERROR_SUCCESS) return start;
    for (const std::string& part : parts) {
        at = FindChild(*at, part);
        if (at == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    *found = at;
    return ERROR_SUCCESS;
}

}  // namespace

namespace hostwin {

void ResetRegistry() {
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    MarkDeleted(*registry.root);
    registry.root = std::make_shared<Key>();
    registry.machine.key = registry.root;
    detail::g_openKeys.fetch_sub(static_cast<long>(registry.open.size()));
    registry.open.clear();
}

}  // namespace hostwin

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
    (void)options;
    if (result != nullptr) *result = nullptr;
    if (CallFails("RegOpenKeyExA")) return ERROR_ACCESS_DENIED;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    std::shared_ptr<Key> at;
    const LONG found = FindPath(registry, key, subKey, &at);
    if (found != ERROR_SUCCESS) return found;
    *result = Issue(registry, at, desired);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES attributes, PHKEY result, LPDWORD disposition) {
    (void)reserved;
    (void)className;
    (void)options;
    (void)attributes;
    if (result != nullptr) *result = nullptr;
    if (CallFails("RegCreateKeyExA")) return ERROR_ACCESS_DENIED;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    std::vector<std::string> parts;
    std::shared_ptr<Key> at;
    const LONG start = StartOfPath(registry, key, subKey, &at, &parts);
    if (start != ERROR_SUCCESS) return start;
    DWORD made = REG_OPENED_EXISTING_KEY;
    for (const std::string& part : parts) {
        std::shared_ptr<Key> next = FindChild(*at, part);
        if (next == nullptr) {
            next = std::make_shared<Key>();
            next->name = part;
            next->parent = at;
            Touch(registry, *next);
            at->children.insert(LowerBound(*at, part), next);
            Touch(registry, *at);
            made = REG_CREATED_NEW_KEY;
        }
        at = next;
    }
    *result = Issue(registry, at, desired);
    if (disposition != nullptr) *disposition = made;
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR className,
                   LPDWORD classSize, PFILETIME lastWriteTime) {
    (void)reserved;
    if (CallFails("RegEnumKeyExA")) return ERROR_ACCESS_DENIED;
    if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    const OpenKey* open = nullptr;
    const LONG usable = Usable(registry, key, KEY_ENUMERATE_SUB_KEYS, &open);
    if (usable != ERROR_SUCCESS) return usable;
    if (index >= open->key->children.size()) return ERROR_NO_MORE_ITEMS;
    const Key& child = *open->key->children[index];
    // The platform leaves the size and the buffer as they were when the name
    // and its terminator do not fit.
    if (child.name.size() + 1 > *nameSize) return ERROR_MORE_DATA;
    std::memcpy(name, child.name.c_str(), child.name.size() + 1);
    *nameSize = static_cast<DWORD>(child.name.size());
    if (className != nullptr && classSize != nullptr && *classSize > 0) className[0] = 0;
    if (classSize != nullptr) *classSize = 0;
    if (lastWriteTime != nullptr) *lastWriteTime = child.lastWrite;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (CallFails("RegQueryValueExA")) return ERROR_ACCESS_DENIED;
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    const OpenKey* open = nullptr;
    const LONG usable = Usable(registry, key, KEY_QUERY_VALUE, &open);
    if (usable != ERROR_SUCCESS) return usable;
    const Value* value = FindValue(*open->key, valueName);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value->type;
    if (dataSize == nullptr) return ERROR_SUCCESS;  // data is null too: only the type was asked for
    const DWORD size = static_cast<DWORD>(value->data.size());
    // A buffer that is too small is left as it was; the size tells what is needed.
    const LONG result = (data != nullptr && *dataSize < size) ? ERROR_MORE_DATA : ERROR_SUCCESS;
    if (data != nullptr && result == ERROR_SUCCESS && size != 0) std::memcpy(data, value->data.data(), size);
    *dataSize = size;
    return result;
}

// The data is kept exactly as given, `dataSize` bytes; unlike the platform,
// which may count a string's missing terminator in when the byte after the
// data is zero, nothing beyond the caller's data is read.
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize) {
    (void)reserved;
    if (CallFails("RegSetValueExA")) return ERROR_ACCESS_DENIED;
    if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    const OpenKey* open = nullptr;
    const LONG usable = Usable(registry, key, KEY_SET_VALUE, &open);
    if (usable != ERROR_SUCCESS) return usable;
    Key& target = *open->key;
    Value* value = FindValue(target, valueName);
    if (value == nullptr) {
        target.values.push_back(Value{valueName != nullptr ? valueName : "", REG_NONE, {}});
        value = &target.values.back();
    }
    value->type = type;
    value->data.assign(data, data + dataSize);
    Touch(registry, target);
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    if (CallFails("RegDeleteValueA")) return ERROR_ACCESS_DENIED;
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    const OpenKey* open = nullptr;
    const LONG usable = Usable(registry, key, KEY_SET_VALUE, &open);
    if (usable != ERROR_SUCCESS) return usable;
    Key& target = *open->key;
    const std::string wanted = valueName != nullptr ? valueName : "";
    const auto found = std::find_if(target.values.begin(), target.values.end(),
                                    [&](const Value& v) { return CompareNames(v.name, wanted) == 0; });
    if (found == target.values.end()) return ERROR_FILE_NOT_FOUND;
    target.values.erase(found);
    Touch(registry, target);
    return ERROR_SUCCESS;
}

// An empty or null path deletes the key that `key` names.  A key that has
// subkeys is refused with ERROR_ACCESS_DENIED, as the platform does.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (CallFails("RegDeleteKeyA")) return ERROR_ACCESS_DENIED;
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    std::shared_ptr<Key> at;
    const LONG found = FindPath(registry, key, subKey, &at);
    if (found != ERROR_SUCCESS) return found;
    std::shared_ptr<Key> parent = at->parent.lock();
    if (parent == nullptr || !at->children.empty()) return ERROR_ACCESS_DENIED;  // the root, or not a leaf
    parent->children.erase(LowerBound(*parent, at->name));
    MarkDeleted(*at);
    Touch(registry, *parent);
    return ERROR_SUCCESS;
}

// A failed close (an armed fault) leaves the key open.
LONG RegCloseKey(HKEY key) {
    if (CallFails("RegCloseKey")) return ERROR_ACCESS_DENIED;
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.lock);
    PlatformAllocations platform;
    if (registry.open.erase(reinterpret_cast<uintptr_t>(key)) == 0) return ERROR_INVALID_HANDLE;
    hostwin::detail::g_openKeys.fetch_sub(1);
    return ERROR_SUCCESS;
}
