/*
 * Builds a run-time table by moving the caller's files, script hash sources and pages into
 * members, then deriving view vectors that point into those members, and assembling `m_data` from
 * them last. Index failure, such as two files sharing a path, is returned as the error, and the
 * half-built table is freed with its `unique_ptr`.
 */
#include "assets/owned_table.h"

namespace quorvel::assets {

Result<std::unique_ptr<OwnedTable>> OwnedTable::create(std::vector<File> files,
                                                       std::vector<std::string> script_hash_sources,
                                                       std::vector<Page> pages) {
    // Plain `new`, since the constructor is private and `std::make_unique` could not call it.
    std::unique_ptr<OwnedTable> table(new OwnedTable());
    // Every view below points into heap buffers that stay where they are for the table's life.
    table->m_files = std::move(files);
    table->m_hash_texts = std::move(script_hash_sources);
    table->m_page_texts = std::move(pages);

    std::vector<std::string_view> paths;
    paths.reserve(table->m_files.size());
    for (const File& file : table->m_files) {
        paths.push_back(file.path);
        table->m_entries.push_back({file.path, file.compressed});
        table->m_raw_sizes.push_back(file.raw_size);
    }
    auto index = build_index(paths);
    if (!index)
        return tl::unexpected(std::move(index.error()));
    table->m_index = std::move(*index);
    for (const std::string& text : table->m_hash_texts)
        table->m_hash_sources.push_back(text);
    for (const Page& page : table->m_page_texts)
        table->m_page_sources.emplace_back(page.hash_sources.begin(), page.hash_sources.end());
    for (size_t i = 0; i < table->m_page_texts.size(); ++i)
        table->m_pages.push_back({table->m_page_texts[i].path, table->m_page_sources[i]});

    // Taken only once every vector is final, since a span over a vector that grew afterwards would
    // dangle.
    table->m_data = TableData{table->m_entries, table->m_raw_sizes, table->m_index.view(),
                              table->m_hash_sources, table->m_pages};
    return table;
}

} // namespace quorvel::assets
