// Discovery through the DLL with real registry keys: an instance key whose
// name does not fit the name buffer (128 characters and more) is no reader's,
// and the readers after it are still listed, also when it sorts first.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reader_registry.h"
#include "wine/device_window.h"
#include "wine/dll_client.h"

namespace {

const char kHardwareId[] = "USB\\VID_1A2B&PID_0001";

TEST(DiscoveryThroughTheDll, KeyNamesThatDoNotFitHideNoReader) {
    const std::vector<std::string> tooLong = {"0000" + std::string(124, 'L'), "LongKeyReader0" + std::string(186, 'M'),
                                              "LongKeyReader1" + std::string(136, 'N')};
    const std::vector<std::string> good = {"LongKeyReader0", "LongKeyReader1", std::string(127, 'Z')};
    for (const std::string& name : tooLong) ASSERT_GE(name.size(), 128u);
    const auto removeAll = [&] {
        for (const std::string& name : tooLong) readers::RemoveReaderInstance(name);
        for (const std::string& name : good) readers::RemoveReaderInstance(name);
    };
    removeAll();
    for (const std::string& name : tooLong) {
        ASSERT_TRUE(readers::AddReaderInstance(name, "\\\\.\\vxUsbScanLong", kHardwareId)) << name.size();
    }
    for (const std::string& name : good) {
        ASSERT_TRUE(readers::AddReaderInstance(name, ("\\\\.\\vxUsbScan" + name.substr(0, 20)).c_str(), kHardwareId));
    }

    // The registry lists the name of 128 characters before every reader.
    HKEY legacy = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, readers::InstanceKeyPath("").c_str(), 0, KEY_READ, &legacy),
              ERROR_SUCCESS);
    char first[256] = {};
    DWORD size = sizeof first;
    EXPECT_EQ(RegEnumKeyExA(legacy, 0, first, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(first), tooLong[0]);
    RegCloseKey(legacy);

    DllClient dll;
    ASSERT_TRUE(dll.Load()) << "error " << GetLastError();
    DeviceWindow window;
    const HANDLE registration = dll.Register(window.hwnd());
    ASSERT_NE(registration, nullptr);
    std::vector<std::string> expected;
    for (const std::string& name : good) expected.push_back(readers::ReaderDeviceId(name));
    EXPECT_EQ(dll.ReaderIds(), expected);
    EXPECT_EQ(dll.Unregister(registration), TRUE);
    removeAll();
}

}  // namespace
