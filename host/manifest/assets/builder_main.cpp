// quorvel_asset_builder <web root> <output folder> <symbol>
// Compiles a web root into the source of an asset table; exits with status 1 and one line on
// standard error when any file cannot be read or compressed, leaving the previous output alone.

#include "asset_builder.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quorvel_asset_builder <web root> <output folder> <symbol>\n");
        return 2;
    }
    try {
        using namespace quorvel::assets::builder;
        auto table = build_table(argv[1]);
        if (!table) {
            std::fprintf(stderr, "quorvel_asset_builder: %s\n", table.error().text().c_str());
            return 1;
        }
        auto written = write_sources(*table, argv[2], argv[3]);
        if (!written) {
            std::fprintf(stderr, "quorvel_asset_builder: %s\n", written.error().text().c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel_asset_builder: %s\n", error.what());
        return 1;
    }
}
