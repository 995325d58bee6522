// vxcfg: a command-line client of vxCfgMgr.dll.  It uses the library as an
// application does: loaded by name, its functions resolved by name, a window
// registered for device notifications, readers enumerated through the SetupDi
// functions and inspected through the Configuration Manager functions.
#include <errno.h>
#include <stdlib.h>

#include "../common/command_line.h"
#include "check.h"
#include "device.h"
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
    "                       index, device ID and device path of each (quoted)\n"
    "  tree                 the device tree from each reader up to the root, with\n"
    "                       each node's status and problem number (always 0 and 0:\n"
    "                       vxcfg help tree says why)\n"
    "  watch [--seconds N]  each reader arrival and removal as the message reaches\n"
    "                       a window (time, kind, interface name), with the readers\n"
    "                       present after it; ends after N seconds or on Ctrl+C\n"
    "  check                why a reader is or is not found: whether the reader\n"
    "                       driver's device opens, each instance key under\n"
    "                       HKLM\\System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP\n"
    "                       accepted or skipped with the reason, the readers the\n"
    "                       library lists and whether each device path opens\n"
    "  help [COMMAND]       this text, or one command's (as COMMAND --help gives it)\n"
    "  --version            the version of vxcfg itself\n"
    "\n"
    "An option's value follows it (--seconds 5) or joins it (--seconds=5).\n"
    "list, tree, watch and check register a hidden window for device\n"
    "notifications, which is what makes the library build its device tree from\n"
    "the registry, and unregister when they end.  list, tree, watch and check warn\n"
    "on stderr when the reader driver's device does not open: the readers recorded\n"
    "in the registry are listed all the same, but no arrival or removal will come.\n"
    "\n";

const char kExitStatus[] =
    "exit status: 0 on success; 1 when the library, one of its functions or the\n"
    "registration fails, and for check when an accepted instance is not listed,\n"
    "a listed reader's device ID is too long for the driver's events, or the\n"
    "driver's device cannot be opened; 2 for a bad command line.\n";

// One week, 604800 seconds; the help of watch states this number as text, so the two must change
// together.
constexpr unsigned long kMaxSeconds = 7 * 24 * 3600;

const CommandSyntax kCommands[] = {
    {"version", "version",
     "The library's version as FD_DllGetVersion reports it, and as its version\n"
     "resource states it, with the path of the vxCfgMgr.dll that was loaded.\n",
     0, 0, {}, {}},
    {"list", "list",
     "The readers present, in the library's order: member index, device ID and\n"
     "device path of each, as an application finds them after registering.  The\n"
     "device ID and the device path are quoted, so that a leading or trailing space\n"
     "shows.  Warns first when the driver's device does not open.\n",
     0, 0, {}, {}},
    {"tree", "tree",
     "The device tree from each reader up to the root, with each node's status and\n"
     "problem number as CM_Get_DevNode_Status answers them.  The library has no Plug\n"
     "and Play manager to ask, so it answers status 0x00000000 and problem 0 for\n"
     "every node in its tree: the columns say only that the node is in the tree (a\n"
     "node that is not gives \"no status\" and the CONFIGRET).  Warns first when the\n"
     "driver's device does not open.\n",
     0, 0, {}, {}},
    {"watch", "watch [--seconds N]",
     "Each reader arrival and removal as the message reaches a window (time, kind,\n"
     "interface name), with the readers present after it.  Ends after N seconds\n"
     "(1 to 604800) or on Ctrl+C; warns first when the driver's device does not open.\n",
     0, 0, {"--seconds"}, {}},
    {"check", "check",
     "Why a reader is or is not found: whether the reader driver's device opens,\n"
     "each instance key under HKLM\\System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP\n"
     "accepted or skipped with the reason, the readers the library lists and\n"
     "whether each device path opens, and the problems found: the driver's device\n"
     "that does not open, an accepted instance that the library does not list, and\n"
     "a key whose device ID (Root\\LEGACY_USBvxFP\\ and the key name) is longer than\n"
     "the 63 characters of the driver's event record, so that no event can name it.\n",
     0, 0, {}, {}},
};

// VX_TOOL_VERSION is joined to the literals around it, so it must itself be a string literal.
const ToolSyntax kTool = {"vxcfg", "vxcfg " VX_TOOL_VERSION " (vxcfg version shows the library's)", kHelp,
                          kExitStatus, kCommands, sizeof kCommands / sizeof kCommands[0]};

// A whole number of seconds from 1 to kMaxSeconds.
bool ParseSeconds(const char* text, DWORD* seconds) {
    // strtoul would skip leading spaces and take a sign, turning "-1" into a huge value; asking
    // for a digit first refuses both, and empty text too.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // make a good number look bad.
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    // Text left after the digits is refused, as in "5s", and so is 604801. Zero is refused because
    // main uses 0 for no limit.
    if (errno != 0 || *end != '\0' || value == 0 || value > kMaxSeconds) return false;
    *seconds = static_cast<DWORD>(value);
    return true;
}

// For commands that need a registered window but do not act on its messages: each one gets the
// default handling.
LRESULT CALLBACK QuietWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

// list and tree: one registration around one query.  The driver's device is
// probed first, while the library does not hold it, as check and watch do:
// the library lists the readers recorded in the registry without the
// driver, and a warning says that no arrival or removal will come.
bool RunRegistered(const VxLibrary& library, bool (*query)(const VxLibrary&)) {
    const DWORD driverError = ProbeDriverDevice();
    if (driverError != ERROR_SUCCESS) PrintError("warning: %s", NoNotificationWarning(driverError).text);
    Session session;
    if (!OpenSession(library, QuietWindowProcedure, &session)) return false;
    const bool ok = query(library);
    return CloseSession(library, &session) && ok;
}

// These wrappers give every command the one signature that kRuns needs; only watch uses the
// seconds.
bool RunVersion(const VxLibrary& library, DWORD) { return PrintVersion(library); }
bool RunList(const VxLibrary& library, DWORD) { return RunRegistered(library, PrintReaders); }
bool RunTree(const VxLibrary& library, DWORD) { return RunRegistered(library, PrintTree); }
bool RunWatch(const VxLibrary& library, DWORD seconds) { return Watch(library, seconds); }
bool RunCheck(const VxLibrary& library, DWORD) { return Check(library); }

// What each command of kCommands runs, in the same order.
bool (*const kRuns[])(const VxLibrary&, DWORD seconds) = {RunVersion, RunList, RunTree, RunWatch, RunCheck};
// This catches a missing or extra entry but not two swapped ones; the order has to be checked by
// eye.
static_assert(sizeof kRuns / sizeof kRuns[0] == sizeof kCommands / sizeof kCommands[0], "a run for each command");

}  // namespace

const char kToolName[] = "vxcfg";

int main(int argc, char** argv) {
    CommandArguments arguments;
    int exitCode = 0;
    const CommandSyntax* command = ParseCommandLine(kTool, argc, argv, &arguments, &exitCode);
    // No command is left to run here, so the status that the parser stored is the program's
    // result.
    if (command == nullptr) return exitCode;
    DWORD seconds = 0;  // watch: 0 for no limit
    const char* givenSeconds = arguments.Value("--seconds");
    // The value is checked before the DLL is loaded, so a bad number is reported as a usage error
    // even where the library is missing. Without the option, seconds stays 0.
    if (givenSeconds != nullptr && !ParseSeconds(givenSeconds, &seconds)) {
        return RefuseArguments(kTool, *command, "--seconds needs a whole number from 1 to %lu", kMaxSeconds);
    }

    VxLibrary library;
    // A failed load has already printed its reason and released the module, so there is nothing to
    // unload.
    if (!LoadVxLibrary(&library)) return kExitFailure;
    // The pointer difference is the command's index, which holds only because command points into
    // kCommands itself and not at a copy: for watch it is 3, and kRuns[3] is RunWatch.
    const bool ok = kRuns[command - kCommands](library, seconds);
    // The run has returned by now, so no call through the library's pointers is still to come; the
    // unload clears them.
    UnloadVxLibrary(&library);
    return ok ? kExitOk : kExitFailure;
}
