// readersim.exe: installs and controls the simulated reader driver, and
// plugs and unplugs readers that do not exist.  Exit status: 0 done (an
// unplug of a reader without an instance key is done, with a warning), 1 the
// operation failed, 2 bad arguments.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/readersim_client.h"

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

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
};

struct CommandSyntax {
    size_t minPositional;
    size_t maxPositional;
    std::set<std::string> valueOptions;
    std::set<std::string> flagOptions;
};

// Commands and options are compared without regard to ASCII case, as the
// platform's own tools compare them.
std::string Lowered(std::string word) {
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return word;
}

int UsageError(const std::string& problem) {
    std::fprintf(stderr, "readersim: %s (readersim --help for usage)\n", problem.c_str());
    return kExitUsage;
}

// Parses argv[2..]; false with a message when they do not fit `syntax`.
bool ParseArguments(int argc, char** argv, const CommandSyntax& syntax, Arguments* parsed, std::string* problem) {
    for (int i = 2; i < argc; ++i) {
        const std::string given = argv[i];
        if (given.size() > 2 && given.compare(0, 2, "--") == 0) {
            const std::string word = Lowered(given);
            if (syntax.flagOptions.count(word) != 0) {
                parsed->flags.insert(word);
            } else if (syntax.valueOptions.count(word) != 0) {
                if (i + 1 >= argc) {
                    *problem = word + " needs a value";
                    return false;
                }
                if (!parsed->values.emplace(word, argv[++i]).second) {
                    *problem = word + " given twice";
                    return false;
                }
            } else {
                *problem = "unknown option " + word;
                return false;
            }
        } else {
            parsed->positional.push_back(given);
        }
    }
    if (parsed->positional.size() < syntax.minPositional) {
        *problem = "missing argument";
        return false;
    }
    if (parsed->positional.size() > syntax.maxPositional) {
        *problem = "unexpected argument " + parsed->positional.back();
        return false;
    }
    return true;
}

std::string Value(const Arguments& args, const char* option, const std::string& fallback = std::string()) {
    auto found = args.values.find(option);
    return found != args.values.end() ? found->second : fallback;
}

// A whole 32-bit number, decimal or 0x-prefixed hexadecimal.
bool ParseNumber(const std::string& text, uint32_t* number) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

bool ParseKind(const std::string& text, uint32_t* kind) {
    if (text == "arrival") {
        *kind = READERSIM_KIND_ARRIVAL;
        return true;
    }
    if (text == "removal") {
        *kind = READERSIM_KIND_REMOVAL;
        return true;
    }
    return ParseNumber(text, kind);
}

std::string ErrorText(DWORD error) { return readersim::DescribeError(error) + " (error " + std::to_string(error) + ")"; }

int Failed(const std::string& message) {
    std::fprintf(stderr, "readersim: %s\n", message.c_str());
    return kExitFailed;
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
        case ERROR_ACCESS_DENIED: return Failed(std::string(action) + ": access denied (administrator rights are needed)");
        default: return Failed(std::string(action) + ": " + ErrorText(error));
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
        *status = Failed("cannot open " READERSIM_CONTROL_DEVICE_PATH ": " + ErrorText(error));
    }
    return false;
}

// The message for a failed report of an arrival or removal.
int EventFailed(const char* action, DWORD error) {
    if (error == ERROR_NO_SYSTEM_RESOURCES)
        return Failed(std::string(action) + ": the event queue is full (" +
                      std::to_string(READERSIM_EVENT_QUEUE_CAPACITY) +
                      " events wait for a request; readersim drop discards them)");
    return Failed(std::string(action) + ": " + ErrorText(error));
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

// Whether the reader's instance key exists.
bool HasInstanceKey(const std::string& name) {
    HKEY key = nullptr;
    const std::string path = std::string(readersim::kLegacyEnumKey) + "\\" + name;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// ---- Commands ----

int Install(const Arguments& args) {
    const std::string path = args.positional.empty() ? readersim::DefaultDriverPath() : args.positional[0];
    DWORD error = readersim::InstallDriver(path);
    if (error == ERROR_FILE_NOT_FOUND) return Failed("no driver file at " + path);
    if (error != ERROR_SUCCESS) return ServiceFailed("install", error);
    std::printf("readersim: installed and started the driver from %s\n", path.c_str());
    return 0;
}

int Uninstall(const Arguments&) {
    DWORD error = readersim::UninstallDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("uninstall", error);
    std::printf("readersim: stopped the driver and removed its service\n");
    return 0;
}

int Start(const Arguments&) {
    DWORD error = readersim::StartDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("start", error);
    std::printf("readersim: started the driver\n");
    return 0;
}

int Stop(const Arguments&) {
    DWORD error = readersim::StopDriver();
    if (error != ERROR_SUCCESS) return ServiceFailed("stop", error);
    std::printf("readersim: stopped the driver\n");
    return 0;
}

int Status(const Arguments&) {
    DWORD state = 0;
    DWORD error = readersim::QueryDriverState(&state);
    if (error != ERROR_SUCCESS) return ServiceFailed("status", error);
    std::printf("driver: %s\n", StateName(state));
    if (state != SERVICE_RUNNING) return 0;
    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    ReaderSimState sim = {};
    error = control.Query(&sim);
    if (error != ERROR_SUCCESS) return Failed("status: " + ErrorText(error));
    std::printf("pending requests: %u\nqueued events: %u of %u\n", sim.pendingRequests, sim.queuedEvents,
                sim.queueCapacity);
    return 0;
}

int Plug(const Arguments& args) {
    readersim::PlugOptions options;
    options.name = args.positional[0];
    options.path = Value(args, "--path");
    options.interfaceName = Value(args, "--interface");
    options.hardwareId = Value(args, "--hardware-id");
    options.writeRegistry = args.flags.count("--no-registry") == 0;
    if (!readersim::IsValidReaderName(options.name))
        return UsageError("a reader name has 1 to 43 characters and no backslash");
    if (args.values.count("--path") != 0 && options.path.empty()) return UsageError("--path is empty");

    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    DWORD delivered = 0;
    DWORD error = readersim::PlugReader(control, options, &delivered);
    if (error == ERROR_INVALID_PARAMETER)
        return UsageError("the interface name must be shorter than " + std::to_string(READERSIM_INTERFACE_CHARS) +
                          " characters");
    if (error != ERROR_SUCCESS) return EventFailed("plug", error);
    std::printf("readersim: plugged %s (%s), %s\n", options.name.c_str(),
                readersim::ReaderDeviceId(options.name).c_str(), Where(delivered));
    return 0;
}

int Unplug(const Arguments& args) {
    readersim::UnplugOptions options;
    options.name = args.positional[0];
    options.interfaceName = Value(args, "--interface");
    options.removeRegistry = args.flags.count("--keep-registry") == 0;
    if (!readersim::IsValidReaderName(options.name))
        return UsageError("a reader name has 1 to 43 characters and no backslash");

    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    const bool hadKey = HasInstanceKey(options.name);
    DWORD delivered = 0;
    DWORD error = readersim::UnplugReader(control, options, &delivered);
    if (error == ERROR_INVALID_PARAMETER)
        return UsageError("the interface name must be shorter than " + std::to_string(READERSIM_INTERFACE_CHARS) +
                          " characters");
    if (error != ERROR_SUCCESS) return EventFailed("unplug", error);
    std::printf("readersim: unplugged %s, %s\n", options.name.c_str(), Where(delivered));
    if (!hadKey) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "readersim: warning: %s has no instance key: readersim never plugged or recorded it (or "
                     "plugged it with --no-registry); its removal was reported, but an application is told of it "
                     "only when the library knows the reader\n",
                     options.name.c_str());
    }
    return 0;
}

int Record(const Arguments& args) {
    const std::string name = args.positional[0];
    if (!readersim::IsValidReaderName(name)) return UsageError("a reader name has 1 to 43 characters and no backslash");
    if (args.values.count("--path") != 0 && Value(args, "--path").empty()) return UsageError("--path is empty");
    const std::string path = Value(args, "--path", readersim::DefaultReaderPath(name));
    const std::string hardwareId = Value(args, "--hardware-id", readersim::kDefaultHardwareId);
    DWORD error = readersim::WriteReaderKey(name, path, hardwareId);
    if (error == ERROR_ACCESS_DENIED) return Failed("record: access denied (administrator rights are needed)");
    if (error != ERROR_SUCCESS) return Failed("record: " + ErrorText(error));
    std::printf("readersim: recorded %s (HKLM\\%s\\%s), no arrival reported: the next registration finds it\n",
                name.c_str(), readersim::kLegacyEnumKey, name.c_str());
    return 0;
}

int Pending(const Arguments&) {
    readersim::Control control;
    int status = 0;
    if (!OpenControl(&control, &status)) return status;
    ReaderSimState state = {};
    DWORD error = control.Query(&state);
    if (error != ERROR_SUCCESS) return Failed("pending: " + ErrorText(error));
    std::printf("%u\n", state.pendingRequests);
    return 0;
}

bool ParsePosition(const Arguments& args, uint32_t* position, int* status) {
    *position = 0;
    if (args.values.count("--position") == 0 || ParseNumber(Value(args, "--position"), position)) return true;
    *status = UsageError("--position takes a number");
    return false;
}

// The completion's outcome, worded for the request at `position`.
int CompletionDone(const char* action, DWORD error, uint32_t position) {
    if (error == ERROR_NOT_FOUND) return Failed(std::string(action) + ": no pending request at position " + std::to_string(position));
    if (error == ERROR_INVALID_PARAMETER)
        return Failed(std::string(action) + ": the driver refused it (more bytes than the request's buffer holds?)");
    if (error != ERROR_SUCCESS) return Failed(std::string(action) + ": " + ErrorText(error));
    std::printf("readersim: completed the request at position %u\n", position);
    return 0;
}

// The record of `complete` and `short`: texts may fill their fields.
bool RecordFromArguments(const Arguments& args, DriverEventRecord* record, int* status) {
    uint32_t kind = READERSIM_KIND_ARRIVAL;
    if (args.values.count("--kind") != 0 && !ParseKind(Value(args, "--kind"), &kind)) {
        *status = UsageError("--kind takes arrival, removal or a number");
        return false;
    }
    if (!readersim::MakeRecord(kind, Value(args, "--id"), Value(args, "--interface"), false, record)) {
        *status = UsageError("--id holds at most " + std::to_string(READERSIM_DEVICE_ID_CHARS) +
                             " characters, --interface at most " + std::to_string(READERSIM_INTERFACE_CHARS));
        return false;
    }
    return true;
}

int Complete(const Arguments& args) {
    int status = 0;
    uint32_t position = 0;
    DriverEventRecord record;
    if (!ParsePosition(args, &position, &status) || !RecordFromArguments(args, &record, &status)) return status;
    if (Value(args, "--id").empty()) return UsageError("complete needs --id");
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
        return UsageError("short needs --bytes with a number from 0 to " + std::to_string(READERSIM_COMPLETION_DATA_SIZE));
    unsigned char data[READERSIM_COMPLETION_DATA_SIZE] = {};
    std::memcpy(data, &record, sizeof record);
    readersim::Control control;
    if (!OpenControl(&control, &status)) return status;
    return CompletionDone("short", control.CompleteWithBytes(position, data, bytes), position);
}

int Fail(const Arguments& args) {
    int status = 0;
    uint32_t position = 0;
    uint32_t failure = 0xC0000001u;  // STATUS_UNSUCCESSFUL
    if (!ParsePosition(args, &position, &status)) return status;
    if (args.values.count("--status") != 0 && !ParseNumber(Value(args, "--status"), &failure))
        return UsageError("--status takes a number");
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
    if (error != ERROR_SUCCESS) return Failed("drop: " + ErrorText(error));
    std::printf("readersim: dropped %lu queued events\n", static_cast<unsigned long>(dropped));
    return 0;
}

struct Command {
    const char* name;
    CommandSyntax syntax;
    int (*run)(const Arguments&);
};

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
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
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return UsageError("no command given");
    const std::string name = Lowered(argv[1]);
    if (name == "--help" || name == "-h" || name == "help" || name == "/?") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (const Command& command : Commands()) {
        if (name != command.name) continue;
        Arguments args;
        std::string problem;
        if (!ParseArguments(argc, argv, command.syntax, &args, &problem)) return UsageError(name + ": " + problem);
        return command.run(args);
    }
    return UsageError(std::string("unknown command ") + argv[1]);
}
