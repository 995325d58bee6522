// The check command: why a reader is or is not found, and whether
// notifications can come.
#pragma once

#include "library.h"

// Prints the state of the reader driver's PnP device, the verdict on every
// instance key under the reader layout with its reason, the readers that the
// library lists with whether each device path opens, and the problems found.
// True when every accepted instance is listed and the driver's device opens.
bool Check(const VxLibrary& library);
