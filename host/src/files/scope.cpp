#include "files/scope.h"

#include "files/paths.h"

#include <mutex>

namespace quorvel::files {

namespace {

namespace fs = std::filesystem;

// Links followed in a row before a path counts as a loop, as the kernel's own limit.
constexpr int MAX_LINKS = 40;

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

// The physical path behind an absolute, normalised path: the folder holding the last name is made
// canonical as far as it exists, and a link in the last place is followed when asked.
Result<fs::path> resolve_links(const fs::path& normal, bool follow_last, int links_left) {
    if (normal == "/")
        return normal;
    std::error_code error;
    const fs::path parent = fs::weakly_canonical(normal.parent_path(), error);
    if (error)
        return fail(error.message());
    const fs::path located = parent / normal.filename();
    if (!follow_last)
        return located;
    const fs::file_status status = fs::symlink_status(located, error);
    if (error || !fs::is_symlink(status))
        return located; // missing (to be created) or not a link
    if (links_left == 0)
        return fail("too many levels of symbolic links");
    fs::path target = fs::read_symlink(located, error);
    if (error)
        return fail(error.message());
    if (target.is_relative())
        target = parent / target;
    return resolve_links(normalise(target.native()), true, links_left - 1);
}

} // namespace

Result<void> PathScope::allow_directory(const fs::path& folder) {
    if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos)
        return fail("cannot allow a folder that is not an absolute path: " + path_string(folder));
    const fs::path normal = normalise(folder.native());
    std::unique_lock lock(m_mutex);
    for (const fs::path& known : m_folders) {
        if (paths_equal(known, normal))
            return {};
    }
    m_folders.push_back(normal);
    return {};
}

Result<fs::path> PathScope::resolve(const fs::path& path, Follow follow) const {
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
        return fail("path is not absolute: " + path_string(path));
    auto resolved = resolve_links(normalise(text), follow == Follow::Last, MAX_LINKS);
    if (!resolved)
        return fail("cannot resolve path " + path_string(path) + ": " + resolved.error().text());
    if (!allows(*resolved))
        return fail("path not allowed by the granted folders: " + path_string(path));
    return resolved;
}

bool PathScope::allows(const fs::path& resolved) const {
    std::shared_lock lock(m_mutex);
    for (const fs::path& folder : m_folders) {
        if (!path_starts_with(resolved.native(), folder.native()))
            continue;
        // Both are normalised, so the names below the folder follow its own count.
        fs::path relative;
        auto at = resolved.begin();
        for (auto skip = folder.begin(); skip != folder.end(); ++skip)
            ++at;
        for (; at != resolved.end(); ++at)
            relative /= *at;
        if (allows_below(relative))
            return true;
    }
    return false;
}

std::vector<fs::path> PathScope::folders() const {
    std::shared_lock lock(m_mutex);
    return m_folders;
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

Result<void> allow_dir(FsScope& fs_scope, AssetScope& asset_scope, const fs::path& folder) {
    if (auto granted = fs_scope.allow_directory(folder); !granted)
        return granted;
    return asset_scope.allow_directory(folder);
}

} // namespace quorvel::files
