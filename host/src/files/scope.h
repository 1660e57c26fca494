#pragma once

// The two allow-lists through which a folder grant reaches the page: the scope of the window
// shell's file-access plugin and the scope of the asset URL scheme. Both start empty at every
// start of the process and only grow.

#include "base/result.h"
#include "files/beneath.h"
#include "files/pending_grants.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::files {

class PathScope;

// A path that lies below a granted folder, to be opened only through the calls below, each of
// which acts on the folder that the granted path names at that moment and keeps below it.
class GrantedPath {
  public:
    // The path as the caller gave it, for the scope's refusals.
    const std::filesystem::path& given() const { return m_given; }
    // The path as checked: absolute and normalised. For messages, never for acting on by name.
    const std::filesystem::path& path() const { return m_path; }
    // The names below the granted folder, separated by slashes; empty for the folder itself.
    const std::string& relative() const { return m_relative; }
    // Whether the path as given names a folder whatever its last name is: it ends in a slash (or
    // in "/."), which normalising drops. As the system reads such a path, it can name no file:
    // nothing is read, written or made through it, and where something other than a folder is
    // there, the calls below fail with ENOTDIR.
    bool names_folder() const { return m_names_folder; }

    // The granted folder, open with O_PATH, reached from "/" with no symbolic link on the way
    // when it is first asked for; or the system's error number where the granted path names no
    // such folder (ENOENT for a folder removed or moved away, ELOOP for a link in its place).
    SystemResult<int> folder() const;

    // `open_beneath`, `open_parent_beneath` and `open_regular_beneath` (files/beneath.h) on the
    // path below `folder()`. A path with no link anywhere on it is opened as a whole in one call,
    // which comes to the same thing: with no link and no "..", it cannot leave the granted
    // folder, and that folder is the one its path names. Any link sends the call the long way.
    // A path that names a folder opens only a folder, and gives no regular file: EISDIR where a
    // folder is there (or, with O_CREAT, where nothing is), ENOTDIR where something else is.
    [[nodiscard]] SystemResult<UniqueFd> open(int flags, mode_t mode = 0,
                                              FollowLast follow = FollowLast::Yes) const;
    [[nodiscard]] SystemResult<FolderAndName> open_parent(int flags, FollowLast follow) const;
    [[nodiscard]] SystemResult<RegularFile> open_regular(int flags, mode_t mode = 0) const;

  private:
    friend class PathScope;
    std::filesystem::path m_given;
    std::filesystem::path m_path;
    std::filesystem::path m_grant;
    std::string m_relative;
    bool m_names_folder = false;
    mutable std::optional<SystemResult<UniqueFd>> m_folder; // reached on first use
};

// A thread-safe list of granted folders; a granted folder allows itself and everything below it.
// A grant is a path: every operation reaches the folder that the path names at that moment, from
// "/" and with no symbolic link on the way, and never a folder that was moved away from it.
//
// How a path is checked (`locate`):
// 1. It must be absolute and must not contain a NUL byte.
// 2. It is normalised lexically: repeated separators and "." vanish and each ".." removes the
//    component before it, so "/granted/../etc" is "/etc" and is judged as "/etc".
// 3. It must lie inside a granted folder (component by component), and the names below that folder
//    must be acceptable to the scope.
// 4. The granted folder is reached by its path when the path is opened, with no link allowed
//    anywhere on it.
// The caller then opens the names below the folder beneath its descriptor, where a symbolic link
// is followed only while it stays inside the folder, whatever is swapped in meanwhile.
class PathScope {
  public:
    virtual ~PathScope() = default;

    // Adds `folder` (an absolute canonical folder) with everything below it. It must name a
    // folder now, reached with no link on the way, and be the folder `checked` describes when
    // that is given. Granting a path again changes nothing: it already names whatever folder is
    // there at each operation.
    [[nodiscard]] Result<void> allow_directory(const std::filesystem::path& folder,
                                               std::optional<FolderIdentity> checked = std::nullopt);

    // The granted folder that holds `path`, or an English error text naming the path as given.
    // Of nested grants the outermost is taken, so that links between them keep working.
    [[nodiscard]] Result<GrantedPath> locate(const std::filesystem::path& path) const;

    // Pattern test alone, on a path that is already absolute and normalised.
    bool allows(const std::filesystem::path& normal) const;

    std::vector<std::filesystem::path> folders() const;

    // Whether the names of a path below a granted folder are acceptable to this scope.
    virtual bool allows_below(const std::filesystem::path& relative) const = 0;

    // The grants to this scope that the page has asked for and that are not decided yet.
    PendingGrants& pending() { return m_pending; }

  private:
    mutable std::shared_mutex m_mutex;
    std::vector<std::filesystem::path> m_grants; // absolute and normalised
    PendingGrants m_pending;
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
                                     const std::filesystem::path& folder,
                                     std::optional<FolderIdentity> checked = std::nullopt);

} // namespace quorvel::files
