// Look-up and serving costs of the asset table. Run: build-*/src/assets/assets_bench

#include "assets/owned_table.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>

namespace {

// Every heap allocation of the process is counted, so that a look-up can show it makes none.
std::atomic<uint64_t> g_allocations{0};

} // namespace

// GCC cannot tell that these replace the global pair, and takes free() of what operator new
// returned for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Counts every allocation before handing it to malloc. A zero-byte request asks malloc for one
// byte, so a successful new never returns null, and a failed allocation throws std::bad_alloc
// instead of returning null.
void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Array allocations go through the counting operator new above, so they are counted too.
void* operator new[](size_t size) {
    return operator new(size);
}
// Every delete form releases with std::free, which pairs with the malloc in operator new. The
// sized forms ignore the size.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace quorvel::assets {
namespace {

// A policy with a script-src directive, so that serving an HTML page includes completing that
// directive with the table's hash sources.
constexpr std::string_view POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset: http://asset.localhost; media-src 'self' blob: asset: "
    "http://asset.localhost; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; worker-src 'self' blob:";

// Paths shaped like the web root's: tiles of three styles over zoom 0 to 5, then anything else.
std::vector<std::string> synthetic_paths(size_t count) {
    // Zoom z adds 2^z by 2^z tiles per style, with each side capped at 2^10, and every loop stops
    // as soon as `count` paths exist. For count 1000: zooms 0 to 3 give 3 × (1 + 4 + 16 + 64) =
    // 255 paths, zoom 4 adds 256 atlas and 256 satellite tiles (767), and the last 233 are roadmap
    // tiles. Each (style, z, x, y) appears once, so no two paths are equal.
    std::vector<std::string> paths;
    const char* styles[] = {"atlas", "satellite", "roadmap"};
    for (int z = 0; paths.size() < count; ++z) {
        for (const char* style : styles) {
            for (int x = 0; x < (1 << std::min(z, 10)) && paths.size() < count; ++x) {
                for (int y = 0; y < (1 << std::min(z, 10)) && paths.size() < count; ++y)
                    paths.push_back("/maps/main/" + std::string(style) + "/" + std::to_string(z) + "/" +
                                    std::to_string(x) + "/" + std::to_string(y) + ".webp");
            }
        }
    }
    return paths;
}

// Quality 11 with a 22-bit window. The buffer starts at the encoder's worst-case bound for this
// input and is shrunk to the written size. A failed compression aborts, so a broken table is never
// measured.
std::vector<uint8_t> compress(std::span<const uint8_t> raw) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()));
    size_t size = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, raw.size(), raw.data(), &size, out.data()))
        std::abort();
    out.resize(size);
    return out;
}

// Only look-up is timed, so every file gets an empty stream and a raw size of 0.
void BM_Find(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const std::vector<std::string> paths = synthetic_paths(count);
    std::vector<OwnedTable::File> files;
    for (const std::string& path : paths)
        files.push_back({path, {}, 0});
    auto owned = OwnedTable::create(std::move(files), {}, {});
    if (!owned)
        std::abort();
    const AssetTable table = (*owned)->table();
    // Half hits, half misses, in an order the branch predictor cannot learn.
    std::vector<std::string> probes;
    // A fixed seed, so every run probes the same paths in the same order.
    std::mt19937 random(1);
    for (size_t i = 0; i < 4096; ++i) {
        std::string path = paths[random() % paths.size()];
        // Every synthetic path ends in ".webp", so changing its last byte to 'x' gives a path of
        // the same length that no entry holds.
        if (i % 2)
            path.back() = 'x';
        probes.push_back(std::move(path));
    }

    size_t i = 0;
    // Read after the table and probes are built, so only the allocations of the timed loop are
    // counted and divided by the iteration count.
    const uint64_t allocations_before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(probes[i]));
        // The probe count is 4096, a power of two, so masking with 4095 wraps i back to 0 without
        // a division.
        i = (i + 1) & 4095;
    }
    state.counters["allocations_per_lookup"] =
        static_cast<double>(g_allocations.load() - allocations_before) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_Find)->Arg(1000)->Arg(4175)->Arg(40000);

// A tile-sized entry that does not compress: the stream holds it in uncompressed meta-blocks.
struct Tile {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> stream;
    std::unique_ptr<OwnedTable> table;

    // Random bytes from a fixed seed keep the tile incompressible and the same on every run.
    // "/index.html" (100 spaces) is added as the start page and listed as a page with no hash
    // sources of its own.
    Tile() {
        std::mt19937_64 random(2);
        raw.resize(28'660);
        for (uint8_t& byte : raw)
            byte = static_cast<uint8_t>(random());
        stream = compress(raw);
        std::vector<OwnedTable::File> files;
        files.push_back({"/index.html", compress(std::vector<uint8_t>(100, ' ')), 100});
        files.push_back({"/maps/main/atlas/5/0/0.webp", stream, raw.size()});
        auto owned = OwnedTable::create(std::move(files), {}, {{"/index.html", {}}});
        if (!owned)
            std::abort();
        table = std::move(*owned);
    }
};

// Built once, on first use, and shared by the benchmarks below, so compressing and building the
// table stay outside every timed loop.
const Tile& tile() {
    static const Tile t;
    return t;
}

void BM_ServeTile(benchmark::State& state) {
    const AssetTable table = tile().table->table();
    for (auto _ : state)
        benchmark::DoNotOptimize(serve(table, "/maps/main/atlas/5/0/0.webp", POLICY));
    // Counts the tile's raw bytes per iteration, so the rates of serve, content and bare decoding
    // can be compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tile().raw.size()));
}
BENCHMARK(BM_ServeTile);

void BM_ContentTile(benchmark::State& state) {
    const AssetTable table = tile().table->table();
    for (auto _ : state)
        benchmark::DoNotOptimize(table.content("/maps/main/atlas/5/0/0.webp"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tile().raw.size()));
}
BENCHMARK(BM_ContentTile);

// Decodes the same stream with Brotli's one-shot call and no table. This is the baseline that the
// table's look-up and decoder setup in content and serve are measured against.
void BM_BareDecompressTile(benchmark::State& state) {
    const std::vector<uint8_t>& stream = tile().stream;
    for (auto _ : state) {
        std::vector<uint8_t> out(tile().raw.size());
        size_t size = out.size();
        if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS)
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tile().raw.size()));
}
BENCHMARK(BM_BareDecompressTile);

// "/" is answered with the start page, so this also times completing the policy for an HTML
// response.
void BM_ServeStartPage(benchmark::State& state) {
    const AssetTable table = tile().table->table();
    for (auto _ : state)
        benchmark::DoNotOptimize(serve(table, "/", POLICY));
}
BENCHMARK(BM_ServeStartPage);

} // namespace
} // namespace quorvel::assets

BENCHMARK_MAIN();
