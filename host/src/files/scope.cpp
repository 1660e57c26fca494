#include "files/scope.h"

#include "base/lexical_path.h"
#include "files/paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::files {

namespace {

namespace fs = std::filesystem;

// The names of `normal` below `folder`, both normalised, `normal` inside `folder`.
fs::path names_below(const fs::path& normal, const fs::path& folder) {
    fs::path relative;
    auto at = normal.begin();
    for (auto skip = folder.begin(); skip != folder.end(); ++skip)
        ++at;
    for (; at != normal.end(); ++at)
        relative /= *at;
    return relative;
}

// What the descriptor `fd` names now, as the kernel reports it.
std::optional<fs::path> path_of_descriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error)
        return std::nullopt;
    return target;
}

} // namespace

SystemResult<int> GrantedPath::folder() const {
    if (!m_folder)
        m_folder = open_folder_without_links(m_grant.native());
    if (!*m_folder)
        return tl::unexpected(m_folder->error());
    return (*m_folder)->get();
}

SystemResult<UniqueFd> GrantedPath::open(int flags, mode_t mode, FollowLast follow) const {
    if (m_names_folder)
        flags |= O_DIRECTORY;
    auto whole =
        open_without_links(m_path.native(), flags | (follow == FollowLast::No ? O_NOFOLLOW : 0), mode);
    if (whole || (whole.error() != ELOOP && whole.error() != ENOSYS))
        return whole;
    const auto folder_fd = folder();
    if (!folder_fd)
        return tl::unexpected(folder_fd.error());
    return open_beneath(*folder_fd, m_relative, flags, mode, follow);
}

SystemResult<FolderAndName> GrantedPath::open_parent(int flags, FollowLast follow) const {
    auto opened = [&]() -> SystemResult<FolderAndName> {
        if (!m_relative.empty()) {
            auto whole = open_without_links(m_path.parent_path().native(), flags | O_DIRECTORY);
            if (whole) {
                std::string name = m_path.filename().native();
                // A link in the last place is followed the long way, beneath the folder.
                char target;
                if (follow == FollowLast::No || ::readlinkat(whole->get(), name.c_str(), &target, 1) < 0)
                    return FolderAndName{std::move(*whole), std::move(name)};
            } else if (whole.error() != ELOOP && whole.error() != ENOSYS) {
                return tl::unexpected(whole.error());
            }
        }
        const auto folder_fd = folder();
        if (!folder_fd)
            return tl::unexpected(folder_fd.error());
        return open_parent_beneath(*folder_fd, m_relative, flags, follow);
    }();
    if (opened && m_names_folder) {
        struct stat info {};
        if (::fstatat(opened->folder.get(), opened->name.c_str(), &info, 0) == 0 && !S_ISDIR(info.st_mode))
            return tl::unexpected(ENOTDIR);
    }
    return opened;
}

SystemResult<RegularFile> GrantedPath::open_regular(int flags, mode_t mode) const {
    const bool creates = (flags & O_CREAT) != 0;
    if (m_names_folder) {
        // The system's answer for opening such a path as a file.
        auto found = open(O_PATH);
        if (found || (found.error() == ENOENT && creates))
            return tl::unexpected(EISDIR);
        return tl::unexpected(found.error());
    }
    // Where the name is a regular file, looked at by its path as a hint, it is opened as a whole
    // without waiting (so that a pipe put there meanwhile cannot hold the call) and checked again
    // by its descriptor; O_NONBLOCK has no effect on a regular file, so it stays. Where nothing is
    // there and the file is to be made, it is made exclusively, so it is the new regular file
    // whatever appears meanwhile. Anything else goes the long way, where nothing but a regular file
    // is ever opened. (Only a privileged process can make a device to swap in between the look
    // and the open; a pipe swapped in is refused without waiting.)
    int whole_flags = flags | O_NONBLOCK;
    struct stat hint {};
    bool direct = false;
    if (::stat(m_path.c_str(), &hint) == 0) {
        direct = S_ISREG(hint.st_mode);
    } else if (errno == ENOENT && creates) {
        direct = true;
        whole_flags |= O_EXCL;
    }
    if (direct) {
        auto whole = open_without_links(m_path.native(), whole_flags, mode);
        if (whole)
            return regular_file(std::move(*whole));
        const bool appeared = whole.error() == EEXIST && (flags & O_EXCL) == 0;
        if (whole.error() != ELOOP && whole.error() != ENOSYS && !appeared)
            return tl::unexpected(whole.error());
    }
    const auto folder_fd = folder();
    if (!folder_fd)
        return tl::unexpected(folder_fd.error());
    return open_regular_beneath(*folder_fd, m_relative, flags, mode);
}

Result<void> PathScope::allow_directory(const fs::path& folder, std::optional<FolderIdentity> checked) {
    if (folder.native().find('\0') != std::string::npos)
        return fail("cannot allow a folder whose path contains a NUL byte: " + path_string(folder));
    if (!folder.is_absolute())
        return fail("cannot allow a folder that is not an absolute path: " + path_string(folder));
    const fs::path normal = fs::path(lexically_normal(folder.native()));
    // The folder is reached as every operation will reach it, so that a link swapped in after the
    // check cannot be what is granted, and compared with the folder that was checked.
    auto opened = open_folder_without_links(normal.native());
    if (!opened)
        return fail("cannot allow folder " + path_string(folder) + ": " +
                    Error::from_errno(opened.error()).text());
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0)
        return fail("cannot allow folder " + path_string(folder) + ": " + Error::from_errno(errno).text());
    if (checked && (info.st_dev != checked->device || info.st_ino != checked->inode))
        return fail("cannot allow folder " + path_string(folder) + ": it was replaced after it was checked");
    std::unique_lock lock(m_mutex);
    for (const fs::path& known : m_grants) {
        if (paths_equal(known, normal))
            return {};
    }
    m_grants.push_back(normal);
    return {};
}

Result<GrantedPath> PathScope::locate(const fs::path& path) const {
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos)
        return fail("path contains a NUL byte: " + path_string(path));
    if (text.empty() || text.front() != '/')
        return fail("path is not absolute: " + path_string(path));
    GrantedPath located;
    located.m_given = path;
    located.m_path = fs::path(lexically_normal(text));
    located.m_names_folder = text.ends_with('/') || text.ends_with("/.");
    {
        std::shared_lock lock(m_mutex);
        for (const fs::path& grant : m_grants) {
            if (!lexically_inside(located.m_path.native(), grant.native()))
                continue;
            if (!located.m_grant.empty() && located.m_grant.native().size() <= grant.native().size())
                continue;
            if (allows_below(names_below(located.m_path, grant)))
                located.m_grant = grant;
        }
    }
    if (located.m_grant.empty())
        return fail(not_allowed_text(path));
    located.m_relative = names_below(located.m_path, located.m_grant).native();
    return located;
}

bool PathScope::allows(const fs::path& normal) const {
    std::shared_lock lock(m_mutex);
    for (const fs::path& grant : m_grants) {
        if (path_starts_with(normal.native(), grant.native()) && allows_below(names_below(normal, grant)))
            return true;
    }
    return false;
}

std::vector<fs::path> PathScope::folders() const {
    std::shared_lock lock(m_mutex);
    return m_grants;
}

bool FsScope::allows_below(const fs::path&) const {
    return true;
}

bool AssetScope::allows_below(const fs::path& relative) const {
    for (const fs::path& name : relative) {
        if (name.native().starts_with('.'))
            return false;
    }
    return true;
}

std::string not_allowed_text(const fs::path& given) {
    return "path not allowed by the granted folders: " + path_string(given);
}

tl::expected<OpenedFile, ReadRefusal> open_for_reading(const AssetScope& scope, const fs::path& absolute) {
    auto located = scope.locate(absolute);
    if (!located)
        return tl::unexpected(ReadRefusal{ReadRefusal::Kind::NotAllowed, located.error().text()});
    auto unreadable = [&](int code) {
        return tl::unexpected(
            ReadRefusal{ReadRefusal::Kind::Unreadable, "cannot open " + path_string(located->path()) + ": " +
                                                           Error::from_errno(code).text()});
    };
    auto opened = located->open_regular(O_RDONLY);
    if (!opened) {
        if (opened.error() == EXDEV)
            return tl::unexpected(ReadRefusal{ReadRefusal::Kind::NotAllowed, not_allowed_text(absolute)});
        return unreadable(opened.error());
    }
    // A link inside the folder may lead to a hidden name there: the names the file really lies
    // under, below the folder as it is named now, must pass the scope's rule as well.
    const auto file = path_of_descriptor(opened->fd.get());
    const auto folder_fd = located->folder();
    const auto folder = folder_fd ? path_of_descriptor(*folder_fd) : std::nullopt;
    if (!file || !folder || !path_starts_with(file->native(), folder->native()) ||
        !scope.allows_below(names_below(*file, *folder)))
        return unreadable(EACCES);
    return OpenedFile{std::move(opened->fd), static_cast<uint64_t>(opened->info.st_size)};
}

Result<void> allow_dir(FsScope& fs_scope, AssetScope& asset_scope, const fs::path& folder,
                       std::optional<FolderIdentity> checked) {
    if (auto granted = fs_scope.allow_directory(folder, checked); !granted)
        return granted;
    return asset_scope.allow_directory(folder, checked);
}

} // namespace quorvel::files
