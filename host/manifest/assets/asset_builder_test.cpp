/*
 * Tests the asset builder along its whole path: compress streams are checked by decoding them with
 * the Brotli library, hash_source against fixed expected values, build_table against a checked-in
 * fixture and against roots deliberately broken inside a fresh temporary folder, and the
 * command-line tool run as a child process. For the tool, the exit status and the standard-error
 * text are checked, and a failed run must leave the output of an earlier successful run untouched.
 * TempFolder gives each test its own folder under /tmp and removes it after the test.
 */
#include "asset_builder.h"

#include <algorithm>
#include <brotli/decode.h>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::assets::builder {
namespace {

namespace fs = std::filesystem;

const fs::path FIXTURE = QUORVEL_ASSETS_FIXTURE;

// The caller picks the seed, so the bytes are reproducible; seeding with the size gives each size
// in a test different bytes.
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const fs::path& path, std::string_view text) {
    write_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> stream, size_t size) {
    // The spare byte lets a stream that decodes to more than `size` bytes come out longer or fail,
    // rather than match by being cut off at `size`; the resize then keeps only what was decoded.
    std::vector<uint8_t> out(size + 1);
    size_t out_size = out.size();
    if (BrotliDecoderDecompress(stream.size(), stream.data(), &out_size, out.data()) !=
        BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    out.resize(out_size);
    return out;
}

class TempFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-asset-builder-XXXXXX";
        // An ASSERT in SetUp stops the test before its body when no folder could be made.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    fs::path m_folder;
};

TEST(Compress, EveryStreamRoundTripsDeclaresTheWindowAndBarelyGrowsWhenIncompressible) {
    // Random bytes are incompressible, so each stream may exceed its input by at most 5 bytes; 28
    // 660 random bytes must come back in at most 28 665. The sizes run from empty to just over 1
    // MiB.
    for (size_t size : {0u, 1u, 100u, 4'800u, 28'660u, 70'000u, (1u << 20) + 3}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> raw = random_bytes(size, size);
        auto stream = compress(raw, DEFAULT_QUALITY);
        ASSERT_TRUE(stream);
        EXPECT_LE(stream->size(), size + 5);
        // RFC 7932 9.1: WBITS for a 22-bit window is "1" then "101", the low nibble 0b1011.
        EXPECT_EQ((*stream)[0] & 0x0F, 0x0B);
        EXPECT_EQ(decompress(*stream, size), raw);
    }
    // 100 000 repeated bytes must shrink below 100, so compress is shown to compress and not only
    // to store.
    const std::string text(100'000, 'a');
    auto stream =
        compress(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), DEFAULT_QUALITY);
    ASSERT_TRUE(stream);
    EXPECT_LT(stream->size(), 100u);
}

TEST(HashSource, IsStandardBase64OfTheSha256Digest) {
    struct Row {
        std::string_view input;
        std::string_view source;
    } rows[] = {
        {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(
            hash_source(std::span(reinterpret_cast<const uint8_t*>(row.input.data()), row.input.size())),
            row.source);
    }
}

TEST(BuildTable, TakesEveryFileOfTheFixtureOnceInPathOrder) {
    // A low quality keeps the test quick; an explicit count of three threads replaces the
    // per-processor default.
    auto table = build_table(FIXTURE, {.quality = 5, .threads = 3});
    ASSERT_TRUE(table) << table.error().text();
    std::vector<std::string> expected_paths;
    // Builds the expected list on its own by walking the fixture: only regular files, with a
    // leading "/" and "/" separators. std::sort on strings gives the byte order the table must
    // have.
    for (const auto& entry : fs::recursive_directory_iterator(FIXTURE)) {
        if (entry.is_regular_file())
            expected_paths.push_back("/" + entry.path().lexically_relative(FIXTURE).generic_string());
    }
    std::sort(expected_paths.begin(), expected_paths.end());
    std::vector<std::string> paths;
    for (const BuiltFile& file : table->files) {
        paths.push_back(file.path);
        // substr(1) drops the leading "/", because joining an absolute path onto FIXTURE would
        // replace FIXTURE instead of going below it.
        EXPECT_EQ(file.raw_size, fs::file_size(FIXTURE / file.path.substr(1))) << file.path;
    }
    EXPECT_EQ(paths, expected_paths);
    EXPECT_EQ(table->pages, (std::vector<std::string>{"/about.html", "/docs/index.html", "/index.html"}));
    // One hash source per script, in table order, of the uncompressed bytes.
    std::vector<std::string> expected_sources;
    for (const BuiltFile& file : table->files) {
        if (file.path.ends_with(".js"))
            expected_sources.push_back(hash_source(decompress(file.compressed, file.raw_size).value()));
    }
    // Guards against both lists being empty and the comparison below passing with nothing in it.
    EXPECT_EQ(expected_sources.size(), 2u);
    EXPECT_EQ(table->script_hash_sources, expected_sources);
}

using BuildFailure = TempFolder;

TEST_F(BuildFailure, AnyFileThatCannotBeReadStopsTheBuild) {
    struct Row {
        std::string_view name;
        std::function<void(const fs::path& root)> make;
        std::string_view message; // ends the error text
    } rows[] = {
        {"dangling symbolic link",
         [](const fs::path& root) { fs::create_symlink(root / "nowhere.js", root / "assets/gone.js"); },
         "/assets/gone.js\": No such file or directory (os error 2)"},
        {"FIFO", [](const fs::path& root) { ASSERT_EQ(mkfifo((root / "assets/pipe.js").c_str(), 0644), 0); },
         "/assets/pipe.js\": not a regular file"},
        {"symbolic link to a folder",
         [](const fs::path& root) { fs::create_directory_symlink(root / "assets", root / "loop"); },
         "/loop\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path root = m_folder / "root";
        // Each row starts from a fresh root, so the broken entry of the previous row cannot cause
        // this row's failure.
        fs::remove_all(root);
        write_file(root / "index.html", "<!doctype html>");
        write_file(root / "assets/index-AAAAAAAA.js", "export {};");
        row.make(root);
        auto table = build_table(root);
        ASSERT_FALSE(table);
        // Only the end of the message is compared, because its start holds the temporary folder's
        // path.
        EXPECT_TRUE(table.error().text().ends_with(row.message)) << table.error().text();
    }
    // Both a missing path and a regular file (the index.html left by the last row) must be refused
    // as a web root.
    for (const fs::path& root : {m_folder / "missing", m_folder / "root/index.html"}) {
        auto table = build_table(root);
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().text(), "the web root \"" + root.string() + "\" is not a folder");
    }
}

TEST_F(TempFolder, LinkToAFileIsCarriedWithTheFilesBytes) {
    write_file(m_folder / "shared/logo.png", "\x89PNG\r\n\x1A\nlogo");
    write_file(m_folder / "root/index.html", "<!doctype html>");
    // The link points outside the web root and is still followed: the table holds the target's 12
    // bytes (8 of signature, 4 of "logo") under the link's own path, which sorts before
    // "/index.html".
    fs::create_symlink(m_folder / "shared/logo.png", m_folder / "root/favicon.png");
    auto table = build_table(m_folder / "root");
    ASSERT_TRUE(table) << table.error().text();
    ASSERT_EQ(table->files.size(), 2u);
    EXPECT_EQ(table->files[0].path, "/favicon.png");
    EXPECT_EQ(decompress(table->files[0].compressed, 12).value().size(), 12u);
}

using Tool = TempFolder;

struct ToolRun {
    int status = -1;
    std::string error_output;
};

ToolRun run(const std::string& command, const fs::path& error_file) {
    // Standard error goes into error_file; a child that did not exit normally, for example one
    // killed by a signal, reports -1.
    const int status = std::system((command + " 2>'" + error_file.string() + "'").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(error_file)};
}

TEST_F(Tool, WritesACompactSourceAndKeepsItsOutputWhenABuildFails) {
    const fs::path root = m_folder / "root";
    const fs::path out = m_folder / "out";
    write_file(root / "index.html", "<!doctype html>");
    write_file(root / "maps/tile.webp", random_bytes(300'000, 1));
    const std::string tool = QUORVEL_ASSET_BUILDER;
    const fs::path errors = m_folder / "errors.txt";
    ASSERT_EQ(run(tool + " " + root.string() + " " + out.string() + " fixture_table", errors).status, 0);

    // The bytes live in the blob; the source is only the index, whatever the web root's size.
    EXPECT_LT(fs::file_size(out / "asset_table.cpp"), 4096u);
    EXPECT_GE(fs::file_size(out / "asset_blob.bin"), 300'000u);
    // The paths blob is the sorted paths joined with nothing between them, each path's leading "/"
    // marking where it starts.
    EXPECT_EQ(read_text(out / "asset_paths.bin"), "/index.html/maps/tile.webp");
    // The source pulls the blob in with the assembler's .incbin directive, naming it by its
    // absolute path.
    EXPECT_NE(
        read_text(out / "asset_table.cpp").find(".incbin \"" + (out / "asset_blob.bin").string() + "\""),
        std::string::npos);

    const std::string source = read_text(out / "asset_table.cpp");
    const std::string blob = read_text(out / "asset_blob.bin");
    // The FIFO makes the next build fail when it reaches "/stuck.json".
    ASSERT_EQ(mkfifo((root / "stuck.json").c_str(), 0644), 0);
    const ToolRun failed = run(tool + " " + root.string() + " " + out.string() + " fixture_table", errors);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.error_output, "quorvel_asset_builder: cannot read \"" + (root / "stuck.json").string() +
                                       "\": not a regular file\n");
    EXPECT_EQ(read_text(out / "asset_table.cpp"), source);
    EXPECT_EQ(read_text(out / "asset_blob.bin"), blob);
    // Exactly three entries remain, so a failed run leaves no temporary sibling behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);

    // A wrong argument count is a usage error, status 2, not a build failure.
    EXPECT_EQ(run(tool + " " + root.string(), errors).status, 2);
}

TEST_F(TempFolder, RefusesASymbolThatIsNoIdentifier) {
    // Each symbol breaks the C identifier rule differently: empty, a leading digit, a hyphen, a
    // space. An empty table is enough, so the refusal cannot depend on the table's content.
    for (std::string_view symbol : {"", "9table", "my-table", "a b"}) {
        auto written = write_sources(BuiltTable{}, m_folder, symbol);
        ASSERT_FALSE(written) << symbol;
    }
}

} // namespace
} // namespace quorvel::assets::builder
