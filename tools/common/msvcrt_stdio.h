// Included ahead of every source of the tools (-include): the printf family
// of msvcrt.dll itself.  libstdc++'s configuration switches the mingw-w64
// headers to the toolchain's own printf (libmingwex) as soon as any C++
// header is read, so stdio.h is read here first, with the switch off.
//
// The headers' stdin, stdout and stderr go through a helper in the static
// part of the import library; they are taken away so that a use of them does
// not compile, and the tools name msvcrt.dll's stream table (_iob) through
// StandardOutput() and StandardError() instead.
#pragma once

#define __USE_MINGW_ANSI_STDIO 0
#include <stdio.h>

#undef stdin
#undef stdout
#undef stderr

inline FILE* StandardOutput() { return &_iob[1]; }
inline FILE* StandardError() { return &_iob[2]; }
