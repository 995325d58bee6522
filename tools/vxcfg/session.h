// A registration for device-interface notifications: a hidden top-level
// window of the client's own and the library's notification handle for it.
// Registering is what makes the library build its device tree from the
// registry and start watching the reader driver; unregistering empties the
// tree again.  A process holds one registration at a time.
#pragma once

#include "library.h"

struct Session {
    HWND window;
    HDEVNOTIFY notification;
};

// Creates the window with `procedure` as its window procedure and registers
// it.  False, with the reason printed and nothing left behind, on failure.
bool OpenSession(const VxLibrary& library, WNDPROC procedure, Session* session);

// Unregisters and destroys the window.  False, with the reason printed, when
// the library reports that the unregistration failed.
bool CloseSession(const VxLibrary& library, Session* session);
