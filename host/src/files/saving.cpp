/*
 * Helpers for exporting a file: the raw header becomes a decoded suggested name, then one cleaned
 * file name, then a dialog filter chosen by its extension. These run in that order:
 * decode_file_name_header, safe_file_name, filter_for. SavedFiles keeps a bounded list of saved
 * paths behind its own mutex. write_through_sibling writes the body over the chosen target.
 */
#include "files/saving.h"

#include "base/atomic_write.h"
#include "base/text.h"
#include "files/messages.h"
#include "files/paths.h"

#include <algorithm>

namespace quorvel::files {

namespace fs = std::filesystem;

SavedFiles LAST_SAVED;

std::string percent_decode(std::string_view text) {
    return utf8_lossy(percent_decode_bytes(text));
}

std::string safe_file_name(std::string_view name) {
    const std::string decoded = utf8_lossy(name);
    std::string kept;
    kept.reserve(decoded.size());
    std::string_view rest = decoded;
    while (!rest.empty()) {
        // An undecodable sequence is taken as U+FFFD, which is neither reserved nor a control, so
        // it is kept.
        const auto code_point = next_code_point(rest).value_or(0xFFFD);
        const bool reserved =
            code_point < 0x80 &&
            std::string_view("\"*/:<>?\\|").find(static_cast<char>(code_point)) != std::string_view::npos;
        // Covers C0 (0x00-0x1F), DEL and the C1 range 0x80-0x9F.
        const bool control = code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
        if (!reserved && !control)
            append_utf8(kept, code_point);
    }
    std::string_view trimmed = trim_white_space(kept);
    // Dots go after the trim and white space is not trimmed again, so ". a.zip" gives " a.zip";
    // "../../x.pdf" loses its slashes, then its leading dots, leaving "x.pdf".
    while (trimmed.starts_with('.'))
        trimmed.remove_prefix(1);
    // For a name with nothing left, such as "..." or "/:*", the fallback is returned, so the
    // result is never empty.
    if (trimmed.empty())
        return std::string(messages::FALLBACK_FILE_NAME);
    return std::string(trimmed);
}

std::optional<FileFilter> filter_for(std::string_view name) {
    const size_t dot = name.rfind('.');
    // With no dot the whole name is compared, so "PNG" gets the PNG filter; "raport." gives an
    // empty extension and no filter; "archiwum.tar.gz" compares only "gz".
    const std::string extension = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    struct Row {
        std::string_view extension;
        std::string_view label;
    };
    static constexpr Row FILTERS[] = {
        {"pdf", "Dokument PDF"},
        {"json", "Plik JSON"},
        {"png", "Obraz PNG"},
        {"zip", "Archiwum ZIP"},
    };
    for (const Row& row : FILTERS) {
        if (row.extension == extension)
            return FileFilter{std::string(row.label), std::string(row.extension)};
    }
    return std::nullopt;
}

std::string decode_file_name_header(const std::optional<std::string>& value) {
    if (!value)
        return {};
    // One byte outside TAB and 0x20-0x7E empties the whole value rather than being dropped, so raw
    // UTF-8 such as "zażółć.pdf" ends as the fallback name.
    const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
    });
    return visible ? percent_decode(*value) : std::string();
}

void SavedFiles::remember(const fs::path& path) {
    std::lock_guard lock(m_mutex);
    // Removing an equal entry first, such as "/x/plik-2.zip" when "/x//plik-2.zip/" arrives, keeps
    // each path listed once, now in the newest spelling.
    std::erase_if(m_entries, [&](const fs::path& entry) { return paths_equal(entry, path); });
    m_entries.push_back(path);
    // Remembering 11 distinct paths drops the first, leaving CAPACITY entries.
    while (m_entries.size() > CAPACITY)
        m_entries.pop_front();
}

std::optional<fs::path> SavedFiles::find(std::string_view path) const {
    std::lock_guard lock(m_mutex);
    for (const fs::path& entry : m_entries) {
        // The stored entry is returned, not the caller's spelling.
        if (paths_equal(std::string_view(entry.native()), path))
            return entry;
    }
    return std::nullopt;
}

std::vector<fs::path> SavedFiles::entries() const {
    std::lock_guard lock(m_mutex);
    // The copy is taken under the lock, so callers get a consistent snapshot.
    return {m_entries.begin(), m_entries.end()};
}

Result<void> write_through_sibling(const fs::path& target, std::string_view bytes) {
    // The user chose this very name in the dialog and confirmed replacing what it showed there, so
    // a link at the name gives way to the file rather than leading the save somewhere else.
    return replace_file(target, bytes, {.last_link = LastLink::Replace});
}

} // namespace quorvel::files
