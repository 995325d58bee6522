// The watch command: reader arrivals and removals as they reach a window.
#pragma once

#include "library.h"

// Runs until `seconds` have passed (0: no limit) or Ctrl+C.  False, with the
// reason printed, when the registration or the wait fails.
bool Watch(const VxLibrary& library, DWORD seconds);
