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

std::string Format(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::string TableText(const Table& rows, int indent) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        for (size_t column = 0; column < row.size(); ++column) {
            if (widths.size() <= column) widths.push_back(0);
            if (row[column].size() > widths[column]) widths[column] = row[column].size();
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line(static_cast<size_t>(indent), ' ');
        for (size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            if (column + 1 < row.size()) line += std::string(widths[column] - row[column].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

std::string Printable(const char* text, size_t length, size_t limit) {
    std::string result;
    for (size_t i = 0; i < length && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            result += static_cast<char>(c);
        } else {
            result += Format("\\x%02X", c);
        }
    }
    if (length > limit) result += "...";
    return result;
}
