// Loads startup_probe.dll and ends the process with the DLL still loaded, so
// that its detach is the one at process exit.  The record goes to the file
// that VX_STARTUP_LOG_FILE names (see startup_probe_dll.cpp).
// Exit code: 0 when the DLL was loaded, 1 when not.
#include <windows.h>

int main() {
    if (LoadLibraryA("startup_probe.dll") == nullptr) return 1;
    ExitProcess(0);
}
