// Opening devices as the library and an application open them, and what an
// open's failure means, in words for the administrator.
#pragma once

#include "output.h"
#include "sdk.h"

// The reader driver's PnP device, which the library's monitor opens to learn
// of arrivals and removals.
extern const char kDriverDevicePath[];

// Opens the reader driver's PnP device as the library does (read and write,
// not shared, overlapped) and closes it again.  ERROR_SUCCESS or the error of
// the open.
DWORD ProbeDriverDevice();

// Opens a reader's device path as an application would (read and write) and
// closes it again.  ERROR_SUCCESS or the error of the open.
DWORD ProbeReaderPath(const char* path);

// One line of explanation, cut to fit.
struct Line {
    char text[512];
};

// What a failed open of the driver's device means, e.g. "error 2: no such
// device: the reader driver is not installed or not started".
Line ExplainDriverOpenError(DWORD error);
// The same for a reader's device path.
Line ExplainReaderOpenError(DWORD error);
// The system's text for an error, "error N: text".
Line ExplainError(DWORD error);

// The warning that the watch and the check give when the driver's device
// cannot be opened: no notification will come.
Line NoNotificationWarning(DWORD error);
