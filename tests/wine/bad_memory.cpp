/*
 * Reserves two pages, commits the first and picks an address and a protection so that a pointer is
 * not null yet faults on some or all use. The kind decides both, and the destructor gives back the
 * whole reservation.
 */
#include "bad_memory.h"

#include <cstring>

namespace badmem {

namespace {

size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

}  // namespace

const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::kUnmapped:
            return "unmapped page";
        case Kind::kNoAccess:
            return "no-access page";
        case Kind::kReadOnly:
            return "read-only page";
        case Kind::kEndsBeforeUnmapped:
            return "4 bytes before an unmapped page";
    }
    return "?";
}

Region::Region(Kind kind, const void* content, size_t size) {
    const size_t page = PageSize();
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
    // pointer_ stays null here, which is how a caller can tell that there is no region.
    if (base_ == nullptr) return;
    // The first page is committed read-write for filling; the second stays
    // reserved only, so any access to it faults.
    VirtualAlloc(base_, page, MEM_COMMIT, PAGE_READWRITE);
    DWORD old = 0;
    switch (kind) {
        case Kind::kUnmapped:
            pointer_ = base_ + page;
            break;
        case Kind::kNoAccess:
            pointer_ = base_;
            VirtualProtect(base_, page, PAGE_NOACCESS, &old);
            break;
        case Kind::kReadOnly:
            pointer_ = base_;
            // The copy has to come before the protection, as the page takes no writes afterwards.
            if (content != nullptr) std::memcpy(pointer_, content, size < page ? size : page);
            VirtualProtect(base_, page, PAGE_READONLY, &old);
            break;
        case Kind::kEndsBeforeUnmapped:
            // With 4096-byte pages this is offset 4092, so a fifth byte lands in the unmapped
            // page.
            pointer_ = base_ + page - 4;
            if (content != nullptr) std::memcpy(pointer_, content, size < 4 ? size : 4);
            break;
    }
}

Region::~Region() {
    // MEM_RELEASE needs the reservation's base and a size of 0, so pointer_ would not do.
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
}

}  // namespace badmem
