// The client's output.  Every line goes out at once (stdout is flushed after
// each call), because scripts read the watch output through a pipe.
#pragma once

#include <string>
#include <vector>

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// One or more whole lines of printf-formatted text on stdout; the format
// ends each line with "\n".
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line on stderr, "vxcfg: " followed by the message.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-formatted text as a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Rows of cells, each column as wide as its widest cell (the last one is not
// padded), two spaces between columns and `indent` spaces before each row.
typedef std::vector<std::vector<std::string>> Table;
std::string TableText(const Table& rows, int indent);

// Text from outside (a registry value, a key name) fit for one line: at most
// `limit` bytes of it, printable ASCII as it is, other bytes as \xNN, and
// "..." when it was cut.
std::string Printable(const char* text, size_t length, size_t limit);
