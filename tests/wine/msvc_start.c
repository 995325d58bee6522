/* Stands in for the start-up object of the MSVC runtime, which this machine
 * lacks, in the MSVC-style link of the example: it takes the command line
 * from msvcrt.dll as that start-up does and calls main.  Built with clang for
 * the MSVC target, freestanding (no SDK headers here). */
typedef struct {
    int newMode;
} StartupInfo;

__declspec(dllimport) int __cdecl __getmainargs(int *argc, char ***argv, char ***environment, int expand,
                                                StartupInfo *info);
__declspec(dllimport) void __cdecl exit(int status);
int __cdecl main(int argc, char **argv);

/* mingw-w64's compiler calls this from main to run static constructors; a C
 * program has none. */
void __cdecl __main(void) {}

void __cdecl mainCRTStartup(void) {
    int argc = 0;
    char **argv = 0;
    char **environment = 0;
    StartupInfo info;
    info.newMode = 0;
    if (__getmainargs(&argc, &argv, &environment, 0, &info) != 0) exit(255);
    exit(main(argc, argv));
}
