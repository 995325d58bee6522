/*
 * Turns argv into a command and its checked arguments by matching words against the tables in
 * ToolSyntax. ParseCommandLine answers help and version requests first, then finds the command,
 * looks for a help word in the rest of the line, and only then has ParseArguments sort what
 * follows into positional arguments, flags and values. The results are pointers into argv and the
 * syntax tables, not copies, so both must outlive the CommandArguments. Refusals go through
 * RefuseLine or Refuse, which print one line and return kExitUsage.
 */
#include "command_line.h"

#include <stdarg.h>
#include <string.h>

#include "console.h"

namespace {

// Changes only A to Z, whatever the locale; other bytes compare as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsHelpWord(const char* given) {
    return IsWord(given, "--help") || IsWord(given, "-h") || strcmp(given, "/?") == 0;
}

// The entry of `names` that `given` spells (up to `length` bytes of it), or null.
const char* FindOption(const char* const* names, const char* given, size_t length) {
    // The table ends at its first null or after kMaxOptions entries, so a full table needs no
    // closing null.
    for (size_t i = 0; i < kMaxOptions && names[i] != nullptr; ++i) {
        const char* name = names[i];
        // Comparing lengths first rules out abbreviations ("--pa" is not "--path") and keeps the
        // loop below within both texts.
        if (strlen(name) != length) continue;
        size_t j = 0;
        while (j < length && Lower(given[j]) == Lower(name[j])) ++j;
        // Returns the table's pointer rather than the user's text, so what is stored and printed
        // has the table's spelling.
        if (j == length) return name;
    }
    return nullptr;
}

const CommandSyntax* FindCommand(const ToolSyntax& tool, const char* given) {
    for (size_t i = 0; i < tool.commandCount; ++i) {
        if (IsWord(given, tool.commands[i].name)) return &tool.commands[i];
    }
    return nullptr;
}

// A refusal of the command line as a whole (no command, an unknown one), or
// of what follows "help" or "--version".
int RefuseLine(const ToolSyntax& tool, const char* context, const char* problem) {
    if (context == nullptr) {
        PrintError("%s (%s --help lists the commands)", problem, tool.name);
    } else {
        PrintError("%s: %s (%s --help lists the commands)", context, problem, tool.name);
    }
    return kExitUsage;
}

// A refusal of a command's arguments.
int Refuse(const ToolSyntax& tool, const char* command, const char* problem) {
    // PrintError puts the tool's name in front, so this text begins with the command.
    PrintError("%s: %s (%s help %s shows its usage)", command, problem, tool.name, command);
    return kExitUsage;
}

void PrintCommandHelp(const ToolSyntax& tool, const CommandSyntax& command) {
    Print("usage: %s %s\n\n%s\n%s", tool.name, command.usage, command.help, tool.exitStatus);
}

// An argument that asks for an option: "--word" or "-x", not "-" alone.
bool LooksLikeOption(const char* given) { return given[0] == '-' && given[1] != '\0'; }

// The command's arguments, argv[first..]; false with the refusal printed.
bool ParseArguments(const ToolSyntax& tool, const CommandSyntax& command, int first, int argc, char** argv,
                    CommandArguments* parsed) {
    char problem[384];
    for (int i = first; i < argc; ++i) {
        const char* given = argv[i];
        if (!LooksLikeOption(given)) {
            // Two limits apply: the command's own and the size of the array. A command that
            // allowed ten arguments would still be refused its ninth.
            if (parsed->argumentCount == command.maxArguments || parsed->argumentCount == kMaxOptions) {
                FormatText(problem, sizeof problem, "unexpected argument \"%s\"", given);
                Refuse(tool, command.name, problem);
                return false;
            }
            parsed->arguments[parsed->argumentCount++] = given;
            continue;
        }
        // Only the first "=" splits: "--path=a=b" has length 6, which matches "--path", and the
        // value "a=b".
        const char* equals = strchr(given, '=');
        const size_t length = equals != nullptr ? static_cast<size_t>(equals - given) : strlen(given);
        if (const char* flag = FindOption(command.flagOptions, given, length)) {
            if (equals != nullptr) {
                FormatText(problem, sizeof problem, "%s takes no value", flag);
                Refuse(tool, command.name, problem);
                return false;
            }
            if (parsed->flagCount < kMaxOptions) parsed->flags[parsed->flagCount++] = flag;
            continue;
        }
        const char* option = FindOption(command.valueOptions, given, length);
        if (option == nullptr) {
            // Prints only the part before "=", since the value is not what is wrong.
            FormatText(problem, sizeof problem, "unknown option \"%.*s\"", static_cast<int>(length), given);
            Refuse(tool, command.name, problem);
            return false;
        }
        // Without "=", the next argument is the value even if it begins with "-", and ++i keeps
        // the loop from reading it again. "--path=" gives an empty value, which is accepted; only
        // the end of the line gives null.
        const char* value = equals != nullptr ? equals + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (value == nullptr) {
            FormatText(problem, sizeof problem, "%s needs a value", option);
            Refuse(tool, command.name, problem);
            return false;
        }
        // Both spellings have become the table's by now, so "--PATH a --path b" is caught too.
        if (parsed->Value(option) != nullptr) {
            FormatText(problem, sizeof problem, "%s given twice", option);
            Refuse(tool, command.name, problem);
            return false;
        }
        // The bound is not reached in practice: each option is stored once and the table has at
        // most kMaxOptions of them.
        if (parsed->valueCount < kMaxOptions) parsed->values[parsed->valueCount++] = OptionValue{option, value};
    }
    // Checked after the loop, so a bad option is reported before a missing argument.
    if (parsed->argumentCount < command.minArguments) {
        Refuse(tool, command.name, "missing argument");
        return false;
    }
    return true;
}

// "help" with or without a command, and "--version": what they print, or
// their refusal.
int RunHelp(const ToolSyntax& tool, int argc, char** argv) {
    // The other help words arrive here as well, so "--help plug" does the same as "help plug".
    if (argc <= 2) {
        Print("%s%s", tool.help, tool.exitStatus);
        return 0;
    }
    const CommandSyntax* command = FindCommand(tool, argv[2]);
    char problem[384];
    if (command == nullptr) {
        FormatText(problem, sizeof problem, "unknown command \"%s\"", argv[2]);
        return RefuseLine(tool, nullptr, problem);
    }
    if (argc > 3) {
        FormatText(problem, sizeof problem, "unexpected argument \"%s\"", argv[3]);
        return RefuseLine(tool, "help", problem);
    }
    PrintCommandHelp(tool, *command);
    return 0;
}

int RunVersion(const ToolSyntax& tool, int argc, char** argv) {
    if (argc > 2) {
        char problem[384];
        FormatText(problem, sizeof problem, "unexpected argument \"%s\"", argv[2]);
        return RefuseLine(tool, "--version", problem);
    }
    Print("%s\n", tool.version);
    return 0;
}

}  // namespace

// The texts advance together, and an ending null differs from every other byte, so a mere prefix
// fails the first test. Reaching a null in one therefore means that both have ended.
bool IsWord(const char* given, const char* word) {
    for (;; ++given, ++word) {
        if (Lower(*given) != Lower(*word)) return false;
        if (*given == '\0') return true;
    }
}

// Compares exactly, unlike the parsing: callers must pass the table's spelling, whatever case the
// user typed.
const char* CommandArguments::Value(const char* option) const {
    for (size_t i = 0; i < valueCount; ++i) {
        if (strcmp(values[i].option, option) == 0) return values[i].value;
    }
    return nullptr;
}

// An option given with an empty value counts as given, so the fallback is not used.
const char* CommandArguments::ValueOr(const char* option, const char* fallback) const {
    const char* value = Value(option);
    return value != nullptr ? value : fallback;
}

bool CommandArguments::HasFlag(const char* flag) const {
    for (size_t i = 0; i < flagCount; ++i) {
        if (strcmp(flags[i], flag) == 0) return true;
    }
    return false;
}

const CommandSyntax* ParseCommandLine(const ToolSyntax& tool, int argc, char** argv, CommandArguments* parsed,
                                      int* exitCode) {
    // Clearing first leaves the counts at zero on the paths that return before parsing, and the
    // usage status set next lets a refusal simply return null.
    memset(parsed, 0, sizeof *parsed);
    *exitCode = kExitUsage;
    if (argc < 2) {
        RefuseLine(tool, nullptr, "no command given");
        return nullptr;
    }
    const char* given = argv[1];
    if (IsHelpWord(given) || IsWord(given, "help")) {
        *exitCode = RunHelp(tool, argc, argv);
        return nullptr;
    }
    if (IsWord(given, "--version")) {
        *exitCode = RunVersion(tool, argc, argv);
        return nullptr;
    }
    const CommandSyntax* command = FindCommand(tool, given);
    if (command == nullptr) {
        char problem[384];
        FormatText(problem, sizeof problem, "unknown command \"%s\"", given);
        RefuseLine(tool, nullptr, problem);
        return nullptr;
    }
    // Runs before the arguments are checked, so "plug --bogus --help" prints help instead of a
    // refusal. A help word standing as an option's separate value also counts; "--path=-h" does
    // not, because whole arguments are compared.
    for (int i = 2; i < argc; ++i) {
        if (IsHelpWord(argv[i])) {
            PrintCommandHelp(tool, *command);
            *exitCode = 0;
            return nullptr;
        }
    }
    // *exitCode still holds kExitUsage here, which is what a refusal must report.
    if (!ParseArguments(tool, *command, 2, argc, argv, parsed)) return nullptr;
    *exitCode = 0;
    return command;
}

// The message is cut to 383 characters if longer, and the command is still refused.
int RefuseArguments(const ToolSyntax& tool, const CommandSyntax& command, const char* format, ...) {
    char problem[384];
    va_list arguments;
    va_start(arguments, format);
    FormatTextList(problem, sizeof problem, format, arguments);
    va_end(arguments);
    return Refuse(tool, command.name, problem);
}
