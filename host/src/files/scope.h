#pragma once

// The two allow-lists through which a folder grant reaches the page: the scope of the window
// shell's file-access plugin and the scope of the asset URL scheme. Both start empty at every
// start of the process and only grow.

#include "base/result.h"
#include "files/beneath.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quorvel::files {

class PathScope;

// A path that lies below a granted folder, ready to be opened beneath that folder's descriptor
// (see files/beneath.h). It holds the descriptor, so the folder stays the one that was granted
// even if a link or another folder is put at its name later.
class GrantedPath {
  public:
    // The path as the caller gave it, for the scope's refusals.
    const std::filesystem::path& given() const { return m_given; }
    // The path as checked: absolute and normalised. For messages, never for acting on by name.
    const std::filesystem::path& path() const { return m_path; }
    // The granted folder, open with O_PATH.
    int folder() const { return m_folder->get(); }
    // The names below the granted folder, separated by slashes; empty for the folder itself.
    const std::string& relative() const { return m_relative; }

  private:
    friend class PathScope;
    std::filesystem::path m_given;
    std::filesystem::path m_path;
    std::shared_ptr<const UniqueFd> m_folder;
    std::string m_relative;
};

// A thread-safe list of granted folders; a granted folder allows itself and everything below it.
// Each is held open by descriptor from the moment it is granted.
//
// How a path is checked (`locate`):
// 1. It must be absolute and must not contain a NUL byte.
// 2. It is normalised lexically: repeated separators and "." vanish and each ".." removes the
//    component before it, so "/granted/../etc" is "/etc" and is judged as "/etc".
// 3. It must lie inside a granted folder (component by component), and the names below that folder
//    must be acceptable to the scope.
// The caller then opens the names below the folder beneath its descriptor, where a symbolic link
// is followed only while it stays inside the folder, whatever is swapped in meanwhile.
class PathScope {
  public:
    virtual ~PathScope() = default;

    // Adds `folder` (an absolute canonical folder) with everything below it, and opens it.
    [[nodiscard]] Result<void> allow_directory(const std::filesystem::path& folder);

    // The granted folder that holds `path`, or an English error text naming the path as given.
    // Of nested grants the outermost is taken, so that links between them keep working.
    [[nodiscard]] Result<GrantedPath> locate(const std::filesystem::path& path) const;

    // Pattern test alone, on a path that is already absolute and normalised.
    bool allows(const std::filesystem::path& normal) const;

    std::vector<std::filesystem::path> folders() const;

    // Whether the names of a path below a granted folder are acceptable to this scope.
    virtual bool allows_below(const std::filesystem::path& relative) const = 0;

  private:
    struct Grant {
        std::filesystem::path folder;
        std::shared_ptr<const UniqueFd> fd;
    };
    mutable std::shared_mutex m_mutex;
    std::vector<Grant> m_grants;
};

// The file-access plugin's scope: names beginning with a dot are ordinary names.
class FsScope final : public PathScope {
  public:
    bool allows_below(const std::filesystem::path& relative) const override;
};

// The asset URL scheme's scope: refuses a path in which a name below the granted folder begins
// with a dot, so hidden files and folders (the folder lock, temporary siblings) are never served.
class AssetScope final : public PathScope {
  public:
    bool allows_below(const std::filesystem::path& relative) const override;
};

// The refusal of a path that lies outside every granted folder, or leads out of one.
std::string not_allowed_text(const std::filesystem::path& given);

// A granted file opened for reading, and its size when it was opened. Read it with pread(2).
struct OpenedFile {
    UniqueFd fd;
    uint64_t size = 0;
};

// Why a file could not be opened: the scope refuses the path (the text names it), or there is no
// readable regular file there.
struct ReadRefusal {
    enum class Kind { NotAllowed, Unreadable };
    Kind kind;
    std::string text;
};

// Opens a file of the asset scope for reading, beneath its granted folder. The names the file
// really lies under are checked as well, so a link inside the folder cannot lead to a hidden name.
[[nodiscard]] tl::expected<OpenedFile, ReadRefusal> open_for_reading(const AssetScope& scope,
                                                                     const std::filesystem::path& absolute);

// Grants `folder` (canonical) to both scopes: first the file-access scope, then the asset scope.
// A refusal of the asset scope leaves the file-access grant in place.
[[nodiscard]] Result<void> allow_dir(FsScope& fs_scope, AssetScope& asset_scope,
                                     const std::filesystem::path& folder);

} // namespace quorvel::files
