// readersim.exe: installs and controls the simulated reader driver, and
// plugs and unplugs readers that do not exist.  Exit status: 0 done (an
// unplug of a reader without an instance key is done, with a warning), 1 the
// operation failed, 2 bad arguments.
#include <windows.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "../common/console.h"
#include "driver_control.h"

namespace {

const int kExitFailed = 1;
const int kExitUsage = 2;

const char kUsage[] =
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
    "Tests (a position counts pending requests, 0 the oldest):\n"
    "  pending             print the number of pending requests\n"
    "  complete --id TEXT [--interface TEXT] [--kind K] [--position N]\n"
    "      complete a request with that record (K: arrival, removal or a number; the\n"
    "      texts may fill their fields without a null)\n"
    "  short --bytes N [--id TEXT] [--interface TEXT] [--kind K] [--position N]\n"
    "      complete a request with the first N bytes (0 to 512) of such a record\n"
    "  fail [--status S] [--position N]\n"
    "      complete a request with the error status S (default 0xC0000001)\n"
    "  drop                discard the events that wait for a request\n";

// The most positional arguments and options that any command takes.
const size_t kMaxOptions = 8;

struct OptionValue {
    const char* option;  // the option's name as the syntax spells it
    const char* value;
};

struct Arguments {
    size_t positionalCount;
    const char* firstPositional;
    const char* lastPositional;
    OptionValue values[kMaxOptions];
    size_t valueCount;
    const char* flags[kMaxOptions];
    size_t flagCount;
};

// Options are listed without a final null entry; a command takes at most
// kMaxOptions of each kind.
struct CommandSyntax {
    size_t minPositional;
    size_t maxPositional;
    const char* valueOptions[kMaxOptions];
    const char* flagOptions[kMaxOptions];
};

// Commands and options are compared without regard to ASCII case, as the
// platform's own tools compare them.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsWord(const char* given, const char* word) {
    for (;; ++given, ++word) {
        if (Lower(*given) != Lower(*word)) return false;
        if (*given == '\0') return true;
    }
}

// The entry of `names` that `given` spells, or null.
const char* FindWord(const char* const* names, const char* given) {
    for (size_t i = 0; i < kMaxOptions && names[i] != nullptr; ++i) {
        if (IsWord(given, names[i])) return names[i];
    }
    return nullptr;
}

int UsageError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int UsageError(const char* format, ...) {
    char problem[512];
    va_list arguments;
    va_start(arguments, format);
    FormatTextList(problem, sizeof problem, format, arguments);
    va_end(arguments);
    PrintError("%s (readersim --help for usage)", problem);
    return kExitUsage;
}

int Failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
int Failed(const char* format, ...) {
    char message[768];
    va_list arguments;
    va_start(arguments, format);
    FormatTextList(message, sizeof message, format, arguments);
    va_end(arguments);
    PrintError("%s", message);
    return kExitFailed;
}

// An option as the user wrote it, in lower case, for a message.
struct LoweredWord {
    char text[64];
};

LoweredWord Lowered(const char* word) {
    LoweredWord lowered;
    size_t i = 0;
    for (; word[i] != '\0' && i + 1 < sizeof lowered.text; ++i) lowered.text[i] = Lower(word[i]);
    lowered.text[i] = '\0';
    return lowered;
}

bool IsOptionWord(const char* given) { return given[0] == '-' && given[1] == '-' && given[2] != '\0'; }

// Parses argv[2..] for the command `name`; false with the message printed
// when they do not fit `syntax`.
bool ParseArguments(const char* name, int argc, char** argv, const CommandSyntax& syntax, Arguments* parsed) {
    memset(parsed, 0, sizeof *parsed);
    for (int i = 2; i < argc; ++i) {
        const char* given = argv[i];
        if (!IsOptionWord(given)) {
            if (parsed->positionalCount == 0) parsed->firstPositional = given;
            parsed->lastPositional = given;
            ++parsed->positionalCount;
            continue;
        }
        if (const char* flag = FindWord(syntax.flagOptions, given)) {
            if (parsed->flagCount < kMaxOptions) parsed->flags[parsed->flagCount++] = flag;
            continue;
        }
        const char* option = FindWord(syntax.valueOptions, given);
        if (option == nullptr) {
            UsageError("%s: unknown option %s", name, Lowered(given).text);
            return false;
        }
        if (i + 1 >= argc) {
            UsageError("%s: %s needs a value", name, option);
            return false;
        }
        for (size_t v = 0; v < parsed->valueCount; ++v) {
            if (parsed->values[v].option == option) {
                UsageError("%s: %s given twice", name, option);
                return false;
            }
        }
        parsed->values[parsed->valueCount++] = OptionValue{option, argv[++i]};
    }
    if (parsed->positionalCount < syntax.minPositional) {
        UsageError("%s: missing argument", name);
        return false;
    }
    if (parsed->positionalCount > syntax.maxPositional) {
        UsageError("%s: unexpected argument %s", name, parsed->lastPositional);
        return false;
    }
    return true;
}

// The value given for `option` (spelled as in the syntax), or null.
const char* Value(const Arguments& args, const char* option) {
    for (size_t i = 0; i < args.valueCount; ++i) {
        if (strcmp(args.values[i].option, option) == 0) return args.values[i].value;
    }
    return nullptr;
}

const char* ValueOr(const Arguments& args, const char* option, const char* fallback) {
    const char* value = Value(args, option);
    return value != nullptr ? value : fallback;
}

bool HasFlag(const Arguments& args, const char* flag) {
    for (size_t i = 0; i < args.flagCount; ++i) {
        if (strcmp(args.flags[i], flag) == 0) return true;
    }
    return false;
}

// A whole 32-bit number, decimal, 0x-prefixed hexadecimal or 0-prefixed
// octal, as strtoul reads them, without a sign.
bool ParseNumber(const char* text, uint32_t* number) {
    if (text == nullptr || text[0] == '\0' || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

bool ParseKind(const char* text, uint32_t* kind) {
    if (strcmp(text, "arrival") == 0) {
        *kind = READERSIM_KIND_ARRIVAL;
        return true;
    }
    if (strcmp(text, "removal") == 0) {
        *kind = READERSIM_KIND_REMOVAL;
        return true;
    }
    return ParseNumber(text, kind);
}

// "text (error N)" for a Win32 error.
struct ErrorWords {
    char text[600];
};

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
    if (readersim::QueryDriverState(&state) == ERROR_SUCCESS && state == SERVICE_RUNNING)
        return Failed("the driver service is already installed and running: nothing to do (readersim status shows "
                      "it; to install another driver file, readersim uninstall, then readersim install)");
    return Failed("the driver service is already installed but not running: readersim start starts it (or "
                  "readersim uninstall, then readersim install)");
}

// The message for a failure of a service operation.
int ServiceFailed(const char* action, DWORD error) {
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
    DWORD error = control->Open();
    if (error == ERROR_SUCCESS) return true;
    DWORD state = 0;
    if (error == ERROR_FILE_NOT_FOUND) {
        DWORD query = readersim::QueryDriverState(&state);
        if (query == ERROR_SERVICE_DOES_NOT_EXIST)
            *status = Failed("the driver service is not installed (readersim install)");
        else
            *status = Failed("the driver is not running (readersim start)");
    } else {
        *status = Failed("cannot open " READERSIM_CONTROL_DEVICE_PATH ": %s", ErrorText(error).text);
    }
    return false;
}

// The message for a failed report of an arrival or removal.
int EventFailed(const char* action, DWORD error) {
    if (error == ERROR_NO_SYSTEM_RESOURCES)
        return Failed("%s: the event queue is full (%u events wait for a request; readersim drop discards them)",
                      action, READERSIM_EVENT_QUEUE_CAPACITY);
    return Failed("%s: %s", action, ErrorText(error).text);
}

const char* Where(DWORD delivered) {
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

int BadReaderName() { return UsageError("a reader name has 1 to 43 characters and no backslash"); }

// ---- Commands ----

int Install(const Arguments& args) {
    char defaultPath[MAX_PATH + 16];
    readersim::DefaultDriverPath(defaultPath, sizeof defaultPath);
    const char* path = args.positionalCount == 0 ? defaultPath : args.firstPositional;
    DWORD error = readersim::InstallDriver(path);
    if (error == ERROR_FILE_NOT_FOUND) return Failed("no driver file at %s", path);
    if (error != ERROR_SUCCESS) return ServiceFailed("install", error);
    Print("readersim: installed and started the driver from %s\n", path);
    return 0;
}

int Uninstall(const Arguments&) {
    DWORD error = readersim::UninstallDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("uninstall", error);
    Print("readersim: stopped the driver and removed its service\n");
    return 0;
}

int Start(const Arguments&) {
    DWORD error = readersim::StartDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("start", error);
    Print("readersim: started the driver\n");
    return 0;
}

int Stop(const Arguments&) {
    DWORD error = readersim::StopDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("stop", error);
    Print("readersim: stopped the driver\n");
    return 0;
}

int Status(const Arguments&) {
    DWORD state = 0;
    DWORD error = readersim::QueryDriverState(&state);
    if (error != ERROR_SUCCESS) return ServiceFailed("status", error);
    Print("driver: %s\n", StateName(state));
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

int InterfaceTooLong() {
    return UsageError("the interface name must be shorter than %d characters", READERSIM_INTERFACE_CHARS);
}

int Plug(const Arguments& args) {
    readersim::ReaderPlug plug;
    plug.name = args.firstPositional;
    plug.path = Value(args, "--path");
    plug.interfaceName = Value(args, "--interface");
    plug.hardwareId = Value(args, "--hardware-id");
    plug.writeRegistry = !HasFlag(args, "--no-registry");
    if (!readersim::IsValidReaderName(plug.name)) return BadReaderName();
    if (plug.path != nullptr && plug.path[0] == '\0') return UsageError("--path is empty");

    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    DWORD delivered = 0;
    DWORD error = readersim::PlugReader(control, plug, &delivered);
    if (error == ERROR_INVALID_PARAMETER) return InterfaceTooLong();
    if (error != ERROR_SUCCESS) return EventFailed("plug", error);
    char deviceId[READERSIM_DEVICE_ID_CHARS];
    readersim::ReaderDeviceId(plug.name, deviceId, sizeof deviceId);
    Print("readersim: plugged %s (%s), %s\n", plug.name, deviceId, Where(delivered));
    return 0;
}

int Unplug(const Arguments& args) {
    readersim::ReaderUnplug unplug;
    unplug.name = args.firstPositional;
    unplug.interfaceName = Value(args, "--interface");
    unplug.removeRegistry = !HasFlag(args, "--keep-registry");
    if (!readersim::IsValidReaderName(unplug.name)) return BadReaderName();

    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    const bool hadKey = readersim::HasReaderKey(unplug.name);
    DWORD delivered = 0;
    DWORD error = readersim::UnplugReader(control, unplug, &delivered);
    if (error == ERROR_INVALID_PARAMETER) return InterfaceTooLong();
    if (error != ERROR_SUCCESS) return EventFailed("unplug", error);
    Print("readersim: unplugged %s, %s\n", unplug.name, Where(delivered));
    if (!hadKey) {
        PrintError("warning: %s has no instance key: readersim never plugged or recorded it (or plugged it with "
                   "--no-registry); its removal was reported, but an application is told of it only when the "
                   "library knows the reader",
                   unplug.name);
    }
    return 0;
}

int Record(const Arguments& args) {
    const char* name = args.firstPositional;
    if (!readersim::IsValidReaderName(name)) return BadReaderName();
    const char* givenPath = Value(args, "--path");
    if (givenPath != nullptr && givenPath[0] == '\0') return UsageError("--path is empty");
    char defaultPath[64];
    readersim::DefaultReaderPath(name, defaultPath, sizeof defaultPath);
    const char* path = givenPath != nullptr ? givenPath : defaultPath;
    const char* hardwareId = ValueOr(args, "--hardware-id", readersim::kDefaultHardwareId);
    DWORD error = readersim::WriteReaderKey(name, path, hardwareId);
    if (error == ERROR_ACCESS_DENIED) return Failed("record: access denied (administrator rights are needed)");
    if (error != ERROR_SUCCESS) return Failed("record: %s", ErrorText(error).text);
    Print("readersim: recorded %s (HKLM\\%s\\%s), no arrival reported: the next registration finds it\n", name,
          readersim::kLegacyEnumKey, name);
    return 0;
}

int Pending(const Arguments&) {
    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    ReaderSimState state;
    memset(&state, 0, sizeof state);
    DWORD error = control.Query(&state);
    if (error != ERROR_SUCCESS) return Failed("pending: %s", ErrorText(error).text);
    Print("%u\n", state.pendingRequests);
    return 0;
}

bool ParsePosition(const Arguments& args, uint32_t* position, int* status) {
    *position = 0;
    const char* given = Value(args, "--position");
    if (given == nullptr || ParseNumber(given, position)) return true;
    *status = UsageError("--position takes a number");
    return false;
}

// The completion's outcome, worded for the request at `position`.
int CompletionDone(const char* action, DWORD error, uint32_t position) {
    if (error == ERROR_NOT_FOUND) return Failed("%s: no pending request at position %u", action, position);
    if (error == ERROR_INVALID_PARAMETER)
        return Failed("%s: the driver refused it (more bytes than the request's buffer holds?)", action);
    if (error != ERROR_SUCCESS) return Failed("%s: %s", action, ErrorText(error).text);
    Print("readersim: completed the request at position %u\n", position);
    return 0;
}

// The record of `complete` and `short`: texts may fill their fields.
bool RecordFromArguments(const Arguments& args, DriverEventRecord* record, int* status) {
    uint32_t kind = READERSIM_KIND_ARRIVAL;
    const char* givenKind = Value(args, "--kind");
    if (givenKind != nullptr && !ParseKind(givenKind, &kind)) {
        *status = UsageError("--kind takes arrival, removal or a number");
        return false;
    }
    if (!readersim::MakeRecord(kind, ValueOr(args, "--id", ""), ValueOr(args, "--interface", ""), false, record)) {
        *status = UsageError("--id holds at most %d characters, --interface at most %d", READERSIM_DEVICE_ID_CHARS,
                             READERSIM_INTERFACE_CHARS);
        return false;
    }
    return true;
}

int Complete(const Arguments& args) {
    int status = 0;
    uint32_t position = 0;
    DriverEventRecord record;
    if (!ParsePosition(args, &position, &status) || !RecordFromArguments(args, &record, &status)) return status;
    if (ValueOr(args, "--id", "")[0] == '\0') return UsageError("complete needs --id");
    readersim::Control control;
    if (!OpenControl(&control, &status)) return status;
    return CompletionDone("complete", control.CompleteWithBytes(position, &record, sizeof record), position);
}

int Short(const Arguments& args) {
    int status = 0;
    uint32_t position = 0;
    uint32_t bytes = 0;
    DriverEventRecord record;
    if (!ParsePosition(args, &position, &status) || !RecordFromArguments(args, &record, &status)) return status;
    if (!ParseNumber(Value(args, "--bytes"), &bytes) || bytes > READERSIM_COMPLETION_DATA_SIZE)
        return UsageError("short needs --bytes with a number from 0 to %d", READERSIM_COMPLETION_DATA_SIZE);
    unsigned char data[READERSIM_COMPLETION_DATA_SIZE];
    memset(data, 0, sizeof data);
    memcpy(data, &record, sizeof record);
    readersim::Control control;
    if (!OpenControl(&control, &status)) return status;
    return CompletionDone("short", control.CompleteWithBytes(position, data, bytes), position);
}

int Fail(const Arguments& args) {
    int status = 0;
    uint32_t position = 0;
    uint32_t failure = 0xC0000001u;  // STATUS_UNSUCCESSFUL
    if (!ParsePosition(args, &position, &status)) return status;
    const char* givenStatus = Value(args, "--status");
    if (givenStatus != nullptr && !ParseNumber(givenStatus, &failure)) return UsageError("--status takes a number");
    if ((failure >> 30) != 3) return UsageError("--status takes an error status (0xC0000000 and above)");
    readersim::Control control;
    if (!OpenControl(&control, &status)) return status;
    return CompletionDone("fail", control.Fail(position, failure), position);
}

int Drop(const Arguments&) {
    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    DWORD dropped = 0;
    DWORD error = control.DropEvents(&dropped);
    if (error != ERROR_SUCCESS) return Failed("drop: %s", ErrorText(error).text);
    Print("readersim: dropped %lu queued events\n", static_cast<unsigned long>(dropped));
    return 0;
}

struct Command {
    const char* name;
    CommandSyntax syntax;
    int (*run)(const Arguments&);
};

const Command kCommands[] = {
    {"install", {0, 1, {}, {}}, Install},
    {"uninstall", {0, 0, {}, {}}, Uninstall},
    {"start", {0, 0, {}, {}}, Start},
    {"stop", {0, 0, {}, {}}, Stop},
    {"status", {0, 0, {}, {}}, Status},
    {"plug", {1, 1, {"--path", "--interface", "--hardware-id"}, {"--no-registry"}}, Plug},
    {"unplug", {1, 1, {"--interface"}, {"--keep-registry"}}, Unplug},
    {"record", {1, 1, {"--path", "--hardware-id"}, {}}, Record},
    {"pending", {0, 0, {}, {}}, Pending},
    {"complete", {0, 0, {"--position", "--kind", "--id", "--interface"}, {}}, Complete},
    {"short", {0, 0, {"--position", "--kind", "--id", "--interface", "--bytes"}, {}}, Short},
    {"fail", {0, 0, {"--position", "--status"}, {}}, Fail},
    {"drop", {0, 0, {}, {}}, Drop},
};

}  // namespace

const char kToolName[] = "readersim";

int main(int argc, char** argv) {
    if (argc < 2) return UsageError("no command given");
    const char* given = argv[1];
    if (IsWord(given, "--help") || IsWord(given, "-h") || IsWord(given, "help") || strcmp(given, "/?") == 0) {
        Print("%s", kUsage);
        return 0;
    }
    for (const Command& command : kCommands) {
        if (!IsWord(given, command.name)) continue;
        Arguments args;
        if (!ParseArguments(command.name, argc, argv, command.syntax, &args)) return kExitUsage;
        return command.run(args);
    }
    return UsageError("unknown command %s", given);
}
