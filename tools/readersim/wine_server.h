// Whether the simulated driver will outlive the programs that use it.  Under
// Wine the driver runs in a process of the wineserver's, and a wineserver
// that is not persistent ends, and the driver with it, a few seconds after
// the last Wine program has ended.
#pragma once
#ifdef _WIN32

#include <windows.h>

namespace readersim {

enum class WineServerKind {
    kNotWine,        // a real Windows: the driver runs until stopped
    kPersistent,     // Wine, served by a wineserver started with -p (no time limit)
    kNotPersistent,  // Wine, served by a wineserver that ends with the last program
    kUnknown,        // Wine, but the wineserver's command line was not to be read
};

// Looks for this prefix's wineserver among the host's processes (the
// Unix /proc, through Wine's mapping of the host's file system) and reads its
// command line and environment.  Limits: it needs /proc to be reachable from
// Wine (a drive mapped to the host's root, Z: by default) and the server
// running as the same user; the prefix is compared by its WINEPREFIX (or
// $HOME/.wine), as given.
WineServerKind CheckWineServer();

}  // namespace readersim

#endif  // _WIN32
