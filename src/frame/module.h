// The module's own handle, recorded when the platform's loader attaches it;
// null in a program that links the library statically.
#pragma once

#include "../common/platform.h"

HMODULE LibraryModule();
void SetLibraryModule(HMODULE module);
