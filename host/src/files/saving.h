#pragma once

// The pieces of saving an exported file: the suggested name from the page, the dialog filter,
// the write through a new file and one rename, and the list of files saved in this process.

#include "base/result.h"
#include "files/platform.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::files {

// Decodes every "%XY" escape (two hexadecimal digits) and reads the bytes as UTF-8, replacing
// each invalid sequence with U+FFFD. Any other "%" and "+" stay as they are. Never fails.
std::string percent_decode(std::string_view text);

// Cleans a name for use as one file name: drops `"*/:<>?\|` and control characters, trims Unicode
// white space, removes leading dots, and falls back to "eksport". Never empty.
std::string safe_file_name(std::string_view name);

// The save dialog's filter for a cleaned name, by its extension (ASCII case-insensitive).
std::optional<FileFilter> filter_for(std::string_view name);

// The suggested name from the raw "x-file-name" header value: none, or a value holding a byte
// other than TAB or 0x20-0x7E, gives the empty text; otherwise `percent_decode` of it.
std::string decode_file_name_header(const std::optional<std::string>& value);

// The files saved in this process, oldest first, at most `CAPACITY`, no two equal as paths.
class SavedFiles {
  public:
    static constexpr size_t CAPACITY = 10;

    // Moves `path` to the newest place, dropping the oldest entries beyond the capacity.
    void remember(const std::filesystem::path& path);
    // The stored entry equal to `path` component by component, copied out.
    std::optional<std::filesystem::path> find(std::string_view path) const;
    std::vector<std::filesystem::path> entries() const;

  private:
    mutable std::mutex m_mutex;
    std::deque<std::filesystem::path> m_entries;
};

// The process-wide list that "save_file" writes and "reveal_saved" reads.
extern SavedFiles LAST_SAVED;

inline void remember_saved(const std::filesystem::path& path, SavedFiles& list = LAST_SAVED) {
    list.remember(path);
}

// Writes `bytes` to a new file of this call's own in the target's folder and renames it over
// `target`, flushed to stable storage before the rename (see `replace_file`). A replaced file keeps
// its permission bits, owner and group; another user's file, and a file with more than one name,
// are written in place instead, so that they stay their owner's and keep every name; one the user
// may not write is refused; a link at the name is replaced. Overlapping saves of one target each
// answer the truth and leave one whole body. Fails with the bare system error text; the new file
// never stays behind and the target is as it was. Once the target holds the new body the save has
// happened and succeeds, whatever the folder's flush after it answers.
[[nodiscard]] Result<void> write_through_sibling(const std::filesystem::path& target, std::string_view bytes);

} // namespace quorvel::files
