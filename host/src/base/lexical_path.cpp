/*
 * Splits a path at each '/' and works only on the names between, with no call to the file system.
 * One function builds the normal form, one checks that a path is already in it without building a
 * copy, and one compares two normal paths by prefix.
 */
#include "base/lexical_path.h"

#include <algorithm>
#include <vector>

namespace quorvel {

std::string lexically_normal(std::string_view path) {
    std::vector<std::string_view> names;
    // The bound includes path.size() so that the name after the last '/' is taken. An empty path
    // yields one empty name and comes out as "/".
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string_view name : names) {
        out += '/';
        out += name;
    }
    return out.empty() ? std::string("/") : out;
}

bool is_lexically_normal(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return false;
    if (path == "/")
        return true;
    for (size_t start = 1;;) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        if (end == path.size())
            return true;
        start = end + 1;
    }
}

bool lexically_inside(std::string_view path, std::string_view folder) {
    // The root needs its own case, because the general test below would look for a '/' just after
    // the one-character prefix.
    if (folder == "/")
        return !path.empty() && path.front() == '/';
    // A shared prefix is not enough: "/a/b2" starts with "/a/b", but the character after it is
    // '2', not '/'.
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

} // namespace quorvel
