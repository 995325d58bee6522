#include "readers.h"

#include <stdlib.h>
#include <string.h>

#include "output.h"

namespace {

// The detail record that a library asks for is bounded: a device path is
// MAX_PATH text at most, and anything far beyond that is not believed.
constexpr DWORD kMaxDetailSize = 64 * 1024;
// A chain from a reader to the root longer than this is taken for a loop.
constexpr int kMaxDepth = 32;

struct DevicePath {
    char* detailBuffer = nullptr;  // heap copy of the detail record
    char note[64] = "";
    const char* Text() const {
        return detailBuffer != nullptr
                   ? reinterpret_cast<const SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBuffer)->DevicePath
                   : note;
    }
    DevicePath() = default;
    DevicePath(const DevicePath&) = delete;
    DevicePath& operator=(const DevicePath&) = delete;
    ~DevicePath() { free(detailBuffer); }
};

// The two-call detail query: the first call reports the size of the record,
// the second fills a record of that size.
void ReadInterfacePath(const VxLibrary& library, HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                       DevicePath* path) {
    DWORD required = 0;
    SetLastError(0);
    if (library.SetupDiGetDeviceInterfaceDetailA(set, interfaceData, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        FormatText(path->note, sizeof path->note, "(no size for the device path, error %lu)", GetLastError());
        return;
    }
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || required > kMaxDetailSize) {
        FormatText(path->note, sizeof path->note, "(implausible size %lu for the device path)", required);
        return;
    }
    // One byte more than the record, zeroed, so that the path always ends.
    char* buffer = static_cast<char*>(calloc(required + 1, 1));
    if (buffer == nullptr) {
        FormatText(path->note, sizeof path->note, "(out of memory)");
        return;
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!library.SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, required, nullptr, nullptr)) {
        free(buffer);
        FormatText(path->note, sizeof path->note, "(no device path, error %lu)", GetLastError());
        return;
    }
    path->detailBuffer = buffer;
}

// CM_Get_Device_IDA into `text`, or a note with the CONFIGRET it gave (then false).
bool ReadDeviceId(const VxLibrary& library, DEVINST node, char* text, size_t size) {
    const CONFIGRET result = library.CM_Get_Device_IDA(node, text, static_cast<ULONG>(size - 1), 0);
    text[size - 1] = '\0';
    if (result == CR_SUCCESS) return true;
    FormatText(text, size, "(no device ID, CONFIGRET %lu)", result);
    return false;
}

void VisitMember(const VxLibrary& library, HDEVINFO set, DWORD index, SP_DEVINFO_DATA* member,
                 ReaderVisitor visit, void* context) {
    char deviceId[MAX_DEVICE_ID_LEN + 1];
    const bool hasDeviceId = ReadDeviceId(library, member->DevInst, deviceId, sizeof deviceId);

    DevicePath path;
    SP_DEVICE_INTERFACE_DATA interfaceData;
    memset(&interfaceData, 0, sizeof interfaceData);
    interfaceData.cbSize = sizeof interfaceData;
    if (library.SetupDiEnumDeviceInterfaces(set, member, nullptr, 0, &interfaceData)) {
        ReadInterfacePath(library, set, &interfaceData, &path);
    } else {
        FormatText(path.note, sizeof path.note, "(no device interface: the reader is gone)");
    }
    const Reader reader = {index, member->DevInst, deviceId, path.Text(), path.detailBuffer != nullptr, hasDeviceId};
    visit(reader, context);
}

// The rows of the list; a row that finds no memory is counted, not shown.
struct ReaderRows {
    Table table{3};
    DWORD lost = 0;
};

void AppendReaderRow(const Reader& reader, void* context) {
    auto* rows = static_cast<ReaderRows*>(context);
    char index[16];
    FormatText(index, sizeof index, "%lu", reader.index);
    const QuotedText deviceId = QuoteIfText(reader.deviceId, reader.hasDeviceId);
    const QuotedText path = QuoteIfText(reader.path, reader.hasPath);
    const char* cells[] = {index, deviceId.text, path.text};
    if (!rows->table.AddRow(cells)) ++rows->lost;
}

// The readers' nodes, for the tree.
struct ReaderNodes {
    Array<DEVINST> nodes;
    bool outOfMemory = false;
};

void CollectReader(const Reader& reader, void* context) {
    auto* readers = static_cast<ReaderNodes*>(context);
    if (!readers->nodes.Push(reader.devInst)) readers->outOfMemory = true;
}

// One node of the tree: its device ID, status and problem number.
void PrintNode(const VxLibrary& library, DEVINST node, int depth) {
    char deviceId[MAX_DEVICE_ID_LEN + 1];
    ReadDeviceId(library, node, deviceId, sizeof deviceId);
    ULONG status = 0;
    ULONG problem = 0;
    const CONFIGRET result = library.CM_Get_DevNode_Status(&status, &problem, node, 0);
    if (result == CR_SUCCESS) {
        Print("%*s%s  status 0x%08lX  problem %lu\n", depth * 2, "", deviceId, status, problem);
    } else {
        Print("%*s%s  (no status, CONFIGRET %lu)\n", depth * 2, "", deviceId, result);
    }
}

// The chain from a node up to the root, the node first, into `chain` of
// kMaxDepth; its length is returned.  A parent that cannot be had ends the
// chain; `broken` then tells why.
int ChainToRoot(const VxLibrary& library, DEVINST node, DEVINST* chain, CONFIGRET* broken) {
    int length = 1;
    chain[0] = node;
    *broken = CR_SUCCESS;
    while (length < kMaxDepth) {
        DEVINST parent = 0;
        const CONFIGRET result = library.CM_Get_Parent(&parent, chain[length - 1], 0);
        if (result != CR_SUCCESS) {
            *broken = result;
            break;
        }
        if (parent == 0) break;  // the root's parent is the null handle
        chain[length++] = parent;
    }
    if (length == kMaxDepth) *broken = CR_FAILURE;
    return length;
}

bool Contains(const Array<DEVINST>& nodes, DEVINST node) {
    for (size_t i = 0; i < nodes.Count(); ++i) {
        if (nodes[i] == node) return true;
    }
    return false;
}

}  // namespace

QuotedText QuoteIfText(const char* text, bool isText) {
    QuotedText quoted;
    FormatText(quoted.text, sizeof quoted.text, isText ? "\"%s\"" : "%s", text);
    return quoted;
}

bool ForEachReader(const VxLibrary& library, ReaderVisitor visit, void* context, DWORD* count) {
    *count = 0;
    HDEVINFO set = library.SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == nullptr || set == INVALID_HANDLE_VALUE) {
        PrintError("SetupDiGetClassDevsA gave no device information set");
        return false;
    }
    SP_DEVINFO_DATA member;
    for (DWORD index = 0;; ++index) {
        memset(&member, 0, sizeof member);
        member.cbSize = sizeof member;
        if (!library.SetupDiEnumDeviceInfo(set, index, &member)) break;
        VisitMember(library, set, index, &member, visit, context);
        *count = index + 1;
    }
    library.SetupDiDestroyDeviceInfoList(set);
    return true;
}

bool PrintReaders(const VxLibrary& library) {
    // The rows are gathered first, so that the count can head them.
    ReaderRows rows;
    const char* headers[] = {"index", "device ID", "device path"};
    if (!rows.table.AddRow(headers)) ++rows.lost;
    DWORD count = 0;
    if (!ForEachReader(library, AppendReaderRow, &rows, &count)) return false;
    if (count == 0) {
        Print("no readers present\n");
    } else {
        Print("%lu reader%s present\n", count, count == 1 ? "" : "s");
        rows.table.Print(2);
    }
    if (rows.lost != 0) Print("(%lu rows not shown: out of memory)\n", rows.lost);
    return true;
}

bool PrintTree(const VxLibrary& library) {
    ReaderNodes readers;
    DWORD count = 0;
    if (!ForEachReader(library, CollectReader, &readers, &count)) return false;
    if (readers.outOfMemory) {
        PrintError("out of memory while listing the readers");
        return false;
    }
    if (readers.nodes.Empty()) {
        Print("no readers present\n");
        return true;
    }
    Array<DEVINST> printed;
    for (size_t i = 0; i < readers.nodes.Count(); ++i) {
        CONFIGRET broken = CR_SUCCESS;
        DEVINST chain[kMaxDepth];
        const int length = ChainToRoot(library, readers.nodes[i], chain, &broken);
        if (broken != CR_SUCCESS) {
            Print("(the chain from the next reader ends early: CM_Get_Parent gave CONFIGRET %lu)\n", broken);
        }
        // Root first.
        for (int depth = 0; depth < length; ++depth) {
            const DEVINST node = chain[length - 1 - depth];
            if (Contains(printed, node)) continue;
            PrintNode(library, node, depth);
            if (!printed.Push(node)) {
                PrintError("out of memory while printing the tree");
                return false;
            }
        }
    }
    return true;
}
