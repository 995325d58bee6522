// Feeds HandleDriverEvent a series of the driver's event records, arrivals
// and removals of any bytes interleaved, against a store built from three
// installed readers and with a window of the host layer as the recipient.
//
// Each record is put together in a fresh heap buffer of exactly its 268 bytes
// and parsed from there, so that the address sanitizer sees a read past it.
// After each record: the store's links agree, the readers under the hub are
// what the records so far leave (kept here by a model of the tree), and the
// window has taken exactly one message for a record that changed the store
// and none for one that did not, with the kind, the size and the name that
// the record gives.  After the last record the store is torn down and no
// allocation, handle or key is left.
//
// Input: a series of steps.  Each step is a header byte, an ID length byte,
// that many ID bytes, a name length byte and that many name bytes (lengths
// are cut to what remains).  Header bits 0-1: 0 arrival, 1 removal, 2 and 3
// the kind is the first four ID bytes (little-endian; they are then not part
// of the ID); bit 2: the ID begins with the reader prefix
// "Root\LEGACY_USBvxFP\"; bit 3: the texts are UTF-16LE byte pairs, else each
// byte is one code unit.  A text longer than its field is cut at the field's
// end, so a field may be filled without a null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hostwin/control.h>
#include <hostwin/registry_control.h>
#include <hostwin/window.h>

#include "cfgmgr/cfgmgr.h"
#include "common/exports.h"
#include "notify/notify.h"
#include "store/discovery.h"
#include "store/store.h"
#include "support/reader_registry.h"
#include "support/tree_walk.h"

namespace {

const char* const kInstalled[] = {"0000", "0001", "Abc"};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "driver_event_fuzz: %s\n", what);
    std::abort();
}

struct Step {
    uint8_t bytes[kDriverEventRecordSize];  // the record as the driver completes it
};

// Reads the units of one text into its field (cut at the field's end).
void PutText(uint8_t* field, size_t units, bool prefixed, bool pairs, const uint8_t* data, size_t size) {
    size_t unit = 0;
    const auto put = [&](unsigned value) {
        if (unit == units) return;
        field[2 * unit] = static_cast<uint8_t>(value & 0xFF);
        field[2 * unit + 1] = static_cast<uint8_t>(value >> 8);
        ++unit;
    };
    if (prefixed) {
        for (const char* c = kReaderIdPrefix; *c != 0; ++c) put(static_cast<uint8_t>(*c));
    }
    if (pairs) {
        for (size_t i = 0; i + 1 < size; i += 2) put(data[i] | (static_cast<unsigned>(data[i + 1]) << 8));
    } else {
        for (size_t i = 0; i < size; ++i) put(data[i]);
    }
}

// Takes the next step off the input; false when none is left.
bool NextStep(const uint8_t*& data, size_t& size, Step* step) {
    if (size == 0) return false;
    const auto take = [&](size_t wanted, const uint8_t** part) {
        const size_t length = wanted < size ? wanted : size;
        *part = data;
        data += length;
        size -= length;
        return length;
    };
    const uint8_t* part = nullptr;
    take(1, &part);
    const uint8_t header = part[0];
    size_t idLength = 0, nameLength = 0;
    const uint8_t* id = nullptr;
    const uint8_t* name = nullptr;
    if (take(1, &part) == 1) idLength = take(part[0], &id);
    if (take(1, &part) == 1) nameLength = take(part[0], &name);

    std::memset(step->bytes, 0, sizeof step->bytes);
    uint32_t kind = (header & 3) == 0 ? kDbtDeviceArrival : kDbtDeviceRemoveComplete;
    if ((header & 2) != 0) {
        kind = 0;
        for (size_t i = 0; i < 4 && i < idLength; ++i) kind |= static_cast<uint32_t>(id[i]) << (8 * i);
        const size_t used = idLength < 4 ? idLength : 4;
        id += used;
        idLength -= used;
    }
    for (int i = 0; i < 4; ++i) step->bytes[kRecordKindOffset + i] = static_cast<uint8_t>(kind >> (8 * i));
    const bool prefixed = (header & 4) != 0, pairs = (header & 8) != 0;
    PutText(step->bytes + kRecordDeviceIdOffset, kRecordDeviceIdUnits, prefixed, pairs, id, idLength);
    PutText(step->bytes + kRecordInterfaceNameOffset, kRecordInterfaceNameUnits, false, pairs, name, nameLength);
    return true;
}

// ---- the model ----

// A text from a field as the handler must make it: the units up to the first
// null, at most capacity - 1 of them; a unit above 0xFF makes it fail.
bool ModelText(const uint8_t* field, size_t units, size_t capacity, std::string* text) {
    text->clear();
    for (size_t i = 0; i < units && text->size() + 1 < capacity; ++i) {
        const unsigned unit = field[2 * i] | (static_cast<unsigned>(field[2 * i + 1]) << 8);
        if (unit == 0) break;
        if (unit > 0xFF) {
            text->clear();
            return false;
        }
        text->push_back(static_cast<char>(unit));
    }
    return true;
}

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// The fixed tree that a build makes, the root and the hub, and the readers
// under the hub in their order.  A removal that names the root or the hub is
// ignored: it would take every reader with it.
struct Model {
    bool root = true;
    bool hub = true;
    std::vector<std::string> readers;

    // Whether the record changes the tree, and the change made.
    bool Apply(uint32_t kind, const std::string& id) {
        if (kind == kDbtDeviceArrival) {
            if (!hub) return false;
            readers.push_back(id);
            return true;
        }
        if (kind != kDbtDeviceRemoveComplete) return false;
        if (SameIgnoringAsciiCase(id, kRootId) || SameIgnoringAsciiCase(id, kHubId)) return false;
        for (size_t i = 0; i < readers.size(); ++i) {
            if (SameIgnoringAsciiCase(readers[i], id)) {
                readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        }
        return false;
    }
};

// ---- the store, as a caller sees it ----

using tree::ChildrenOf;
using tree::IdOf;
using tree::Root;

size_t Nodes() {
    StoreLock lock;
    return lock.held() ? NodeCount() : static_cast<size_t>(-1);
}

void CheckTree(const Model& model) {
    if (!StoreInvariantsHold()) Fail("the store's links disagree");
    const DEVINST root = Root();
    if ((root != 0) != model.root || (root != 0 && IdOf(root) != kRootId)) {
        Fail("the root is not where the records leave it");
    }
    if (!model.root) {
        if (Nodes() != 0) Fail("nodes are left without a root");
        return;
    }
    const std::vector<DEVINST> top = ChildrenOf(root);
    if (top.size() != (model.hub ? 1u : 0u) || (model.hub && IdOf(top[0]) != kHubId)) {
        Fail("the hub is not where the records leave it");
    }
    if (!model.hub) {
        if (Nodes() != 1) Fail("nodes are left without a hub");
        return;
    }
    std::vector<std::string> readers;
    for (DEVINST reader : ChildrenOf(top[0])) {
        if (!ChildrenOf(reader).empty()) Fail("a reader has children");
        readers.push_back(IdOf(reader));
    }
    if (readers != model.readers) Fail("the readers are not what the records leave");
    if (Nodes() != 2 + model.readers.size()) Fail("the node list holds nodes the tree does not");
}

// What the window's handler took, on the window's thread while the sender
// waited: the send returns only after it, so the handler's copy is complete
// once HandleDriverEvent has returned.
struct Taken {
    size_t count = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    bool hasRecord = false;
    uint8_t record[kBroadcastRecordSize] = {};
};

void CheckMessage(const Taken& taken, uint32_t kind, const uint8_t* nameField) {
    std::string name;
    ModelText(nameField, kRecordInterfaceNameUnits, kBroadcastNameCapacity, &name);  // empty when it fails
    if (taken.message != WM_DEVICECHANGE || taken.wParam != kind || !taken.hasRecord) Fail("wrong message");
    DWORD head[3];
    std::memcpy(head, taken.record, sizeof head);
    if (head[0] != 32 + name.size() || head[1] != kDbtDevtypDeviceInterface || head[2] != 0) Fail("wrong head");
    for (size_t i = 12; i < 28; ++i) {
        if (taken.record[i] != 0) Fail("a class GUID was filled in");
    }
    const char* sent = reinterpret_cast<const char*>(taken.record + 28);
    if (std::memcmp(sent, name.c_str(), name.size() + 1) != 0) Fail("the name is not the record's");
}

Taken g_taken;

// The recipient window.  The layer keeps a copy of every message a window has
// taken, so a fresh window replaces it now and then.
HWND Recipient() {
    static HWND window = nullptr;
    static unsigned uses = 0;
    if (window != nullptr && ++uses % 256 != 0) return window;
    if (window != nullptr) hostwin::window::Destroy(window);
    window = hostwin::window::Create();
    hostwin::window::SetHandler(window, [](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        ++g_taken.count;
        g_taken.message = message;
        g_taken.wParam = wParam;
        g_taken.hasRecord = lParam != 0;
        if (lParam != 0) std::memcpy(g_taken.record, reinterpret_cast<const void*>(lParam), sizeof g_taken.record);
        return TRUE;
    });
    return window;
}

// The store's lock and the node list's first storage are made on first use
// and kept: one build and teardown before the counts are taken.
void WarmUp() {
    static bool done = [] {
        if (BuildStore() == nullptr || !DestroyStore()) Fail("warm-up build");
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WarmUp();
    hostwin::ResetRegistry();
    for (const char* name : kInstalled) {
        if (!readers::AddReaderInstance(name, "\\\\.\\vxUsbScan0", "USB\\VID_1A2B&PID_0001")) Fail("registry");
    }
    const long allocations = hostwin::LiveAllocationCount();
    const size_t handles = hostwin::OpenHandleCount();
    {
        const HWND window = Recipient();
        const Taken& taken = g_taken;
        MonitorContext context{};
        context.recipient.store(window);
        if (BuildStore() == nullptr) Fail("build");
        Model model;
        for (const char* name : kInstalled) model.readers.push_back(readers::ReaderDeviceId(name));
        CheckTree(model);

        size_t messages = taken.count;
        Step step;
        while (NextStep(data, size, &step)) {
            // The record in a buffer of exactly its size, as the driver hands it over.
            uint8_t* exact = static_cast<uint8_t*>(std::malloc(kDriverEventRecordSize));
            std::memcpy(exact, step.bytes, kDriverEventRecordSize);
            const DriverEventRecord parsed =
                ParseDriverEventRecord(*reinterpret_cast<const uint8_t(*)[kDriverEventRecordSize]>(exact));
            std::memcpy(context.currentRecord, exact, kDriverEventRecordSize);
            std::free(exact);
            // The model reads the record's bytes itself.
            const uint8_t* idField = step.bytes + kRecordDeviceIdOffset;
            const uint8_t* nameField = step.bytes + kRecordInterfaceNameOffset;
            uint32_t kind = 0;
            for (int i = 0; i < 4; ++i) kind |= static_cast<uint32_t>(step.bytes[kRecordKindOffset + i]) << (8 * i);
            if (parsed.kind != kind || std::memcmp(parsed.deviceId, idField, sizeof parsed.deviceId) != 0 ||
                std::memcmp(parsed.interfaceName, nameField, sizeof parsed.interfaceName) != 0) {
                Fail("the parse is not the record's fields");
            }

            std::string id;
            const bool idMade = ModelText(idField, kRecordDeviceIdUnits, kIdTextSize, &id) && !id.empty();
            const bool hubBefore = model.hub;
            const bool changed = idMade && model.Apply(kind, id);
            const BOOL result = HandleDriverEvent(&context);
            const BOOL expected = idMade && (kind != kDbtDeviceArrival || hubBefore) ? TRUE : FALSE;
            if (result != expected) Fail("wrong result");

            CheckTree(model);
            if (taken.count != messages + (changed ? 1 : 0)) Fail("not one message per change of the store");
            if (changed) CheckMessage(taken, kind, nameField);
            messages = taken.count;
        }
        if (!DestroyStore()) Fail("teardown");
        if (Nodes() != 0) Fail("nodes left after the teardown");
    }
    if (hostwin::LiveAllocationCount() != allocations) Fail("an allocation is left");
    if (hostwin::OpenHandleCount() != handles) Fail("a handle is left");
    if (hostwin::OpenKeyCount() != 0) Fail("a registry key is left open");
    return 0;
}
