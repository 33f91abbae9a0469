// Test helper: the edge cases of the data-structure documents, run against the key-value
// simulator over the core client and against the farlight test server's store over gRPC, so that
// both providers give one behaviour. Each check takes a collection whose documents it may create.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/collection.h"
#include "plover/collection_ds.h"
#include "plover/errors.h"

namespace plover::testing {

// The steps build on one another: the document becomes [0,1,2], loses its first item, then is
// removed whole, so reordering the calls changes the expected values. A base::Error tests true
// when it holds an error, hence EXPECT_FALSE for success.
inline void dsListEdgeCases(Collection& coll) {
  OrvelleList list = coll.List("list");
  ASSERT_FALSE(list.Append(1));
  ASSERT_FALSE(list.Append(2));
  ASSERT_FALSE(list.Prepend(0));
  auto items = list.Iterator();
  ASSERT_TRUE(items) << items.error().Message();
  // Integers went in, but every number is read back as a double, so the dump shows 0.0 rather than
  // 0.
  EXPECT_EQ(nlohmann::json(*items).dump(), "[0.0,1.0,2.0]");
  int at = -1;
  EXPECT_FALSE(list.At(1, at));
  EXPECT_EQ(at, 1);
  EXPECT_FALSE(list.At(-1, at));
  EXPECT_EQ(at, 2);
  EXPECT_TRUE(base::Is(list.At(7, at), ErrPathNotFound));
  // The fallback -9 keeps a failed call apart from -1, which is the valid answer for "no such
  // item".
  EXPECT_EQ(list.IndexOf(2.0).value_or(-9), 2);
  EXPECT_EQ(list.IndexOf(2).value_or(-9), 2);  // numbers compare as doubles
  EXPECT_EQ(list.IndexOf(std::string("2")).value_or(-9), -1);
  EXPECT_EQ(list.IndexOf(7).value_or(-9), -1);
  EXPECT_EQ(list.Size().value_or(-1), 3);
  EXPECT_FALSE(list.RemoveAt(0));
  EXPECT_TRUE(base::Is(list.RemoveAt(9), ErrPathNotFound));
  EXPECT_EQ(list.Size().value_or(-1), 2);
  EXPECT_FALSE(list.Clear());
  // Clear removes the document itself, so Size then fails instead of returning 0.
  EXPECT_TRUE(base::Is(list.Size().error(), ErrDocumentNotFound));
  EXPECT_TRUE(base::Is(list.Iterator().error(), ErrDocumentNotFound));
}

// Push puts new items in front, so the stored array is ["y","x"] and Pop, which reads index -1,
// yields "x" first.
inline void dsQueueIsFirstInFirstOut(Collection& coll) {
  OrvelleQueue q = coll.Queue("queue");
  ASSERT_FALSE(q.Push(std::string("x")));
  ASSERT_FALSE(q.Push(std::string("y")));
  EXPECT_EQ(q.Size().value_or(-1), 2);
  std::string got;
  EXPECT_FALSE(q.Pop(got));
  EXPECT_EQ(got, "x");
  EXPECT_FALSE(q.Pop(got));
  EXPECT_EQ(got, "y");
  // Popping the last item leaves an empty array, so the path is missing; a queue never pushed to
  // has no document at all, which is a different error.
  EXPECT_TRUE(base::Is(q.Pop(got), ErrPathNotFound));
  EXPECT_TRUE(base::Is(coll.Queue("none").Pop(got), ErrDocumentNotFound));
}

inline void dsSetKeepsEachValueOnce(Collection& coll) {
  OrvelleSet set = coll.Set("set");
  ASSERT_FALSE(set.Add(std::string("a")));
  ASSERT_FALSE(set.Add(std::string("b")));
  EXPECT_TRUE(base::Is(set.Add(std::string("a")), ErrPathExists));
  EXPECT_TRUE(set.Contains("a").value_or(false));
  // The fallback is the wrong answer on purpose: a failed call yields true here and fails the
  // check.
  EXPECT_FALSE(set.Contains("zz").value_or(true));
  EXPECT_FALSE(set.Remove("zz"));  // absent: nothing sent, no error
  EXPECT_FALSE(set.Remove("a"));
  auto values = set.Values();
  ASSERT_TRUE(values);
  EXPECT_EQ(nlohmann::json(*values).dump(), "[\"b\"]");
  EXPECT_EQ(set.Size().value_or(-1), 1);
  EXPECT_TRUE(base::Is(coll.Set("none").Remove("a"), ErrDocumentNotFound));
}

inline void dsMapEdgeCases(Collection& coll) {
  OrvelleMap map = coll.Map("map");
  ASSERT_FALSE(map.Add("k", 1));
  ASSERT_FALSE(map.Add("k", 2));  // overwritten
  ASSERT_FALSE(map.Add("s", std::string("t")));
  base::Error blank = map.Add("", 1);
  EXPECT_EQ(blank.Message(), "invalid arguments: cannot specify a blank path with UpsertSpec");
  EXPECT_TRUE(map.Exists("k").value_or(false));
  EXPECT_FALSE(map.Exists("x").value_or(true));
  int k = 0;
  EXPECT_FALSE(map.At("k", k));
  EXPECT_EQ(k, 2);
  EXPECT_TRUE(base::Is(map.At("x", k), ErrPathNotFound));
  // The overwritten "k" counts once and the refused blank key left nothing behind, which gives 2.
  EXPECT_EQ(map.Size().value_or(-1), 2);
  auto keys = map.Keys();
  ASSERT_TRUE(keys);
  // Keys promises no order, so the result is sorted before it is compared.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"k", "s"}));
  auto all = map.Iterator();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("k"), 2.0);
  EXPECT_TRUE(base::Is(map.Remove("x"), ErrPathNotFound));
  EXPECT_FALSE(map.Remove("k"));
  EXPECT_FALSE(map.Remove("s"));
  // With both keys removed the document is still there as an empty object: Keys succeeds with
  // nothing, whereas after Clear the calls fail.
  auto none = map.Keys();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(map.Clear());
  EXPECT_TRUE(base::Is(map.Size().error(), ErrDocumentNotFound));
  // A list document read as a map: the decoding error.
  ASSERT_FALSE(coll.List("arr").Append(1));
  EXPECT_FALSE(coll.Map("arr").Iterator().has_value());
}

}  // namespace plover::testing
