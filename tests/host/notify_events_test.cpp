// Change events: each driver record becomes a store change and then one
// WM_DEVICECHANGE to the recipient, or nothing at all.
#include <gtest/gtest.h>

#include "notify_support.h"
#include "store/discovery.h"

namespace {

using namespace notify_test;
namespace window = hostwin::window;

// Each test here calls HandleDriverEvent directly on its own thread. No monitor is started, so the
// context carries just the recipient and the record that Handle puts into it.
class NotifyEvents : public ::testing::Test {
protected:
    void SetUp() override {
        hostwin::ResetControls();
        window_ = window::Create();
        // A fatal failure in SetUp makes googletest skip the test body but still run TearDown, so
        // no test goes on without a store.
        ASSERT_NE(BuildStore(), nullptr);
        context_.recipient = window_;
    }
    void TearDown() override {
        DestroyStore();
        window::DestroyAll();
    }

    BOOL Handle(const Record& record) {
        // The handler takes its input from the context, not from an argument. The whole fixed-size
        // record is copied, so nothing of an earlier, longer one stays behind.
        std::memcpy(context_.currentRecord, record.data(), record.size());
        return HandleDriverEvent(&context_);
    }
    std::vector<window::Message> Messages() const { return window::Messages(window_); }

    HWND window_ = nullptr;
    MonitorContext context_{};
};

// The second arrival has to come after the first in ReaderIds, which shows that a new node is
// appended behind its siblings and not put in front of them.
TEST_F(NotifyEvents, ArrivalAddsLastChildOfHubAndThenReportsItsInterfaceName) {
    ASSERT_EQ(Handle(Arrival("USB\\VID_1111&PID_0001\\1", "first")), TRUE);
    const std::string name40 = "\\\\.\\vxUsbScan012345678901234567890123456";
    ASSERT_EQ(name40.size(), 40u);
    ASSERT_EQ(Handle(Arrival("USB\\VID_1111&PID_0001\\2", name40)), TRUE);

    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"USB\\VID_1111&PID_0001\\1", "USB\\VID_1111&PID_0001\\2"}));
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    const window::Message& m = messages[1];
    EXPECT_EQ(m.message, static_cast<UINT>(WM_DEVICECHANGE));
    EXPECT_EQ(m.wParam, 0x8000u);
    ASSERT_TRUE(m.hasRecord);
    const Broadcast b = ReadBroadcast(m);
    // The size is 32 plus the length of the name without its null: 40 characters give 72, and the
    // 5 of "first" give 37. The name itself starts at byte 28.
    EXPECT_EQ(b.size, 72u);
    EXPECT_EQ(b.deviceType, 5u);
    EXPECT_EQ(b.reserved, 0u);
    EXPECT_TRUE(AllZero(b.classGuid, sizeof b.classGuid));
    EXPECT_EQ(b.name, name40) << "dbcc_name carries the interface name, not the device ID";
    EXPECT_EQ(ReadBroadcast(messages[0]).size, 32u + 5u);
}

// An arrival does not look for a node that already has its ID. A duplicate is added and reported
// like any other.
TEST_F(NotifyEvents, TwoArrivalsWithOneIdAddTwoNodesAndSendTwoMessages) {
    EXPECT_EQ(Handle(Arrival("ROOT\\SAME", "a")), TRUE);
    EXPECT_EQ(Handle(Arrival("ROOT\\SAME", "b")), TRUE);
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\SAME", "ROOT\\SAME"}));
    EXPECT_EQ(Messages().size(), 2u);
}

TEST_F(NotifyEvents, RemovalMatchesWithoutRegardToCaseAndIsReportedAfterTheDeletion) {
    Handle(Arrival("Root\\LEGACY_USBvxFP\\0000", "\\\\.\\vxUsbScan0"));
    Handle(Arrival("Root\\LEGACY_USBvxFP\\0001", "\\\\.\\vxUsbScan1"));

    // The window enumerates inside its handler: the node must already be gone.
    std::vector<std::string> seenInHandler;
    // The handler is set after both arrivals and runs inside the send, while HandleDriverEvent is
    // still at work. A message sent before the deletion would leave both IDs in seenInHandler.
    window::SetHandler(window_, [&](HWND, UINT, WPARAM wParam, LPARAM) -> LRESULT {
        if (wParam == 0x8004) seenInHandler = ReaderIds();
        return TRUE;
    });
    ASSERT_EQ(Handle(Removal("ROOT\\legacy_usbVXfp\\0000", "\\\\.\\vxUsbScan0")), TRUE);

    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"Root\\LEGACY_USBvxFP\\0001"}));
    EXPECT_EQ(seenInHandler, ReaderIds());
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].wParam, 0x8004u);
    EXPECT_EQ(ReadBroadcast(messages[2]).name, "\\\\.\\vxUsbScan0");
    // The name has 14 characters, so the size is 46.
    EXPECT_EQ(ReadBroadcast(messages[2]).size, 32u + 14u);
}

TEST_F(NotifyEvents, HandlerOfAnArrivalSeesTheNewNodeWithoutWaitingForTheStoreLock) {
    std::vector<std::string> seen;
    window::SetHandler(window_, [&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        seen = ReaderIds();  // would stall for the lock's 10 s if the send held it
        return TRUE;
    });
    // If the message went out before the node was added, the handler would find no reader and seen
    // would stay empty.
    Handle(Arrival("ROOT\\NEW", "n"));
    EXPECT_EQ(seen, (std::vector<std::string>{"ROOT\\NEW"}));
}

// The result tells two silent outcomes apart: TRUE for a record that is ignored or matches no
// removable node, FALSE for one whose ID is empty or does not convert.
struct SilentCase {
    const char* what;
    Record record;
    BOOL result;
};

TEST_F(NotifyEvents, RecordsThatChangeNothingSendNothing) {
    Handle(Arrival("ROOT\\PRESENT", "p"));
    const size_t before = Messages().size();
    // The records of other kinds carry the ID of a node that exists, so taking one for an arrival
    // or a removal would show as a second node or a missing one.
    const SilentCase cases[] = {
        {"removal of an unknown ID", Removal("ROOT\\ABSENT", "x"), TRUE},
        {"removal of an ID that is only a prefix of a node's", Removal("ROOT\\PRES", "x"), TRUE},
        // The root and the hub are no readers: removing them would take every
        // reader along and leave later arrivals nowhere to go.
        {"removal of the root", Removal("USB_CTRL", "x"), TRUE},
        {"removal of the hub", Removal("USB\\ROOT_HUB", "x"), TRUE},
        {"removal of the root in other letter case", Removal("usb_ctrl", "x"), TRUE},
        {"removal of the hub in other letter case", Removal("usb\\Root_Hub", "x"), TRUE},
        {"kind 0", MakeRecord(0, u"ROOT\\PRESENT", u"x"), TRUE},
        {"kind 0x8001", MakeRecord(0x8001, u"ROOT\\PRESENT", u"x"), TRUE},
        {"kind 0x80000000", MakeRecord(0x80000000u, u"ROOT\\PRESENT", u"x"), TRUE},
        {"arrival with an empty ID", Arrival("", "x"), FALSE},
        {"removal with an empty ID", Removal("", "x"), FALSE},
        {"arrival with an ID code unit above 0xFF", MakeRecord(kDbtDeviceArrival, u"ROOT\\\u0100", u"x"), FALSE},
        {"removal with an ID code unit above 0xFF", MakeRecord(kDbtDeviceRemoveComplete, u"ROOT\\PRESENT\u20AC", u"x"),
         FALSE},
    };
    // The cases share one store and run in order. One that changes it also makes the later ones
    // fail, so the first label reported is the one to look at.
    for (const SilentCase& c : cases) {
        EXPECT_EQ(Handle(c.record), c.result) << c.what;
        EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\PRESENT"})) << c.what;
        EXPECT_EQ(Messages().size(), before) << c.what;
    }
    EXPECT_TRUE(StoreInvariantsHold());
    EXPECT_EQ(Handle(Arrival("ROOT\\LATER", "later")), TRUE) << "the hub still takes arrivals";
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\PRESENT", "ROOT\\LATER"}));
}

TEST_F(NotifyEvents, FieldsWithoutTerminatorAreCutAtTheEndOfTheirField) {
    // 64 ID units and 68 name units, none of them null, and non-zero bytes
    // right behind each field: nothing behind a field may be read.
    Record record = MakeRecord(kDbtDeviceArrival, std::u16string(64, u'I'), std::u16string(68, u'N'));
    // The ID field takes bytes 4 to 131 (64 units of 2 bytes) and the name field bytes 132 to 267
    // (68 units).
    ASSERT_EQ(record[kRecordInterfaceNameOffset], 'N') << "the ID field ends where the name field begins";
    ASSERT_EQ(Handle(record), TRUE);

    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{std::string(63, 'I')})) << "63 characters and the null fit 64 bytes";
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    const Broadcast b = ReadBroadcast(messages[0]);
    // Unlike the ID, which loses its last character to the null, the name keeps all 68.
    EXPECT_EQ(b.name, std::string(68, 'N'));
    EXPECT_EQ(b.size, 32u + 68u);
    EXPECT_TRUE(AllZero(messages[0].record + 28 + 68, kBroadcastRecordSize - 28 - 68));
}

// Each code unit becomes one byte of the same value, so U+00E9 is sent as the single byte E9 and
// not as a two-byte UTF-8 sequence.
TEST_F(NotifyEvents, CodeUnitsUpToFFBecomeThoseBytes) {
    ASSERT_EQ(Handle(MakeRecord(kDbtDeviceArrival, u"ROOT\\\u00FC\u00FF", u"n\u00E9")), TRUE);
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\\xFC\xFF"}));
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(ReadBroadcast(Messages()[0]).name, "n\xE9");
}

// An ID that does not convert refuses the record, but a bad name does not: the node is added and
// the message still goes out. The name is dropped whole, with no "bad" left in front.
TEST_F(NotifyEvents, NameThatDoesNotConvertIsSentEmpty) {
    ASSERT_EQ(Handle(MakeRecord(kDbtDeviceArrival, u"ROOT\\A", u"bad\u0101")), TRUE);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(ReadBroadcast(Messages()[0]).name, "");
    EXPECT_EQ(ReadBroadcast(Messages()[0]).size, 32u);
}

TEST_F(NotifyEvents, ShorterNameLeavesNothingOfTheLongerOneBefore) {
    Handle(Arrival("ROOT\\A", std::string(60, 'L')));
    Handle(Arrival("ROOT\\B", "s"));
    ASSERT_EQ(Messages().size(), 2u);
    // The one character sits at byte 28, so all from byte 29 on must be zero. The 60 characters
    // sent before reached up to byte 87.
    EXPECT_TRUE(AllZero(Messages()[1].record + 28 + 1, kBroadcastRecordSize - 29));
}

TEST_F(NotifyEvents, NothingHappensWithoutAStore) {
    Handle(Arrival("ROOT\\A", "a"));
    // TearDown destroys the store once more, so DestroyStore also has to cope with there being
    // none.
    ASSERT_EQ(DestroyStore(), TRUE);
    const size_t before = Messages().size();
    EXPECT_EQ(Handle(Arrival("ROOT\\B", "b")), FALSE) << "no hub to add under";
    EXPECT_EQ(Handle(Removal("ROOT\\A", "a")), TRUE);
    EXPECT_EQ(Messages().size(), before);
    EXPECT_EQ(Root(), 0u);
    EXPECT_EQ(HandleDriverEvent(nullptr), FALSE);
}

TEST_F(NotifyEvents, MessageGoesToTheRecipientAloneAndANullRecipientGetsNone) {
    const HWND other = window::Create();
    Handle(Arrival("ROOT\\A", "a"));
    context_.recipient = nullptr;
    EXPECT_EQ(Handle(Arrival("ROOT\\B", "b")), TRUE) << "the store change stands when the send fails";
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"ROOT\\A", "ROOT\\B"}));
    EXPECT_EQ(Messages().size(), 1u);
    EXPECT_TRUE(window::Messages(other).empty());
}

// There is no fixture here, so the test builds and destroys the store itself.
TEST(NotifySearch, FindsTheFirstMatchInDepthFirstOrder) {
    hostwin::ResetControls();
    ASSERT_NE(BuildStore(), nullptr);
    const DEVINST hub = Hub();
    // root -> hub -> {A -> {Y1}, Y2}; a Y node below A comes before A's later sibling.
    const DEVINST a = CreateNode(hub, "A");
    const DEVINST y1 = CreateNode(a, "y");
    const DEVINST y2 = CreateNode(hub, "Y");
    ASSERT_NE(y2, 0u);
    // The search visits the root, the hub, A and then y1, which matches without regard to case.
    // Going level by level would reach y2 first.
    EXPECT_EQ(FindNodeById("Y"), y1);
    EXPECT_EQ(FindNodeById("usb_ctrl"), Root());
    EXPECT_EQ(FindNodeById("USB\\ROOT_HUB"), hub);
    EXPECT_EQ(FindNodeById("A"), a);
    EXPECT_EQ(FindNodeById("Z"), 0u);
    EXPECT_EQ(SearchSubtree(y2, "y"), y2) << "a search from a node sees that node first";
    EXPECT_EQ(SearchSubtree(a, "Y"), y1);
    EXPECT_EQ(SearchSubtree(y1, "Y"), y1);
    EXPECT_EQ(SearchSubtree(y1, "A"), 0u) << "a search never climbs above its start";
    DestroyStore();
    EXPECT_EQ(FindNodeById("A"), 0u);
}

TEST(NotifySearch, DeepTreeIsSearchedWithoutRecursion) {
    hostwin::ResetControls();
    ASSERT_NE(BuildStore(), nullptr);
    DEVINST node = Hub();
    // Each node becomes the parent of the next, so the tree has no siblings and "bottom" lies 1003
    // levels deep, counting the root and the hub.
    for (int depth = 0; depth < 1000; ++depth) node = CreateNode(node, "chain");
    const DEVINST last = CreateNode(node, "bottom");
    ASSERT_NE(last, 0u);
    EXPECT_EQ(FindNodeById("bottom"), last);
    // An ID that is not there forces the search down to the last node and back out of every level,
    // where it must end and not loop.
    EXPECT_EQ(FindNodeById("nowhere"), 0u);
    DestroyStore();
}

// The marked bytes are the first and last of each text field: 4 + 127 = 131 and 132 + 135 = 267.
// An offset wrong by one would miss them.
TEST(NotifyRecord, ParsesLittleEndianFieldsAtTheirOffsets) {
    Record bytes{};
    bytes[0] = 0x04;
    bytes[1] = 0x80;
    bytes[2] = 0x01;
    bytes[3] = 0x02;
    bytes[4] = 'A';
    bytes[131] = 0x7F;
    bytes[132] = 'B';
    bytes[267] = 0x55;
    uint8_t raw[kDriverEventRecordSize];
    std::memcpy(raw, bytes.data(), sizeof raw);
    const DriverEventRecord record = ParseDriverEventRecord(raw);
    // The lowest byte comes first: 04 80 01 02 reads as 0x02018004.
    EXPECT_EQ(record.kind, 0x02018004u);
    EXPECT_EQ(record.deviceId[0], 'A');
    EXPECT_EQ(record.deviceId[127], 0x7F);
    EXPECT_EQ(record.interfaceName[0], 'B');
    EXPECT_EQ(record.interfaceName[135], 0x55);
}

}  // namespace
