// Text for a console: the tools' text is in the ANSI code page (the system's
// messages, module paths, registry values), while a console shows its own
// code page, the OEM one on a default NT 4.0 (850 or 437 where the ANSI one
// is 1252).  Text that goes to a console is converted; text that goes to a
// file or a pipe is written as it is, for the program that reads it.
#pragma once

#include <windows.h>

#include <stddef.h>

// Whether `handle` is a console's screen buffer (not a file, a pipe or a
// printer).
bool IsConsoleHandle(HANDLE handle);

// `length` bytes of `text` in code page `from` into `out` (`size` bytes) in
// code page `to`, through UTF-16, each character the second page lacks as
// its default character.  The converted length, or `length` with the text
// copied as it is when the pages are the same or the conversion fails (the
// original bytes then show as they are).  `out` holds at least `length`
// bytes: a character of an ANSI or OEM page is one or two bytes in both.
size_t ConvertCodePage(const char* text, size_t length, UINT from, UINT to, char* out, size_t size);
