#include "device.h"

#include "common/platform_flags.h"

const char kDriverDevicePath[] = "\\\\.\\vxUsbScanPnP";

namespace {

DWORD Probe(const char* path, DWORD share, DWORD flags) {
    const HANDLE device =
        CreateFileA(path, platform::kGenericReadWrite, share, nullptr, platform::kOpenExisting, flags, nullptr);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(device);
    return ERROR_SUCCESS;
}

// Meanings that the driver's device and a reader's path share.
const char* CommonMeaning(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return "access denied: this account may not open it (try again as an administrator)";
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return "in use: another program holds it open, and it admits one at a time";
        case ERROR_NOT_READY:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
            return "the driver is loaded but its device does not answer";
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return "not a valid device name";
        default:
            return nullptr;
    }
}

Line ExplainOpenError(DWORD error, const char* notFound) {
    Line line;
    const char* meaning = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? notFound
                                                                                          : CommonMeaning(error);
    // Codes without a meaning here fall back to the system's own message.
    if (meaning == nullptr) return ExplainError(error);
    FormatText(line.text, sizeof line.text, "error %lu: %s", error, meaning);
    return line;
}

}  // namespace

DWORD ProbeDriverDevice() { return Probe(kDriverDevicePath, 0, platform::kFlagOverlapped); }

DWORD ProbeReaderPath(const char* path) { return Probe(path, platform::kShareReadWrite, 0); }

Line ExplainError(DWORD error) {
    char text[256] = "";
    DWORD length = FormatMessageA(platform::kFormatSystemText, nullptr, error, 0, text,
                                  sizeof text, nullptr);
    if (length >= sizeof text) length = sizeof text - 1;
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        --length;
    }
    text[length] = '\0';
    Line line;
    if (length == 0) {
        FormatText(line.text, sizeof line.text, "error %lu", error);
    } else {
        FormatText(line.text, sizeof line.text, "error %lu: %s", error, text);
    }
    return line;
}

Line ExplainDriverOpenError(DWORD error) {
    return ExplainOpenError(error, "no such device: the reader driver is not installed or not started");
}

Line ExplainReaderOpenError(DWORD error) {
    return ExplainOpenError(error,
                            "no device at this path: the reader is not connected, or its driver did not make the device");
}

Line NoNotificationWarning(DWORD error) {
    Line line;
    FormatText(line.text, sizeof line.text,
               "the reader driver's device %s cannot be opened (%s); no reader arrival or removal will be reported",
               kDriverDevicePath, ExplainDriverOpenError(error).text);
    return line;
}
