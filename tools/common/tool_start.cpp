// The tools' start-up, in place of the toolchain's (crt2.o and its runtime
// pieces, built for later processors than the tools run on): msvcrt.dll
// parses the command line, main runs, and exit() flushes the streams and
// ends the process.  The tools take no wildcard expansion, set no floating-
// point state and install no exception filter of their own.
#include <stdlib.h>

#include "common/static_constructors.h"

extern "C" {

// msvcrt.dll's start-up record; only its first member exists in every version.
struct StartupInfo {
    int newMode;
};

int __cdecl __getmainargs(int* argc, char*** argv, char*** environment, int expandWildcards, StartupInfo* info);
void __cdecl __set_app_type(int type);

// The compiler calls this at the start of main.  The tools keep their state
// in constants and locals, but a static object with a constructor still gets
// it run.
void __main() {
    static bool done = false;
    if (done) return;
    done = true;
    RunStaticConstructors();
}

}  // extern "C"

int main(int argc, char** argv);

namespace {
const int kConsoleApplication = 1;  // msvcrt's _CONSOLE_APP: run-time errors go to stderr
}

// The image's entry point (linked with --entry).
extern "C" void ToolStart() {
    __set_app_type(kConsoleApplication);
    int argc = 0;
    char** argv = nullptr;
    char** environment = nullptr;
    StartupInfo info = {0};
    // Older msvcrt.dll versions return nothing from this; a failure shows as
    // a missing argument vector.
    __getmainargs(&argc, &argv, &environment, 0, &info);
    if (argv == nullptr) {
        fputs("cannot read the command line\n", StandardError());
        exit(255);
    }
    exit(main(argc, argv));
}
