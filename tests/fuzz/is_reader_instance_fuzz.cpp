// Feeds IsReaderInstance registry values of every size and content: an
// accepted instance must have both values, each fitting the 128-byte buffer
// with its zero and beginning with its prefix.
//
// Input: as instance_input.h describes.
#include "instance_input.h"

namespace {

// What an accepted instance must have: a value that fits 128 bytes and
// begins with the prefix, of at least `minSize` bytes.
bool Admissible(bool present, const fuzz::Bytes& value, const char* prefix, size_t minSize) {
    if (!present || value.size() < minSize || value.size() > 128) return false;
    if (value.size() == 128 && std::memchr(value.data(), 0, 128) == nullptr) return false;
    return fuzz::BeginsWithIgnoringCase(value, prefix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InstanceInput input;
    if (!fuzz::DecodeInstanceInput(data, size, &input)) return 0;
    const HKEY legacy = fuzz::RecordInstance(input);
    const BOOL accepted = IsReaderInstance(legacy, fuzz::kInstanceName);
    RegCloseKey(legacy);

    if (accepted && !(Admissible(input.hasPath, input.path, "\\\\.\\", 6) &&
                      Admissible(input.hasId, input.id, "USB\\VID", 7))) {
        std::abort();
    }
    if (hostwin::OpenKeyCount() != 0) std::abort();
    return 0;
}
