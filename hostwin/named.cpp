// Named kernel objects and named sections.
//
// The host build is one process: its named objects form the machine's one
// namespace, as on NT 4.0, and a name lives while any handle to its object is
// open.  Tests model several processes by giving the library's sharing
// different process ids over the same named objects.  Sections are paged
// file mappings only (no file behind them), zero-filled when made; they are
// offered only while a test has turned them on (SetNamedSections), so that a
// test which does not ask for them sees the library work as a process alone.
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <hostwin/control.h>

#include "internal.h"

namespace hostwin::detail {

namespace {

struct NamedObjects {
    std::map<std::string, std::weak_ptr<Object>> byName;
};

NamedObjects& Named() {
    static Immortal<NamedObjects> named;
    return named.get();
}

std::atomic<bool> g_sectionsOn{false};

class Section : public Object {
public:
    explicit Section(size_t size) : bytes_(size) {}
    bool Signalled(DWORD) const override { return false; }
    bool Acquire(DWORD) override { return false; }
    uint8_t* data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// Views that are mapped, by address; each keeps its section alive.
struct Views {
    std::multimap<const void*, std::shared_ptr<Section>> byAddress;
};

Views& MappedViews() {
    static Immortal<Views> views;
    return views.get();
}

}  // namespace

std::shared_ptr<Object> FindNamedLocked(const char* name) {
    PlatformAllocations platform;
    const auto found = Named().byName.find(name);
    if (found == Named().byName.end()) return nullptr;
    std::shared_ptr<Object> object = found->second.lock();
    if (object == nullptr) Named().byName.erase(found);
    return object;
}

void AddNamedLocked(const char* name, const std::shared_ptr<Object>& object) {
    PlatformAllocations platform;
    Named().byName[name] = object;
}

}  // namespace hostwin::detail

using namespace hostwin::detail;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (CallFails("InitializeSecurityDescriptor") || descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PVOID dacl, BOOL defaulted) {
    if (CallFails("SetSecurityDescriptorDacl") || descriptor == nullptr ||
        static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SECURITY_DESCRIPTOR* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    sd->DaclPresent = present != FALSE;
    sd->Dacl = dacl;
    sd->DaclDefaulted = defaulted != FALSE;
    return TRUE;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name) {
    if (CallFails("CreateFileMappingA")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!g_sectionsOn.load()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || sizeHigh != 0 || sizeLow == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(LayerLock());
    if (name != nullptr) {
        DWORD error = ERROR_SUCCESS;
        const HANDLE existing = HandleToNamed<Section>(name, &error);
        if (existing != nullptr || error != ERROR_SUCCESS) {
            SetLastError(error);  // an existing section is opened
            return existing;
        }
    }
    PlatformAllocations platform;
    auto section = std::make_shared<Section>(sizeLow);
    if (name != nullptr) AddNamedLocked(name, section);
    const HANDLE handle = Insert(section);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR name) {
    if (!g_sectionsOn.load()) {
        CallFails("OpenFileMappingA");
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return OpenNamed<Section>(name, "OpenFileMappingA");
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    if (CallFails("MapViewOfFile")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(LayerLock());
    const std::shared_ptr<Section> section = LookupAs<Section>(mapping);
    if (section == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (offsetHigh != 0 || offsetLow != 0 || bytes > section->size()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    PlatformAllocations platform;
    // Each view of a section is the same memory; the platform would give each
    // its own address, which no caller here relies on either way.
    MappedViews().byAddress.emplace(section->data(), section);
    return section->data();
}

BOOL UnmapViewOfFile(LPCVOID address) {
    if (CallFails("UnmapViewOfFile")) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    std::shared_ptr<Section> section;  // released after the lock
    std::lock_guard<std::mutex> lock(LayerLock());
    const auto found = MappedViews().byAddress.find(address);
    if (found == MappedViews().byAddress.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    section = found->second;
    MappedViews().byAddress.erase(found);
    return TRUE;
}

DWORD GetCurrentProcessId() { return kHostProcessId; }

namespace hostwin {

void SetNamedSections(bool available) { g_sectionsOn.store(available); }

}  // namespace hostwin
