#ifdef _WIN32

#include "wine_server.h"

#include <stdlib.h>
#include <string.h>

#include "../../src/common/platform_flags.h"

namespace readersim {

namespace {

const size_t kPathSize = 1024;
// A server's environment, read this far; WINEPREFIX is looked for in it.
const DWORD kEnvironmentSize = 64 * 1024;

// strlen within `capacity` bytes (msvcrt.dll of NT 4.0 has no strnlen).
size_t BoundedLength(const char* text, size_t capacity) {
    size_t length = 0;
    while (length < capacity && text[length] != '\0') ++length;
    return length;
}

bool IsWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The host's /proc as a Windows path: Wine's own translation when it offers
// one, else the default mapping of the host's root.
void ProcFolder(char* folder, size_t size) {
    strcpy(folder, "Z:\\proc");
    typedef WCHAR*(__cdecl * DosName)(const char*);
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    const DosName toDos =
        kernel32 != nullptr ? reinterpret_cast<DosName>(reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_dos_file_name")))
                            : nullptr;
    if (toDos == nullptr) return;
    WCHAR* name = toDos("/proc");
    if (name == nullptr) return;
    char converted[kPathSize];
    const int length = WideCharToMultiByte(platform::kAnsiCodePage, 0, name, -1, converted, sizeof converted, nullptr, nullptr);
    HeapFree(GetProcessHeap(), 0, name);
    if (length > 0 && static_cast<size_t>(length) <= size) strcpy(folder, converted);
}

// The whole of a small file of /proc into `buffer`; its length, or 0.
DWORD ReadWhole(const char* path, char* buffer, DWORD size) {
    const HANDLE file = CreateFileA(path, platform::kGenericRead, platform::kShareReadWrite, nullptr, platform::kOpenExisting, 0,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer + total, size - total, &got, nullptr) || got == 0) break;
        total += got;
        if (total == size) break;
    }
    CloseHandle(file);
    return total;
}

// The value of NAME=value among NUL-separated entries, or null.
const char* FindEntry(const char* entries, DWORD length, const char* name) {
    const size_t nameLength = strlen(name);
    for (DWORD at = 0; at < length;) {
        const char* entry = entries + at;
        const size_t entryLength = BoundedLength(entry, length - at);
        if (entryLength > nameLength && memcmp(entry, name, nameLength) == 0 && entry[nameLength] == '=')
            return entry + nameLength + 1;
        at += static_cast<DWORD>(entryLength) + 1;
    }
    return nullptr;
}

// A prefix as WINEPREFIX names it, without trailing slashes; $HOME/.wine
// when WINEPREFIX is not set.
bool PrefixOf(const char* winePrefix, const char* home, char* prefix, size_t size) {
    if (winePrefix != nullptr && winePrefix[0] != '\0') {
        if (strlen(winePrefix) >= size) return false;
        strcpy(prefix, winePrefix);
    } else {
        if (home == nullptr || strlen(home) + sizeof "/.wine" > size) return false;
        strcpy(prefix, home);
        strcat(prefix, "/.wine");
    }
    size_t length = strlen(prefix);
    while (length > 1 && prefix[length - 1] == '/') prefix[--length] = '\0';
    return true;
}

bool OwnPrefix(char* prefix, size_t size) {
    char winePrefix[kPathSize] = "";
    char home[kPathSize] = "";
    const DWORD prefixLength = GetEnvironmentVariableA("WINEPREFIX", winePrefix, sizeof winePrefix);
    const DWORD homeLength = GetEnvironmentVariableA("HOME", home, sizeof home);
    if (prefixLength >= sizeof winePrefix || homeLength >= sizeof home) return false;
    return PrefixOf(winePrefix, homeLength != 0 ? home : nullptr, prefix, size);
}

enum class Persistence { kNotAServer, kPersistent, kNotPersistent };

// From a wineserver's arguments: the last -p or --persistent decides (no
// number: for good; a number: that many seconds, then it ends); a process
// asked to kill or wait for a server (-k, -w) is no server.
Persistence PersistenceOf(const char* arguments, DWORD length) {
    Persistence persistence = Persistence::kNotPersistent;
    const char* argument = arguments + BoundedLength(arguments, length) + 1;  // past the program's name
    while (argument < arguments + length) {
        const size_t argumentLength = BoundedLength(argument, arguments + length - argument);
        if (strcmp(argument, "-p") == 0 || strcmp(argument, "--persistent") == 0) {
            persistence = Persistence::kPersistent;
        } else if (strncmp(argument, "-p", 2) == 0 || strncmp(argument, "--persistent=", 13) == 0) {
            persistence = Persistence::kNotPersistent;
        } else if (strncmp(argument, "-k", 2) == 0 || strncmp(argument, "-w", 2) == 0 ||
                   strcmp(argument, "--kill") == 0 || strcmp(argument, "--wait") == 0) {
            return Persistence::kNotAServer;
        }
        argument += argumentLength + 1;
    }
    return persistence;
}

bool IsWineServerProgram(const char* program) {
    const char* base = strrchr(program, '/');
    base = base != nullptr ? base + 1 : program;
    return strncmp(base, "wineserver", 10) == 0;
}

bool AllDigits(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// Room for one look at the processes, on the heap: more than a stack frame
// should hold.
struct Workspace {
    char prefix[kPathSize];
    char proc[kPathSize];
    char pattern[kPathSize + 4];
    char path[kPathSize];
    char serverPrefix[kPathSize];
    char arguments[4096];
    char environment[kEnvironmentSize];
};

// Whether the process `pid` of /proc is a wineserver of this prefix, and if
// so how persistent.
Persistence ExamineProcess(Workspace* work, const char* pid) {
    const char* proc = work->proc;
    char* path = work->path;
    char* arguments = work->arguments;
    char* environment = work->environment;
    const size_t sizeofPath = sizeof work->path;
    const size_t sizeofArguments = sizeof work->arguments;
    if (strlen(proc) + strlen(pid) + sizeof "\\cmdline" + 8 > sizeofPath) return Persistence::kNotAServer;
    strcpy(path, proc);
    strcat(path, "\\");
    strcat(path, pid);
    const size_t folderLength = strlen(path);
    strcpy(path + folderLength, "\\cmdline");
    const DWORD argumentsLength = ReadWhole(path, arguments, sizeofArguments - 1);
    if (argumentsLength == 0) return Persistence::kNotAServer;
    arguments[argumentsLength] = '\0';
    if (!IsWineServerProgram(arguments)) return Persistence::kNotAServer;
    strcpy(path + folderLength, "\\environ");
    const DWORD environmentLength = ReadWhole(path, environment, kEnvironmentSize - 1);
    environment[environmentLength] = '\0';
    if (!PrefixOf(FindEntry(environment, environmentLength, "WINEPREFIX"),
                  FindEntry(environment, environmentLength, "HOME"), work->serverPrefix, sizeof work->serverPrefix) ||
        strcmp(work->serverPrefix, work->prefix) != 0) {
        return Persistence::kNotAServer;
    }
    return PersistenceOf(arguments, argumentsLength);
}

WineServerKind ExamineProcesses(Workspace* work) {
    if (!OwnPrefix(work->prefix, sizeof work->prefix)) return WineServerKind::kUnknown;
    ProcFolder(work->proc, sizeof work->proc);
    strcpy(work->pattern, work->proc);
    strcat(work->pattern, "\\*");
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(work->pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return WineServerKind::kUnknown;
    WineServerKind kind = WineServerKind::kUnknown;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || !AllDigits(found.cFileName)) continue;
        const Persistence persistence = ExamineProcess(work, found.cFileName);
        if (persistence == Persistence::kPersistent) kind = WineServerKind::kPersistent;
        if (persistence == Persistence::kNotPersistent) kind = WineServerKind::kNotPersistent;
    } while (kind == WineServerKind::kUnknown && FindNextFileA(search, &found));
    FindClose(search);
    return kind;
}

}  // namespace

WineServerKind CheckWineServer() {
    if (!IsWine()) return WineServerKind::kNotWine;
    Workspace* work = static_cast<Workspace*>(malloc(sizeof(Workspace)));
    if (work == nullptr) return WineServerKind::kUnknown;
    const WineServerKind kind = ExamineProcesses(work);
    free(work);
    return kind;
}

}  // namespace readersim

#endif  // _WIN32
