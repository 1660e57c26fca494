/*
 * Compares and checks path text for the folder and file commands. `split` breaks text into
 * components, and equality and prefix tests compare those components byte for byte without
 * resolving anything. `canon_dir_identified` is the step that reads the disk: it turns page text
 * into a canonical folder together with its device and inode. `too_broad` and `inside_granted`
 * then apply the textual comparisons to canonicalised candidates and to the granted list.
 */
#include "files/paths.h"

#include "base/text.h"
#include "files/messages.h"
#include "registry/registry.h"

#include <array>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvel::files {

namespace {

namespace fs = std::filesystem;

// A path split into its components. Empty components (repeated or trailing separators) and "."
// are dropped; whether the path is absolute is kept apart, so "/a" and "a" differ.
struct Components {
    bool absolute = false;
    std::vector<std::string_view> names;
};

// The loop runs while start <= size so the text after the last separator is visited too. For
// "/a//b/" the pieces are "", "a", "", "b", "" and only "a" and "b" are kept, with absolute set.
// Empty text gives no names and is not absolute.
Components split(std::string_view text) {
    Components out;
    out.absolute = !text.empty() && text.front() == '/';
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view name = text.substr(start, end - start);
        if (!name.empty() && name != ".")
            out.names.push_back(name);
        start = end + 1;
    }
    return out;
}

std::string_view native_text(const fs::path& path) {
    return path.native();
}

} // namespace

std::string path_string(const fs::path& path) {
    return utf8_lossy(path.native());
}

bool paths_equal(std::string_view a, std::string_view b) {
    const Components left = split(a);
    const Components right = split(b);
    return left.absolute == right.absolute && left.names == right.names;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
    return paths_equal(native_text(a), native_text(b));
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
    const Components whole = split(path);
    const Components head = split(prefix);
    // A longer prefix, or one that differs in being absolute, cannot be a leading run; the size
    // check also keeps every index in the loop inside whole.names.
    if (whole.absolute != head.absolute || head.names.size() > whole.names.size())
        return false;
    for (size_t i = 0; i < head.names.size(); ++i) {
        if (whole.names[i] != head.names[i])
            return false;
    }
    return true;
}

fs::path strip_verbatim(const fs::path& path) {
    const std::string_view text = path.native();
    constexpr std::string_view UNC_PREFIX = "\\\\?\\UNC\\";
    constexpr std::string_view VERBATIM_PREFIX = "\\\\?\\";
    if (text.starts_with(UNC_PREFIX))
        return fs::path("\\\\" + std::string(text.substr(UNC_PREFIX.size())));
    if (text.starts_with(VERBATIM_PREFIX)) {
        const std::string_view rest = text.substr(VERBATIM_PREFIX.size());
        // Only a letter followed by ":\" is stripped. Other verbatim forms, such as
        // "\\?\Volume{x}\" or a bare "\\?\C:", come back whole.
        const bool letter =
            rest.size() >= 3 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
        if (letter && rest[1] == ':' && rest[2] == '\\')
            return fs::path(std::string(rest));
    }
    return path;
}

Result<fs::path> canon_dir(std::string_view text) {
    auto found = canon_dir_identified(text);
    if (!found)
        return tl::unexpected(std::move(found.error()));
    return std::move(found->path);
}

Result<CanonicalFolder> canon_dir_identified(std::string_view text) {
    // Text must be absolute before the disk is touched, so "" or "~/akta" fail as invalid instead
    // of being resolved against the current folder.
    if (!text.starts_with('/'))
        return fail(messages::invalid_folder_path(text));
    std::error_code error;
    // A NUL byte cannot be part of a path; the system would silently cut the text there.
    if (text.find('\0') != std::string_view::npos)
        return fail(messages::folder_not_found(text));
    // Canonicalisation needs every component to exist, so "missing/../" fails here even though
    // ".." would cancel the missing name.
    const fs::path canonical = fs::canonical(fs::path(text), error);
    if (error)
        return fail(messages::folder_not_found(text));
    struct stat info {};
    // stat runs on the canonical path, so the device and inode returned as the identity belong to
    // the folder that was resolved.
    if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail(messages::not_a_folder(text));
    return CanonicalFolder{strip_verbatim(canonical), {info.st_dev, info.st_ino}};
}

HostEnvironment HostEnvironment::of_process() {
    HostEnvironment environment;
    if (const char* home = std::getenv("HOME"); home && *home) {
        environment.home = fs::path(home);
    } else {
        // When sysconf gives no positive size, a 16384-byte buffer is used. If the lookup fails,
        // home stays empty.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            environment.home = fs::path(found->pw_dir);
    }
    environment.variable = [](const char* name) -> std::optional<std::string> {
        // The environment is read at each check, as the process sees it then.
        if (const char* value = std::getenv(name))
            return std::string(value);
        return std::nullopt;
    };
    return environment;
}

bool too_broad(const fs::path& folder, const HostEnvironment& environment) {
    const Components own = split(native_text(folder));
    // A folder with no components, such as "/" or "//", counts as too broad.
    if (own.names.empty())
        return true; // a filesystem root has no parent

    std::vector<fs::path> candidates;
    if (environment.home) {
        // The parent is taken from the components, so "/home/ana/" and "/home/ana/." give
        // "/home" like "/home/ana" does. A relative home of one component ("ana") has no parent:
        // the folder it would resolve against is the current one, which says nothing about
        // where the user's folders live.
        const Components home = split(native_text(*environment.home));
        // Examples: home "/home/ana" adds parent "/home", home "people/ana" adds "people", and
        // homes "/" and "ana" add no parent.
        if (home.absolute ? !home.names.empty() : home.names.size() > 1) {
            std::string parent = home.absolute ? "/" : "";
            for (size_t i = 0; i + 1 < home.names.size(); ++i) {
                parent += home.names[i];
                parent += '/';
            }
            // For home "/ana" the parent is "/", and the size check keeps that root from being
            // emptied.
            if (parent.size() > 1 && parent.back() == '/')
                parent.pop_back();
            candidates.emplace_back(parent);
        }
        candidates.push_back(*environment.home);
    }
    static constexpr std::array SYSTEM_VARIABLES = {"SystemRoot",        "WINDIR",      "ProgramFiles",
                                                    "ProgramFiles(x86)", "ProgramData", "PUBLIC"};
    if (environment.variable) {
        for (const char* name : SYSTEM_VARIABLES) {
            if (auto value = environment.variable(name))
                candidates.emplace_back(*value);
        }
    }
    static constexpr std::array FIXED_FOLDERS = {"/Users",        "/home",    "/Volumes", "/System",
                                                 "/Applications", "/Library", "/usr",     "/etc",
                                                 "/var",          "/private", "/opt",     "/tmp"};
    for (const char* fixed : FIXED_FOLDERS)
        candidates.emplace_back(fixed);

    // Each candidate is compared twice. The canonical form lets an alias such as a link match the
    // folder it names. The spelling as written still matches when the candidate cannot be
    // resolved. An empty candidate skips canonicalisation and, having no components and not being
    // absolute, matches no canonical folder.
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (!candidate.empty()) {
            const fs::path canonical = fs::canonical(candidate, error);
            if (!error && paths_equal(strip_verbatim(canonical), folder))
                return true;
        }
        if (paths_equal(candidate, folder))
            return true;
    }
    return false;
}

bool inside_granted(const Registry& registry, const fs::path& path) {
    // Entries are used as stored, with nothing resolved. Components are compared whole, so
    // "/Users/ana/SprawyStare" is not inside "/Users/ana/Sprawy".
    for (const fs::path& entry : registry.granted) {
        if (path_starts_with(native_text(path), native_text(entry)))
            return true;
    }
    return false;
}

} // namespace quorvel::files
