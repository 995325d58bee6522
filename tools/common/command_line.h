// The command line that both tools share:
//   TOOL COMMAND [ARGUMENTS] [--option VALUE | --option=VALUE | --flag]
//   TOOL --help | -h | /? | help     the tool's help
//   TOOL help COMMAND                the command's help, as COMMAND --help gives it
//   TOOL --version                   the tool's own version
// Commands and options are words compared without regard to ASCII case, as
// the platform's own tools compare them.  Every refusal is one line on
// stderr, "TOOL: COMMAND: what is wrong (TOOL help COMMAND shows its usage)",
// and exit status 2.
#pragma once

#include <stddef.h>

constexpr int kExitUsage = 2;
// The most positional arguments kept, and options of each kind, per command.
constexpr size_t kMaxOptions = 8;

struct CommandSyntax {
    const char* name;
    const char* usage;  // what follows the tool's name, e.g. "plug NAME [--path PATH]"
    const char* help;   // the command's help: lines, each ended with "\n"
    size_t minArguments;
    size_t maxArguments;
    const char* valueOptions[kMaxOptions];  // as spelled in messages, e.g. "--path"
    const char* flagOptions[kMaxOptions];
};

struct ToolSyntax {
    const char* name;
    const char* version;
    const char* help;        // the tool's whole help, which the exit statuses follow
    const char* exitStatus;  // the lines on exit statuses, shown with every help
    const CommandSyntax* commands;
    size_t commandCount;
};

struct OptionValue {
    const char* option;  // the syntax's own spelling
    const char* value;
};

struct CommandArguments {
    const char* arguments[kMaxOptions];
    size_t argumentCount;
    OptionValue values[kMaxOptions];
    size_t valueCount;
    const char* flags[kMaxOptions];
    size_t flagCount;

    // The value given for `option` (spelled as in the syntax), or null.
    const char* Value(const char* option) const;
    const char* ValueOr(const char* option, const char* fallback) const;
    bool HasFlag(const char* flag) const;
    // The nth positional argument, or null.
    const char* Argument(size_t index) const { return index < argumentCount ? arguments[index] : nullptr; }
};

// Whether `given` is `word`, ASCII letters compared without regard to case.
bool IsWord(const char* given, const char* word);

// Reads the command line.  The command to run, with its arguments in
// `parsed`; or null when there is nothing to run: help or the version was
// printed (*exitCode 0) or the line was refused with its message printed
// (*exitCode kExitUsage).
const CommandSyntax* ParseCommandLine(const ToolSyntax& tool, int argc, char** argv, CommandArguments* parsed,
                                      int* exitCode);

// A refusal of a command's arguments found by the command itself: one line
// on stderr in the shared wording.  Returns kExitUsage.
int RefuseArguments(const ToolSyntax& tool, const CommandSyntax& command, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
