/*
 * Puts keys into the buckets of a Client and checks what IterateObjects hands to its callback:
 * which keys a prefix selects, how a delimiter folds them into groups, and in what order they
 * arrive. List collects the keys of one listing for the comparisons, while the second test passes
 * a callback of its own to see when a listing ends early. The last test runs puts and listings
 * from several threads against one client, then counts the result.
 */
#include "toolshed/cloud/objstore/objmem/objmem.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace toolshed::cloud::objstore::objmem {
namespace {

// A failed listing is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the keys gathered so far still go back to the caller.
std::vector<std::string> List(Client& c, const std::string& bucket, const std::string& prefix,
                              const std::string& delimiter) {
  std::vector<std::string> keys;
  base::Error err = c.IterateObjects(base::Context::Background(),
                                     {.bucket = bucket, .prefix = prefix, .delimiter = delimiter,
                                      .func = [&keys](const objval::ObjectAttrs& a) {
                                        keys.push_back(a.key);
                                        return base::Error{};
                                      }});
  EXPECT_FALSE(err) << err.Message();
  return keys;
}

TEST(Client, ListsByPrefixAndGroupsByDelimiter) {
  Client c(objval::ProviderGCP);
  EXPECT_EQ(c.Provider(), objval::ProviderGCP);
  // "arch/.backup" is put after the "arch/r" keys but expected before them, so the listings below
  // depend on key order, not on the order of the puts.
  for (const char* key : {"arch/r1/b1/.version", "arch/r1/b1/plan.json", "arch/r1/backup-meta.json", "arch/r10/x",
                          "arch/.backup", "other/y"})
    c.Put("bkt", key, 7);
  // Shares the prefix "arch/r1" with keys of the other bucket, so it would turn up below if
  // buckets were mixed.
  c.Put("second", "arch/r1/z");

  using V = std::vector<std::string>;
  EXPECT_EQ(List(c, "bkt", "arch/r1", ""),
            (V{"arch/r1/b1/.version", "arch/r1/b1/plan.json", "arch/r1/backup-meta.json", "arch/r10/x"}));
  // The group ends at the first "/" after the prefix: "arch/r1/b1/.version" becomes "arch/r1/",
  // and the three keys under it give one entry.
  EXPECT_EQ(List(c, "bkt", "arch/r1", "/"), (V{"arch/r1/", "arch/r10/"}));
  EXPECT_EQ(List(c, "bkt", "arch/r1/", "/"), (V{"arch/r1/b1/", "arch/r1/backup-meta.json"}));
  EXPECT_EQ(List(c, "bkt", "arch/", "/"), (V{"arch/.backup", "arch/r1/", "arch/r10/"}));
  EXPECT_EQ(List(c, "bkt", "", "/"), (V{"arch/", "other/"}));
  EXPECT_EQ(List(c, "bkt", "none", "/"), V{});
  EXPECT_EQ(List(c, "missing", "", ""), V{});
  // One for each List call above, including those that found nothing.
  EXPECT_EQ(c.Listings(), 7);
}

TEST(Client, StopsOnCallbackErrorFailureOrContext) {
  Client c;
  c.Put("bkt", "a");
  c.Put("bkt", "b");
  const base::Error stop = base::Error::New("stop");
  int calls = 0;
  auto stopping = [&](const objval::ObjectAttrs&) {
    ++calls;
    return stop;
  };
  EXPECT_EQ(c.IterateObjects(base::Context::Background(), {.bucket = "bkt", .func = stopping}), stop);
  EXPECT_EQ(calls, 1);

  const base::Error denied = base::Error::New("access denied");
  c.FailListings(denied);
  EXPECT_EQ(c.IterateObjects(base::Context::Background(), {.bucket = "bkt", .func = stopping}), denied);
  // An empty error lifts the failure, leaving the cancelled context as the only reason for the
  // next listing to stop.
  c.FailListings({});
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(c.IterateObjects(ctx, {.bucket = "bkt", .func = stopping}), base::Canceled));
  EXPECT_EQ(calls, 1);
}

TEST(Client, ConcurrentPutsAndListings) {
  Client c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        c.Put("bkt", "k/" + std::to_string(t) + "/" + std::to_string(i));
        // A callback may use the client itself.
        (void)c.IterateObjects(base::Context::Background(), {.bucket = "bkt",
                                                             .prefix = "k/",
                                                             .delimiter = "/",
                                                             .func = [&c](const objval::ObjectAttrs&) {
                                                               (void)c.Listings();
                                                               // This would hang if the client ran callbacks while
                                                               // holding a non-recursive lock that Listings needs
                                                               // too.
                                                               return base::Error{};
                                                             }});
      }
    });
  for (std::thread& th : threads) th.join();
  // 4 threads with 200 distinct keys each make 800; grouped by "/", they leave "k/0/" to "k/3/".
  EXPECT_EQ(List(c, "bkt", "k/", "").size(), 800u);
  EXPECT_EQ(List(c, "bkt", "k/", "/").size(), 4u);
}

}  // namespace
}  // namespace toolshed::cloud::objstore::objmem
