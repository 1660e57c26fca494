#pragma once

// The two allow-lists through which a folder grant reaches the page: the scope of the window
// shell's file-access plugin and the scope of the asset URL scheme. Both start empty at every
// start of the process and only grow.

#include "base/result.h"

#include <filesystem>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quorvel::files {

// A thread-safe list of granted folders; a granted folder allows itself and everything below it.
//
// How a path is checked (`resolve`):
// 1. It must be absolute and must not contain a NUL byte.
// 2. It is normalised lexically: repeated separators and "." vanish and each ".." removes the
//    component before it, so "/granted/../etc" is "/etc" and is judged as "/etc".
// 3. Symbolic links are resolved: the folder that holds the last component is made canonical
//    (every link followed); the last component itself is followed too unless the operation acts
//    on the link (remove, rename, the link's own metadata). A link inside a granted folder that
//    points outside every granted folder is therefore refused.
// 4. The resolved path must lie inside a granted folder (component by component).
// The caller acts on the resolved path it gets back, never on the text it was given, so the
// path it touches is the path that was checked.
class PathScope {
  public:
    virtual ~PathScope() = default;

    // Adds `folder` (an absolute canonical folder) with everything below it.
    [[nodiscard]] Result<void> allow_directory(const std::filesystem::path& folder);

    enum class Follow { Last, NotLast };

    // The resolved path to act on, or an English error text naming the path as given.
    [[nodiscard]] Result<std::filesystem::path> resolve(const std::filesystem::path& path,
                                                        Follow follow = Follow::Last) const;

    // Pattern test alone, on a path that is already absolute and resolved.
    bool allows(const std::filesystem::path& resolved) const;

    std::vector<std::filesystem::path> folders() const;

  protected:
    // Whether the part of a path below a granted folder is acceptable to this scope.
    virtual bool allows_below(const std::filesystem::path& relative) const = 0;

  private:
    mutable std::shared_mutex m_mutex;
    std::vector<std::filesystem::path> m_folders;
};

// The file-access plugin's scope: names beginning with a dot are ordinary names.
class FsScope final : public PathScope {
  protected:
    bool allows_below(const std::filesystem::path& relative) const override;
};

// The asset URL scheme's scope: refuses a path in which a name below the granted folder begins
// with a dot, so hidden files and folders (the folder lock, temporary siblings) are never served.
class AssetScope final : public PathScope {
  protected:
    bool allows_below(const std::filesystem::path& relative) const override;
};

// Grants `folder` (canonical) to both scopes: first the file-access scope, then the asset scope.
// A refusal of the asset scope leaves the file-access grant in place.
[[nodiscard]] Result<void> allow_dir(FsScope& fs_scope, AssetScope& asset_scope,
                                     const std::filesystem::path& folder);

} // namespace quorvel::files
