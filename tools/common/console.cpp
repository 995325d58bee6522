#include "console.h"

void Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vfprintf(StandardOutput(), format, arguments);
    va_end(arguments);
    fflush(StandardOutput());
}

void PrintError(const char* format, ...) {
    fflush(StandardOutput());
    fprintf(StandardError(), "%s: ", kToolName);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(StandardError(), format, arguments);
    va_end(arguments);
    fputc('\n', StandardError());
    fflush(StandardError());
}

bool FormatTextList(char* text, size_t size, const char* format, va_list arguments) {
    // msvcrt's _vsnprintf answers a negative count when it had to cut, and
    // leaves the text unterminated when it fills the buffer exactly.
    const int written = _vsnprintf(text, size - 1, format, arguments);
    text[size - 1] = '\0';
    if (written >= 0) text[written] = '\0';
    return written >= 0;
}

bool FormatText(char* text, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool fits = FormatTextList(text, size, format, arguments);
    va_end(arguments);
    return fits;
}
