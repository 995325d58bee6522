// The verdict on each instance key comes from the library's own acceptance
// code (src/store/reader_instance.cpp, compiled into this program), so the
// check cannot disagree with discovery about which keys are readers.  What the
// library then lists comes from the DLL itself, through a registration, as
// `vxcfg list` gets it.
#include "check.h"

#include <string.h>

#include "../../include/vxCfgMgr.h"
#include "common/platform_flags.h"
#include "common/text.h"
#include "device.h"
#include "output.h"
#include "readers.h"
#include "session.h"
#include "sharing.h"
#include "store/reader_instance.h"

namespace {

// The reader layout: each subkey of this key under HKEY_LOCAL_MACHINE is one
// reader instance, whose reader has the device ID kReaderIdPrefix + its name.
const char kLegacyKeyPath[] = "System\\CurrentControlSet\\Enum\\Root\\LEGACY_USBvxFP";
const char kReaderIdPrefix[] = "Root\\LEGACY_USBvxFP\\";
// The SetupDi functions hand out only device paths that begin so.
const char kReaderPathPrefix[] = VXCFGMGR_DEVICE_PATH_PREFIX;
// Registry key names have at most 255 characters.
constexpr DWORD kLongestKeyName = 255;
// The driver's event record carries a device ID of at most this many
// characters (its field of 64 code units ends with a null).
constexpr size_t kLongestEventDeviceId = 63;
// How much of an outside text a line shows: of a value, of a key name.
constexpr size_t kShownBytes = 48;
constexpr size_t kShownNameBytes = 24;
// A value is read with room to spare beyond what the library reads.
constexpr DWORD kValueReadSize = 1024;

// One problem: room for a whole key name made printable and the words around it.
struct Problem {
    char text[PrintableSize(kLongestKeyName) + 512];
};

struct InstanceRow {
    char name[kLongestKeyName + 1];
    size_t nameLength;
    bool nameFits;            // within the library's key-name buffer
    InstanceVerdict verdict;  // only when nameFits
    Line reason;              // why it is skipped; empty when accepted
    char path[kValueReadSize];  // its "CreateFileName", for the hint below
    size_t pathLength;
    int listedAs;  // the library's member index, or -1
};

struct ListedRow {
    DWORD index;  // member index in the library's set
    bool hasPath;
    bool hasDeviceId;
    char deviceId[MAX_DEVICE_ID_LEN + 1];
    char path[kValueReadSize];
    DWORD openError;
    bool matched;  // an accepted instance key belongs to it
};

struct Findings {
    DWORD driverError = ERROR_SUCCESS;
    bool legacyKeyExists = false;
    bool legacyKeyTrouble = false;  // the key exists but cannot be read
    Line legacyKeyProblem;
    Array<InstanceRow> instances;
    bool listed = false;  // the library gave its listing
    Array<ListedRow> readers;
    Array<Problem> problems;
    bool outOfMemory = false;  // some row or problem could not be kept
    Sharing sharing;  // the processes that share the driver's events
};

void AddProblemFormat(Findings* findings, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AddProblemFormat(Findings* findings, const char* format, ...) {
    Problem* line = findings->problems.Append();
    if (line == nullptr) {
        findings->outOfMemory = true;
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    FormatTextList(line->text, sizeof line->text, format, arguments);
    va_end(arguments);
}

void AddProblem(Findings* findings, const char* text) { AddProblemFormat(findings, "%s", text); }

// Copies text with its length into a fixed field, cut to fit.
size_t CopyText(char* field, size_t size, const char* text, size_t length) {
    if (length >= size) length = size - 1;
    memcpy(field, text, length);
    field[length] = '\0';
    return length;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

const char* TypeName(DWORD type) {
    static const char* const kNames[] = {"REG_NONE",
                                         "REG_SZ",
                                         "REG_EXPAND_SZ",
                                         "REG_BINARY",
                                         "REG_DWORD",
                                         "REG_DWORD_BIG_ENDIAN",
                                         "REG_LINK",
                                         "REG_MULTI_SZ",
                                         "REG_RESOURCE_LIST",
                                         "REG_FULL_RESOURCE_DESCRIPTOR",
                                         "REG_RESOURCE_REQUIREMENTS_LIST",
                                         "REG_QWORD"};
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : nullptr;
}

// A value of the instance key, read with room to spare: a text as the bytes
// up to its first zero, any other type as all its bytes; empty when it
// cannot be read.  Its type goes to `type` (REG_SZ when unread).
size_t ShownValue(HKEY legacy, const char* instance, const char* value, char* text, size_t size,
                  DWORD* type = nullptr) {
    text[0] = '\0';
    DWORD ignored = REG_SZ;
    if (type == nullptr) type = &ignored;
    *type = REG_SZ;
    HKEY key = nullptr;
    if (RegOpenKeyExA(legacy, instance, 0, platform::kKeyRead, &key) != ERROR_SUCCESS) return 0;
    char buffer[kValueReadSize];
    DWORD bufferSize = sizeof buffer;
    DWORD readType = REG_SZ;
    const LONG result =
        RegQueryValueExA(key, value, nullptr, &readType, reinterpret_cast<BYTE*>(buffer), &bufferSize);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || bufferSize > sizeof buffer) return 0;
    *type = readType;
    const size_t length = IsStringType(readType) ? text::BoundedLength(buffer, bufferSize) : bufferSize;
    return CopyText(text, size, buffer, length);
}

// What a reason says of a value's type: nothing for a text, else its
// registry type, e.g. " (a REG_DWORD value, not a string)".
struct TypeNote {
    char text[64];
};

TypeNote NoteOfType(HKEY legacy, const char* instance, const char* value) {
    char raw[kValueReadSize];
    DWORD type = REG_SZ;
    ShownValue(legacy, instance, value, raw, sizeof raw, &type);
    TypeNote note;
    note.text[0] = '\0';
    if (IsStringType(type)) return note;
    if (TypeName(type) != nullptr) {
        FormatText(note.text, sizeof note.text, " (a %s value, not a string)", TypeName(type));
    } else {
        FormatText(note.text, sizeof note.text, " (a value of type %lu, not a string)", type);
    }
    return note;
}

// A value as it appears in a reason: quoted, at most kShownBytes of it, and
// its type when it is not a text.
struct QuotedValue {
    char text[PrintableSize(kShownBytes) + 2 + sizeof(TypeNote)];
};

QuotedValue Quoted(HKEY legacy, const char* instance, const char* value) {
    char raw[kValueReadSize];
    const size_t length = ShownValue(legacy, instance, value, raw, sizeof raw);
    QuotedValue quoted;
    quoted.text[0] = '"';
    Printable(raw, length, kShownBytes, quoted.text + 1);
    const size_t end = strlen(quoted.text);
    FormatText(quoted.text + end, sizeof quoted.text - end, "\"%s", NoteOfType(legacy, instance, value).text);
    return quoted;
}

Line ReasonText(HKEY legacy, const char* name, const InstanceVerdict& verdict) {
    Line line;
    line.text[0] = '\0';
    char* text = line.text;
    const size_t size = sizeof line.text;
    const unsigned long valueSize = verdict.size;
    const unsigned long capacity = kInstanceValueSize;
    switch (verdict.reason) {
        case InstanceReason::kAccepted:
            break;
        case InstanceReason::kKeyNotOpened:
            FormatText(text, size, "the key cannot be opened (%s)", ExplainError(static_cast<DWORD>(verdict.error)).text);
            break;
        case InstanceReason::kPathMissing:
            FormatText(text, size, "no value CreateFileName (the reader's device path)");
            break;
        case InstanceReason::kPathUnreadable:
            FormatText(text, size, "CreateFileName cannot be read (%s)",
                       ExplainError(static_cast<DWORD>(verdict.error)).text);
            break;
        case InstanceReason::kPathTooLong:
            FormatText(text, size,
                       "CreateFileName of %lu bytes%s does not fit, with its ending zero, in the %lu bytes the "
                       "library reads",
                       valueSize, NoteOfType(legacy, name, "CreateFileName").text, capacity);
            break;
        case InstanceReason::kPathTooShort:
            FormatText(text, size,
                       "CreateFileName %s is too short: %lu bytes, where a device path needs \\\\.\\, a name and "
                       "its ending zero (6 at least)",
                       Quoted(legacy, name, "CreateFileName").text, valueSize);
            break;
        case InstanceReason::kPathWrongPrefix:
            FormatText(text, size, "CreateFileName %s does not begin \\\\.\\",
                       Quoted(legacy, name, "CreateFileName").text);
            break;
        case InstanceReason::kHardwareIdMissing:
            FormatText(text, size, "no value HardwareID");
            break;
        case InstanceReason::kHardwareIdUnreadable:
            FormatText(text, size, "HardwareID cannot be read (%s)", ExplainError(static_cast<DWORD>(verdict.error)).text);
            break;
        case InstanceReason::kHardwareIdTooLong:
            FormatText(text, size,
                       "HardwareID of %lu bytes%s does not fit, with its ending zero, in the %lu bytes the library "
                       "reads",
                       valueSize, NoteOfType(legacy, name, "HardwareID").text, capacity);
            break;
        case InstanceReason::kHardwareIdTooShort:
            FormatText(text, size, "HardwareID %s is too short: %lu bytes, fewer than the 7 of USB\\VID",
                       Quoted(legacy, name, "HardwareID").text, valueSize);
            break;
        case InstanceReason::kHardwareIdWrongPrefix:
            FormatText(text, size, "HardwareID %s does not begin USB\\VID", Quoted(legacy, name, "HardwareID").text);
            break;
        default:
            FormatText(text, size, "unknown reason");
            break;
    }
    return line;
}

// Every subkey of the reader layout in the registry's order, judged.
void ExamineInstances(Findings* findings) {
    HKEY legacy = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyKeyPath, 0, platform::kKeyRead, &legacy);
    if (opened == ERROR_FILE_NOT_FOUND) return;
    findings->legacyKeyExists = true;
    if (opened != ERROR_SUCCESS) {
        findings->legacyKeyTrouble = true;
        FormatText(findings->legacyKeyProblem.text, sizeof findings->legacyKeyProblem.text,
                   "it cannot be opened (%s)", ExplainError(static_cast<DWORD>(opened)).text);
        return;
    }
    for (DWORD index = 0;; ++index) {
        char name[kLongestKeyName + 1];
        DWORD nameSize = sizeof name;
        FILETIME lastWrite;
        const LONG result = RegEnumKeyExA(legacy, index, name, &nameSize, nullptr, nullptr, nullptr, &lastWrite);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) {
            findings->legacyKeyTrouble = true;
            FormatText(findings->legacyKeyProblem.text, sizeof findings->legacyKeyProblem.text,
                       "its subkey number %lu cannot be read (%s)", index,
                       ExplainError(static_cast<DWORD>(result)).text);
            break;
        }
        InstanceRow* row = findings->instances.Append();
        if (row == nullptr) {
            findings->outOfMemory = true;
            break;
        }
        row->nameLength = CopyText(row->name, sizeof row->name, name, text::BoundedLength(name, sizeof name));
        row->nameFits = row->nameLength < kInstanceNameSize;
        row->verdict = InstanceVerdict{InstanceReason::kKeyNotOpened, 0, 0};
        row->listedAs = -1;
        if (row->nameFits) {
            row->verdict = ExamineReaderInstance(legacy, row->name);
            row->reason = ReasonText(legacy, row->name, row->verdict);
            row->pathLength = ShownValue(legacy, row->name, "CreateFileName", row->path, sizeof row->path);
        } else {
            FormatText(row->reason.text, sizeof row->reason.text,
                       "the key name has %lu characters; the library reads names of at most %lu",
                       static_cast<unsigned long>(row->nameLength), static_cast<unsigned long>(kInstanceNameSize - 1));
        }
    }
    RegCloseKey(legacy);
}

bool IsAccepted(const InstanceRow& row) { return row.nameFits && row.verdict.reason == InstanceReason::kAccepted; }

// A key name the library reads, but whose device ID is longer than the
// driver's event record carries: no arrival or removal can name it.
bool DeviceIdTooLongForEvents(const InstanceRow& row) {
    return row.nameFits && sizeof kReaderIdPrefix - 1 + row.nameLength > kLongestEventDeviceId;
}

void CollectListedReader(const Reader& reader, void* context) {
    auto* findings = static_cast<Findings*>(context);
    ListedRow* row = findings->readers.Append();
    if (row == nullptr) {
        findings->outOfMemory = true;
        return;
    }
    row->index = reader.index;
    row->hasPath = reader.hasPath;
    row->hasDeviceId = reader.hasDeviceId;
    CopyText(row->deviceId, sizeof row->deviceId, reader.deviceId, strlen(reader.deviceId));
    CopyText(row->path, sizeof row->path, reader.path, strlen(reader.path));
    row->openError = reader.hasPath ? ProbeReaderPath(reader.path) : ERROR_SUCCESS;
    row->matched = false;
}

// The library's listing, through a registration of a window of our own.
void ListThroughLibrary(const VxLibrary& library, Findings* findings) {
    Session session;
    if (!OpenSession(library, DefWindowProcA, &session)) return;
    ExamineSharing(&findings->sharing);
    DWORD count = 0;
    findings->listed = ForEachReader(library, CollectListedReader, findings, &count);
    if (!CloseSession(library, &session)) AddProblem(findings, "the library's unregistration failed");
}

bool IsReaderDeviceId(const char* deviceId, const InstanceRow& row) {
    const size_t prefixLength = sizeof kReaderIdPrefix - 1;
    return strlen(deviceId) == prefixLength + row.nameLength &&
           text::CompareIgnoreCase(deviceId, kReaderIdPrefix, prefixLength) == 0 &&
           text::CompareIgnoreCase(deviceId + prefixLength, row.name, row.nameLength) == 0;
}

// Pairs each accepted instance with the reader the library lists for it, and
// names each accepted instance that has none.
// Not inlined: each of these keeps a whole key name on its own frame.
__attribute__((noinline)) void Compare(Findings* findings) {
    bool nameTooLongBefore = false;
    for (size_t i = 0; i < findings->instances.Count(); ++i) {
        InstanceRow& row = findings->instances[i];
        if (!row.nameFits) nameTooLongBefore = true;
        if (!IsAccepted(row)) continue;
        for (size_t j = 0; j < findings->readers.Count(); ++j) {
            ListedRow& reader = findings->readers[j];
            if (reader.matched || !IsReaderDeviceId(reader.deviceId, row)) continue;
            reader.matched = true;
            row.listedAs = static_cast<int>(reader.index);
            break;
        }
        if (row.listedAs >= 0 || !findings->listed) continue;
        char name[PrintableSize(kLongestKeyName)];
        Printable(row.name, row.nameLength, kLongestKeyName, name);
        const char* why = "";
        if (row.pathLength < sizeof kReaderPathPrefix - 1 ||
            text::CompareIgnoreCase(row.path, kReaderPathPrefix, sizeof kReaderPathPrefix - 1) != 0) {
            why = ": its CreateFileName does not begin \\\\.\\vxUsbScan, and only such device paths are handed out";
        } else if (nameTooLongBefore) {
            why = ": a key name before it is too long for the library, whose enumeration may end there";
        }
        AddProblemFormat(findings, "instance \"%s\" is accepted, but the library does not list it%s", name, why);
    }
}

// Each key the library reads whose device ID is longer than the driver's
// event record carries: the reader is listed, but can never get an event.
__attribute__((noinline)) void AddEventProblems(Findings* findings) {
    for (size_t i = 0; i < findings->instances.Count(); ++i) {
        const InstanceRow& row = findings->instances[i];
        if (!DeviceIdTooLongForEvents(row)) continue;
        char name[PrintableSize(kLongestKeyName)];
        Printable(row.name, row.nameLength, kLongestKeyName, name);
        AddProblemFormat(findings,
                   "key \"%s\": its device ID, %s and the key name, has %lu characters, more than the %lu that the "
                   "driver's event record carries: the driver's arrivals and removals can never name this reader "
                   "(key names of up to %lu characters fit)",
                   name, kReaderIdPrefix, static_cast<unsigned long>(sizeof kReaderIdPrefix - 1 + row.nameLength),
                   static_cast<unsigned long>(kLongestEventDeviceId),
                   static_cast<unsigned long>(kLongestEventDeviceId - (sizeof kReaderIdPrefix - 1)));
    }
}

void PrintDriver(const Findings& findings) {
    Print("reader driver\n");
    if (findings.driverError == ERROR_SUCCESS) {
        Print("  %s  opens: the driver is running\n", kDriverDevicePath);
    } else {
        Print("  %s  cannot be opened (%s)\n", kDriverDevicePath, ExplainDriverOpenError(findings.driverError).text);
    }
}

void AddInstanceRow(Table* table, const InstanceRow& row, bool* lost) {
    char name[PrintableSize(kShownNameBytes)];
    Printable(row.name, row.nameLength, kShownNameBytes, name);
    char listed[48];
    const char* verdict = "accepted";
    const char* reason = "not listed by the library";
    if (!IsAccepted(row)) {
        verdict = "skipped";
        reason = row.reason.text;
    } else if (row.listedAs >= 0) {
        FormatText(listed, sizeof listed, "listed as reader %d", row.listedAs);
        reason = listed;
    }
    const char* cells[] = {name, verdict, reason};
    if (!table->AddRow(cells)) *lost = true;
}

void PrintInstances(const Findings& findings) {
    Print("\ninstance keys under HKLM\\%s\n", kLegacyKeyPath);
    if (!findings.legacyKeyExists) {
        Print("  the key does not exist: no reader is recorded\n");
        return;
    }
    if (findings.instances.Empty()) {
        Print("  no instance key: no reader is recorded\n");
    } else {
        Table table(3);
        const char* headers[] = {"key", "verdict", "reason or reader"};
        bool lost = !table.AddRow(headers);
        for (size_t i = 0; i < findings.instances.Count(); ++i) AddInstanceRow(&table, findings.instances[i], &lost);
        table.Print(2);
        if (lost) Print("  (some keys are not shown: out of memory)\n");
    }
    if (findings.legacyKeyTrouble) Print("  the key: %s\n", findings.legacyKeyProblem.text);
}

__attribute__((noinline)) void PrintListing(const Findings& findings) {
    Print("\nreaders the library lists\n");
    if (!findings.listed) {
        Print("  none: the library gave no listing\n");
        return;
    }
    if (findings.readers.Empty()) {
        Print("  none\n");
        return;
    }
    Table table(4);
    const char* headers[] = {"index", "device ID", "device path", "open"};
    bool lost = !table.AddRow(headers);
    for (size_t i = 0; i < findings.readers.Count(); ++i) {
        const ListedRow& row = findings.readers[i];
        Line open;
        FormatText(open.text, sizeof open.text, "-");
        if (row.hasPath && row.openError == ERROR_SUCCESS) {
            FormatText(open.text, sizeof open.text, "opens");
        } else if (row.hasPath) {
            FormatText(open.text, sizeof open.text, "cannot be opened (%s)", ExplainReaderOpenError(row.openError).text);
        }
        char index[16];
        FormatText(index, sizeof index, "%lu", row.index);
        const QuotedText deviceId = QuoteIfText(row.deviceId, row.hasDeviceId);
        const QuotedText path = QuoteIfText(row.path, row.hasPath);
        const char* cells[] = {index, deviceId.text, path.text, open.text};
        if (!table.AddRow(cells)) lost = true;
    }
    table.Print(2);
    if (lost) Print("  (some readers are not shown: out of memory)\n");
    for (size_t i = 0; i < findings.readers.Count(); ++i) {
        const ListedRow& row = findings.readers[i];
        if (!row.matched) {
            Print("  (reader %lu matches no accepted instance key: an arrival that the driver reported to this "
                  "registration)\n",
                  row.index);
        }
    }
}

}  // namespace

bool Check(const VxLibrary& library) {
    Findings findings;
    // The driver's device first, while the library does not hold it: a
    // driver that admits one open at a time would refuse us otherwise.
    findings.driverError = ProbeDriverDevice();
    if (findings.driverError != ERROR_SUCCESS) AddProblem(&findings, NoNotificationWarning(findings.driverError).text);
    ExamineInstances(&findings);
    if (findings.legacyKeyTrouble) {
        Line problem;
        FormatText(problem.text, sizeof problem.text, "the key HKLM\\%s: %s", kLegacyKeyPath,
                   findings.legacyKeyProblem.text);
        AddProblem(&findings, problem.text);
    }
    ListThroughLibrary(library, &findings);
    if (!findings.listed) AddProblem(&findings, "the library gave no listing of its readers");
    Compare(&findings);
    AddEventProblems(&findings);
    Line sharingProblem;
    if (SharingProblem(findings.sharing, &sharingProblem)) AddProblem(&findings, sharingProblem.text);

    PrintDriver(findings);
    PrintInstances(findings);
    PrintListing(findings);
    PrintSharing(findings.sharing);
    const size_t problems = findings.problems.Count() + (findings.outOfMemory ? 1 : 0);
    if (problems == 0) {
        Print("\ncheck: no problem found\n");
        return true;
    }
    Print("\nproblems\n");
    for (size_t i = 0; i < findings.problems.Count(); ++i) Print("  %s\n", findings.problems[i].text);
    if (findings.outOfMemory) Print("  out of memory: what is shown is incomplete\n");
    Print("\ncheck: %lu problem%s found\n", static_cast<unsigned long>(problems), problems == 1 ? "" : "s");
    return false;
}
