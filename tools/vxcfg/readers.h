// The readers present, as an application finds them: a device information
// set, each member in turn, and each member's one device interface.
#pragma once

#include "library.h"

struct Reader {
    DWORD index;           // member index in the set
    DEVINST devInst;       // the member's node
    const char* deviceId;  // the node's device ID, or a note why it is missing
    const char* path;      // the interface's device path, or a note why it is missing
    bool hasPath;          // whether `path` is the device path (not a note)
    bool hasDeviceId;      // whether `deviceId` is the device ID (not a note)
};

// A device ID or device path as list and check print it: in double quotes, so
// that a leading or trailing space shows; a note (no ID, no path) as it is.
struct QuotedText {
    char text[1100];
};
QuotedText QuoteIfText(const char* text, bool isText);

typedef void (*ReaderVisitor)(const Reader& reader, void* context);

// Calls `visit` for each member of a fresh set, in the library's order, and
// stores the number of members.  False (with the reason printed) when the
// library gives no set.
bool ForEachReader(const VxLibrary& library, ReaderVisitor visit, void* context, DWORD* count);

// Prints the number of readers present and, under column headers, one line
// each: index, device ID, device path (both quoted).
bool PrintReaders(const VxLibrary& library);

// Prints the device tree that leads from each reader up to the root, with the
// status and problem number of each node.
bool PrintTree(const VxLibrary& library);
