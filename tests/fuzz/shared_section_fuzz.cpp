// Feeds the sharing between processes a section written by someone else:
// two participants join, the input is written over the section (header,
// participant table, ring), and then one takes what the ring seems to hold,
// a third process joins over it and the reader publishes into it.
//
// The section is a heap buffer of the host layer of exactly its size, so the
// address sanitizer sees any access outside it.  Checked: taking ends within
// the ring's size of steps, a record it keeps passes the checks, a join
// either fails or takes part, and once all have left no handle is open.
//
// Input: a series of patches, each an offset (three bytes, little-endian,
// taken modulo the section's size), a length byte (cut at the section's end)
// and that many bytes written there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hostwin/control.h>

#include "notify/share.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "shared_section_fuzz: %s\n", what);
    std::abort();
}

void Patch(VxShareSection* view, const uint8_t* data, size_t size) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(view);
    size_t at = 0;
    while (at + 4 <= size) {
        const size_t offset = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % sizeof(VxShareSection);
        size_t length = data[at + 3];
        at += 4;
        if (length > size - at) length = size - at;
        if (length > sizeof(VxShareSection) - offset) length = sizeof(VxShareSection) - offset;
        std::memcpy(bytes + offset, data + at, length);
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const size_t handles = [] {
        hostwin::SetNamedSections(true);
        return hostwin::OpenHandleCount();
    }();
    ShareSession* reader = JoinShare(1, "reader.exe");
    ShareSession* taker = JoinShare(2, "taker.exe");
    if (reader == nullptr || taker == nullptr) Fail("a fresh section could not be joined");
    if (WaitForSingleObject(reader->readerMutex, 0) != WAIT_OBJECT_0) Fail("the role was not free");
    BecomeReader(*reader);

    Patch(reader->view, data, size);

    uint8_t record[kDriverEventRecordSize];
    bool ended = false;
    for (int step = 0; step < VX_SHARE_RING_RECORDS + 2; ++step) {
        const TakeResult result = TakeShared(*taker, record);
        if (result == TakeResult::kNone) {
            ended = true;
            break;
        }
        if (result == TakeResult::kRecord && !SharedRecordAcceptable(record)) Fail("a record kept that fails the checks");
    }
    if (!ended) Fail("taking did not end within the ring's size");

    ShareSession* late = JoinShare(3, "late.exe");
    if (late != nullptr && !ShareHeaderMatches(late->view->header)) Fail("joined a section of another layout");
    std::memset(record, 0, sizeof record);
    PublishShared(*reader, record);
    TakeShared(*taker, record);
    LeaveShare(late);
    LeaveShare(taker);
    LeaveShare(reader);
    if (hostwin::OpenHandleCount() != handles) Fail("a handle was left open");
    return 0;
}
