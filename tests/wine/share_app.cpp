// An application of its own process for the tests of several applications
// on one PC: it loads vxCfgMgr.dll, registers a window and writes a line to
// its log for each WM_DEVICECHANGE, with the readers its own process lists
// while it handles the message.  A test starts several of them beside
// readersim and reads their logs.
//
// usage: share_app.exe LOG QUIT_EVENT [options]
//   LOG             the log file, made anew
//   QUIT_EVENT      the name of an event the test sets to end the program
//   --slow MS       each message is handled for MS milliseconds
//   --hang MS       the first message is handled for MS milliseconds
//   --no-list       the handler lists nothing (its log lines have no "ids")
//   --end unregister|exit
//                   on the quit event: unregister and return (the default),
//                   or end with ExitProcess while registered
//   --lister        registers, lists the readers and unregisters in a loop
//                   until the quit event, as `vxcfg list` does each time
//
// Log lines, each written whole by one call:
//   ready PID                      the registration has returned
//   msg KIND NAME q=TIME ids=ID,ID,...
//                                  one message: 8000 or 8004, dbcc_name, the
//                                  performance counter when it arrived, the
//                                  device IDs listed in the handler
//   final ids=ID,ID,...            the readers listed when the quit came
//   cycles N                       (lister) registrations made
//   failed WHAT                    a call failed; the program ends with 1
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wine/device_window.h"
#include "wine/dll_client.h"

namespace {

HANDLE g_log = INVALID_HANDLE_VALUE;
CRITICAL_SECTION g_logLock;

void Log(const std::string& line) {
    const std::string text = line + "\n";
    EnterCriticalSection(&g_logLock);
    DWORD written = 0;
    WriteFile(g_log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    LeaveCriticalSection(&g_logLock);
}

std::string Listed(const DllClient& dll) {
    std::string ids;
    for (const std::string& id : dll.ReaderIds()) ids += (ids.empty() ? "" : ",") + id;
    return "ids=" + ids;
}

int Failed(const char* what) {
    Log(std::string("failed ") + what + " " + std::to_string(GetLastError()));
    return 1;
}

struct Options {
    DWORD slowMs = 0;
    DWORD hangMs = 0;
    bool list = true;
    bool exitRegistered = false;
    bool lister = false;
};

bool Parse(int argc, char** argv, Options* options) {
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--slow" && hasValue) {
            options->slowMs = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--hang" && hasValue) {
            options->hangMs = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--no-list") {
            options->list = false;
        } else if (arg == "--end" && hasValue) {
            const std::string end = argv[++i];
            if (end != "exit" && end != "unregister") return false;
            options->exitRegistered = end == "exit";
        } else if (arg == "--lister") {
            options->lister = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc < 3 || !Parse(argc, argv, &options)) return 2;
    InitializeCriticalSection(&g_logLock);
    g_log = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_log == INVALID_HANDLE_VALUE) return 3;
    const HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    if (quit == nullptr) return Failed("OpenEvent");
    // Kept for the process's life: ExitProcess ends it in use.
    auto* dll = new DllClient();
    if (!dll->Load()) return Failed("Load");
    auto* window = new DeviceWindow();
    if (window->hwnd() == nullptr) return Failed("window");
    bool first = true;
    window->SetHandler([&](const DeviceWindow::Message& message) {
        char kind[16];
        std::snprintf(kind, sizeof kind, "%lx", static_cast<unsigned long>(message.kind));
        std::string line = std::string("msg ") + kind + " " + (message.hasRecord ? message.Name() : "(none)") +
                           " q=" + std::to_string(message.received.QuadPart);
        if (options.list) line += " " + Listed(*dll);
        Log(line);
        if (first && options.hangMs != 0) Sleep(options.hangMs);
        first = false;
        if (options.slowMs != 0) Sleep(options.slowMs);
    });

    if (options.lister) {
        unsigned long cycles = 0;
        Log("ready " + std::to_string(GetCurrentProcessId()));
        while (WaitForSingleObject(quit, 0) == WAIT_TIMEOUT) {
            const HANDLE handle = dll->Register(window->hwnd());
            if (handle == nullptr) return Failed("Register");
            dll->ReaderIds();
            if (!dll->Unregister(handle)) return Failed("Unregister");
            ++cycles;
        }
        Log("cycles " + std::to_string(cycles));
        return 0;
    }

    const HANDLE handle = dll->Register(window->hwnd());
    if (handle == nullptr) return Failed("Register");
    Log("ready " + std::to_string(GetCurrentProcessId()));
    WaitForSingleObject(quit, INFINITE);
    Log("final " + Listed(*dll));
    if (options.exitRegistered) ExitProcess(0);
    if (!dll->Unregister(handle)) return Failed("Unregister");
    Log("done");
    delete window;
    delete dll;
    return 0;
}
