// What the notification benchmarks share: the library's two notification
// exports, the driver installed for the run, the performance counter in
// microseconds and the percentiles of a round.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/readersim_client.h"

namespace bench {

typedef HANDLE(WINAPI* RegisterFn)(HANDLE, LPVOID, DWORD);
typedef BOOL(WINAPI* UnregisterFn)(HANDLE);

struct NotifyExports {
    HMODULE library = nullptr;
    RegisterFn registerNotification = nullptr;
    UnregisterFn unregisterNotification = nullptr;
};

// Prints why `program` cannot go on, uninstalls readersim and gives the exit status.
inline int Fail(const char* program, const char* what) {
    std::fprintf(stderr, "%s: %s (error %lu)\n", program, what, static_cast<unsigned long>(GetLastError()));
    readersim::UninstallDriver();
    return 1;
}

// Installs readersim afresh, opens its control device and loads the library;
// null on success, else what failed.
inline const char* StartRun(readersim::Control* control, NotifyExports* exports) {
    readersim::UninstallDriver();
    if (readersim::InstallDriver(readersim::DefaultDriverPath()) != ERROR_SUCCESS) return "cannot install readersim";
    if (control->Open() != ERROR_SUCCESS) return "cannot open readersim's control device";
    const HMODULE library = LoadLibraryA("vxCfgMgr.dll");
    if (library == nullptr) return "cannot load vxCfgMgr.dll";
    exports->library = library;
    exports->registerNotification =
        reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(library, "RegisterDeviceNotificationA")));
    exports->unregisterNotification =
        reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(GetProcAddress(library, "UnregisterDeviceNotification")));
    if (exports->registerNotification == nullptr || exports->unregisterNotification == nullptr) return "missing exports";
    return nullptr;
}

inline double Microseconds(long long from, long long to) {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return static_cast<double>(to - from) * 1e6 / frequency;
}

inline double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
    return values[index];
}

inline DWORD Pending(readersim::Control& control) {
    ReaderSimState state = {};
    return control.Query(&state) == ERROR_SUCCESS ? state.pendingRequests : 0xFFFFFFFF;
}

}  // namespace bench
