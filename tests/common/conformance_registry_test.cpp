// The registry behaviour that discovery and the key functions rely on, checked
// against Wine's real registry and against the host layer's: the same cases
// must pass on both.  Everything happens below a scratch key that each case
// creates and deletes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "support/reader_registry.h"
#ifndef _WIN32
#include <hostwin/control.h>
#include <hostwin/registry_control.h>
#endif

namespace {

const char kScratch[] = "Software\\vxCfgMgrTests\\Registry";

class RegistryConformance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(readers::DeleteKeyTree(HKEY_LOCAL_MACHINE, kScratch));
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kScratch, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &scratch_, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    }

    void TearDown() override {
        if (scratch_ != nullptr) {
            EXPECT_EQ(RegCloseKey(scratch_), ERROR_SUCCESS);
        }
        EXPECT_TRUE(readers::DeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\vxCfgMgrTests"));
#ifndef _WIN32
        EXPECT_EQ(hostwin::OpenKeyCount(), 0u) << "a case left a key open";
        hostwin::ResetRegistry();
#endif
    }

    // Creates a subkey of the scratch key and closes it.
    void Create(const std::string& name) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(scratch_, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS)
            << name;
        RegCloseKey(key);
    }

    void Set(const char* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExA(scratch_, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }

    HKEY scratch_ = nullptr;
};

TEST_F(RegistryConformance, OpenIgnoresCaseAndAcceptsAFinalBackslash) {
    Create("Alpha");
    for (const char* path : {"Software\\vxCfgMgrTests\\Registry\\Alpha", "SOFTWARE\\VXCFGMGRTESTS\\REGISTRY\\ALPHA",
                             "software\\vxcfgmgrtests\\registry\\alpha\\", "Software\\vxCfgMgrTests\\Registry\\"}) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS) << path;
        EXPECT_NE(key, nullptr) << path;
        if (key != nullptr) RegCloseKey(key);
    }
}

TEST_F(RegistryConformance, MissingKeyIsNotFoundAndGivesNoKey) {
    HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(RegOpenKeyExA(scratch_, "Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
}

// Subkeys come back sorted by name, letters without regard to case, whatever
// the order in which they were created; discovery's reader order is this order.
TEST_F(RegistryConformance, EnumerationIsInNameOrderNotCreationOrder) {
    for (const char* name : {"Zeta", "alpha", "0002", "Mid", "0001", "alphabet"}) Create(name);
    const std::vector<std::string> expected = {"0001", "0002", "alpha", "alphabet", "Mid", "Zeta"};
    for (DWORD index = 0; index < expected.size(); ++index) {
        char name[128];
        DWORD size = sizeof name;
        ASSERT_EQ(RegEnumKeyExA(scratch_, index, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(std::string(name), expected[index]) << index;
        EXPECT_EQ(size, expected[index].size()) << "the size on return leaves out the terminator";
    }
    char name[128];
    DWORD size = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(scratch_, static_cast<DWORD>(expected.size()), name, &size, nullptr, nullptr, nullptr,
                            nullptr),
              ERROR_NO_MORE_ITEMS);
}

// A name of 127 characters fits a 128-character buffer; one of 128 does not,
// and the size and the buffer are then left as they were.
TEST_F(RegistryConformance, NameThatDoesNotFitGivesMoreDataAndLeavesTheBuffer) {
    const std::string fits(127, 'A');
    const std::string tooLong(128, 'B');
    Create(fits);
    Create(tooLong);

    char name[128];
    DWORD size = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(scratch_, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), fits);
    EXPECT_EQ(size, 127u);

    std::memset(name, 'x', sizeof name);
    size = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(scratch_, 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(size, 128u);
    EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, 'x'));

    // Room for the characters but not the terminator is too small as well.
    Create("Zed");
    char small[3];
    std::memset(small, 'x', sizeof small);
    size = 3;
    EXPECT_EQ(RegEnumKeyExA(scratch_, 2, small, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::string(small, 3), "xxx");
}

struct ValueCase {
    const char* what;
    DWORD type;
    std::string data;
};

// Data of every type is read back as the bytes that were written, with their
// type and their exact size, a terminator only when one was written.
TEST_F(RegistryConformance, ValuesOfAnyTypeReadBackAsTheirBytes) {
    const ValueCase cases[] = {
        {"text with its zero", REG_SZ, std::string("\\\\.\\vxUsbScan0", 15)},
        {"bytes without a terminator", REG_BINARY, "\\\\.\\x"},
        {"a number", REG_DWORD, std::string("\x44\x43\x42\x41", 4)},
        {"a list", REG_MULTI_SZ, std::string("USB\\VID_1\0x\0\0", 13)},
        {"expandable text", REG_EXPAND_SZ, std::string("USB\\VID", 8)},
        {"no type", REG_NONE, "USB\\VID_0"},
        {"empty", REG_SZ, ""},
    };
    for (const ValueCase& c : cases) {
        Set("V", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
        BYTE buffer[128];
        std::memset(buffer, 'Q', sizeof buffer);
        DWORD type = 0xFFFF;
        DWORD size = sizeof buffer;
        ASSERT_EQ(RegQueryValueExA(scratch_, "v", nullptr, &type, buffer, &size), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(type, c.type) << c.what;
        EXPECT_EQ(size, c.data.size()) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.data.size()), c.data) << c.what;
        EXPECT_EQ(buffer[c.data.size()], 'Q') << c.what << ": nothing written after the data";
    }
}

// A buffer exactly as large as the data is enough; one byte less gives
// ERROR_MORE_DATA with the size the data needs.  A null data pointer asks for
// the size alone.
TEST_F(RegistryConformance, SizeBoundaryOfTheValueBuffer) {
    const std::string data(128, 'A');
    Set("Exact", REG_BINARY, data.data(), 128);
    const std::string over(129, 'B');
    Set("Over", REG_BINARY, over.data(), 129);

    BYTE buffer[128];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(scratch_, "Exact", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 128u);

    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(scratch_, "Over", nullptr, nullptr, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 129u);

    size = 127;
    EXPECT_EQ(RegQueryValueExA(scratch_, "Exact", nullptr, nullptr, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 128u);

    DWORD type = 0;
    size = 0;
    EXPECT_EQ(RegQueryValueExA(scratch_, "Over", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 129u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
}

TEST_F(RegistryConformance, MissingValueIsNotFoundAndLeavesTheBuffer) {
    Set("Present", REG_SZ, "x", 2);
    BYTE buffer[16];
    std::memset(buffer, 'Q', sizeof buffer);
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(scratch_, "Absent", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(buffer[0], 'Q');
    EXPECT_EQ(RegDeleteValueA(scratch_, "PRESENT"), ERROR_SUCCESS) << "value names ignore case too";
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(scratch_, "Present", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
}

// The access asked for at the open is what the handle may do.
TEST_F(RegistryConformance, HandleAllowsOnlyTheAccessItWasOpenedFor) {
    Set("V", REG_SZ, "x", 2);
    HKEY writeOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kScratch, 0, KEY_SET_VALUE, &writeOnly), ERROR_SUCCESS);
    BYTE buffer[16];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(writeOnly, "V", nullptr, nullptr, buffer, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(writeOnly);
}

// A key deleted while a handle to it is open: the handle still closes, every
// other use of it reports the deletion, and the key is gone for new opens.
TEST_F(RegistryConformance, KeyDeletedWhileOpen) {
    Create("Doomed");
    HKEY open = nullptr;
    ASSERT_EQ(RegOpenKeyExA(scratch_, "Doomed", 0, KEY_READ, &open), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(scratch_, "DOOMED"), ERROR_SUCCESS);

    BYTE buffer[16];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(open, "CreateFileName", nullptr, nullptr, buffer, &size), ERROR_KEY_DELETED);
    char name[16];
    size = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(open, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    HKEY again = nullptr;
    EXPECT_EQ(RegOpenKeyExA(scratch_, "Doomed", 0, KEY_READ, &again), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(open), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(open), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryConformance, KeyWithSubkeysIsNotDeleted) {
    Create("Outer\\Inner");
    EXPECT_EQ(RegDeleteKeyA(scratch_, "Outer"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(scratch_, "Outer\\Inner"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(scratch_, "Outer"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(scratch_, "Outer"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryConformance, CreateReportsWhetherTheKeyIsNew) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(scratch_, "Fresh", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(scratch_, "FRESH\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
}

}  // namespace
