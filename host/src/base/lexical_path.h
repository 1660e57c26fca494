#pragma once

// Absolute paths taken as written: their names compared and reduced without asking the file
// system, so that nothing here can wait on one that stopped answering. Links are not followed.

#include <string>
#include <string_view>

namespace quorvel {

// The names of the absolute path `path`, with empty names and "." dropped and each ".." taking the
// name before it (never above the root), joined again: "/a//b/./c/../d" is "/a/b/d", and "/" stays
// "/".
std::string lexically_normal(std::string_view path);

// Whether `path` is absolute and already as `lexically_normal` would make it; most paths are, and
// can then be used without a copy.
bool is_lexically_normal(std::string_view path);

// Whether `path` is `folder` or lies below it, both as `lexically_normal` makes them: "/a/b" lies
// in "/a" and in "/", not in "/a/b2".
bool lexically_inside(std::string_view path, std::string_view folder);

} // namespace quorvel
