// Build-time tool: decodes the application's 32 × 32 PNG icon to 8-bit RGBA and writes a C++
// source that defines quorvel::manifest::default_window_icon() over the pixel bytes.
//
//   quorvel_embed_window_icon <icon.png> <output.cpp>
//
// A picture that cannot be read or decoded, or that is not 32 × 32, fails the build: the host is
// never built with a guessed icon.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <png.h>
#include <string>
#include <vector>

namespace {

constexpr png_uint_32 ICON_SIZE = 32;

struct Decoded {
    std::vector<uint8_t> rgba;
    std::string error;
};

Decoded decode_rgba(const char* path) {
    Decoded out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        out.error = std::string("cannot read ") + path + ": " + image.message;
        return out;
    }
    if (image.width != ICON_SIZE || image.height != ICON_SIZE) {
        out.error = std::string(path) + " is " + std::to_string(image.width) + " x " +
                    std::to_string(image.height) + " pixels; the window icon must be 32 x 32";
        png_image_free(&image);
        return out;
    }
    // Ask for 8-bit sRGB RGBA whatever the file stores; for an 8-bit RGBA file this copies the
    // pixels unchanged (no premultiplication, no gamma step).
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        out.error = std::string("cannot decode ") + path + ": " + image.message;
        out.rgba.clear();
    }
    png_image_free(&image);
    return out;
}

std::string generate_source(const std::vector<uint8_t>& rgba) {
    std::string text =
        "// Generated at build time from icons/32x32.png by quorvel_embed_window_icon. Do not edit.\n"
        "\n"
        "#include \"manifest/icon/window_icon.h\"\n"
        "\n"
        "namespace quorvel::manifest {\n"
        "\n"
        "// Rows from top to bottom, each pixel red, green, blue, alpha.\n"
        "static const uint8_t DEFAULT_WINDOW_ICON_RGBA[" +
        std::to_string(rgba.size()) + "] = {\n";
    char cell[8];
    for (size_t i = 0; i < rgba.size(); ++i) {
        if (i % 16 == 0)
            text += "   ";
        std::snprintf(cell, sizeof cell, " %u,", static_cast<unsigned>(rgba[i]));
        text += cell;
        if (i % 16 == 15)
            text += '\n';
    }
    text += "};\n"
            "\n"
            "WindowIcon default_window_icon() {\n"
            "    return WindowIcon{DEFAULT_WINDOW_ICON_RGBA, " +
            std::to_string(ICON_SIZE) + ", " + std::to_string(ICON_SIZE) +
            "};\n"
            "}\n"
            "\n"
            "} // namespace quorvel::manifest\n";
    return text;
}

// Writes through a temporary sibling and one rename, so an interrupted build never leaves a
// half-written source that a later build would compile.
bool write_atomically(const std::filesystem::path& target, const std::string& text, std::string& error) {
    auto temporary = target;
    temporary.replace_filename("." + target.filename().string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
            std::filesystem::remove(temporary);
            return false;
        }
    }
    std::error_code code;
    std::filesystem::rename(temporary, target, code);
    if (code) {
        error = "cannot rename " + temporary.string() + " to " + target.string() + ": " + code.message();
        std::filesystem::remove(temporary, code);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <icon.png> <output.cpp>\n", argv[0]);
        return 2;
    }
    auto decoded = decode_rgba(argv[1]);
    if (!decoded.error.empty()) {
        std::fprintf(stderr, "quorvel_embed_window_icon: %s\n", decoded.error.c_str());
        return 1;
    }
    std::string error;
    if (!write_atomically(argv[2], generate_source(decoded.rgba), error)) {
        std::fprintf(stderr, "quorvel_embed_window_icon: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
