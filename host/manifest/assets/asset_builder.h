#pragma once

// The asset-table builder: compiles a web root into the constant table the host serves the page
// from. It runs at build time, after the page's build has written the web root.

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quorvel::assets::builder {

// Brotli quality of every entry. Quality 11 shrinks the page's scripts and style sheets most, and
// with the files compressed in parallel a web root of 20 MB still builds in a few seconds.
inline constexpr int DEFAULT_QUALITY = 11;
// Every stream declares the 22-bit window.
inline constexpr int WINDOW_BITS = 22;

struct BuiltFile {
    std::string path; // "/" and the path below the web root, "/"-separated
    std::vector<uint8_t> compressed;
    uint64_t raw_size = 0;
};

struct BuiltTable {
    std::vector<BuiltFile> files;                 // sorted by path, byte for byte
    std::vector<std::string> script_hash_sources; // one per ".js" file, in table order
    std::vector<std::string> pages;               // every ".html" file; none has hash sources of its own
};

struct Options {
    int quality = DEFAULT_QUALITY;
    unsigned threads = 0; // 0: one per processor
};

// One complete Brotli stream of `bytes`.
[[nodiscard]] Result<std::vector<uint8_t>> compress(std::span<const uint8_t> bytes, int quality);

// "'sha256-" and the standard base64 of the SHA-256 digest of `bytes`, and "'".
std::string hash_source(std::span<const uint8_t> bytes);

// Reads and compresses every file below `web_root`. Any file that cannot be read or compressed
// fails the whole build.
[[nodiscard]] Result<BuiltTable> build_table(const std::filesystem::path& web_root,
                                             const Options& options = {});

// Writes "asset_table.cpp", "asset_blob.bin" and "asset_paths.bin" into `out_dir`, each through a
// temporary sibling and a rename. The source embeds the two blobs by their absolute paths and
// names its data after `symbol`, a C identifier.
[[nodiscard]] Result<void> write_sources(const BuiltTable& table, const std::filesystem::path& out_dir,
                                         std::string_view symbol);

} // namespace quorvel::assets::builder
