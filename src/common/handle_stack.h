// A stack of node handles for the iterative tree walks: room for a few
// inside, more from the heap as it grows.  A push that cannot get room
// reports it instead of raising; the stack is then unchanged.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "types.h"

class HandleStack {
public:
    HandleStack() = default;
    ~HandleStack() {
        if (items_ != inline_) delete[] items_;
    }
    HandleStack(const HandleStack&) = delete;
    HandleStack& operator=(const HandleStack&) = delete;

    bool Push(DEVINST handle) {
        if (count_ == capacity_ && !Grow()) return false;
        items_[count_++] = handle;
        return true;
    }
    bool Empty() const { return count_ == 0; }
    // The handle pushed last, taken off; the stack must not be empty.
    DEVINST Pop() { return items_[--count_]; }
    // The handle pushed last, left on; the stack must not be empty.
    DEVINST Top() const { return items_[count_ - 1]; }

private:
    static constexpr size_t kInlineCount = 8;  // the tree is three levels deep

    bool Grow() {
        const size_t larger = capacity_ * 2;
        if (larger < capacity_ || larger > static_cast<size_t>(-1) / sizeof(DEVINST)) return false;
        DEVINST* items = new (std::nothrow) DEVINST[larger];
        if (items == nullptr) return false;
        std::memcpy(items, items_, count_ * sizeof(DEVINST));
        if (items_ != inline_) delete[] items_;
        items_ = items;
        capacity_ = larger;
        return true;
    }

    DEVINST inline_[kInlineCount];
    DEVINST* items_ = inline_;
    size_t count_ = 0;
    size_t capacity_ = kInlineCount;
};
