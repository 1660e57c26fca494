/*
 * Checks the compiled-in window icon against the PNG it was generated from, decoding that PNG with
 * a small decoder of its own built only on zlib, so a decoding mistake in the build tool would not
 * be repeated by the check. It also checks that every call returns the same compiled bytes.
 * Finally it runs the embedding tool on unusable inputs, each of which must exit with a non-zero
 * status and create no output file, and on the real icon, which must succeed.
 */
#include "manifest/icon/window_icon.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// PNG stores lengths and sizes as big-endian 4-byte numbers; the bytes 00 00 00 20 read as 32.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A decoder written apart from the build tool's (which uses libpng): chunk walk, zlib inflate and
// the five scanline filters of the PNG standard, for 8-bit RGBA pictures without interlace.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rgba;
};

// Any failure returns an empty picture, 0 × 0 with no pixels, which the callers' size assertions
// then reject.
Picture decode_rgba8(const Bytes& file) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Picture picture;
    if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin()))
        return picture;
    Bytes compressed;
    // A chunk takes 12 + length bytes: length, type, data and a 4-byte CRC; the walk stops when
    // fewer than 12 bytes remain.
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = be32(&file[at]);
        if (at + 12 + length > file.size())
            return {};
        std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const uint8_t* data = &file[at + 8];
        if (type == "IHDR") {
            // Bit depth 8, colour type 6 (RGBA), no interlace.
            if (length != 13 || data[8] != 8 || data[9] != 6 || data[12] != 0)
                return {};
            picture.width = be32(data);
            picture.height = be32(data + 4);
        } else if (type == "IDAT") {
            // The image data may be split over several IDAT chunks, which together form one zlib
            // stream.
            compressed.insert(compressed.end(), data, data + length);
        }
        at += 12 + length;
    }
    size_t stride = size_t(picture.width) * 4;
    // Each row is one filter byte and then width × 4 bytes: 129 per row for 32 pixels, 4 128 in
    // all.
    Bytes raw((stride + 1) * picture.height);
    uLongf raw_size = raw.size();
    // The inflated size must match exactly, so missing or extra data fails.
    if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK ||
        raw_size != raw.size())
        return {};

    picture.rgba.assign(stride * picture.height, 0);
    for (uint32_t y = 0; y < picture.height; ++y) {
        uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* in = &raw[y * (stride + 1) + 1];
        uint8_t* out = &picture.rgba[y * stride];
        // Filters predict from the row above as already reconstructed, which is why `up` points
        // into the output.
        const uint8_t* up = y > 0 ? out - stride : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // `a` is the same channel one pixel to the left, `b` the byte above, `c` the one
            // above-left; anything outside the picture counts as 0.
            int a = i >= 4 ? out[i - 4] : 0;
            int b = up ? up[i] : 0;
            int c = (up && i >= 4) ? up[i - 4] : 0;
            int predictor = 0;
            switch (filter) {
            case 0:
                break;
            case 1:
                predictor = a;
                break;
            case 2:
                predictor = b;
                break;
            case 3:
                predictor = (a + b) / 2;
                break;
            case 4: {
                // For a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so c is picked; ties go to a, then
                // b.
                int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                break;
            }
            default:
                return {};
            }
            // The sum wraps modulo 256 through the 8-bit cast, as the PNG filters require.
            out[i] = uint8_t(in[i] + predictor);
        }
    }
    return picture;
}

TEST(DefaultWindowIcon, HoldsTheDecodedPixelsOfTheThirtyTwoPixelIcon) {
    auto icon = quorvel::manifest::default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);

    auto reference = decode_rgba8(read_file(QUORVEL_WINDOW_ICON_PNG));
    ASSERT_EQ(reference.width, 32u);
    ASSERT_EQ(reference.height, 32u);
    ASSERT_EQ(reference.rgba.size(), 4096u);
    EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), reference.rgba.begin()));

    // The picture is not blank: some pixels are see-through and some fully opaque.
    size_t transparent = 0, opaque = 0;
    // Alpha is every fourth byte, starting at index 3.
    for (size_t i = 3; i < icon.rgba.size(); i += 4) {
        transparent += icon.rgba[i] == 0;
        opaque += icon.rgba[i] == 255;
    }
    EXPECT_GT(transparent, 0u);
    EXPECT_GT(opaque, 0u);
}

TEST(DefaultWindowIcon, EveryCallSeesTheSameCompiledBytes) {
    auto first = quorvel::manifest::default_window_icon();
    auto second = quorvel::manifest::default_window_icon();
    // Equal data pointers show both calls see the same bytes rather than separate copies.
    EXPECT_EQ(first.rgba.data(), second.rgba.data());
}

// The build tool must refuse any input that is not a readable 32 × 32 picture, and then leave no
// output behind for the build to compile.
TEST(EmbedWindowIconTool, FailsOnUnusableInputAndWritesNothing) {
    // The process id in the folder name keeps test processes running at the same time apart.
    auto folder = std::filesystem::temp_directory_path() / ("window-icon-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    {
        std::ofstream(folder / "garbage.png") << "this is not a PNG picture";
        auto truncated = read_file(QUORVEL_WINDOW_ICON_PNG);
        // Half of the real file keeps the signature and header but cuts off the image data.
        truncated.resize(truncated.size() / 2);
        std::ofstream(folder / "truncated.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(truncated.data()),
                   static_cast<std::streamsize>(truncated.size()));
    }
    struct Row {
        std::string name;
        std::filesystem::path input;
    };
    const Row rows[] = {
        {"missing file", folder / "missing.png"},
        {"not a PNG", folder / "garbage.png"},
        {"cut-off PNG", folder / "truncated.png"},
        {"wrong size (128 x 128)", std::filesystem::path(QUORVEL_ICONS_DIR) / "128x128.png"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto output = folder / "out.cpp";
        std::string command = std::string("'") + QUORVEL_EMBED_TOOL + "' '" + row.input.string() + "' '" +
                              output.string() + "' 2>/dev/null";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        // The tool decodes before writing anything, so a failing input must not leave out.cpp
        // behind.
        EXPECT_FALSE(std::filesystem::exists(output));
    }

    // And the real icon goes through.
    auto output = folder / "ok.cpp";
    std::string command = std::string("'") + QUORVEL_EMBED_TOOL + "' '" + QUORVEL_WINDOW_ICON_PNG + "' '" +
                          output.string() + "'";
    // std::system returns 0 only when the tool exits with status 0.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(output));
    std::filesystem::remove_all(folder);
}

} // namespace
