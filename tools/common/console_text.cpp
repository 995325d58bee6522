#include "console_text.h"

#include <stdlib.h>
#include <string.h>

#include "../../src/common/platform_flags.h"

bool IsConsoleHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(handle) != platform::kFileTypeCharacter) return false;
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != FALSE;  // fails for a printer or another character device
}

namespace {

size_t CopyAsItIs(const char* text, size_t length, char* out, size_t size) {
    if (length > size) length = size;
    memmove(out, text, length);
    return length;
}

}  // namespace

size_t ConvertCodePage(const char* text, size_t length, UINT from, UINT to, char* out, size_t size) {
    if (length == 0 || from == to || length > 0x7FFFFFF) return CopyAsItIs(text, length, out, size);
    // One UTF-16 unit for each byte at most.
    WCHAR* wide = static_cast<WCHAR*>(malloc(length * sizeof(WCHAR)));
    if (wide == nullptr) return CopyAsItIs(text, length, out, size);
    const int units = MultiByteToWideChar(from, 0, text, static_cast<int>(length), wide, static_cast<int>(length));
    int converted = 0;
    if (units > 0) {
        converted = WideCharToMultiByte(to, 0, wide, units, out, static_cast<int>(size), nullptr, nullptr);
    }
    free(wide);
    if (converted <= 0) return CopyAsItIs(text, length, out, size);
    return static_cast<size_t>(converted);
}
