// The compiled-in string tables, one per language, generated at build time from the
// catalogs in resources/po/ (entries sorted by id).
#pragma once

#include <cstddef>
#include <cstdint>

struct QvStringEntry {
    std::uint32_t id;
    const char* text;
};

struct QvStringTable {
    std::uint16_t langId;
    const QvStringEntry* entries;
    std::size_t count;
};

namespace qvstrings {
// English first.
extern const QvStringTable kTables[];
extern const std::size_t kTableCount;
}  // namespace qvstrings
