// Test control of the host layer's registry.
#pragma once

namespace hostwin {

// Empties HKEY_LOCAL_MACHINE and closes every key handle that is still open,
// so that each test starts from an empty registry; OpenKeyCount() is 0 after.
void ResetRegistry();

}  // namespace hostwin
