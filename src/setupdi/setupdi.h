// Device information sets: the objects behind HDEVINFO, the reader walk that
// fills them and the device-path reads that the set and interface functions
// share.
//
// A set is one caller's snapshot of the readers present when it was made; it
// has no lock of its own and is used by one thread at a time.  The registry of
// live sets (the sets issued and not yet destroyed) is what makes a handle
// valid: every function looks its HDEVINFO up there, under the store lock,
// before it touches the set, so a null, stale or made-up handle is refused
// rather than followed.
#pragma once

#include <cstddef>

#include "../common/types.h"

constexpr size_t kDevicePathSize = 260;  // bytes, zero included (MAX_PATH)
// Every reader's device path begins with this text, ASCII case ignored.
constexpr const char kReaderPathPrefix[] = VXCFGMGR_DEVICE_PATH_PREFIX;
constexpr size_t kReaderPathPrefixLength = sizeof kReaderPathPrefix - 1;  // 13
// The size that the detail query always asks for: the cbSize word, then room
// for the longest device path and its zero.
constexpr DWORD kDetailRequiredSize = 5 + kDevicePathSize;  // 265
constexpr DWORD kDetailMinimumSize = 5;

struct DeviceInfoEntry {
    DEVINST devInst;
    char devicePath[kDevicePathSize];  // zero-terminated, zero-filled after the text
};

// The entries are one array that grows by doubling; an entry that cannot get
// room is not added and the set stays as it was.
struct DeviceInfoSet {
    DeviceInfoSet() = default;
    ~DeviceInfoSet() { delete[] entries; }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    DeviceInfoEntry* entries = nullptr;  // in the order of their addition
    size_t count = 0;
    size_t capacity = 0;
    // Its place in the registry of live sets, while it is published.
    DWORD liveHandle = 0;
    DeviceInfoSet* nextLive = nullptr;
};

// ---- device paths ----
// TRUE while the node is in the store with problem number 0.
BOOL IsNodePresent(DEVINST node);
// Reads the node's "CreateFileName" into `buffer` (`capacity` bytes).  TRUE
// when it fits with its zero and begins with the reader prefix.  Once the
// registry read has run, `buffer` is zero-terminated within `capacity` on every
// path, and empty on every failure.
BOOL ReadDevicePath(DEVINST node, char* buffer, DWORD capacity);
// ReadDevicePath into a kDevicePathSize buffer, for a present node only.
BOOL GetReaderPath(DEVINST node, char* buffer);
// Appends an entry for every reader in the tree below and after `start`, in
// pre-order (a node, its children's subtrees, then its following siblings).
// The walk is iterative: its depth stays that of the tree, however many
// readers stand side by side.  It sees the tree before or after each change
// made meanwhile: a node that leaves while the walk stands on it is stepped
// past to the nodes that followed it, so every reader present from the start
// of the walk to its end is listed.  A sibling step that cannot have the
// store lock ends the walk where it stands; a child step that cannot have it
// leaves that node's children out.
void CollectReaders(DeviceInfoSet* set, DEVINST start);
// CollectReaders from the root; the set keeps whatever was collected when a
// failure cuts the walk short.
void CollectPresentReaders(DeviceInfoSet* set);
// An entry for `node` with a copy of `path` (zero-filled after the text);
// false when memory for it cannot be had, the set then unchanged.
bool AppendEntry(DeviceInfoSet* set, DEVINST node, const char* path);

// ---- the registry of live sets (each takes the store lock) ----
// Issues a handle for the set and takes it over; null (and the set freed)
// when the set is null or the lock cannot be had.  Never INVALID_HANDLE_VALUE.
HDEVINFO PublishSet(DeviceInfoSet* set);
// The live set behind `handle`, or null.  The caller holds the store lock and
// uses the pointer only while it does.
DeviceInfoSet* LookupLiveSet(HDEVINFO handle);
// Whether `handle` names a live set at this moment.
bool IsLiveSet(HDEVINFO handle);
// Where handle numbering continues; tests use it to exercise the wrap-around.
void SetNextSetHandleForTesting(DWORD next);
// The number of live sets; for tests.
size_t LiveSetCount();
