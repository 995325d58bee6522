// readersim.exe: installs and controls the simulated reader driver, and
// plugs and unplugs readers that do not exist.  Exit status: 0 done (an
// unplug of a reader without an instance key is done, with a warning), 1 the
// operation failed, 2 a bad command line.
#include <windows.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "../common/command_line.h"
#include "../common/console.h"
#include "common/text.h"
#include "driver_control.h"
#include "wine_server.h"

namespace {

// Failed returns this, so a command reports an error and ends with `return Failed(...)`. A bad
// command line goes through UsageError instead.
const int kExitFailed = 1;

const char kExitStatus[] =
    "exit status: 0 done (also an unplug of a reader without an instance key, with\n"
    "a warning); 1 the operation failed (an install over an installed service says\n"
    "what to run next); 2 a bad command line.\n";

const char kHelp[] =
    "usage: readersim COMMAND [ARGUMENTS]   (commands and options in any letter case)\n"
    "The simulated reader driver serves \\\\.\\vxUsbScanPnP and reports readers that do not exist.\n"
    "\n"
    "Driver:\n"
    "  install [PATH]      install the driver service for PATH (default: readersim.sys beside\n"
    "                      this program, used where it lies) and start it\n"
    "  uninstall           stop the driver and remove its service\n"
    "  start, stop         start or stop the installed driver\n"
    "  status              service state, pending requests and queued events\n"
    "\n"
    "Readers:\n"
    "  plug NAME [--path PATH] [--interface TEXT] [--hardware-id ID] [--no-registry]\n"
    "      write HKLM\\System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP\\NAME with\n"
    "      \"CreateFileName\" PATH (default \\\\.\\vxUsbScanNAME) and \"HardwareID\" ID (default\n"
    "      USB\\VID_1234&PID_5678), then report the arrival of Root\\LEGACY_USBvxFP\\NAME with\n"
    "      the interface name TEXT (default PATH)\n"
    "  unplug NAME [--interface TEXT] [--keep-registry]\n"
    "      report the removal (interface name: TEXT, else the key's \"CreateFileName\"),\n"
    "      then delete the instance key; a NAME without an instance key is warned of\n"
    "      (its removal is still reported, and the exit status is 0)\n"
    "  record NAME [--path PATH] [--hardware-id ID]\n"
    "      write the instance key as plug does, and report nothing: a reader that is\n"
    "      already installed when an application registers (no driver needed)\n"
    "\n"
    "Tests (a position counts pending requests, 0 the oldest; a number N or S is\n"
    "decimal digits, or 0x and hexadecimal digits, with no sign or space):\n"
    "  pending             print the number of pending requests\n"
    "  complete --id TEXT [--interface TEXT] [--kind K] [--position N]\n"
    "      complete a request with that record (K: arrival, removal or a number; the\n"
    "      texts may fill their fields without a null)\n"
    "  short --bytes N [--id TEXT] [--interface TEXT] [--kind K] [--position N]\n"
    "      complete a request with the first N bytes (0 to 512) of such a record\n"
    "  fail [--status S] [--position N]\n"
    "      complete a request with the error status S (default 0xC0000001)\n"
    "  drop                discard the events that wait for a request\n"
    "\n"
    "  help [COMMAND]      this text, or one command's (as COMMAND --help gives it)\n"
    "  --version           the version of readersim\n"
    "\n"
    "An option's value follows it (--path PATH) or joins it (--path=PATH).  Under Wine\n"
    "the driver runs only while the prefix's wineserver does: start a persistent one\n"
    "(wineserver -p) before install, and install, start and plug warn when there is none.\n"
    "\n";

// Declared ahead of its definition at the end of the namespace: UsageError needs the tool's
// syntax, while kTool itself can be built only after kCommands.
extern const ToolSyntax kTool;
// The command being run, for the wording of its refusals.
const CommandSyntax* g_command = nullptr;

// The format attribute lets the compiler check the arguments against the format string. It stands
// on a separate declaration because GCC does not take it in this place on a definition.
int UsageError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Dereferences g_command, so it may be called only from a command's run, after main has stored the
// parsed command.
int UsageError(const char* format, ...) {
    char problem[512];
    va_list arguments;
    va_start(arguments, format);
    FormatTextList(problem, sizeof problem, format, arguments);
    va_end(arguments);
    // The text is already formatted and goes on as a "%s" argument, so a percent sign that came
    // from the user's arguments is not read as a conversion.
    return RefuseArguments(kTool, *g_command, "%s", problem);
}

int Failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
int Failed(const char* format, ...) {
    char message[1280];
    va_list arguments;
    va_start(arguments, format);
    FormatTextList(message, sizeof message, format, arguments);
    va_end(arguments);
    PrintError("%s", message);
    return kExitFailed;
}

// Under Wine without a persistent wineserver, the driver ends with the last
// Wine program: said after install, start and plug, and with the failure of
// a command that finds the driver stopped.
void WarnOfWineServer() {
    // Says nothing for any other kind, so callers need no check of their own before calling it. It
    // prints a warning and leaves the command's exit status alone.
    const readersim::WineServerKind kind = readersim::CheckWineServer();
    if (kind == readersim::WineServerKind::kNotPersistent) {
        PrintError("warning: under Wine no persistent wineserver serves this prefix, so the driver stops a few "
                   "seconds after the last Wine program ends; to keep it: wineserver -k, then wineserver -p in the "
                   "background (same WINEPREFIX), then readersim start");
    } else if (kind == readersim::WineServerKind::kUnknown) {
        PrintError("warning: under Wine the driver stops with the last Wine program unless a persistent wineserver "
                   "(wineserver -p) serves the prefix; whether one does could not be told here");
    }
}

// A whole 32-bit number: decimal digits, or 0x (or 0X) and hexadecimal
// digits, and nothing else: no sign, no spaces, no octal.  (strtoul would take
// leading spaces and a sign, and so read " -1" as 0xFFFFFFFF.)
bool ParseNumber(const char* text, uint32_t* number) {
    if (text == nullptr || text[0] == '\0') return false;
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
        if (text[0] == '\0') return false;
    }
    uint32_t value = 0;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        if (value > (0xFFFFFFFFu - digit) / base) return false;  // beyond 32 bits
        value = value * base + digit;
    }
    *number = value;
    return true;
}

// Tries the two words first, then a number. "arrival" and "0x8000" therefore give the same kind,
// and "removal" the same as "0x8004".
bool ParseKind(const char* text, uint32_t* kind) {
    if (strcmp(text, "arrival") == 0) {
        *kind = READERSIM_KIND_ARRIVAL;
        return true;
    }
    if (strcmp(text, "removal") == 0) {
        *kind = READERSIM_KIND_REMOVAL;
        return true;
    }
    // The number is not limited to the two known kinds, so that a test can complete a request with
    // a kind no real event has.
    return ParseNumber(text, kind);
}

// "text (error N)" for a Win32 error.
struct ErrorWords {
    // Room for the longest result: 511 characters of description, 19 for " (error 4294967295)" and
    // the null make 531.
    char text[600];
};

// Returns the text by value, so no buffer is shared between calls. In `Failed("%s",
// ErrorText(error).text)` the temporary lives until the whole statement ends; a pointer to its
// text kept beyond that would dangle.
ErrorWords ErrorText(DWORD error) {
    char description[512];
    readersim::DescribeError(error, description, sizeof description);
    ErrorWords words;
    FormatText(words.text, sizeof words.text, "%s (error %lu)", description, error);
    return words;
}

// What to run next when the service is there already.
int AlreadyInstalled() {
    DWORD state = 0;
    // The first message needs a successful query and the state SERVICE_RUNNING. A service that is
    // stopped or still starting, and a query that fails, get the second message.
    if (readersim::QueryDriverState(&state) == ERROR_SUCCESS && state == SERVICE_RUNNING)
        return Failed("the driver service is already installed and running: nothing to do (readersim status shows "
                      "it; to install another driver file, readersim uninstall, then readersim install)");
    return Failed("the driver service is already installed but not running: readersim start starts it (or "
                  "readersim uninstall, then readersim install)");
}

// The message for a failure of a service operation.
int ServiceFailed(const char* action, DWORD error) {
    // The errors a user can act on get plain words without the action's name; the rest are
    // described by the system's text and number. Each branch ends in Failed, so the exit status is
    // the same for all of them.
    switch (error) {
        case ERROR_SERVICE_EXISTS: return AlreadyInstalled();
        case ERROR_SERVICE_DOES_NOT_EXIST: return Failed("the driver service is not installed");
        case ERROR_SERVICE_ALREADY_RUNNING: return Failed("the driver is already running");
        case ERROR_SERVICE_NOT_ACTIVE: return Failed("the driver is not running");
        case ERROR_ACCESS_DENIED: return Failed("%s: access denied (administrator rights are needed)", action);
        default: return Failed("%s: %s", action, ErrorText(error).text);
    }
}

// Opens the control device; on failure prints why and answers false.
bool OpenControl(readersim::Control* control, int* status) {
    // `*status` is written only on failure, and then holds the exit status that the caller returns
    // as it is. On success the caller's value stays unchanged.
    DWORD error = control->Open();
    if (error == ERROR_SUCCESS) return true;
    DWORD state = 0;
    // The device name exists only while the driver runs, so "file not found" has two causes. The
    // service query tells them apart: no service at all, or a service whose driver is not running.
    if (error == ERROR_FILE_NOT_FOUND) {
        // Only the returned error matters here; the state is fetched because the function asks for
        // a place to put it.
        DWORD query = readersim::QueryDriverState(&state);
        if (query == ERROR_SERVICE_DOES_NOT_EXIST)
            *status = Failed("the driver service is not installed (readersim install)");
        else {
            *status = Failed("the driver is not running (readersim start)");
            // Under Wine the driver may have been started and have ended since with the last Wine
            // program, so the likely reason is given along with the failure.
            WarnOfWineServer();
        }
    } else {
        *status = Failed("cannot open " READERSIM_CONTROL_DEVICE_PATH ": %s", ErrorText(error).text);
    }
    return false;
}

// The message for a failed report of an arrival or removal.
int EventFailed(const char* action, DWORD error) {
    // The driver fails a post with STATUS_INSUFFICIENT_RESOURCES when its queue of 64 events is
    // full, and user mode sees that as this error. Nothing was queued, so the command can be
    // repeated once a request has taken an event or drop has emptied the queue.
    if (error == ERROR_NO_SYSTEM_RESOURCES)
        return Failed("%s: the event queue is full (%u events wait for a request; readersim drop discards them)",
                      action, READERSIM_EVENT_QUEUE_CAPACITY);
    return Failed("%s: %s", action, ErrorText(error).text);
}

// A refused write of an instance key: what NT 4.0 requires and how to go on.
int EnumAccessDenied(const char* command, const char* name) {
    char advice[1024];
    readersim::DescribeEnumAccessDenied(command, name, advice, sizeof advice);
    return Failed("%s", advice);
}

const char* Where(DWORD delivered) {
    // The driver gives one of two values, 1 for the queue and 0 for a request; whatever is not the
    // queue value is worded as a delivery.
    return delivered == READERSIM_DELIVERED_TO_QUEUE ? "queued until a request comes" : "delivered to a pending request";
}

const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "stopped";
        case SERVICE_START_PENDING: return "starting";
        case SERVICE_STOP_PENDING: return "stopping";
        case SERVICE_RUNNING: return "running";
        default: return "in another state";
    }
}

// The limit of 43 comes from the device ID field of 64 code units: "Root\LEGACY_USBvxFP\" takes
// 20, a name of 43 makes 63, and the null fills the last one. A backslash would split the name
// into further levels of the registry path.
int BadReaderName() { return UsageError("a reader name has 1 to 43 characters and no backslash"); }

// ---- Commands ----

// Said once, when the service manager first refuses for a while.
void ReportServiceRetry(DWORD error) {
    // Static, so the flag outlasts the call: InstallDriver gets this function as a callback, and
    // further refusals in the same run print nothing.
    static bool said = false;
    if (said) return;
    said = true;
    PrintError("the service manager refused for now (%s); trying again for up to %lu s", ErrorText(error).text,
               readersim::kServiceRetryMs / 1000);
}

int Install(const CommandArguments& args) {
    char defaultPath[MAX_PATH + 16];
    readersim::DefaultDriverPath(defaultPath, sizeof defaultPath);
    // The command's syntax allows at most one argument, so a count other than 0 means that PATH
    // was given. The path points into the local buffer or the arguments, and both outlive its uses
    // below.
    const char* path = args.argumentCount == 0 ? defaultPath : args.Argument(0);
    DWORD error = readersim::InstallDriver(path, ReportServiceRetry);
    // Handled before ServiceFailed, whose messages do not name the path that was tried.
    if (error == ERROR_FILE_NOT_FOUND) return Failed("no driver file at %s", path);
    if (error != ERROR_SUCCESS) return ServiceFailed("install", error);
    Print("readersim: installed and started the driver from %s\n", path);
    WarnOfWineServer();
    return 0;
}

int Uninstall(const CommandArguments&) {
    DWORD error = readersim::UninstallDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("uninstall", error);
    Print("readersim: stopped the driver and removed its service\n");
    return 0;
}

int Start(const CommandArguments&) {
    DWORD error = readersim::StartDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("start", error);
    Print("readersim: started the driver\n");
    WarnOfWineServer();
    return 0;
}

int Stop(const CommandArguments&) {
    DWORD error = readersim::StopDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("stop", error);
    Print("readersim: stopped the driver\n");
    return 0;
}

int Status(const CommandArguments&) {
    DWORD state = 0;
    DWORD error = readersim::QueryDriverState(&state);
    if (error != ERROR_SUCCESS) return ServiceFailed("status", error);
    Print("driver: %s\n", StateName(state));
    // A driver that is not running is a valid answer and gives exit status 0, while a missing
    // service has already failed above. The counts come from the driver itself, so they can be
    // asked for only while it runs.
    if (state != SERVICE_RUNNING) return 0;
    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    ReaderSimState sim;
    memset(&sim, 0, sizeof sim);
    error = control.Query(&sim);
    if (error != ERROR_SUCCESS) return Failed("status: %s", ErrorText(error).text);
    Print("pending requests: %u\nqueued events: %u of %u\n", sim.pendingRequests, sim.queuedEvents,
          sim.queueCapacity);
    return 0;
}

// The SetupDi functions of the library hand out only device paths that
// begin \\.\vxUsbScan: a reader with another path is never listed.
void WarnOfUnlistedPath(const char* path) {
    static const char kListedPrefix[] = "\\\\.\\vxUsbScan";
    // A null path means that --path was not given: the default path begins with the prefix and
    // needs no warning. Case is ignored, so \\.\VXUSBSCAN1 passes as well.
    if (path == nullptr || text::StartsWithIgnoreCase(path, kListedPrefix)) return;
    PrintError("warning: the device path %s does not begin %s: the library lists only readers whose path does, so "
               "no application will list this reader (one registered now still gets its arrival and removal)",
               path, kListedPrefix);
}

int InterfaceTooLong() {
    // The field has 68 code units and the driver wants a null inside it, so the longest name is 67
    // characters. The complete and short commands may use all 68, which is why they have a
    // different message.
    return UsageError("the interface name must be shorter than %d characters", READERSIM_INTERFACE_CHARS);
}

int Plug(const CommandArguments& args) {
    readersim::ReaderPlug plug;
    plug.name = args.Argument(0);
    plug.path = args.Value("--path");
    plug.interfaceName = args.Value("--interface");
    plug.hardwareId = args.Value("--hardware-id");
    plug.writeRegistry = !args.HasFlag("--no-registry");
    if (!readersim::IsValidReaderName(plug.name)) return BadReaderName();
    if (plug.path != nullptr && plug.path[0] == '\0') return UsageError("--path is empty");

    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    const bool hadKey = readersim::HasReaderKey(plug.name);
    DWORD delivered = 0;
    DWORD error = readersim::PlugReader(control, plug, &delivered);
    if (error == ERROR_INVALID_PARAMETER) return InterfaceTooLong();
    if (error == ERROR_ACCESS_DENIED && plug.writeRegistry) return EnumAccessDenied("plug", plug.name);
    if (error != ERROR_SUCCESS) return EventFailed("plug", error);
    char deviceId[READERSIM_DEVICE_ID_CHARS];
    readersim::ReaderDeviceId(plug.name, deviceId, sizeof deviceId);
    Print("readersim: plugged %s (%s), %s\n", plug.name, deviceId, Where(delivered));
    if (hadKey) {
        // The tree of a registration holds the readers recorded when it was
        // made; an arrival adds a node whether or not one has that ID.
        PrintError("warning: %s had an instance key already: an application that found it when it registered "
                   "now lists it twice, and one removal takes both",
                   plug.name);
    }
    WarnOfUnlistedPath(plug.path);
    WarnOfWineServer();
    return 0;
}

int Unplug(const CommandArguments& args) {
    readersim::ReaderUnplug unplug;
    unplug.name = args.Argument(0);
    unplug.interfaceName = args.Value("--interface");
    unplug.removeRegistry = !args.HasFlag("--keep-registry");
    if (!readersim::IsValidReaderName(unplug.name)) return BadReaderName();

    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    const bool hadKey = readersim::HasReaderKey(unplug.name);
    DWORD delivered = 0;
    DWORD error = readersim::UnplugReader(control, unplug, &delivered);
    if (error == ERROR_INVALID_PARAMETER) return InterfaceTooLong();
    if (error == ERROR_ACCESS_DENIED && unplug.removeRegistry) return EnumAccessDenied("unplug", unplug.name);
    if (error != ERROR_SUCCESS) return EventFailed("unplug", error);
    Print("readersim: unplugged %s, %s\n", unplug.name, Where(delivered));
    if (!hadKey) {
        PrintError("warning: %s has no instance key: readersim never plugged or recorded it (or plugged it with "
                   "--no-registry); its removal was reported, and an application is told of it only when the "
                   "library knows the reader, that is when the application was registered as it was plugged",
                   unplug.name);
    }
    return 0;
}

int Record(const CommandArguments& args) {
    const char* name = args.Argument(0);
    if (!readersim::IsValidReaderName(name)) return BadReaderName();
    const char* givenPath = args.Value("--path");
    if (givenPath != nullptr && givenPath[0] == '\0') return UsageError("--path is empty");
    char defaultPath[64];
    readersim::DefaultReaderPath(name, defaultPath, sizeof defaultPath);
    const char* path = givenPath != nullptr ? givenPath : defaultPath;
    const char* hardwareId = args.ValueOr("--hardware-id", readersim::kDefaultHardwareId);
    DWORD error = readersim::WriteReaderKey(name, path, hardwareId);
    if (error == ERROR_ACCESS_DENIED) return EnumAccessDenied("record", name);
    if (error != ERROR_SUCCESS) return Failed("record: %s", ErrorText(error).text);
    Print("readersim: recorded %s (HKLM\\%s\\%s), no arrival reported: the next registration finds it\n", name,
          readersim::kLegacyEnumKey, name);
    WarnOfUnlistedPath(givenPath);
    return 0;
}

int Pending(const CommandArguments&) {
    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    ReaderSimState state;
    memset(&state, 0, sizeof state);
    DWORD error = control.Query(&state);
    if (error != ERROR_SUCCESS) return Failed("pending: %s", ErrorText(error).text);
    // The number stands alone on its line, with no label, so a script can read it directly.
    Print("%u\n", state.pendingRequests);
    return 0;
}

// A missing option and a valid number both answer true. On false, `*status` holds the exit status
// to return. The number is not compared with the requests that are pending; the driver does that
// and answers ERROR_NOT_FOUND.
bool ParsePosition(const CommandArguments& args, uint32_t* position, int* status) {
    *position = 0;
    const char* given = args.Value("--position");
    if (given == nullptr || ParseNumber(given, position)) return true;
    *status = UsageError("--position takes a number");
    return false;
}

// The completion's outcome, worded for the request at `position`.
int CompletionDone(const char* action, DWORD error, uint32_t position) {
    if (error == READERSIM_ERROR_NO_REQUEST) return Failed("%s: no pending request at position %u", action, position);
    if (error == ERROR_INVALID_PARAMETER)
        return Failed("%s: the driver refused it (more bytes than the request's buffer holds?)", action);
    if (error != ERROR_SUCCESS) return Failed("%s: %s", action, ErrorText(error).text);
    Print("readersim: completed the request at position %u\n", position);
    return 0;
}

// The record of `complete` and `short`: texts may fill their fields.
bool RecordFromArguments(const CommandArguments& args, DriverEventRecord* record, int* status) {
    // Without --kind the record is an arrival.
    uint32_t kind = READERSIM_KIND_ARRIVAL;
    const char* givenKind = args.Value("--kind");
    if (givenKind != nullptr && !ParseKind(givenKind, &kind)) {
        *status = UsageError("--kind takes arrival, removal or a number");
        return false;
    }
    // With false, a text may take its whole field and leave no room for a null: an ID of 64
    // characters is accepted here, one of 65 is not. Texts that were not given are passed as empty
    // ones.
    if (!readersim::MakeRecord(kind, args.ValueOr("--id", ""), args.ValueOr("--interface", ""), false, record)) {
        *status = UsageError("--id holds at most %d characters, --interface at most %d", READERSIM_DEVICE_ID_CHARS,
                             READERSIM_INTERFACE_CHARS);
        return false;
    }
    return true;
}

int Complete(const CommandArguments& args) {
    int status = 0;
    uint32_t position = 0;
    DriverEventRecord record;
    // The || stops at the first failure, so one problem is printed and `status` belongs to it. The
    // record is filled only when both calls answer true.
    if (!ParsePosition(args, &position, &status) || !RecordFromArguments(args, &record, &status)) return status;
    // A missing --id and an empty one are refused alike. Short has no such rule, since a cut
    // record may well carry no ID.
    if (args.ValueOr("--id", "")[0] == '\0') return UsageError("needs --id");
    readersim::Control control;
    if (!OpenControl(&control, &status)) return status;
    return CompletionDone("complete", control.CompleteWithBytes(position, &record, sizeof record), position);
}

int Short(const CommandArguments& args) {
    int status = 0;
    uint32_t position = 0;
    uint32_t bytes = 0;
    DriverEventRecord record;
    if (!ParsePosition(args, &position, &status) || !RecordFromArguments(args, &record, &status)) return status;
    // ParseNumber answers false for null, so this one test covers a missing --bytes, a malformed
    // number and a count above 512. Zero is allowed and completes the request with no data.
    if (!ParseNumber(args.Value("--bytes"), &bytes) || bytes > READERSIM_COMPLETION_DATA_SIZE)
        return UsageError("needs --bytes with a number from 0 to %d", READERSIM_COMPLETION_DATA_SIZE);
    unsigned char data[READERSIM_COMPLETION_DATA_SIZE];
    // The record fills the first 268 of 512 bytes and the rest stays zero. With --bytes 100 the
    // request gets the 4 bytes of the kind and the first 48 code units of the device ID; with
    // --bytes 300 it gets the whole record and 32 zero bytes.
    memset(data, 0, sizeof data);
    memcpy(data, &record, sizeof record);
    readersim::Control control;
    if (!OpenControl(&control, &status)) return status;
    return CompletionDone("short", control.CompleteWithBytes(position, data, bytes), position);
}

int Fail(const CommandArguments& args) {
    int status = 0;
    uint32_t position = 0;
    uint32_t failure = 0xC0000001u;  // STATUS_UNSUCCESSFUL
    if (!ParsePosition(args, &position, &status)) return status;
    const char* givenStatus = args.Value("--status");
    if (givenStatus != nullptr && !ParseNumber(givenStatus, &failure)) return UsageError("--status takes a number");
    // An error status has both top bits set: 0xC0000001 >> 30 is 3 and passes, while the warning
    // 0x80000005 gives 2 and the success 0 gives 0. The driver accepts no other error statuses, so
    // they are refused here as a bad command line.
    if ((failure >> 30) != 3) return UsageError("--status takes an error status (0xC0000000 and above)");
    readersim::Control control;
    if (!OpenControl(&control, &status)) return status;
    return CompletionDone("fail", control.Fail(position, failure), position);
}

int Drop(const CommandArguments&) {
    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    DWORD dropped = 0;
    // With an empty queue this is no failure: it reports 0 events and exits with 0.
    DWORD error = control.DropEvents(&dropped);
    if (error != ERROR_SUCCESS) return Failed("drop: %s", ErrorText(error).text);
    Print("readersim: dropped %lu queued event%s\n", static_cast<unsigned long>(dropped), dropped == 1 ? "" : "s");
    return 0;
}

// Each command's syntax and help, in the order of the tool's help.
const CommandSyntax kCommands[] = {
    {"install", "install [PATH]",
     "Installs the driver service for PATH (default: readersim.sys beside this\n"
     "program, used where it lies) and starts it.  Refusals of the service manager\n"
     "that pass (1053, 1055) are waited out for up to 30 s.\n",
     0, 1, {}, {}},
    {"uninstall", "uninstall", "Stops the driver and removes its service.\n", 0, 0, {}, {}},
    {"start", "start", "Starts the installed driver.\n", 0, 0, {}, {}},
    {"stop", "stop", "Stops the driver.\n", 0, 0, {}, {}},
    {"status", "status", "Prints the service's state, the pending requests and the queued events.\n", 0, 0, {}, {}},
    {"plug", "plug NAME [--path PATH] [--interface TEXT] [--hardware-id ID] [--no-registry]",
     "Writes HKLM\\System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP\\NAME with\n"
     "\"CreateFileName\" PATH (default \\\\.\\vxUsbScanNAME) and \"HardwareID\" ID (default\n"
     "USB\\VID_1234&PID_5678), then reports the arrival of Root\\LEGACY_USBvxFP\\NAME with\n"
     "the interface name TEXT (default PATH).  NAME has 1 to 43 characters.  A PATH\n"
     "that does not begin \\\\.\\vxUsbScan is warned of: no application lists such a reader.\n",
     1, 1, {"--path", "--interface", "--hardware-id"}, {"--no-registry"}},
    {"unplug", "unplug NAME [--interface TEXT] [--keep-registry]",
     "Reports the removal (interface name: TEXT, else the key's \"CreateFileName\"),\n"
     "then deletes the instance key.  A NAME without an instance key is warned of\n"
     "(its removal is still reported, and the exit status is 0).\n",
     1, 1, {"--interface"}, {"--keep-registry"}},
    {"record", "record NAME [--path PATH] [--hardware-id ID]",
     "Writes the instance key as plug does, and reports nothing: a reader that is\n"
     "already installed when an application registers (no driver needed).\n",
     1, 1, {"--path", "--hardware-id"}, {}},
    {"pending", "pending", "Prints the number of pending requests.\n", 0, 0, {}, {}},
    {"complete", "complete --id TEXT [--interface TEXT] [--kind K] [--position N]",
     "Completes the pending request at position N (0, the oldest, by default) with\n"
     "that record (K: arrival, removal or a number; the texts may fill their fields\n"
     "without a null).\n",
     0, 0, {"--position", "--kind", "--id", "--interface"}, {}},
    {"short", "short --bytes N [--id TEXT] [--interface TEXT] [--kind K] [--position N]",
     "Completes a pending request with the first N bytes (0 to 512) of such a record.\n", 0, 0,
     {"--position", "--kind", "--id", "--interface", "--bytes"}, {}},
    {"fail", "fail [--status S] [--position N]",
     "Completes a pending request with the error status S (default 0xC0000001).\n", 0, 0, {"--position", "--status"},
     {}},
    {"drop", "drop", "Discards the events that wait for a request.\n", 0, 0, {}, {}},
};

// Parallel to kCommands: the entry at an index runs the command at the same index. A new command
// has to be inserted at the same place in both arrays.
int (*const kRuns[])(const CommandArguments&) = {Install, Uninstall, Start, Stop,     Status, Plug, Unplug,
                                                 Record,  Pending,   Complete, Short, Fail,   Drop};
// Compares the lengths, so an entry added to one array alone does not compile. Two entries in the
// wrong order would still compile; the order has to be kept by hand.
static_assert(sizeof kRuns / sizeof kRuns[0] == sizeof kCommands / sizeof kCommands[0], "a run for each command");

const ToolSyntax kTool = {"readersim", "readersim " VX_TOOL_VERSION, kHelp, kExitStatus, kCommands,
                          sizeof kCommands / sizeof kCommands[0]};

}  // namespace

const char kToolName[] = "readersim";

int main(int argc, char** argv) {
    CommandArguments arguments;
    int exitCode = 0;
    // Null means that there is nothing to run, and `exitCode` then holds the status to end with.
    // Otherwise the pointer is stored before the command runs, because UsageError reads it.
    g_command = ParseCommandLine(kTool, argc, argv, &arguments, &exitCode);
    if (g_command == nullptr) return exitCode;
    // The parsed command points into kCommands, the table kTool was given, so the difference is
    // its index. For "status" it is 4, and kRuns[4] is Status. A pointer to a copy of the entry
    // would break this.
    return kRuns[g_command - kCommands](arguments);
}
