// A growable array of plain records on msvcrt's heap, for lists whose length
// comes from outside (registry keys, readers).  An append that cannot get
// room reports it instead of raising; the array is then unchanged.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

template <typename T>
class Array {
    static_assert(__is_trivially_copyable(T), "Array holds plain records, moved with memcpy");

public:
    Array() = default;
    ~Array() { free(items_); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    // A new zeroed record at the end, or null when out of memory.
    T* Append() {
        if (count_ == capacity_ && !Grow()) return nullptr;
        T* item = &items_[count_++];
        memset(static_cast<void*>(item), 0, sizeof *item);
        return item;
    }
    bool Push(const T& item) {
        T* slot = Append();
        if (slot == nullptr) return false;
        *slot = item;
        return true;
    }
    // Appends `count` records at once; false (nothing appended) when out of memory.
    bool PushAll(const T* items, size_t count) {
        while (capacity_ - count_ < count) {
            if (!Grow()) return false;
        }
        memcpy(static_cast<void*>(items_ + count_), items, count * sizeof(T));
        count_ += count;
        return true;
    }
    void Shrink(size_t count) {
        if (count < count_) count_ = count;
    }
    size_t Count() const { return count_; }
    bool Empty() const { return count_ == 0; }
    T& operator[](size_t index) { return items_[index]; }
    const T& operator[](size_t index) const { return items_[index]; }

private:
    bool Grow() {
        const size_t larger = capacity_ == 0 ? 8 : capacity_ * 2;
        if (larger < capacity_ || larger > static_cast<size_t>(-1) / sizeof(T)) return false;
        void* items = realloc(items_, larger * sizeof(T));
        if (items == nullptr) return false;
        items_ = static_cast<T*>(items);
        capacity_ = larger;
        return true;
    }

    T* items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};
