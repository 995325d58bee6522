// The tools' text for a console: converted from the ANSI code page to the
// console's, and only for a console.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "../../tools/common/console_text.h"

namespace {

std::string Convert(const std::string& text, UINT from, UINT to) {
    std::string out(text.size() * 2 + 1, '\0');
    const size_t length = ConvertCodePage(text.data(), text.size(), from, to, &out[0], out.size());
    out.resize(length);
    return out;
}

TEST(ConsoleText, AnsiTextIsShownInTheConsolesCodePage) {
    struct Case {
        const char* text;
        UINT from;
        UINT to;
        const char* expected;
    };
    // A system message, a module path and a device ID of a localized system,
    // in Windows-1252 (Western ANSI) to 850 and 437 (Western OEM), and back.
    const Case cases[] = {
        {"Zugriff verweigert: C:\\Programme\\Ger\xE4te\\vxcfg.exe", 1252, 850,
         "Zugriff verweigert: C:\\Programme\\Ger\x84te\\vxcfg.exe"},
        {"caf\xE9 \xFC\xDF", 1252, 850, "caf\x82 \x81\xE1"},
        {"caf\xE9", 1252, 437, "caf\x82"},
        {"Ger\x84te", 850, 1252, "Ger\xE4te"},
        {"plain ASCII \\\\.\\vxUsbScan0001", 1252, 850, "plain ASCII \\\\.\\vxUsbScan0001"},
        {"caf\xE9", 1252, 1252, "caf\xE9"},  // same page: as it is
        {"", 1252, 850, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Convert(c.text, c.from, c.to), c.expected) << c.text << " " << c.from << " to " << c.to;
    }
}

TEST(ConsoleText, AConversionThatFailsKeepsTheBytes) {
    // No such code page: the text as it is rather than none.
    EXPECT_EQ(Convert("caf\xE9", 1252, 59999), "caf\xE9");
    // Room for fewer bytes than the text: cut, never beyond the room.
    char out[3] = {'x', 'x', 'x'};
    const size_t length = ConvertCodePage("caf\xE9", 4, 1252, 850, out, 2);
    EXPECT_LE(length, 2u);
    EXPECT_EQ(out[2], 'x');
}

TEST(ConsoleText, FilesAndPipesAreNotConsoles) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    EXPECT_FALSE(IsConsoleHandle(writeEnd));
    EXPECT_FALSE(IsConsoleHandle(readEnd));
    CloseHandle(readEnd);
    CloseHandle(writeEnd);

    char path[MAX_PATH];
    char directory[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof directory, directory), 0u);
    ASSERT_NE(GetTempFileNameA(directory, "vxc", 0, path), 0u);
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(IsConsoleHandle(file));
    CloseHandle(file);

    EXPECT_FALSE(IsConsoleHandle(nullptr));
    EXPECT_FALSE(IsConsoleHandle(INVALID_HANDLE_VALUE));
}

}  // namespace
