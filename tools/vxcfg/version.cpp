/*
 * Prints the library's version twice: first as its own FD_DllGetVersion reports it, then from the
 * version resource of the very file it was loaded from, so the two can be compared. The resource
 * is read through functions looked up at run time, which stay loaded only for that read. Any step
 * that fails prints a reason and ends the command with false, leaving the earlier lines printed.
 */
#include "version.h"

#include <stdlib.h>

#include "output.h"

namespace {

// The version functions, resolved from version.dll when asked for, so that
// the client imports from the core system DLLs only.
struct VersionApi {
    HMODULE module;
    // decltype only takes the signature from the header; naming the function here does not link
    // against it.
    decltype(&::GetFileVersionInfoSizeA) GetFileVersionInfoSizeA;
    decltype(&::GetFileVersionInfoA) GetFileVersionInfoA;
    decltype(&::VerQueryValueA) VerQueryValueA;
};

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function* slot) {
    *slot = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *slot != nullptr;
}

// On true the caller owns the module and must free it; on false nothing stays loaded.
bool LoadVersionApi(VersionApi* api) {
    api->module = LoadLibraryA("version.dll");
    if (api->module == nullptr) return false;
    if (Resolve(api->module, "GetFileVersionInfoSizeA", &api->GetFileVersionInfoSizeA) &&
        Resolve(api->module, "GetFileVersionInfoA", &api->GetFileVersionInfoA) &&
        Resolve(api->module, "VerQueryValueA", &api->VerQueryValueA)) {
        return true;
    }
    FreeLibrary(api->module);
    return false;
}

// The fixed file information of the module at `path`.
bool ReadFixedInfo(const VersionApi& api, const char* path, VS_FIXEDFILEINFO* info) {
    DWORD ignored = 0;
    const DWORD size = api.GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) return false;
    void* data = malloc(size);
    if (data == nullptr) return false;
    bool found = false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // VerQueryValueA returns a pointer into the data block, so the structure is copied out before
    // the block is freed.
    if (api.GetFileVersionInfoA(path, 0, size, data) &&
        api.VerQueryValueA(data, "\\", reinterpret_cast<void**>(&fixed), &fixedSize) &&
        fixed != nullptr && fixedSize >= sizeof(VS_FIXEDFILEINFO) && fixed->dwSignature == 0xFEEF04BD) {
        *info = *fixed;
        found = true;
    }
    free(data);
    return found;
}

struct VersionString {
    // Four 16-bit numbers need at most 20 digits, three dots and a terminator, 24 bytes in all.
    char text[32];
};

// "a.b.c.d" from the two words of a version in a VS_FIXEDFILEINFO.
VersionString VersionText(DWORD high, DWORD low) {
    VersionString version;
    FormatText(version.text, sizeof version.text, "%u.%u.%u.%u", static_cast<unsigned>(HIWORD(high)),
                  static_cast<unsigned>(LOWORD(high)), static_cast<unsigned>(HIWORD(low)),
                  static_cast<unsigned>(LOWORD(low)));
    return version;
}

}  // namespace

bool PrintVersion(const VxLibrary& library) {
    char path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(library.module, path, MAX_PATH);
    // A return equal to the buffer size means the path was cut short, so it is refused too.
    if (length == 0 || length >= MAX_PATH) {
        PrintError("cannot get the path of %s (error %lu)", kLibraryName, GetLastError());
        return false;
    }
    path[length] = '\0';
    Print("library           %s\n", path);

    DWORD version[4] = {0, 0, 0, 0};
    const DWORD result = library.FD_DllGetVersion(version);
    if (result != 0) {
        PrintError("FD_DllGetVersion failed with 0x%08lX", result);
        return false;
    }
    Print("FD_DllGetVersion  %lu.%lu.%lu.%lu\n", version[0], version[1], version[2], version[3]);

    VersionApi api;
    if (!LoadVersionApi(&api)) {
        PrintError("cannot load the version functions of version.dll (error %lu)", GetLastError());
        return false;
    }
    VS_FIXEDFILEINFO info;
    const bool found = ReadFixedInfo(api, path, &info);
    // The info is a plain copy, so it outlives the module.
    FreeLibrary(api.module);
    if (!found) {
        PrintError("%s has no version resource", path);
        return false;
    }
    // The temporaries holding both texts live until the whole Print call ends, so the pointers
    // stay valid.
    Print("version resource  file %s, product %s\n", VersionText(info.dwFileVersionMS, info.dwFileVersionLS).text,
          VersionText(info.dwProductVersionMS, info.dwProductVersionLS).text);
    return true;
}
