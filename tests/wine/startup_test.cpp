// The DLL's own start-up (src/frame/dll_entry.cpp), through a probe DLL that
// is linked the same way: the static initialisers run before DllMain's attach;
// at an unload DllMain's detach runs, then the destructors, newest first; at
// process exit DllMain alone; a failed attach is undone once.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A missing variable gives length 0 and so an empty record. When the buffer is too small, the call
// returns the size it needs, with the ending null counted: 511 characters fit and return 511,
// while 512 return 513, which the comparison catches.
std::string Log() {
    char log[512];
    const DWORD length = GetEnvironmentVariableA("VX_STARTUP_LOG", log, sizeof log);
    return length < sizeof log ? std::string(log, length) : std::string("(too long)");
}

// A null value deletes the variable, so the next record starts from nothing.
void ClearLog() { SetEnvironmentVariableA("VX_STARTUP_LOG", nullptr); }

DWORD WINAPI DoNothing(LPVOID) { return 0; }

// Keeps the path up to and including its last separator. With no separator, npos + 1 wraps to 0,
// the directory part is empty and the bare name comes back.
std::string BesideThisProgram(const char* name) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string result(path, length);
    return result.substr(0, result.find_last_of("\\/") + 1) + name;
}

TEST(Startup, InitialisersBeforeAttachDestructorsAfterDetach) {
    // The second pass loads the DLL anew after a full unload, so anything left over from the first
    // would change the record.
    for (int load = 0; load < 2; ++load) {
        ClearLog();
        HMODULE module = LoadLibraryA("startup_probe.dll");
        ASSERT_NE(module, nullptr) << "error " << GetLastError();
        EXPECT_EQ(Log(), "1+ 2+ attach");

        HANDLE thread = CreateThread(nullptr, 0, DoNothing, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // The thread must have ended before the record is read, or "thread-" could still be
        // absent.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_EQ(Log(), "1+ 2+ attach thread+ thread-");

        ASSERT_TRUE(FreeLibrary(module));
        EXPECT_EQ(Log(), "1+ 2+ attach thread+ thread- detach d 2- 1-") << "load " << load;
    }
    ClearLog();
}

TEST(Startup, FailedAttachIsUndoneOnce) {
    ClearLog();
    SetEnvironmentVariableA("VX_STARTUP_FAIL", "1");
    // EXPECT goes on after a failure, so the next line still removes the variable before another
    // test loads the DLL.
    EXPECT_EQ(LoadLibraryA("startup_probe.dll"), nullptr);
    SetEnvironmentVariableA("VX_STARTUP_FAIL", nullptr);
    EXPECT_EQ(Log(), "1+ 2+ attach detach d 2- 1-");
    ClearLog();
}

TEST(Startup, ProcessExitRunsDllMainAlone) {
    const std::string logFile = BesideThisProgram("startup_probe_exit.log");
    DeleteFileA(logFile.c_str());
    ClearLog();
    // The helper gets a copy of this process's environment, so the variable must be set, and the
    // old record cleared, before it starts.
    SetEnvironmentVariableA("VX_STARTUP_LOG_FILE", logFile.c_str());
    std::string command = "startup_probe_exit.exe";
    const std::string helper = BesideThisProgram("startup_probe_exit.exe");
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessA(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &process);
    SetEnvironmentVariableA("VX_STARTUP_LOG_FILE", nullptr);
    ASSERT_TRUE(started) << "error " << GetLastError();
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 20000), WAIT_OBJECT_0);
    // Starts as 1 so that a failed query of the exit code fails the check below.
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 0u) << "the helper could not load the probe";

    char log[512] = {};
    DWORD read = 0;
    const HANDLE file = CreateFileA(logFile.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ReadFile(file, log, sizeof log - 1, &read, nullptr);
    CloseHandle(file);
    DeleteFileA(logFile.c_str());
    // No "d 2- 1-" may follow "exit": the destructors are not run at process exit.
    EXPECT_EQ(std::string(log, read), "1+ 2+ attach exit");
}

}  // namespace
