// Text helpers shared by every subsystem, the same in both builds.
//
// Device IDs and device paths are single-byte, zero-terminated text.  Their
// comparisons fold only the ASCII letters, whatever locale the application set,
// and UTF-16 from the driver becomes single-byte text by the default-locale rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace text {

// Like _strnicmp in the "C" locale: compares at most `count` bytes, ASCII
// letters without regard to case, stopping at the first difference or at the
// end of either text.  0 when equal over that span.
int CompareIgnoreCase(const char* a, const char* b, size_t count);

// True when `s` begins with `prefix` (ASCII case ignored); a text shorter than
// the prefix does not.
bool StartsWithIgnoreCase(const char* s, const char* prefix);

// Length of `s` within `capacity` bytes; `capacity` when no zero is found.
size_t BoundedLength(const char* s, size_t capacity);

// Converts little-endian UTF-16 code units to single-byte text by the
// default-locale rule: a unit up to 0xFF becomes that byte, a larger one fails
// the conversion.  Reads at most `units` code units from `utf16le` (2 bytes
// each), stopping at a null unit; writes at most `capacity` bytes to `out`,
// always zero-terminated, cutting the text to fit.  Returns false (and leaves
// `out` empty) when a unit does not convert or `capacity` is 0; the converted
// length goes to `*length`.
bool Utf16LeToSingleByte(const uint8_t* utf16le, size_t units, char* out, size_t capacity, size_t* length);

}  // namespace text
