#include "assets/asset_index.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace quorvel::assets {

namespace {

uint64_t load_le64(const unsigned char* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

uint64_t rotate_left(uint64_t x, int bits) {
    return (x << bits) | (x >> (64 - bits));
}

// The finaliser of MurmurHash3: every input bit reaches every output bit.
uint64_t fmix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

size_t reduce(uint64_t value32, size_t n) {
    return static_cast<size_t>((value32 * n) >> 32);
}

// Average keys per bucket and the share of slots left empty. Four keys a bucket and a load of 0.8
// keep the arrays at about 1.5 words an entry while every bucket still finds a displacement
// within a few hundred tries.
constexpr size_t KEYS_PER_BUCKET = 4;
constexpr uint32_t MAX_DISPLACEMENT = 1u << 20;
constexpr int MAX_SEEDS = 64;

} // namespace

uint64_t hash_path(std::string_view path, uint64_t seed) noexcept {
    constexpr uint64_t K1 = 0x87C37B91114253D5ull;
    constexpr uint64_t K2 = 0x4CF5AD432745937Full;
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    size_t n = path.size();
    uint64_t h = seed ^ (static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull);
    for (; n >= 8; n -= 8, p += 8)
        h = rotate_left(h ^ (load_le64(p) * K1), 29) * K2;
    uint64_t tail = 0;
    for (size_t i = n; i > 0; --i)
        tail = (tail << 8) | p[i - 1];
    return fmix64(h ^ (tail * K1));
}

Result<BuiltIndex> build_index(std::span<const std::string_view> paths) {
    BuiltIndex index;
    const size_t n = paths.size();
    if (n == 0)
        return index;
    if (n >= EMPTY_SLOT)
        return fail("too many entries for one asset table");

    {
        std::vector<std::string_view> sorted(paths.begin(), paths.end());
        std::sort(sorted.begin(), sorted.end());
        auto twin = std::adjacent_find(sorted.begin(), sorted.end());
        if (twin != sorted.end())
            return fail("two entries share the path \"" + std::string(*twin) + "\"");
    }

    const size_t bucket_count = (n + KEYS_PER_BUCKET - 1) / KEYS_PER_BUCKET;
    const size_t slot_count = n + n / 4 + 1;
    std::vector<uint64_t> hashes(n);
    std::vector<uint32_t> order(n);
    std::vector<uint32_t> bucket_start(bucket_count + 1);
    std::vector<uint32_t> bucket_order(bucket_count);
    std::vector<size_t> trial;

    for (int attempt = 0; attempt < MAX_SEEDS; ++attempt) {
        index.seed = fmix64(0x5155'4F52'5645'4C00ull + static_cast<uint64_t>(attempt));
        for (size_t i = 0; i < n; ++i)
            hashes[i] = hash_path(paths[i], index.seed);

        // Group the entries by bucket (a counting sort), then place the largest buckets first,
        // while the slot array is still empty enough for them.
        std::fill(bucket_start.begin(), bucket_start.end(), 0);
        for (size_t i = 0; i < n; ++i)
            ++bucket_start[reduce(hashes[i] >> 32, bucket_count) + 1];
        std::partial_sum(bucket_start.begin(), bucket_start.end(), bucket_start.begin());
        {
            std::vector<uint32_t> fill(bucket_start.begin(), bucket_start.end() - 1);
            for (size_t i = 0; i < n; ++i)
                order[fill[reduce(hashes[i] >> 32, bucket_count)]++] = static_cast<uint32_t>(i);
        }
        std::iota(bucket_order.begin(), bucket_order.end(), 0u);
        std::stable_sort(bucket_order.begin(), bucket_order.end(), [&](uint32_t a, uint32_t b) {
            return bucket_start[a + 1] - bucket_start[a] > bucket_start[b + 1] - bucket_start[b];
        });

        index.displacements.assign(bucket_count, 0);
        index.slots.assign(slot_count, EMPTY_SLOT);
        bool placed_all = true;
        for (uint32_t bucket : bucket_order) {
            const uint32_t first = bucket_start[bucket];
            const uint32_t last = bucket_start[bucket + 1];
            if (first == last)
                break; // sorted by size: every bucket from here on is empty
            bool placed = false;
            for (uint32_t displacement = 0; displacement < MAX_DISPLACEMENT && !placed; ++displacement) {
                trial.clear();
                placed = true;
                for (uint32_t k = first; k < last && placed; ++k) {
                    const size_t slot = reduce(slot_hash(hashes[order[k]], displacement), slot_count);
                    placed = index.slots[slot] == EMPTY_SLOT &&
                             std::find(trial.begin(), trial.end(), slot) == trial.end();
                    trial.push_back(slot);
                }
                if (placed) {
                    index.displacements[bucket] = displacement;
                    for (uint32_t k = first; k < last; ++k)
                        index.slots[trial[k - first]] = order[k];
                }
            }
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (placed_all)
            return index;
    }
    // Only two distinct paths with equal 64-bit hashes under every seed could get here.
    return fail("could not build the asset table's look-up index");
}

} // namespace quorvel::assets
