/*
 * Table-driven tests of the lexical path functions. Each row is traced under its path, so a
 * failing check names the row it came from.
 */
#include "base/lexical_path.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(LexicalPath, NormalForm) {
    struct Row {
        std::string_view path;
        std::string_view normal;
    };
    const Row rows[] = {
        {"/", "/"},   {"/a/b", "/a/b"},        {"/a//b/./c/../d", "/a/b/d"}, {"/a/b/", "/a/b"},
        {"/..", "/"}, {"/../a/../../b", "/b"}, {"/a/.../b", "/a/.../b"},     {"//", "/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(lexically_normal(row.path), row.normal);
        // A path counts as normal exactly when normalizing leaves it unchanged, so this one check
        // lets every row test both functions.
        EXPECT_EQ(is_lexically_normal(row.path), row.path == row.normal);
    }
    EXPECT_FALSE(is_lexically_normal(""));
    EXPECT_FALSE(is_lexically_normal("a/b"));
}

TEST(LexicalPath, Inside) {
    struct Row {
        std::string_view path;
        std::string_view folder;
        bool inside;
    };
    // The "/a/b2" row tests the boundary: a path that shares a prefix with the folder, without a
    // following '/', is not inside it.
    const Row rows[] = {
        {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/b2", "/a/b", false},
        {"/a", "/a/b", false},  {"/a/b", "/", true},      {"/", "/", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " in " + std::string(row.folder));
        EXPECT_EQ(lexically_inside(row.path, row.folder), row.inside);
    }
}

} // namespace
} // namespace quorvel
