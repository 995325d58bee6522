// The tools' output: msvcrt.dll's printf family on its own streams.  Every
// call writes whole lines and flushes them, because scripts read the output
// through a pipe while the tool runs.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// The tool's name, which begins each line on stderr; each tool defines it.
extern const char kToolName[];

// One or more whole lines of printf-formatted text on stdout; the format
// ends each line with "\n".
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line on stderr: the tool's name, ": ", then the message.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-formatted text into `text` of `size` bytes (at least 1), always
// ended with a zero, cut to fit.  False when it was cut.
bool FormatText(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool FormatTextList(char* text, size_t size, const char* format, va_list arguments);
