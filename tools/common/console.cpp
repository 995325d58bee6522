#include "console.h"

#include <stdlib.h>
#include <windows.h>

#include "console_text.h"

namespace {

// Whether each stream goes to a console, told once: a stream is redirected
// or not for the whole run.
enum class Target { kUnknown, kConsole, kOther };
Target g_targets[2] = {Target::kUnknown, Target::kUnknown};

bool GoesToConsole(int stream) {
    Target& target = g_targets[stream];
    if (target == Target::kUnknown) {
        const HANDLE handle = GetStdHandle(stream == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
        target = IsConsoleHandle(handle) ? Target::kConsole : Target::kOther;
    }
    return target == Target::kConsole;
}

FILE* StreamOf(int stream) { return stream == 0 ? StandardOutput() : StandardError(); }

// Text to a console in one write: msvcrt's stream, unbuffered on a console,
// would hand it over byte by byte, splitting a character of two bytes.
void WriteWhole(int stream, const char* text, size_t length) {
    FILE* file = StreamOf(stream);
    fflush(file);
    const HANDLE handle = GetStdHandle(stream == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr) || written == 0) {
            fwrite(text, 1, length, file);  // the stream's own way, rather than nothing
            return;
        }
        text += written;
        length -= written;
    }
}

// printf-formatted text to a stream: to a console in the console's code
// page, elsewhere as it is.
void WriteFormatted(int stream, const char* format, va_list arguments) {
    FILE* file = StreamOf(stream);
    if (!GoesToConsole(stream)) {
        vfprintf(file, format, arguments);
        return;
    }
    // The whole text first (msvcrt's _vsnprintf answers a negative count
    // while it does not fit), then converted.
    char fixed[1024];
    char* text = fixed;
    size_t size = sizeof fixed;
    int length = -1;
    for (;;) {
        va_list copy;
        va_copy(copy, arguments);
        length = _vsnprintf(text, size, format, copy);
        va_end(copy);
        if (length >= 0 && static_cast<size_t>(length) < size) break;
        if (text != fixed) free(text);
        text = nullptr;
        if (size >= 1024 * 1024) break;  // far beyond any line of the tools
        size *= 4;
        text = static_cast<char*>(malloc(size));
        if (text == nullptr) break;
    }
    if (text == nullptr) {
        vfprintf(file, format, arguments);  // no memory: the text as it is rather than none
        return;
    }
    const size_t room = static_cast<size_t>(length) * 2;
    char* converted = room != 0 ? static_cast<char*>(malloc(room)) : nullptr;
    if (converted != nullptr) {
        const size_t count = ConvertCodePage(text, static_cast<size_t>(length), GetACP(), GetConsoleOutputCP(),
                                             converted, room);
        WriteWhole(stream, converted, count);
        free(converted);
    } else {
        WriteWhole(stream, text, static_cast<size_t>(length));
    }
    if (text != fixed) free(text);
}

void WriteText(int stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WriteText(int stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteFormatted(stream, format, arguments);
    va_end(arguments);
}

}  // namespace

void Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WriteFormatted(0, format, arguments);
    va_end(arguments);
    fflush(StandardOutput());
}

void PrintError(const char* format, ...) {
    fflush(StandardOutput());
    WriteText(1, "%s: ", kToolName);
    va_list arguments;
    va_start(arguments, format);
    WriteFormatted(1, format, arguments);
    va_end(arguments);
    WriteText(1, "\n");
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
