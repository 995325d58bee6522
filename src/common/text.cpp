/*
 * Compares, measures and converts device text in plain byte loops, without the C library's
 * locale-dependent functions. Both comparisons pass each byte through FoldAscii, so bytes above
 * 0x7F must match exactly. The functions allocate nothing and share no state, so they need no lock
 * of their own.
 */
#include "text.h"

namespace text {

namespace {
inline unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
}  // namespace

int CompareIgnoreCase(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char ca = FoldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = FoldAscii(static_cast<unsigned char>(b[i]));
        // The bytes are compared unsigned, so 0xE9 sorts after 'z'.
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

bool StartsWithIgnoreCase(const char* s, const char* prefix) {
    for (size_t i = 0; prefix[i] != 0; ++i) {
        if (FoldAscii(static_cast<unsigned char>(s[i])) != FoldAscii(static_cast<unsigned char>(prefix[i]))) {
            return false;  // also stops at the end of `s`, whose zero differs from any prefix byte
        }
    }
    return true;
}

size_t BoundedLength(const char* s, size_t capacity) {
    size_t n = 0;
    while (n < capacity && s[n] != 0) ++n;
    return n;
}

bool Utf16LeToSingleByte(const uint8_t* utf16le, size_t units, char* out, size_t capacity, size_t* length) {
    *length = 0;
    if (capacity == 0) return false;
    size_t n = 0;
    // The n + 1 keeps a byte for the terminator: a capacity of 4 takes three characters. Units
    // beyond the cut are not examined, so a large one there does not fail the conversion.
    for (size_t i = 0; i < units && n + 1 < capacity; ++i) {
        const unsigned unit = utf16le[2 * i] | (static_cast<unsigned>(utf16le[2 * i + 1]) << 8);
        if (unit == 0) break;
        if (unit > 0xFF) {
            out[0] = 0;
            return false;
        }
        out[n++] = static_cast<char>(unit);
    }
    out[n] = 0;
    *length = n;
    return true;
}

}  // namespace text
