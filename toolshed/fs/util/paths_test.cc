/*
 * Compares Clean and Join with expected strings and checks which sample names IsPathComponent
 * accepts or refuses. The functions are purely lexical, so the tests need no files on disk and no
 * fixture.
 */
#include "toolshed/fs/util/paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::fs::util {
namespace {

// The cases of Go's path/filepath tests that hold on Linux.
TEST(PathsTest, Clean) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/..", "abc"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"/abc/../..", "/"},
      {"/..", "/"},
      {"abc/../../././../def", "../../def"},
      {"abc//./../def", "def"},
      {"a/.b/..c/...", "a/.b/..c/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // The expected value goes through once more, because a path that is already shortest must come
    // back unchanged.
    EXPECT_EQ(Clean(c.want), c.want) << "clean of a clean path " << c.want;
  }
}

TEST(PathsTest, Join) {
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a"), "a");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  // A later element with a leading slash does not restart the path; the doubled slash is folded.
  EXPECT_EQ(Join("a", "/b"), "a/b");
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("./a", "b/"), "a/b");
  EXPECT_EQ(Join("a/b", "../c"), "a/c");
  // Cleans "/a/../../b": the first ".." removes a, the second has no effect at the root, then b is
  // appended.
  EXPECT_EQ(Join("/a", "../../b"), "/b");
  EXPECT_EQ(Join(std::string("dir"), std::string_view("name"), "7"), "dir/name/7");
}

TEST(PathsTest, IsPathComponent) {
  for (std::string_view ok : {"a", "a.b", "...", ".hidden", "-", "a b"}) EXPECT_TRUE(IsPathComponent(ok)) << ok;
  // The explicit length of 3 keeps the NUL inside the view; built from the literal alone it would
  // end after a.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
                               std::string_view("/"), std::string_view("a/"), std::string_view("/a"),
                               std::string_view("a\0b", 3)})
    EXPECT_FALSE(IsPathComponent(bad)) << bad;
}

}  // namespace
}  // namespace toolshed::fs::util
