// vxcfg: a command-line client of vxCfgMgr.dll.  It uses the library as an
// application does: loaded by name, its functions resolved by name, a window
// registered for device notifications, readers enumerated through the SetupDi
// functions and inspected through the Configuration Manager functions.
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "common/text.h"
#include "library.h"
#include "output.h"
#include "readers.h"
#include "session.h"
#include "version.h"
#include "watch.h"

namespace {

const char kHelp[] =
    "usage: vxcfg COMMAND [OPTIONS]\n"
    "\n"
    "A command-line client of vxCfgMgr.dll, the Plug and Play library for USB\n"
    "fingerprint readers.  It loads vxCfgMgr.dll (from its own folder, then the\n"
    "usual search path) and resolves each function it needs by name.\n"
    "\n"
    "commands (letter case does not matter):\n"
    "  version              the library's version as FD_DllGetVersion reports it\n"
    "                       and as its version resource states it\n"
    "  list                 the readers present, in the library's order: member\n"
    "                       index, device ID and device path of each\n"
    "  tree                 the device tree from each reader up to the root, with\n"
    "                       each node's status and problem number\n"
    "  watch [--seconds N]  each reader arrival and removal as the message reaches\n"
    "                       a window (time, kind, interface name), with the readers\n"
    "                       present after it; ends after N seconds or on Ctrl+C\n"
    "  check                why a reader is or is not found: whether the reader\n"
    "                       driver's device opens, each instance key under\n"
    "                       HKLM\\System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP\n"
    "                       accepted or skipped with the reason, the readers the\n"
    "                       library lists and whether each device path opens\n"
    "  help, --help         this text\n"
    "  --version            the version of vxcfg itself\n"
    "\n"
    "list, tree, watch and check register a hidden window for device\n"
    "notifications, which is what makes the library build its device tree from\n"
    "the registry, and unregister when they end.\n"
    "\n"
    "exit status: 0 on success; 1 when the library, one of its functions or the\n"
    "registration fails, and for check when an accepted instance is not listed\n"
    "or the driver's device cannot be opened; 2 for a bad command line.\n";

enum class Command { kVersion, kList, kTree, kWatch, kCheck };

struct Options {
    Command command;
    DWORD seconds;  // watch: 0 for no limit
};

constexpr unsigned long kMaxSeconds = 7 * 24 * 3600;

// Commands and options are words of ASCII letters, compared as the
// platform's own tools compare them: without regard to case.
bool IsWord(const char* argument, const char* word) {
    return text::CompareIgnoreCase(argument, word, strlen(word) + 1) == 0;
}

bool IsHelp(const char* argument) {
    return IsWord(argument, "--help") || IsWord(argument, "-h") || strcmp(argument, "/?") == 0;
}

// A whole number of seconds from 1 to kMaxSeconds.
bool ParseSeconds(const char* text, DWORD* seconds) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > kMaxSeconds) return false;
    *seconds = static_cast<DWORD>(value);
    return true;
}

bool ParseWatchOptions(int count, char** arguments, Options* options) {
    for (int i = 0; i < count; ++i) {
        if (!IsWord(arguments[i], "--seconds")) {
            PrintError("watch: unknown option \"%s\" (vxcfg --help lists the options)", arguments[i]);
            return false;
        }
        if (!ParseSeconds(i + 1 < count ? arguments[i + 1] : nullptr, &options->seconds)) {
            PrintError("watch: --seconds needs a whole number from 1 to %lu", kMaxSeconds);
            return false;
        }
        ++i;
    }
    return true;
}

// The command line after the program name.  False, with the reason printed,
// when it is not one of the forms that --help shows.
bool ParseCommandLine(int count, char** arguments, Options* options) {
    if (count == 0) {
        PrintError("no command given (vxcfg --help lists the commands)");
        return false;
    }
    static const struct {
        const char* name;
        Command command;
    } kCommands[] = {
        {"version", Command::kVersion}, {"list", Command::kList},   {"tree", Command::kTree},
        {"watch", Command::kWatch},     {"check", Command::kCheck}};
    for (const auto& entry : kCommands) {
        if (!IsWord(arguments[0], entry.name)) continue;
        options->command = entry.command;
        options->seconds = 0;
        if (entry.command == Command::kWatch) return ParseWatchOptions(count - 1, arguments + 1, options);
        if (count > 1) {
            PrintError("%s: unexpected argument \"%s\"", entry.name, arguments[1]);
            return false;
        }
        return true;
    }
    PrintError("unknown command \"%s\" (vxcfg --help lists the commands)", arguments[0]);
    return false;
}

LRESULT CALLBACK QuietWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

// list and tree: one registration around one query.
bool RunRegistered(const VxLibrary& library, bool (*query)(const VxLibrary&)) {
    Session session;
    if (!OpenSession(library, QuietWindowProcedure, &session)) return false;
    const bool ok = query(library);
    return CloseSession(library, &session) && ok;
}

bool Run(const VxLibrary& library, const Options& options) {
    switch (options.command) {
        case Command::kVersion:
            return PrintVersion(library);
        case Command::kList:
            return RunRegistered(library, PrintReaders);
        case Command::kTree:
            return RunRegistered(library, PrintTree);
        case Command::kWatch:
            return Watch(library, options.seconds);
        case Command::kCheck:
            return Check(library);
    }
    return false;
}

}  // namespace

const char kToolName[] = "vxcfg";

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i]) || (i == 1 && IsWord(argv[i], "help"))) {
            Print("%s", kHelp);
            return kExitOk;
        }
    }
    if (argc == 2 && IsWord(argv[1], "--version")) {
        Print("vxcfg %s (vxcfg version shows the library's)\n", VXCFG_VERSION);
        return kExitOk;
    }
    Options options;
    if (!ParseCommandLine(argc - 1, argv + 1, &options)) return kExitUsage;

    VxLibrary library;
    if (!LoadVxLibrary(&library)) return kExitFailure;
    const bool ok = Run(library, options);
    UnloadVxLibrary(&library);
    return ok ? kExitOk : kExitFailure;
}
