#include "files/scope.h"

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

// Lexical normalisation: separators collapse, "." vanishes, ".." removes the name before it and
// stays at the root. The input is absolute.
fs::path normalise(std::string_view text) {
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view name = text.substr(start, end - start);
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    std::string out;
    for (std::string_view name : names) {
        out += '/';
        out += name;
    }
    return out.empty() ? fs::path("/") : fs::path(out);
}

// Whether `normal` is `folder` or lies below it; both are normalised, so comparing their text
// compares their components.
bool inside_normal(std::string_view normal, std::string_view folder) {
    if (!normal.starts_with(folder))
        return false;
    return normal.size() == folder.size() || folder == "/" || normal[folder.size()] == '/';
}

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

Result<void> PathScope::allow_directory(const fs::path& folder) {
    if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos)
        return fail("cannot allow a folder that is not an absolute path: " + path_string(folder));
    const fs::path normal = normalise(folder.native());
    {
        std::shared_lock lock(m_mutex);
        for (const Grant& known : m_grants) {
            if (paths_equal(known.folder, normal))
                return {};
        }
    }
    // Opened once, here: from now on every path below it is resolved beneath this descriptor.
    const int fd = ::open(normal.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot allow folder " + path_string(folder) + ": " + Error::from_errno(errno).text());
    auto held = std::make_shared<const UniqueFd>(fd);
    std::unique_lock lock(m_mutex);
    for (const Grant& known : m_grants) {
        if (paths_equal(known.folder, normal))
            return {};
    }
    m_grants.push_back({normal, std::move(held)});
    return {};
}

Result<GrantedPath> PathScope::locate(const fs::path& path) const {
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
        return fail("path is not absolute: " + path_string(path));
    GrantedPath located;
    located.m_given = path;
    located.m_path = normalise(text);
    const Grant* chosen = nullptr;
    std::shared_lock lock(m_mutex);
    for (const Grant& grant : m_grants) {
        if (!inside_normal(located.m_path.native(), grant.folder.native()))
            continue;
        if (chosen && chosen->folder.native().size() <= grant.folder.native().size())
            continue;
        if (allows_below(names_below(located.m_path, grant.folder)))
            chosen = &grant;
    }
    if (!chosen)
        return fail(not_allowed_text(path));
    located.m_folder = chosen->fd;
    located.m_relative = names_below(located.m_path, chosen->folder).native();
    return located;
}

bool PathScope::allows(const fs::path& normal) const {
    std::shared_lock lock(m_mutex);
    for (const Grant& grant : m_grants) {
        if (path_starts_with(normal.native(), grant.folder.native()) &&
            allows_below(names_below(normal, grant.folder)))
            return true;
    }
    return false;
}

std::vector<fs::path> PathScope::folders() const {
    std::shared_lock lock(m_mutex);
    std::vector<fs::path> folders;
    for (const Grant& grant : m_grants)
        folders.push_back(grant.folder);
    return folders;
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
    auto opened = open_beneath(located->folder(), located->relative(), O_RDONLY);
    if (!opened) {
        if (opened.error() == EXDEV)
            return tl::unexpected(ReadRefusal{ReadRefusal::Kind::NotAllowed, not_allowed_text(absolute)});
        return unreadable(opened.error());
    }
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0)
        return unreadable(errno);
    if (!S_ISREG(info.st_mode))
        return unreadable(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    // A link inside the folder may lead to a hidden name there: the names the file really lies
    // under, below the folder as it is named now, must pass the scope's rule as well.
    const auto file = path_of_descriptor(opened->get());
    const auto folder = path_of_descriptor(located->folder());
    if (!file || !folder || !path_starts_with(file->native(), folder->native()) ||
        !scope.allows_below(names_below(*file, *folder)))
        return unreadable(EACCES);
    return OpenedFile{std::move(*opened), static_cast<uint64_t>(info.st_size)};
}

Result<void> allow_dir(FsScope& fs_scope, AssetScope& asset_scope, const fs::path& folder) {
    if (auto granted = fs_scope.allow_directory(folder); !granted)
        return granted;
    return asset_scope.allow_directory(folder);
}

} // namespace quorvel::files
