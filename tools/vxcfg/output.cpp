/*
 * Lays out text for the console. A table keeps its cells row after row in one text buffer, with an
 * array of offsets that stay valid when the buffer grows; AddRow appends to both, and Print
 * measures all cells before it writes the first row. Printable shares no state with the table and
 * escapes bytes into a buffer of the caller's.
 */
#include "output.h"

#include <string.h>

bool Table::AddRow(const char* const* cells) {
    // Both counts are kept so that a row failing halfway can be taken back; a partial row would
    // shift every later cell into the wrong column.
    const size_t textCount = text_.Count();
    const size_t cellCount = starts_.Count();
    for (size_t column = 0; column < columns_; ++column) {
        const char* cell = cells[column] != nullptr ? cells[column] : "";
        if (!starts_.Push(text_.Count()) || !text_.PushAll(cell, strlen(cell) + 1)) {
            text_.Shrink(textCount);
            starts_.Shrink(cellCount);
            return false;
        }
    }
    return true;
}

void Table::Print(int indent) const {
    if (columns_ == 0) return;
    size_t widths[kMaxColumns] = {0};
    for (size_t i = 0; i < starts_.Count(); ++i) {
        const size_t length = strlen(Cell(i));
        // The remainder is the column: with 3 columns, cell 7 is in row 2, column 1.
        if (length > widths[i % columns_]) widths[i % columns_] = length;
    }
    Array<char> line;
    for (size_t row = 0; row + columns_ <= starts_.Count(); row += columns_) {
        line.Shrink(0);
        bool fits = true;
        for (int i = 0; i < indent; ++i) fits = fits && line.Push(' ');
        for (size_t column = 0; column < columns_; ++column) {
            const char* cell = Cell(row + column);
            const size_t length = strlen(cell);
            fits = fits && line.PushAll(cell, length);
            if (column + 1 == columns_) break;
            for (size_t pad = length; pad < widths[column] + 2; ++pad) fits = fits && line.Push(' ');
        }
        // Padding before an empty last cell would leave spaces at the end of the line, so they are
        // cut.
        size_t length = line.Count();
        while (length > 0 && line[length - 1] == ' ') --length;
        if (!fits) {
            ::Print("(out of memory)\n");
            continue;
        }
        ::Print("%.*s\n", static_cast<int>(length), length == 0 ? "" : &line[0]);
    }
}

void Printable(const char* text, size_t length, size_t limit, char* out) {
    size_t n = 0;
    for (size_t i = 0; i < length && i < limit; ++i) {
        // Unsigned, because a negative char would give a negative index into kDigits. Byte 0x0A
        // becomes \x0A: the high half picks '0', the low half 'A'.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out[n++] = static_cast<char>(c);
        } else {
            static const char kDigits[] = "0123456789ABCDEF";
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = kDigits[c >> 4];
            out[n++] = kDigits[c & 0xF];
        }
    }
    // The limit counts bytes read, not written: at four characters each, plus the dots and the
    // zero, the output just fills PrintableSize(limit).
    if (length > limit) {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n] = '\0';
}
