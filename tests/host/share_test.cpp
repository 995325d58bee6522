// Sharing the driver's records between processes: the ring, the checks of
// what it holds, the participant table and the reader role, with several
// sessions standing for several processes over the host layer's one
// namespace; and the monitor of this process among them.
#include <gtest/gtest.h>

#include <thread>

#include "notify/share.h"
#include "notify_support.h"
#include "support/reader_registry.h"

namespace {

using namespace notify_test;
namespace window = hostwin::window;
namespace device = hostwin::device;

constexpr char kName[] = "\\\\.\\vxUsbScan0";

Record ArrivalNumbered(unsigned n) { return Arrival("USB\\VID_1111&PID_0001\\" + std::to_string(n), kName); }

uint32_t KindOf(const uint8_t* record) {
    uint32_t kind = 0;
    std::memcpy(&kind, record, 4);
    return kind;
}

std::string IdOfRecord(const uint8_t (&record)[kDriverEventRecordSize]) {
    std::string id;
    for (size_t i = 0; i < kRecordDeviceIdUnits && record[kRecordDeviceIdOffset + 2 * i] != 0; ++i) {
        id += static_cast<char>(record[kRecordDeviceIdOffset + 2 * i]);
    }
    return id;
}

// Takes until nothing is left; the device IDs of the records kept, and the
// results other than kRecord in `others`.
std::vector<std::string> TakeAll(ShareSession& session, std::vector<TakeResult>* others = nullptr) {
    std::vector<std::string> ids;
    uint8_t record[kDriverEventRecordSize];
    for (int guard = 0; guard < 2 * VX_SHARE_RING_RECORDS; ++guard) {
        const TakeResult result = TakeShared(session, record);
        if (result == TakeResult::kNone) break;
        if (result == TakeResult::kRecord) {
            ids.push_back(IdOfRecord(record));
        } else if (others != nullptr) {
            others->push_back(result);
        }
    }
    return ids;
}

void Publish(ShareSession& reader, const Record& record) {
    uint8_t bytes[kDriverEventRecordSize];
    std::memcpy(bytes, record.data(), sizeof bytes);
    PublishShared(reader, bytes);
}

class ShareRing : public ::testing::Test {
protected:
    void SetUp() override {
        hostwin::ResetControls();
        hostwin::SetNamedSections(true);
        handles_ = hostwin::OpenHandleCount();
    }
    void TearDown() override {
        for (ShareSession* session : sessions_) LeaveShare(session);
        EXPECT_EQ(hostwin::OpenHandleCount(), handles_) << "leaving closes every shared object";
        hostwin::ResetControls();
    }
    ShareSession* Join(uint32_t processId) {
        ShareSession* session = JoinShare(processId, "app.exe");
        if (session != nullptr) sessions_.push_back(session);
        return session;
    }
    void Leave(ShareSession* session) {
        sessions_.erase(std::find(sessions_.begin(), sessions_.end(), session));
        LeaveShare(session);
    }
    // Makes `session` the reader on this thread.
    static void TakeRole(ShareSession& session) {
        const DWORD result = WaitForSingleObject(session.readerMutex, 0);
        ASSERT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0);
        BecomeReader(session);
    }

    std::vector<ShareSession*> sessions_;
    size_t handles_ = 0;
};

TEST_F(ShareRing, EveryParticipantTakesEveryRecordPublishedAfterItJoinedInOrder) {
    ShareSession* reader = Join(10);
    ShareSession* early = Join(20);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(early, nullptr);
    TakeRole(*reader);
    EXPECT_EQ(reader->view->header.readerProcessId, 10u);
    EXPECT_STREQ(reader->view->header.readerProgramName, "app.exe");

    Publish(*reader, ArrivalNumbered(1));
    ShareSession* late = Join(30);
    ASSERT_NE(late, nullptr);
    for (unsigned n = 2; n <= 4; ++n) Publish(*reader, ArrivalNumbered(n));

    EXPECT_EQ(WaitForSingleObject(early->wake, 0), WAIT_OBJECT_0) << "the reader wakes the others";
    EXPECT_EQ(WaitForSingleObject(late->wake, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(reader->wake, 0), WAIT_TIMEOUT) << "not itself";
    const std::string p = "USB\\VID_1111&PID_0001\\";
    EXPECT_EQ(TakeAll(*early), (std::vector<std::string>{p + "1", p + "2", p + "3", p + "4"}));
    EXPECT_EQ(TakeAll(*late), (std::vector<std::string>{p + "2", p + "3", p + "4"}));
    EXPECT_TRUE(TakeAll(*early).empty()) << "each record is taken once";

    GiveUpReader(*reader);
    EXPECT_EQ(reader->view->header.readerProcessId, 0u);
    EXPECT_EQ(reader->view->header.readerChanges, 1u);
}

TEST_F(ShareRing, WrapsAroundAndAParticipantTooFarBehindGoesOnFromTheNewest) {
    ShareSession* reader = Join(10);
    ShareSession* taker = Join(20);
    ASSERT_NE(taker, nullptr);
    TakeRole(*reader);
    // Round the ring several times, each time with the whole ring unread.
    for (unsigned round = 0; round < 3; ++round) {
        for (unsigned n = 0; n < VX_SHARE_RING_RECORDS; ++n) Publish(*reader, ArrivalNumbered(round * 1000 + n));
        const std::vector<std::string> ids = TakeAll(*taker);
        ASSERT_EQ(ids.size(), size_t{VX_SHARE_RING_RECORDS});
        EXPECT_EQ(ids.front(), "USB\\VID_1111&PID_0001\\" + std::to_string(round * 1000));
        EXPECT_EQ(ids.back(), "USB\\VID_1111&PID_0001\\" + std::to_string(round * 1000 + VX_SHARE_RING_RECORDS - 1));
    }
    // One more than the ring holds: the taker resynchronises, loses the lot
    // and takes what comes next.
    for (unsigned n = 0; n <= VX_SHARE_RING_RECORDS; ++n) Publish(*reader, ArrivalNumbered(n));
    std::vector<TakeResult> others;
    EXPECT_TRUE(TakeAll(*taker, &others).empty());
    EXPECT_EQ(others, std::vector<TakeResult>{TakeResult::kBehind});
    Publish(*reader, ArrivalNumbered(5000));
    EXPECT_EQ(TakeAll(*taker), std::vector<std::string>{"USB\\VID_1111&PID_0001\\5000"});
}

TEST_F(ShareRing, OverwrittenWhileCopiedCountsAsFallenBehind) {
    ShareSession* reader = Join(10);
    ShareSession* taker = Join(20);
    TakeRole(*reader);
    Publish(*reader, ArrivalNumbered(1));
    // The writer has begun the record one round later in the same slot.
    VxShareSlot& slot = reader->view->ring[taker->next & (VX_SHARE_RING_RECORDS - 1)];
    slot.stamp = ((taker->next + VX_SHARE_RING_RECORDS) << 1) | 1;
    uint8_t record[kDriverEventRecordSize];
    EXPECT_EQ(TakeShared(*taker, record), TakeResult::kBehind);
    EXPECT_EQ(TakeShared(*taker, record), TakeResult::kNone);
}

// Records and sections written by someone else: dropped, never followed.
TEST_F(ShareRing, RecordsThatAreNotADriversAreDropped) {
    ShareSession* reader = Join(10);
    ShareSession* taker = Join(20);
    TakeRole(*reader);
    struct Case {
        Record record;
        TakeResult expected;
    };
    const std::string id = "USB\\VID_1111&PID_0001\\1";
    const Case cases[] = {
        {Arrival(id, "\\\\.\\vxUsbScan0"), TakeResult::kRecord},
        {Removal(id, "\\\\.\\VXUSBSCAN7"), TakeResult::kRecord},
        {Arrival(id, "\\\\.\\vxusbscan"), TakeResult::kRecord},
        {Arrival(id, "\\\\.\\vxUsbSca"), TakeResult::kDropped},
        {Arrival(id, "\\\\.\\PhysicalDrive0"), TakeResult::kDropped},
        {Arrival(id, "C:\\vxUsbScan0"), TakeResult::kDropped},
        {Arrival(id, ""), TakeResult::kDropped},
        {MakeRecord(0x8001, Widen(id), Widen(kName)), TakeResult::kDropped},
        {MakeRecord(0, Widen(id), Widen(kName)), TakeResult::kDropped},
        // A code unit above ASCII whose low byte is a letter of the prefix.
        {MakeRecord(kDbtDeviceArrival, Widen(id), u"\\\\.\\vxUsb\u0153can0"), TakeResult::kDropped},
    };
    for (const Case& c : cases) {
        Publish(*reader, c.record);
        uint8_t record[kDriverEventRecordSize];
        EXPECT_EQ(TakeShared(*taker, record), c.expected);
        EXPECT_EQ(TakeShared(*taker, record), TakeResult::kNone);
    }
}

TEST_F(ShareRing, ForgedRingStateNeverReadsOutsideOrHangs) {
    ShareSession* reader = Join(10);
    ShareSession* taker = Join(20);
    VxShareHeader& header = reader->view->header;
    uint8_t record[kDriverEventRecordSize];
    // A slot still marked busy, or older than its sequence, behind a
    // `published` that names it: skipped.
    header.published = taker->next;
    reader->view->ring[taker->next & (VX_SHARE_RING_RECORDS - 1)].stamp = (taker->next << 1) | 1;
    EXPECT_EQ(TakeShared(*taker, record), TakeResult::kDropped);
    header.published = taker->next;
    reader->view->ring[taker->next & (VX_SHARE_RING_RECORDS - 1)].stamp = 0;
    EXPECT_EQ(TakeShared(*taker, record), TakeResult::kDropped);
    // A count far ahead, or gone backwards: resynchronised, in one step.
    for (uint32_t forged : {taker->next + 100000u, taker->next - 5u, 0xFFFFFFFFu}) {
        header.published = forged;
        EXPECT_EQ(TakeShared(*taker, record), TakeResult::kBehind) << forged;
        EXPECT_EQ(taker->next, forged + 1);
        EXPECT_EQ(TakeShared(*taker, record), TakeResult::kNone);
    }
    // Participant entries that name no live process: nobody is woken.
    for (VxShareParticipant& entry : reader->view->participants) {
        if (entry.processId == 0) {
            entry.processId = 0xDEAD;
            entry.wakeSerial = 0xFFFFFFFF;
        }
    }
    TakeRole(*reader);
    uint8_t bytes[kDriverEventRecordSize];
    std::memcpy(bytes, ArrivalNumbered(1).data(), sizeof bytes);
    EXPECT_EQ(PublishShared(*reader, bytes), 1u) << "only the one live participant";
}

TEST_F(ShareRing, SectionOfAnotherLayoutIsNotUsed) {
    struct Case {
        const char* what;
        size_t size;
        uint32_t word;  // index into the header, 0 for none
        uint32_t value;
    };
    const Case cases[] = {
        {"another version", sizeof(VxShareSection), 1, VX_SHARE_VERSION + 1},
        {"another size", sizeof(VxShareSection), 2, sizeof(VxShareSection) + 4},
        {"another ring", sizeof(VxShareSection), 3, 128},
        {"another magic", sizeof(VxShareSection), 0, 0x12345678},
        {"a smaller section", sizeof(VxShareHeader), 0, 0},
    };
    for (const Case& c : cases) {
        const HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                  static_cast<DWORD>(c.size), VX_SHARE_SECTION_NAME);
        ASSERT_NE(section, nullptr);
        auto* words = static_cast<uint32_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, c.size));
        ASSERT_NE(words, nullptr);
        if (c.size == sizeof(VxShareSection)) {
            words[0] = VX_SHARE_MAGIC;
            words[1] = VX_SHARE_VERSION;
            words[2] = sizeof(VxShareSection);
            words[3] = VX_SHARE_RING_RECORDS;
            words[4] = VX_SHARE_RECORD_SIZE;
            words[5] = VX_SHARE_PARTICIPANTS;
            words[c.word] = c.value;
        } else {
            words[0] = 1;
        }
        EXPECT_EQ(JoinShare(10, "app.exe"), nullptr) << c.what;
        UnmapViewOfFile(words);
        CloseHandle(section);
    }
    // Once the foreign section has gone, a new one is made and used.
    EXPECT_NE(Join(10), nullptr);
}

TEST_F(ShareRing, EntriesOfParticipantsThatAreGoneAreClearedAndAFullTableJoinsNoMore) {
    std::vector<ShareSession*> joined;
    for (uint32_t pid = 1; pid <= VX_SHARE_PARTICIPANTS; ++pid) {
        ShareSession* session = Join(pid);
        ASSERT_NE(session, nullptr) << pid;
        joined.push_back(session);
    }
    EXPECT_EQ(JoinShare(1000, "full.exe"), nullptr) << "no entry left";
    // A process that died without leaving: its wake event went with it.
    ShareSession* dead = joined[7];
    CloseHandle(dead->wake);
    dead->wake = nullptr;
    ShareSession* next = Join(1000);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->index, dead->index);
    EXPECT_EQ(next->view->participants[next->index].processId, 1000u);
}

TEST_F(ShareRing, RoleOfAReaderThatEndedPassesOnAsAbandoned) {
    ShareSession* first = Join(10);
    ShareSession* second = Join(20);
    std::thread reader([&] {
        TakeRole(*first);
        Publish(*first, ArrivalNumbered(1));
        // Ends holding the role, as a process that was ended would.
    });
    reader.join();
    EXPECT_EQ(WaitForSingleObject(second->readerMutex, 1000), WAIT_ABANDONED_0);
    BecomeReader(*second);
    first->reader = false;  // its thread has gone
    EXPECT_EQ(second->view->header.readerProcessId, 20u);
    EXPECT_EQ(TakeAll(*second), std::vector<std::string>{"USB\\VID_1111&PID_0001\\1"});
    second->next = second->view->header.published + 1;
    Publish(*second, ArrivalNumbered(2));
    EXPECT_EQ(TakeAll(*first), (std::vector<std::string>{"USB\\VID_1111&PID_0001\\1", "USB\\VID_1111&PID_0001\\2"}))
        << "one order across the change";
}

TEST_F(ShareRing, TakersRacingTheWriterSeeEveryRecordWholeOrFallBehind) {
    ShareSession* reader = Join(10);
    ShareSession* takers[2] = {Join(20), Join(30)};
    std::atomic<bool> done{false};
    std::atomic<unsigned> lastSeen[2] = {{0}, {0}};
    std::vector<unsigned> seen[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            uint8_t record[kDriverEventRecordSize];
            for (;;) {
                const bool last = done.load();
                for (;;) {
                    const TakeResult result = TakeShared(*takers[t], record);
                    if (result == TakeResult::kNone) break;
                    ASSERT_NE(result, TakeResult::kDropped) << "a torn copy is never kept";
                    if (result == TakeResult::kRecord) {
                        const std::string id = IdOfRecord(record);
                        seen[t].push_back(std::stoul(id.substr(id.rfind('\\') + 1)));
                        lastSeen[t] = seen[t].back();
                        ASSERT_EQ(KindOf(record), kDbtDeviceArrival);
                    }
                }
                if (last) return;
                WaitForSingleObject(takers[t]->wake, 1);
            }
        });
    }
    TakeRole(*reader);
    // Bursts within the ring, each waited for, and bursts that lap the takers.
    unsigned n = 0;
    for (unsigned round = 0; round < 20; ++round) {
        const unsigned burst = round % 4 == 3 ? 3 * VX_SHARE_RING_RECORDS : VX_SHARE_RING_RECORDS / 2;
        for (unsigned i = 0; i < burst; ++i) Publish(*reader, ArrivalNumbered(++n));
        // A taker that fell behind goes on after the newest record: one more
        // at a time until both have taken the last.
        EXPECT_TRUE(Eventually([&] {
            if (lastSeen[0].load() == n && lastSeen[1].load() == n) return true;
            Publish(*reader, ArrivalNumbered(++n));
            return false;
        })) << round;
    }
    done = true;
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<unsigned>& ids : seen) {
        for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "in order, none twice";
    }
}

// The monitor of this process among other processes (sessions made by the
// test stand for them).
class SharedMonitor : public LoadedLibraryTest {
protected:
    void SetUp() override {
        LoadedLibraryTest::SetUp();
        hostwin::SetNamedSections(true);
        handles_ = OpenHandlesBesideTheLock();
    }
    void TearDown() override {
        UnregisterDeviceNotification(nullptr);
        endOther_ = true;
        if (other_ != nullptr) {
            if (otherThread_.joinable()) otherThread_.join();
            other_->reader = false;
            LeaveShare(other_);
        }
        EXPECT_TRUE(HandlesBackTo(handles_)) << hostwin::OpenHandleCount() << " against " << handles_;
        LoadedLibraryTest::TearDown();
    }
    // Another process that reads the driver: its role is taken on a thread
    // that then ends, as the process would when it is ended.
    void OtherProcessReads() {
        other_ = JoinShare(0x777, "other.exe");
        ASSERT_NE(other_, nullptr);
        std::atomic<bool> taken{false};
        otherThread_ = std::thread([&] {
            ASSERT_EQ(WaitForSingleObject(other_->readerMutex, 1000), WAIT_OBJECT_0);
            BecomeReader(*other_);
            taken = true;
            while (!endOther_.load()) Sleep(1);
        });
        ASSERT_TRUE(Eventually([&] { return taken.load(); }));
    }

    ShareSession* other_ = nullptr;
    std::thread otherThread_;
    std::atomic<bool> endOther_{false};
};

TEST_F(SharedMonitor, AloneItReadsTheDriverWithThreeRequestsAsBefore) {
    ASSERT_NE(Register(window_), nullptr);
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs));
    Complete(0, Arrival("USB\\VID_1111&PID_0001\\1", "\\\\.\\vxUsbScan1"));
    ASSERT_TRUE(window::WaitForMessages(window_, 1, kWaitMs));
    EXPECT_EQ(Names(window_), std::vector<std::string>{"\\\\.\\vxUsbScan1"});
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << "alone it keeps the role and issues the request again";
    EXPECT_EQ(device::IssuedCount(), 4u);
}

TEST_F(SharedMonitor, RecordsOfAnotherProcessReachTheWindowAndForgedOnesDoNot) {
    OtherProcessReads();
    ASSERT_NE(Register(window_), nullptr);
    EXPECT_EQ(device::PendingCount(), 0u) << "the other process reads the driver";
    Publish(*other_, Arrival("USB\\VID_1111&PID_0001\\1", "\\\\.\\PhysicalDrive0"));
    Publish(*other_, Arrival("USB\\VID_1111&PID_0001\\2", "\\\\.\\vxUsbScan2"));
    Publish(*other_, Removal("USB\\VID_1111&PID_0001\\2", "\\\\.\\vxUsbScan2"));
    ASSERT_TRUE(window::WaitForMessages(window_, 2, kWaitMs));
    Sleep(20);
    EXPECT_EQ(Names(window_), (std::vector<std::string>{"\\\\.\\vxUsbScan2", "\\\\.\\vxUsbScan2"}));
    EXPECT_TRUE(ReaderIds().empty());
    EXPECT_EQ(device::PendingCount(), 0u);
}

TEST_F(SharedMonitor, WhenTheReaderEndsThisProcessTakesTheRoleAndPublishesBeforeItsOwnMessage) {
    OtherProcessReads();
    ASSERT_NE(Register(window_), nullptr);
    Publish(*other_, ArrivalNumbered(1));
    ASSERT_TRUE(window::WaitForMessages(window_, 1, kWaitMs));
    endOther_ = true;
    otherThread_.join();  // ends holding the role: abandoned
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << "the role passes on at once";
    EXPECT_EQ(other_->view->header.readerProcessId, GetCurrentProcessId());

    // The other process still takes part: the record reaches it too, and the
    // monitor leaves the role before its own (slow) message.
    window::SetHolding(window_, true);
    Complete(0, ArrivalNumbered(2));
    ASSERT_TRUE(window::WaitForWaitingSends(window_, 1, kWaitMs));
    EXPECT_EQ(TakeAll(*other_), (std::vector<std::string>{"USB\\VID_1111&PID_0001\\1", "USB\\VID_1111&PID_0001\\2"}));
    EXPECT_EQ(device::PendingCount(), 0u) << "its requests ended";
    EXPECT_EQ(WaitForSingleObject(other_->readerMutex, 0), WAIT_OBJECT_0) << "the role is free while it sends";
    BecomeReader(*other_);
    Publish(*other_, ArrivalNumbered(3));
    GiveUpReader(*other_);
    window::SetHolding(window_, false);
    ASSERT_TRUE(window::WaitForMessages(window_, 3, kWaitMs));
    EXPECT_EQ(ReaderIds(), (std::vector<std::string>{"USB\\VID_1111&PID_0001\\1", "USB\\VID_1111&PID_0001\\2",
                                                     "USB\\VID_1111&PID_0001\\3"}));
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs)) << "idle again, it takes the role back";
}

TEST_F(SharedMonitor, AProcessThatFellBehindRebuildsItsTreeFromTheRegistry) {
    ASSERT_TRUE(readers::AddReaderInstance("0001", "\\\\.\\vxUsbScan1", "USB\\VID_1234&PID_0001"));
    OtherProcessReads();
    ASSERT_NE(Register(window_), nullptr);
    window::SetHolding(window_, true);
    Publish(*other_, ArrivalNumbered(1));
    ASSERT_TRUE(window::WaitForWaitingSends(window_, 1, kWaitMs));
    for (unsigned n = 2; n <= VX_SHARE_RING_RECORDS + 2; ++n) Publish(*other_, ArrivalNumbered(n));
    window::SetHolding(window_, false);
    const std::vector<std::string> rebuilt = {readers::ReaderDeviceId("0001")};
    ASSERT_TRUE(Eventually([&] { return ReaderIds() == rebuilt; })) << "the tree as a new registration builds it";
    Publish(*other_, ArrivalNumbered(9999));
    ASSERT_TRUE(window::WaitForMessages(window_, 2, kWaitMs));
    Sleep(20);
    const std::vector<std::string> expected = {readers::ReaderDeviceId("0001"), "USB\\VID_1111&PID_0001\\9999"};
    EXPECT_EQ(ReaderIds(), expected) << "and the records after it";
    EXPECT_EQ(window::Messages(window_).size(), 2u) << "the records it lost send nothing";
    readers::RemoveAllReaderInstances();
}

TEST_F(SharedMonitor, AReaderEndedForciblyInsideItsSendLeavesTheRoleAbandonedForTheOthers) {
    hostwin::SetTimeScale(100);  // the stop ends the thread after 100 ms, before the send's 200 ms
    ASSERT_NE(Register(window_), nullptr);
    ASSERT_TRUE(device::WaitForPending(3, kWaitMs));
    window::SetHolding(window_, true);
    Complete(0, ArrivalNumbered(1));
    ASSERT_TRUE(window::WaitForWaitingSends(window_, 1, kWaitMs));
    other_ = JoinShare(0x777, "other.exe");
    ASSERT_NE(other_, nullptr);
    EXPECT_EQ(WaitForSingleObject(other_->readerMutex, 0), WAIT_TIMEOUT) << "alone, it kept the role for its send";
    EXPECT_EQ(UnregisterDeviceNotification(nullptr), TRUE);
    EXPECT_EQ(WaitForSingleObject(other_->readerMutex, kWaitMs), WAIT_ABANDONED_0);
    ReleaseMutex(other_->readerMutex);
    EXPECT_EQ(device::PendingCount(), 0u) << "the ended thread's requests went with it";
    window::SetHolding(window_, false);
}

// Each platform call of the join and of the shared monitor failing at its
// first few calls: the process reads alone or shares, and either way what it
// reads reaches the window; nothing is left open after the unregistration.
TEST_F(SharedMonitor, FailedCallsOfTheJoinLeaveAProcessThatReadsAloneOrShares) {
    const char* const functions[] = {"CreateFileMappingA", "MapViewOfFile", "CreateMutexA",
                                     "CreateEventA", "WaitForSingleObject", "OpenEventA",
                                     "InitializeSecurityDescriptor", "SetSecurityDescriptorDacl",
                                     "GetModuleFileNameA", "CreateFileA"};
    for (const char* function : functions) {
        for (unsigned nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE(std::string(function) + " #" + std::to_string(nth));
            const size_t messages = window::Messages(window_).size();
            hostwin::FailCall(function, nth);
            const HDEVNOTIFY handle = Register(window_);
            if (handle != nullptr && device::WaitForPending(3, 200)) {
                Complete(0, ArrivalNumbered(nth));
                EXPECT_TRUE(window::WaitForMessages(window_, messages + 1, kWaitMs));
            }
            hostwin::ClearFaults();
            UnregisterDeviceNotification(nullptr);
            ASSERT_TRUE(HandlesBackTo(handles_)) << hostwin::OpenHandleCount() << " against " << handles_;
            device::Reset();
            device::SetPresent(true);
        }
    }
}

}  // namespace
