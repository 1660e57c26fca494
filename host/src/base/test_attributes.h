#pragma once

// For tests of what replacing a file keeps: real access lists (set with setfacl(1)) and user
// attributes, one line that describes all a file keeps, and the shared file of a team that every
// caller of the replacement is tested on.

#include "base/test_user.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <vector>

namespace quorvel::test_attributes {

namespace fs = std::filesystem;

// Every name in `folder`, sorted, so that a test sees any sibling a save left behind or took away.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Which file a name leads to: a file written in place is still the same one.
inline std::string identity_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "<missing>";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Runs `command` through the shell and gives its output with each line ending turned into a blank,
// and a note when it failed.
inline std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return "<cannot run " + command + ">";
    std::array<char, 512> buffer{};
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    for (char& c : output) {
        if (c == '\n')
            c = ' ';
    }
    while (!output.empty() && output.back() == ' ')
        output.pop_back();
    if (status != 0)
        output += " <" + command + " failed with status " + std::to_string(status) + ">";
    return output;
}

inline std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Sets the access list entries `entries` (setfacl's -m form) on `path`: its access list, or with
// `as_default` a folder's default list. Gives "" or what went wrong.
inline std::string set_access_list(const fs::path& path, const std::string& entries,
                                   bool as_default = false) {
    return run(std::string("setfacl ") + (as_default ? "-d " : "") + "-m " + entries + " " + quoted(path));
}

inline std::string set_user_attribute(const fs::path& path, const std::string& name,
                                      const std::string& value) {
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        return "<cannot set " + name + ": " + std::to_string(errno) + ">";
    return "";
}

// Why the tests of what a replacement keeps cannot run in `folder`, or nothing when they can: they
// give files to other users and groups, which needs root, and the folder's file system must hold
// access lists and user attributes.
inline std::optional<std::string> cannot_test_in(const fs::path& folder) {
    if (!test_user::running_as_root())
        return "giving files to other users and groups needs root";
    const fs::path probe = folder / "probe-attributes";
    std::ofstream(probe) << "x";
    std::string problem = set_user_attribute(probe, "user.probe", "x");
    if (problem.empty())
        problem = set_access_list(probe, "u:" + std::to_string(test_user::OTHER_USER_ID) + ":r");
    fs::remove(probe);
    if (problem.empty())
        return std::nullopt;
    return "the file system of " + folder.string() + " keeps no access lists or user attributes: " + problem;
}

// "uid:gid mode | access list | user attributes" of `path`, as one line: for instance
// "65534:4401 0660 | user::rw- user:4402:r-- group::rw- mask::rw- other::--- | user.xdg.tags=pilne".
// The access list is getfacl's (the bits' three entries where the file has none).
inline std::string describe(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return "<missing>";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    std::string text =
        std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " + mode + " | " +
        run("getfacl --omit-header --numeric --absolute-names --no-effective " + quoted(path)) + " |";
    std::string names(4096, '\0');
    const ssize_t length = ::llistxattr(path.c_str(), names.data(), names.size());
    std::vector<std::string> user;
    for (size_t start = 0; length > 0 && start < size_t(length);) {
        const std::string name(names.c_str() + start);
        start += name.size() + 1;
        if (!name.starts_with("user."))
            continue;
        std::string value(4096, '\0');
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(size > 0 ? size_t(size) : 0);
        user.push_back(name + "=" + value);
    }
    std::sort(user.begin(), user.end());
    for (const std::string& attribute : user)
        text += " " + attribute;
    return text;
}

// The file of a team as every caller of the replacement meets it: another user's (root's), in the
// shared group, which may write it, with an access list that names another user and a comment a
// file manager left. Gives "" or what went wrong in making it.
inline std::string make_team_file(const fs::path& path) {
    std::ofstream(path) << "stare";
    if (::chown(path.c_str(), 0, test_user::SHARED_GROUP_ID) != 0 || ::chmod(path.c_str(), 0640) != 0)
        return "<cannot give " + path.string() + " to the team>";
    std::string problem =
        set_access_list(path, "u:" + std::to_string(test_user::OTHER_USER_ID) + ":r,g::rw,m::rw,o::-");
    if (problem.empty())
        problem = set_user_attribute(path, "user.xdg.comment", "akta zespołu");
    return problem;
}

// The team's file after a member of the team (the ordinary user) replaced its content: still
// root's, and in all else as it was, since a member may not give a file to another user and so
// saves it in place.
inline std::string team_file_after_a_member_replaced_it() {
    return "0:" + std::to_string(test_user::SHARED_GROUP_ID) +
           " 0660 | user::rw- user:" + std::to_string(test_user::OTHER_USER_ID) +
           ":r-- group::rw- mask::rw- other::--- | user.xdg.comment=akta zespołu";
}

} // namespace quorvel::test_attributes
