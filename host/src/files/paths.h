#pragma once

// Path text and the checks made on folder paths that reach the host from the page or from a
// folder dialog.

#include "base/result.h"
#include "files/beneath.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {
struct Registry;
}

namespace quorvel::files {

// A path as the page sees it: its bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_string(const std::filesystem::path& path);

// Equality of two paths component by component, each component byte for byte. Repeated
// separators, a trailing separator and "." components do not count; ".." is an ordinary
// component here (nothing is resolved).
bool paths_equal(std::string_view a, std::string_view b);
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when every component of `prefix` is the matching leading component of `path` (an equal
// path counts), with the same rules as `paths_equal`.
bool path_starts_with(std::string_view path, std::string_view prefix);

// Removes an extended-length prefix ("\\?\UNC\server\share", "\\?\C:\data") from a canonical
// path's text. Paths written the POSIX way come back unchanged.
std::filesystem::path strip_verbatim(const std::filesystem::path& path);

// The canonical folder for `text`: absolute, every symbolic link followed, no "." or "..".
// Fails with the Polish sentence that names `text` exactly as given.
[[nodiscard]] Result<std::filesystem::path> canon_dir(std::string_view text);

// `canon_dir`, together with the folder it found, for a grant that must bind that very folder.
struct CanonicalFolder {
    std::filesystem::path path;
    FolderIdentity identity;
};
[[nodiscard]] Result<CanonicalFolder> canon_dir_identified(std::string_view text);

// What `too_broad` reads of the world around the process. Tests build their own.
struct HostEnvironment {
    // The user's home folder, when it is known.
    std::optional<std::filesystem::path> home;
    // The value of an environment variable, when it is set (an empty value counts as set).
    std::function<std::optional<std::string>(const char* name)> variable;

    // HOME, else the user database; the real process environment.
    static HostEnvironment of_process();
};

// True when `folder` (canonical) is a filesystem root, the home folder, its parent, a folder
// named by one of the system environment variables, or one of the fixed system folders.
// Only equality counts: a folder below any of these is not too broad.
bool too_broad(const std::filesystem::path& folder, const HostEnvironment& environment);

// True when some entry of the record's `granted` list is a leading run of the components of
// `path` (an equal path counts). Entries are compared as stored. The caller holds the
// `Registry` mutex.
bool inside_granted(const Registry& registry, const std::filesystem::path& path);

} // namespace quorvel::files
