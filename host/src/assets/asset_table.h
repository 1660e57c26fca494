#pragma once

// The page's files, compiled into the host by the asset-table builder, and the serving of the
// page's own origin from them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::assets {

// One file: its absolute URL path and its whole Brotli stream, both living in the program image.
struct Entry {
    std::string_view path;
    std::span<const uint8_t> compressed;
};

// The layout the generated source fills in. Look-up data is computed by the builder, so that
// nothing is built at run time. Defined in assets/table_data.h.
struct TableData;

// A small, cheaply movable handle over constant data. Read-only, safe to share between threads.
class AssetTable {
  public:
    explicit AssetTable(const TableData* data) : m_data(data) {}

    // Constant time, no allocation.
    const Entry* find(std::string_view path) const noexcept;

    // The entry's content decompressed whole into a fresh buffer; nullopt when no entry has that
    // path or its stream fails to decode.
    std::optional<std::vector<uint8_t>> content(std::string_view path) const;
    // The same for an entry of this table (one that `find` or `entries` gave).
    std::optional<std::vector<uint8_t>> decompress(const Entry& entry) const;

    // The script hash sources ("'sha256-…'"), in table order; they apply to every HTML page.
    std::span<const std::string_view> script_hash_sources() const noexcept;
    // The hash sources of one HTML page alone (empty for pages the table does not list).
    std::span<const std::string_view> page_hash_sources(std::string_view page_path) const noexcept;

    size_t size() const noexcept;
    std::span<const Entry> entries() const noexcept;

  private:
    const TableData* m_data;
};

struct Response {
    int status = 404;
    std::string media_type;              // empty only when nothing is served
    std::string content_security_policy; // empty when the response carries none
    std::vector<uint8_t> body;
};

// Answers a request of the page's own origin. `request_path` is the URL path as requested (still
// percent-encoded); `policy` is the application's content security policy text, which HTML
// responses carry completed with the table's hash sources.
Response serve(const AssetTable& table, std::string_view request_path, std::string_view policy);

} // namespace quorvel::assets
