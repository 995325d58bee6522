// The one place that chooses the platform headers: the SDK for the target
// build, the project's own Win32 layer for the host build.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <process.h>  // _beginthreadex
#else
#include <hostwin/win32.h>
#endif
