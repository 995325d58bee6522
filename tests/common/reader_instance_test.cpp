// The verdict on one instance key, with its reason, against real registry
// keys: every way an instance is refused names the first test it failed, and
// the verdict is the one that discovery acts on.
#include <string>

#include "store/discovery.h"
#include "store/reader_instance.h"
#include "support/store_fixture.h"

namespace {

// Examines one instance key at a time and checks the reason, size and error in the verdict of
// ExamineReaderInstance. Each table case rewrites instance 0000, asks for the verdict, then checks
// that IsReaderInstance and a full BuildStore come to the same answer. The tests reach the
// instances through a handle to the legacy key that the fixture opens on first use and closes in
// its teardown. Failing registry calls are simulated in a last test that is built only outside
// Windows.
const char kPath[] = "\\\\.\\vxUsbScan0";
const char kHardwareId[] = "USB\\VID_1A2B&PID_0001";

struct Value {
    bool present;
    DWORD type;
    std::string bytes;  // written exactly
};

// Makes Write skip the value, which gives a "missing" reason; a value present with no bytes is
// "too short" instead.
const Value kMissing = {false, REG_NONE, ""};
Value Sz(const std::string& text) { return {true, REG_SZ, text + std::string(1, '\0')}; }
Value Bin(const std::string& bytes) { return {true, REG_BINARY, bytes}; }

struct VerdictCase {
    const char* what;
    Value createFileName;
    Value hardwareId;
    InstanceReason reason;
    // Counted in bytes with any terminator, and nonzero only where a value was read and refused
    // for its length or prefix. It is 0 for an accepted instance, for a missing value, and for a
    // path of no bytes.
    DWORD size;  // the size the verdict reports
};

// Lets a failed comparison print words in place of enumerator numbers. There is no default label,
// so a compiler that warns of unhandled enumerators can point out a reason added later.
const char* ReasonName(InstanceReason reason) {
    switch (reason) {
        case InstanceReason::kAccepted: return "accepted";
        case InstanceReason::kKeyNotOpened: return "key not opened";
        case InstanceReason::kPathMissing: return "path missing";
        case InstanceReason::kPathUnreadable: return "path unreadable";
        case InstanceReason::kPathTooLong: return "path too long";
        case InstanceReason::kPathTooShort: return "path too short";
        case InstanceReason::kPathWrongPrefix: return "path wrong prefix";
        case InstanceReason::kHardwareIdMissing: return "hardware ID missing";
        case InstanceReason::kHardwareIdUnreadable: return "hardware ID unreadable";
        case InstanceReason::kHardwareIdTooLong: return "hardware ID too long";
        case InstanceReason::kHardwareIdTooShort: return "hardware ID too short";
        case InstanceReason::kHardwareIdWrongPrefix: return "hardware ID wrong prefix";
    }
    return "?";
}

class ReaderInstanceVerdict : public ReaderStoreTest {
protected:
    // The test framework calls just this override, so the base fixture's teardown has to be called
    // from here.
    void TearDown() override {
        if (legacy_ != nullptr) RegCloseKey(legacy_);
        ReaderStoreTest::TearDown();
    }

    // Opens the key on first use and keeps the handle for later calls. The tests call it after
    // adding an instance, when the key is sure to exist. It uses EXPECT because an ASSERT cannot
    // stand in a function that returns a value.
    HKEY Legacy() {
        if (legacy_ == nullptr) {
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLegacyReadersKey, 0, KEY_READ, &legacy_), ERROR_SUCCESS);
        }
        return legacy_;
    }

    static void Write(const char* name, const Value& value) {
        if (!value.present) return;
        ASSERT_TRUE(readers::SetInstanceValue("0000", name, value.type, value.bytes.data(),
                                              static_cast<DWORD>(value.bytes.size())));
    }

    // Owned by the fixture. Code that closes it early must also set it back to null, or Legacy
    // would hand out a closed handle and TearDown would close it twice.
    HKEY legacy_ = nullptr;
};

TEST_F(ReaderInstanceVerdict, NamesTheFirstTestThatRefusesTheInstance) {
    const std::string path127 = "\\\\.\\" + std::string(123, 'p');  // 128 bytes with the zero
    const std::string id127 = "USB\\VID" + std::string(120, 'h');
    using R = InstanceReason;
    // The order of the tests shows where both values are bad: with a wrong path and no hardware ID
    // the path is named. Length comes before prefix, so C:\xy, at 5 characters and a zero, reaches
    // the minimum of 6 bytes and fails on its prefix. A value of 128 bytes without a zero counts
    // as too long although it is no larger than the accepted one.
    const VerdictCase cases[] = {
        {"a good instance", Sz(kPath), Sz(kHardwareId), R::kAccepted, 0},
        {"prefixes in lower case", Sz("\\\\.\\vxusbscan0"), Sz("usb\\vid_1a2b"), R::kAccepted, 0},
        {"both values of 128 bytes with their zero", Sz(path127), Sz(id127), R::kAccepted, 0},
        {"no device path", kMissing, Sz(kHardwareId), R::kPathMissing, 0},
        {"no device path and no hardware ID: the path is tested first", kMissing, kMissing, R::kPathMissing, 0},
        {"device path prefix alone (5 bytes)", Sz("\\\\.\\"), Sz(kHardwareId), R::kPathTooShort, 5},
        {"empty device path", Bin(""), Sz(kHardwareId), R::kPathTooShort, 0},
        {"device path of 129 bytes", Sz(path127 + "q"), Sz(kHardwareId), R::kPathTooLong, 129},
        {"device path filling 128 bytes without a zero", Bin(path127 + "q"), Sz(kHardwareId), R::kPathTooLong, 128},
        {"device path not beginning \\\\.\\", Sz("C:\\vxUsbScan0"), Sz(kHardwareId), R::kPathWrongPrefix, 14},
        {"wrong device path and no hardware ID", Sz("C:\\xy"), kMissing, R::kPathWrongPrefix, 6},
        {"no hardware ID", Sz(kPath), kMissing, R::kHardwareIdMissing, 0},
        {"empty hardware ID", Sz(kPath), Sz(""), R::kHardwareIdTooShort, 1},
        {"hardware ID one letter short", Sz(kPath), Bin("USB\\VI"), R::kHardwareIdTooShort, 6},
        {"hardware ID beginning otherwise", Sz(kPath), Sz("PCI\\VEN_1234"), R::kHardwareIdWrongPrefix, 13},
        {"hardware ID filling 128 bytes without a zero", Sz(kPath), Bin(id127 + "h"), R::kHardwareIdTooLong, 128},
        {"hardware ID far longer than the buffer", Sz(kPath), Sz(id127 + std::string(200, 'h')),
         R::kHardwareIdTooLong, 328},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(readers::RemoveAllReaderInstances());
        ASSERT_TRUE(readers::AddReaderInstance("0000", nullptr, nullptr));
        Write("CreateFileName", c.createFileName);
        Write("HardwareID", c.hardwareId);
        // Drops the handle from the previous case, so that each case opens the legacy key anew
        // after its instance was written.
        if (legacy_ != nullptr) RegCloseKey(legacy_);
        legacy_ = nullptr;

        const InstanceVerdict verdict = ExamineReaderInstance(Legacy(), "0000");
        EXPECT_STREQ(ReasonName(verdict.reason), ReasonName(c.reason));
        // The size is that of the stored value, not of the part that fits: 127 + 200 characters
        // and a zero give 328.
        EXPECT_EQ(verdict.size, c.size);
        EXPECT_EQ(IsReaderInstance(Legacy(), "0000"), c.reason == R::kAccepted ? TRUE : FALSE);

        // Discovery acts on the same verdict.
        ASSERT_NE(BuildStore(), nullptr);
        // Instance 0000 is the only one in the registry, so the hub has one child or none.
        EXPECT_EQ(tree::ChildrenOf(tree::Hub()).size(), c.reason == R::kAccepted ? 1u : 0u);
        EXPECT_TRUE(DestroyStore());
    }
}

TEST_F(ReaderInstanceVerdict, AKeyThatCannotBeOpenedCarriesTheRegistryError) {
    ASSERT_TRUE(readers::AddReaderInstance("0001", kPath, kHardwareId));
    // The parent key is open and 0002 was never added, so the error is the registry's own for a
    // key that is not there.
    const InstanceVerdict missing = ExamineReaderInstance(Legacy(), "0002");
    EXPECT_EQ(missing.reason, InstanceReason::kKeyNotOpened);
    EXPECT_EQ(missing.error, ERROR_FILE_NOT_FOUND);
    // A null parent or a null name gives the same reason as a failed open; the error is not
    // checked for these two.
    EXPECT_EQ(ExamineReaderInstance(nullptr, "0001").reason, InstanceReason::kKeyNotOpened);
    EXPECT_EQ(ExamineReaderInstance(Legacy(), nullptr).reason, InstanceReason::kKeyNotOpened);
    EXPECT_EQ(ExamineReaderInstance(Legacy(), "0001").reason, InstanceReason::kAccepted);
}

#ifndef _WIN32
// Registry failures that Wine cannot produce on demand: the open of the
// instance key and each value's read.  Every key opened is closed again.
TEST_F(ReaderInstanceVerdict, RegistryFailuresAreReasonsWithTheirError) {
    ASSERT_TRUE(readers::AddReaderInstance("0001", kPath, kHardwareId));
    HKEY legacy = Legacy();
    // Counted after Legacy has opened its handle, so that handle is part of the baseline and a
    // surplus later is a key left open by the examination.
    const size_t keysBefore = hostwin::OpenKeyCount();
    struct FaultCase {
        const char* function;
        // Counted from one. The first RegQueryValueExA reads the device path and the second the
        // hardware ID, which is why the same function gives two different reasons.
        unsigned nth;
        InstanceReason reason;
    };
    const FaultCase cases[] = {
        {"RegOpenKeyExA", 1, InstanceReason::kKeyNotOpened},
        {"RegQueryValueExA", 1, InstanceReason::kPathUnreadable},
        {"RegQueryValueExA", 2, InstanceReason::kHardwareIdUnreadable},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
        hostwin::FailCall(c.function, c.nth);
        const InstanceVerdict verdict = ExamineReaderInstance(legacy, "0001");
        // Asked before the faults are cleared. It proves that the chosen call was reached;
        // otherwise a verdict could be judged without any failure having taken place.
        EXPECT_TRUE(hostwin::FaultHit());
        hostwin::ClearFaults();
        EXPECT_STREQ(ReasonName(verdict.reason), ReasonName(c.reason));
        EXPECT_EQ(verdict.error, ERROR_ACCESS_DENIED);
        // Matters most for the two failed reads, where the instance key was already open when the
        // error came.
        EXPECT_EQ(hostwin::OpenKeyCount(), keysBefore);
    }
    // With the faults cleared the same instance is accepted, so the refusals above came from the
    // simulated failures and not from its values.
    EXPECT_EQ(ExamineReaderInstance(legacy, "0001").reason, InstanceReason::kAccepted);
}
#endif

}  // namespace
