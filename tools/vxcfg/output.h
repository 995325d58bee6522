// The client's output.  Every line goes out at once (stdout is flushed after
// each call), because scripts read the watch output through a pipe.
#pragma once

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// One or more whole lines of printf-formatted text on stdout; the format
// ends each line with "\n".
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line on stderr, "vxcfg: " followed by the message.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
