#include "output.h"

#include <cstdarg>
#include <cstdio>

void Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

void PrintError(const char* format, ...) {
    std::fflush(stdout);
    std::fputs("vxcfg: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
