// The handles that the process has open, as each build can count them: the
// host layer's own count, and under Wine the system's handle table
// (GetProcessHandleCount answers 0 there).
#pragma once

#include <cstddef>

namespace handles {

// Open kernel-object handles of this process; 0 when they cannot be counted.
size_t OpenInThisProcess();

}  // namespace handles
