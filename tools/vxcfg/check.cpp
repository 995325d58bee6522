// The verdict on each instance key comes from the library's own acceptance
// code (src/store/reader_instance.cpp, compiled into this program), so the
// check cannot disagree with discovery about which keys are readers.  What the
// library then lists comes from the DLL itself, through a registration, as
// `vxcfg list` gets it.
#include "check.h"

#include <cstring>
#include <string>
#include <vector>

#include "../../include/vxCfgMgr.h"
#include "common/text.h"
#include "device.h"
#include "output.h"
#include "readers.h"
#include "session.h"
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
// How much of an outside text a line shows: of a value, of a key name.
constexpr size_t kShownBytes = 48;
constexpr size_t kShownNameBytes = 24;

struct InstanceRow {
    std::string name;
    bool nameFits;           // within the library's key-name buffer
    InstanceVerdict verdict;  // only when nameFits
    std::string reason;      // why it is skipped; empty when accepted
    std::string path;        // its "CreateFileName", for the hint below
    int listedAs;            // the library's member index, or -1
};

struct ListedRow {
    DWORD index;  // member index in the library's set
    bool hasPath;
    std::string deviceId;
    std::string path;
    DWORD openError;
    bool matched;  // an accepted instance key belongs to it
};

struct Findings {
    DWORD driverError = ERROR_SUCCESS;
    bool legacyKeyExists = false;
    std::string legacyKeyProblem;  // the key exists but cannot be read
    std::vector<InstanceRow> instances;
    bool listed = false;  // the library gave its listing
    std::vector<ListedRow> readers;
    std::vector<std::string> problems;
};

// A value of the instance key as text for a line, read with room to spare;
// empty when it cannot be read.
std::string ShownValue(HKEY legacy, const char* instance, const char* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(legacy, instance, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::string();
    char buffer[1024];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    const LONG result = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || size > sizeof buffer) return std::string();
    return std::string(buffer, text::BoundedLength(buffer, size));
}

std::string Quoted(const std::string& value) {
    return "\"" + Printable(value.data(), value.size(), kShownBytes) + "\"";
}

std::string ReasonText(HKEY legacy, const char* name, const InstanceVerdict& verdict) {
    const auto shown = [&](const char* value) { return Quoted(ShownValue(legacy, name, value)); };
    const unsigned long size = verdict.size;
    const unsigned long capacity = kInstanceValueSize;
    switch (verdict.reason) {
        case InstanceReason::kAccepted:
            return std::string();
        case InstanceReason::kKeyNotOpened:
            return "the key cannot be opened (" + ExplainError(static_cast<DWORD>(verdict.error)) + ")";
        case InstanceReason::kPathMissing:
            return "no value CreateFileName (the reader's device path)";
        case InstanceReason::kPathUnreadable:
            return "CreateFileName cannot be read (" + ExplainError(static_cast<DWORD>(verdict.error)) + ")";
        case InstanceReason::kPathTooLong:
            return Format("CreateFileName of %lu bytes does not fit, with its ending zero, in the %lu bytes the "
                          "library reads",
                          size, capacity);
        case InstanceReason::kPathTooShort:
            return Format("CreateFileName %s is too short: %lu bytes, where a device path needs \\\\.\\, a name and "
                          "its ending zero (6 at least)",
                          shown("CreateFileName").c_str(), size);
        case InstanceReason::kPathWrongPrefix:
            return "CreateFileName " + shown("CreateFileName") + " does not begin \\\\.\\";
        case InstanceReason::kHardwareIdMissing:
            return "no value HardwareID";
        case InstanceReason::kHardwareIdUnreadable:
            return "HardwareID cannot be read (" + ExplainError(static_cast<DWORD>(verdict.error)) + ")";
        case InstanceReason::kHardwareIdTooLong:
            return Format("HardwareID of %lu bytes does not fit, with its ending zero, in the %lu bytes the library "
                          "reads",
                          size, capacity);
        case InstanceReason::kHardwareIdTooShort:
            return Format("HardwareID %s is too short: %lu bytes, fewer than the 7 of USB\\VID",
                          shown("HardwareID").c_str(), size);
        case InstanceReason::kHardwareIdWrongPrefix:
            return "HardwareID " + shown("HardwareID") + " does not begin USB\\VID";
    }
    return "unknown reason";
}

// Every subkey of the reader layout in the registry's order, judged.
void ExamineInstances(Findings* findings) {
    HKEY legacy = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyKeyPath, 0, KEY_READ, &legacy);
    if (opened == ERROR_FILE_NOT_FOUND) return;
    findings->legacyKeyExists = true;
    if (opened != ERROR_SUCCESS) {
        findings->legacyKeyProblem = "it cannot be opened (" + ExplainError(static_cast<DWORD>(opened)) + ")";
        return;
    }
    for (DWORD index = 0;; ++index) {
        char name[kLongestKeyName + 1];
        DWORD nameSize = sizeof name;
        FILETIME lastWrite;
        const LONG result = RegEnumKeyExA(legacy, index, name, &nameSize, nullptr, nullptr, nullptr, &lastWrite);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) {
            findings->legacyKeyProblem =
                Format("its subkey number %lu cannot be read (%s)", index, ExplainError(static_cast<DWORD>(result)).c_str());
            break;
        }
        InstanceRow row;
        row.name.assign(name, text::BoundedLength(name, sizeof name));
        row.nameFits = row.name.size() < kInstanceNameSize;
        row.verdict = InstanceVerdict{InstanceReason::kKeyNotOpened, 0, 0};
        row.listedAs = -1;
        if (row.nameFits) {
            row.verdict = ExamineReaderInstance(legacy, row.name.c_str());
            row.reason = ReasonText(legacy, row.name.c_str(), row.verdict);
            row.path = ShownValue(legacy, row.name.c_str(), "CreateFileName");
        } else {
            row.reason = Format("the key name has %lu characters; the library reads names of at most %lu",
                                static_cast<unsigned long>(row.name.size()),
                                static_cast<unsigned long>(kInstanceNameSize - 1));
        }
        findings->instances.push_back(row);
    }
    RegCloseKey(legacy);
}

bool IsAccepted(const InstanceRow& row) { return row.nameFits && row.verdict.reason == InstanceReason::kAccepted; }

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && text::CompareIgnoreCase(a.c_str(), b.c_str(), a.size()) == 0;
}

void CollectListedReader(const Reader& reader, void* context) {
    ListedRow row;
    row.index = reader.index;
    row.hasPath = reader.hasPath;
    row.deviceId = reader.deviceId;
    row.path = reader.path;
    row.openError = reader.hasPath ? ProbeReaderPath(reader.path) : ERROR_SUCCESS;
    row.matched = false;
    static_cast<std::vector<ListedRow>*>(context)->push_back(row);
}

// The library's listing, through a registration of a window of our own.
void ListThroughLibrary(const VxLibrary& library, Findings* findings) {
    Session session;
    if (!OpenSession(library, DefWindowProcA, &session)) return;
    DWORD count = 0;
    findings->listed = ForEachReader(library, CollectListedReader, &findings->readers, &count);
    if (!CloseSession(library, &session)) findings->problems.push_back("the library's unregistration failed");
}

// Pairs each accepted instance with the reader the library lists for it, and
// names each accepted instance that has none.
void Compare(Findings* findings) {
    bool nameTooLongBefore = false;
    for (InstanceRow& row : findings->instances) {
        if (!row.nameFits) nameTooLongBefore = true;
        if (!IsAccepted(row)) continue;
        const std::string deviceId = kReaderIdPrefix + row.name;
        for (ListedRow& reader : findings->readers) {
            if (reader.matched || !SameText(reader.deviceId, deviceId)) continue;
            reader.matched = true;
            row.listedAs = static_cast<int>(reader.index);
            break;
        }
        if (row.listedAs >= 0 || !findings->listed) continue;
        std::string problem = "instance " + Printable(row.name.data(), row.name.size(), kShownBytes) +
                              " is accepted, but the library does not list it";
        if (row.path.size() < sizeof kReaderPathPrefix - 1 ||
            text::CompareIgnoreCase(row.path.c_str(), kReaderPathPrefix, sizeof kReaderPathPrefix - 1) != 0) {
            problem += ": its CreateFileName does not begin \\\\.\\vxUsbScan, and only such device paths are "
                       "handed out";
        } else if (nameTooLongBefore) {
            problem += ": a key name before it is too long for the library, whose enumeration may end there";
        }
        findings->problems.push_back(problem);
    }
}

void PrintDriver(const Findings& findings) {
    Print("reader driver\n");
    if (findings.driverError == ERROR_SUCCESS) {
        Print("  %s  opens: the driver is running\n", kDriverDevicePath);
    } else {
        Print("  %s  cannot be opened (%s)\n", kDriverDevicePath, ExplainDriverOpenError(findings.driverError).c_str());
    }
}

void PrintInstances(const Findings& findings) {
    Print("\ninstance keys under HKLM\\%s\n", kLegacyKeyPath);
    if (!findings.legacyKeyExists) {
        Print("  the key does not exist: no reader is recorded\n");
        return;
    }
    Table rows = {{"key", "verdict", "reason or reader"}};
    for (const InstanceRow& row : findings.instances) {
        const std::string name = Printable(row.name.data(), row.name.size(), kShownNameBytes);
        if (!IsAccepted(row)) {
            rows.push_back({name, "skipped", row.reason});
        } else if (row.listedAs >= 0) {
            rows.push_back({name, "accepted", Format("listed as reader %d", row.listedAs)});
        } else {
            rows.push_back({name, "accepted", "not listed by the library"});
        }
    }
    if (findings.instances.empty()) {
        Print("  no instance key: no reader is recorded\n");
    } else {
        Print("%s", TableText(rows, 2).c_str());
    }
    if (!findings.legacyKeyProblem.empty()) Print("  the key: %s\n", findings.legacyKeyProblem.c_str());
}

void PrintListing(const Findings& findings) {
    Print("\nreaders the library lists\n");
    if (!findings.listed) {
        Print("  none: the library gave no listing\n");
        return;
    }
    if (findings.readers.empty()) {
        Print("  none\n");
        return;
    }
    Table rows = {{"index", "device ID", "device path", "open"}};
    for (const ListedRow& row : findings.readers) {
        std::string open = "-";
        if (row.hasPath) {
            open = row.openError == ERROR_SUCCESS ? "opens"
                                                   : "cannot be opened (" + ExplainReaderOpenError(row.openError) + ")";
        }
        rows.push_back({Format("%lu", row.index), row.deviceId, row.path, open});
    }
    Print("%s", TableText(rows, 2).c_str());
    for (const ListedRow& row : findings.readers) {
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
    if (findings.driverError != ERROR_SUCCESS) findings.problems.push_back(NoNotificationWarning(findings.driverError));
    ExamineInstances(&findings);
    if (!findings.legacyKeyProblem.empty()) {
        findings.problems.push_back("the key HKLM\\" + std::string(kLegacyKeyPath) + ": " + findings.legacyKeyProblem);
    }
    ListThroughLibrary(library, &findings);
    if (!findings.listed) findings.problems.push_back("the library gave no listing of its readers");
    Compare(&findings);

    PrintDriver(findings);
    PrintInstances(findings);
    PrintListing(findings);
    if (findings.problems.empty()) {
        Print("\ncheck: no problem found\n");
        return true;
    }
    Print("\nproblems\n");
    for (const std::string& problem : findings.problems) Print("  %s\n", problem.c_str());
    Print("\ncheck: %lu problem%s found\n", static_cast<unsigned long>(findings.problems.size()),
          findings.problems.size() == 1 ? "" : "s");
    return false;
}
