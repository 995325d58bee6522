// Memory that a caller may hand in by mistake: pointers that are not null but
// cannot be read or written, made with the platform's page protections.
#pragma once

#include <windows.h>

#include <cstddef>

namespace badmem {

enum class Kind {
    kUnmapped,            // reserved address space with no page behind it
    kNoAccess,            // a page that may be neither read nor written
    kReadOnly,            // a page that may be read only
    kEndsBeforeUnmapped,  // 4 usable bytes, then an unmapped page
};

constexpr Kind kKinds[] = {Kind::kUnmapped, Kind::kNoAccess, Kind::kReadOnly, Kind::kEndsBeforeUnmapped};
const char* NameOf(Kind kind);

// Two pages of address space arranged as `kind` asks, with `content` (when
// given) placed at the pointer first, as far as it can be read there.
class Region {
public:
    explicit Region(Kind kind, const void* content = nullptr, size_t size = 0);
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    void* get() const { return pointer_; }
    template <class T>
    T* as() const {
        return static_cast<T*>(pointer_);
    }

private:
    char* base_ = nullptr;
    void* pointer_ = nullptr;
};

}  // namespace badmem
