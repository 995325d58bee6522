// The client's output: whole lines through the tools' console functions,
// tables with aligned columns, and outside text made fit for a line.
#pragma once

#include <stddef.h>

#include "../common/array.h"
#include "../common/console.h"

enum ExitCode { kExitOk = 0, kExitFailure = 1 };  // and kExitUsage (command_line.h)

// Rows of cells, each column as wide as its widest cell (the last one is not
// padded), two spaces between columns and `indent` spaces before each row.
class Table {
public:
    static constexpr size_t kMaxColumns = 8;
    explicit Table(size_t columns) : columns_(columns < kMaxColumns ? columns : kMaxColumns) {}
    // Appends one row of `columns` cells (a null cell is empty).  False when out of memory: the
    // table is then left as it was.
    bool AddRow(const char* const* cells);
    // Prints every row.
    void Print(int indent) const;

private:
    const char* Cell(size_t index) const { return &text_[starts_[index]]; }

    size_t columns_;
    Array<char> text_;      // every cell, each ended with a zero
    Array<size_t> starts_;  // where each cell begins in text_
};

// Bytes of room that Printable needs for `limit` bytes of text.
constexpr size_t PrintableSize(size_t limit) { return limit * 4 + sizeof "..."; }

// Text from outside (a registry value, a key name) fit for one line: at most
// `limit` bytes of it, printable ASCII as it is, other bytes as \xNN, and
// "..." when it was cut.  `out` holds PrintableSize(limit) bytes.
void Printable(const char* text, size_t length, size_t limit, char* out);
