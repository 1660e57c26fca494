#pragma once

// The layout behind an `AssetTable`: constant data that the generated source of the asset-table
// builder fills in (or `OwnedTable` for tables made at run time).

#include "assets/asset_index.h"
#include "assets/asset_table.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::assets {

struct PageHashSources {
    std::string_view page;
    std::span<const std::string_view> sources;
};

struct TableData {
    std::span<const Entry> entries;      // in table order: sorted by path, byte for byte
    std::span<const uint64_t> raw_sizes; // the decompressed size of each entry
    IndexView index;                     // finds an entry by its path
    std::span<const std::string_view> script_hash_sources;
    std::span<const PageHashSources> pages; // every HTML page of the table
};

} // namespace quorvel::assets
