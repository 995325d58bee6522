// Feeds ExamineReaderInstance registry values of every size and content and
// holds its verdict to a model of the acceptance rule written from the
// registry layout: the reason must be the first test that the values fail
// (and "accepted" exactly when they fail none), with the size the read
// reported.
//
// Input: as instance_input.h describes.
#include "instance_input.h"
#include "store/reader_instance.h"

namespace {

using fuzz::Bytes;

// A value that the 128-byte buffer does not hold with a zero inside it.
bool TooLong(const Bytes& value) {
    return value.size() > 128 || (value.size() == 128 && std::memchr(value.data(), 0, 128) == nullptr);
}

struct Expected {
    InstanceReason reason;
    DWORD size;
};

Expected Model(const fuzz::InstanceInput& input) {
    const Bytes& path = input.path;
    const Bytes& id = input.id;
    const DWORD pathSize = static_cast<DWORD>(path.size());
    const DWORD idSize = static_cast<DWORD>(id.size());
    if (!input.hasPath) return {InstanceReason::kPathMissing, 0};
    if (TooLong(path)) return {InstanceReason::kPathTooLong, pathSize};
    if (path.size() < 6) return {InstanceReason::kPathTooShort, pathSize};
    if (!fuzz::BeginsWithIgnoringCase(path, "\\\\.\\")) return {InstanceReason::kPathWrongPrefix, pathSize};
    if (!input.hasId) return {InstanceReason::kHardwareIdMissing, 0};
    if (TooLong(id)) return {InstanceReason::kHardwareIdTooLong, idSize};
    if (id.size() < 7) return {InstanceReason::kHardwareIdTooShort, idSize};
    if (!fuzz::BeginsWithIgnoringCase(id, "USB\\VID")) return {InstanceReason::kHardwareIdWrongPrefix, idSize};
    return {InstanceReason::kAccepted, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InstanceInput input;
    if (!fuzz::DecodeInstanceInput(data, size, &input)) return 0;
    const HKEY legacy = fuzz::RecordInstance(input);
    const InstanceVerdict verdict = ExamineReaderInstance(legacy, fuzz::kInstanceName);
    const BOOL accepted = IsReaderInstance(legacy, fuzz::kInstanceName);
    RegCloseKey(legacy);

    const Expected expected = Model(input);
    if (verdict.reason != expected.reason || verdict.size != expected.size) std::abort();
    if ((accepted != FALSE) != (expected.reason == InstanceReason::kAccepted)) std::abort();
    if (hostwin::OpenKeyCount() != 0) std::abort();
    return 0;
}
