#pragma once

// The look-up structure of an asset table: a perfect hash over the entries' paths, computed once
// when the table is built (by the asset-table builder, or in-process for tests and benchmarks)
// and read at run time without building anything.
//
// A path's 64-bit hash picks a bucket; the bucket's displacement, chosen at build time so that no
// two paths share a slot, turns the same hash into a slot; the slot names the only entry that can
// hold the path. A look-up is therefore one hash, two array reads and one comparison, whatever
// the path and however large the table, and allocates nothing.

#include "base/result.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::assets {

inline constexpr uint32_t EMPTY_SLOT = UINT32_MAX;

// The hash both sides agree on. Bytes are read little-endian whatever the machine, so a table
// built on one computer looks paths up the same way on another.
uint64_t hash_path(std::string_view path, uint64_t seed) noexcept;

// The 32 bits that place a path of bucket displacement `displacement` in the slot array.
inline uint32_t slot_hash(uint64_t path_hash, uint32_t displacement) noexcept {
    uint64_t x = path_hash ^ (static_cast<uint64_t>(displacement) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return static_cast<uint32_t>(x);
}

// The index as it lives in constant data.
struct IndexView {
    uint64_t seed = 0;
    std::span<const uint32_t> displacements; // one per bucket
    std::span<const uint32_t> slots;         // an entry index, or EMPTY_SLOT
};

// The only entry index that can hold `path`, or EMPTY_SLOT; the caller compares the path.
inline uint32_t candidate_entry(const IndexView& index, std::string_view path) noexcept {
    if (index.slots.empty() || index.displacements.empty())
        return EMPTY_SLOT;
    // Lemire's multiply-shift maps a 32-bit value onto [0, n) without a division.
    auto reduce = [](uint64_t value32, size_t n) { return static_cast<size_t>((value32 * n) >> 32); };
    const uint64_t hash = hash_path(path, index.seed);
    const uint32_t displacement = index.displacements[reduce(hash >> 32, index.displacements.size())];
    return index.slots[reduce(slot_hash(hash, displacement), index.slots.size())];
}

// The owned result of building an index.
struct BuiltIndex {
    uint64_t seed = 0;
    std::vector<uint32_t> displacements;
    std::vector<uint32_t> slots;

    IndexView view() const noexcept { return {seed, displacements, slots}; }
};

// Builds the index of `paths`, where entry i has path paths[i]. Fails when two paths are equal.
[[nodiscard]] Result<BuiltIndex> build_index(std::span<const std::string_view> paths);

} // namespace quorvel::assets
