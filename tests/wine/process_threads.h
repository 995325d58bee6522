// The threads of a process as the system lists them (a Toolhelp snapshot),
// for the Wine tests that wait for or count threads.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

// The threads of `process`, by id; empty when no snapshot can be had.
inline std::vector<DWORD> ThreadsOf(DWORD process) {
    std::vector<DWORD> ids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return ids;
}

inline std::vector<DWORD> ProcessThreads() { return ThreadsOf(GetCurrentProcessId()); }
