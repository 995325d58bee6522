// The version command: the library's version as it reports it and as its
// version resource states it.
#pragma once

#include "library.h"

bool PrintVersion(const VxLibrary& library);
