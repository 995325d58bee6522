// A DLL with the library's own start-up (src/frame/dll_entry.cpp) and nothing
// else of the library, whose static objects and DllMain record what happens
// to them, in order, in the process's environment variable VX_STARTUP_LOG
// ("1+" and "1-" for the first static object's construction and
// destruction, "2+" "2-" for the second, "d" for a function in the
// destructor list, and DllMain's "attach", "detach", "exit", "thread+",
// "thread-").  When VX_STARTUP_LOG_FILE names a file, the whole record is
// written there too, so that the record of a process's end can be read.
// VX_STARTUP_FAIL=1 makes DllMain's attach fail.
#include <windows.h>

namespace {

void Record(const char* event) {
    char log[512];
    DWORD length = GetEnvironmentVariableA("VX_STARTUP_LOG", log, sizeof log);
    if (length >= sizeof log) length = 0;
    if (length != 0) log[length++] = ' ';
    for (const char* c = event; *c != '\0' && length + 1 < sizeof log; ++c) log[length++] = *c;
    log[length] = '\0';
    SetEnvironmentVariableA("VX_STARTUP_LOG", log);

    char path[MAX_PATH];
    const DWORD pathLength = GetEnvironmentVariableA("VX_STARTUP_LOG_FILE", path, sizeof path);
    if (pathLength == 0 || pathLength >= sizeof path) return;
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, log, length, &written, nullptr);
    CloseHandle(file);
}

struct Recorded {
    explicit Recorded(const char* name) : name_(name) {
        char event[4] = {name_[0], '+', '\0'};
        Record(event);
    }
    ~Recorded() {
        char event[4] = {name_[0], '-', '\0'};
        Record(event);
    }
    const char* name_;
};

Recorded g_first("1");
Recorded g_second("2");

__attribute__((destructor)) void ListedDestructor() { Record("d"); }

bool AttachFails() {
    char value[4];
    return GetEnvironmentVariableA("VX_STARTUP_FAIL", value, sizeof value) == 1 && value[0] == '1';
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            Record("attach");
            return AttachFails() ? FALSE : TRUE;
        case DLL_PROCESS_DETACH:
            Record(reserved != nullptr ? "exit" : "detach");
            return TRUE;
        case DLL_THREAD_ATTACH:
            Record("thread+");
            return TRUE;
        case DLL_THREAD_DETACH:
            Record("thread-");
            return TRUE;
        default:
            return TRUE;
    }
}

// The probe's one export, so that a program can tell it was loaded.
extern "C" __declspec(dllexport) int WINAPI StartupProbe() { return 1; }
