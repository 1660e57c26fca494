// The build of a web root shaped like the product's: 4 175 files, 4 095 of them incompressible
// tile-sized files, about 20 MB in all, generated into a temporary folder. Reports the seconds of
// the table build (reading, compressing and hashing every file), of writing the generated source,
// and of compiling that source, with the compressed/raw ratio.
// Run: build-*/manifest/assets/asset_builder_bench

#include "asset_builder.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <unistd.h>

namespace quorvel::assets::builder {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so one call can write a nested path such as
// "maps/main/atlas/3/2/7.webp".
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Script-like text: words of a small vocabulary, so that it compresses as a bundle does.
std::string script_text(size_t size, std::mt19937_64& random) {
    static const char* words[] = {
        "const ",  "function ", "return ", "this.", "await ",    "import ",   "export ",
        "=> ",     "{ ",        "} ",      "(",     ")",         ";\n",       "props",
        "state",   "board",     "element", "null",  "undefined", "document.", "createElement",
        "\"div\"", "0",         "1",       "i++"};
    std::string text;
    while (text.size() < size)
        text += words[random() % std::size(words)];
    // The loop stops only after a whole word, so it can run up to 12 bytes past `size` (the
    // longest word, "createElement", is 13 bytes); the resize trims that so every file has exactly
    // the size asked for.
    text.resize(size);
    return text;
}

std::string random_bytes(size_t size, std::mt19937_64& random) {
    std::string bytes(size, '\0');
    // Each byte is the low 8 bits of a 64-bit draw, so the content has no structure for Brotli to
    // use, like the already-compressed tiles, fonts and pictures it stands for.
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Holds the generated web root for the whole run: the constructor fills a fresh folder and adds
// every written byte to raw_bytes, and the destructor removes the folder.
struct SyntheticRoot {
    fs::path root;
    uint64_t raw_bytes = 0;

    SyntheticRoot() {
        // mkdtemp rewrites the six X's in place with a unique suffix, so the pattern must be a
        // writable array; without the folder no benchmark can run, hence the abort.
        char pattern[] = "/tmp/quorvel-asset-bench-XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        root = pattern;
        // A fixed seed gives every run the same sizes and bytes, so timings and ratios compare
        // across runs.
        std::mt19937_64 random(3);
        auto add = [&](const std::string& path, const std::string& bytes) {
            write_file(root / path, bytes);
            raw_bytes += bytes.size();
        };
        // Tiles: mostly small, a few up to the largest real tile.
        std::exponential_distribution<double> tile_size(1.0 / 4'300);
        // Level z has 2^z × 2^z tiles, so levels 0 to 5 give 1 + 4 + 16 + 64 + 256 + 1024 = 1 365
        // tiles per style, and the three styles give 4 095.
        for (const char* style : {"atlas", "satellite", "roadmap"}) {
            for (int z = 0; z <= 5; ++z) {
                for (int x = 0; x < (1 << z); ++x) {
                    for (int y = 0; y < (1 << z); ++y) {
                        // Sizes start at 300 bytes, add an exponential draw with a mean of 4 300,
                        // and are capped at 28 660; a draw of 4 300 gives a 4 600-byte tile.
                        const size_t size =
                            std::min<size_t>(28'660, 300 + static_cast<size_t>(tile_size(random)));
                        add("maps/main/" + std::string(style) + "/" + std::to_string(z) + "/" +
                                std::to_string(x) + "/" + std::to_string(y) + ".webp",
                            random_bytes(size, random));
                    }
                }
            }
        }
        const size_t script_sizes[] = {1'397'993, 1'270'496, 60'000, 30'000, 20'000,
                                       8'000,     4'000,     2'000,  1'000};
        for (size_t i = 0; i < std::size(script_sizes); ++i)
            add("assets/chunk" + std::to_string(i) + "-AbCdEfGh.js", script_text(script_sizes[i], random));
        add("assets/index-AbCdEfGh.css", script_text(40'000, random));
        add("assets/ask-AbCdEfGh.css", script_text(2'000, random));
        // Odd indexes get ".woff" and even ones ".woff2", 31 of each; with the 4 095 tiles, 9
        // scripts and 11 other files this makes the 4 175 files.
        for (int i = 0; i < 62; ++i)
            add("assets/font" + std::to_string(i) + (i % 2 ? ".woff" : ".woff2"),
                random_bytes(20'000, random));
        add("fonts/pdf/Inter-Regular.ttf", random_bytes(300'000, random));
        add("fonts/pdf/Inter-Bold.ttf", random_bytes(300'000, random));
        add("fonts/pdf/OFL.txt", script_text(4'000, random));
        add("maps/manifest.json", script_text(1'000, random));
        add("maps/manifest.example.json", script_text(1'000, random));
        add("favicon.png", random_bytes(4'174, random));
        add("index.html", script_text(500, random));
    }
    ~SyntheticRoot() { fs::remove_all(root); }
};

// The function-local static builds the root once, on the first call, so the quality-10 and
// quality-11 runs read identical files; generation happens before the timed loop, and the folder
// is removed at program exit.
SyntheticRoot& synthetic_root() {
    static SyntheticRoot root;
    return root;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BuildProductShapedRoot(benchmark::State& state) {
    const SyntheticRoot& root = synthetic_root();
    // The output folder is a sibling of the web root, not inside it, so the generated files never
    // become part of the table being built.
    const fs::path out = root.root.string() + "-out";
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        // state.range(0) is the Brotli quality given by Arg, 10 or 11.
        auto table = build_table(root.root, {.quality = static_cast<int>(state.range(0))});
        if (!table)
            std::abort();
        const double build_seconds = seconds_since(started);

        const auto writing = std::chrono::steady_clock::now();
        if (!write_sources(*table, out, "bench_table"))
            std::abort();
        const double write_seconds = seconds_since(writing);

        const auto compiling = std::chrono::steady_clock::now();
        // Runs the compiler as a separate process, so compile_s includes its start-up as well as
        // compiling the generated table.
        const std::string compile = std::string(QUORVEL_CXX) + " -std=c++20 -O2 -I" + QUORVEL_SOURCE_ROOT +
                                    " -c " + (out / "asset_table.cpp").string() + " -o " +
                                    (out / "asset_table.o").string();
        if (std::system(compile.c_str()) != 0)
            std::abort();
        const double compile_seconds = seconds_since(compiling);

        uint64_t compressed = 0;
        for (const BuiltFile& file : table->files)
            compressed += file.compressed.size();
        state.counters["files"] = static_cast<double>(table->files.size());
        state.counters["raw_MB"] = static_cast<double>(root.raw_bytes) / 1e6;
        state.counters["compressed_MB"] = static_cast<double>(compressed) / 1e6;
        // Compressed over raw bytes; for example 15 MB out of 20 MB would report 0.75.
        state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(root.raw_bytes);
        state.counters["build_s"] = build_seconds;
        state.counters["write_s"] = write_seconds;
        state.counters["compile_s"] = compile_seconds;
    }
    // Removes the output once, after the single iteration; the web root itself stays for the next
    // Arg.
    fs::remove_all(out);
}
// One iteration per quality, since each build takes seconds; real time is measured because the
// build compresses on several threads, where the CPU time of the calling thread alone would
// understate it.
BENCHMARK(BM_BuildProductShapedRoot)
    ->Arg(10)
    ->Arg(11)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
} // namespace quorvel::assets::builder

BENCHMARK_MAIN();
