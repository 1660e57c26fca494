#pragma once

// A table assembled at run time, for tests and benchmarks: it owns what its `TableData` points
// to and is indexed by the same code as the builder's tables.

#include "assets/table_data.h"
#include "base/result.h"

#include <memory>
#include <string>
#include <vector>

namespace quorvel::assets {

class OwnedTable {
  public:
    struct File {
        std::string path;
        std::vector<uint8_t> compressed;
        uint64_t raw_size = 0;
    };

    struct Page {
        std::string path;
        std::vector<std::string> hash_sources;
    };

    // Files are kept in the order given. Fails when two files share a path.
    [[nodiscard]] static Result<std::unique_ptr<OwnedTable>>
    create(std::vector<File> files, std::vector<std::string> script_hash_sources, std::vector<Page> pages);

    OwnedTable(const OwnedTable&) = delete;
    OwnedTable& operator=(const OwnedTable&) = delete;

    AssetTable table() const noexcept { return AssetTable(&m_data); }

  private:
    OwnedTable() = default;

    std::vector<File> m_files;
    std::vector<Entry> m_entries;
    std::vector<uint64_t> m_raw_sizes;
    BuiltIndex m_index;
    std::vector<std::string> m_hash_texts;
    std::vector<std::string_view> m_hash_sources;
    std::vector<Page> m_page_texts;
    std::vector<std::vector<std::string_view>> m_page_sources;
    std::vector<PageHashSources> m_pages;
    TableData m_data;
};

} // namespace quorvel::assets
