#include "toolshed/cloud/objstore/objutil/prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolshed::cloud::objstore::objutil {
namespace {

// Lists fixed keys under the prefix the way a store would, optionally failing before or after
// the listing, and records what it was asked.
class FakeClient : public Client {
 public:
  std::vector<std::string> keys;
  base::Error fail;          // returned before any object is listed
  bool wrap_stop = false;    // wraps the callback's error, as real clients do
  IterateObjectsOptions seen;
  int callbacks = 0;
  bool ctx_done = true;

  objval::Provider Provider() const override { return objval::ProviderAWS; }

  base::Error IterateObjects(const base::Context& ctx, const IterateObjectsOptions& options) override {
    seen = options;
    ctx_done = ctx.IsDone();
    if (ctx_done) return ctx.Err();
    if (fail) return fail;
    for (const std::string& key : keys) {
      if (!key.starts_with(options.prefix)) continue;
      ++callbacks;
      if (base::Error err = options.func(objval::ObjectAttrs{.key = key, .size = 1})) {
        return wrap_stop ? base::Wrap("listing callback", err) : err;
      }
    }
    return {};
  }
};

TEST(PrefixExistsTest, StopsAtFirstObject) {
  for (bool wrap : {false, true}) {
    FakeClient client;
    client.keys = {"repo/a/1", "repo/a/2", "repo/b/1"};
    client.wrap_stop = wrap;
    auto got = PrefixExists({.client = &client, .bucket = "bkt", .prefix = "repo/a"});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(client.callbacks, 1);
    EXPECT_EQ(client.seen.bucket, "bkt");
    EXPECT_EQ(client.seen.prefix, "repo/a");
    EXPECT_EQ(client.seen.delimiter, "/");
    EXPECT_FALSE(client.ctx_done);  // absent context is background
  }
}

TEST(PrefixExistsTest, EmptyListingIsFalse) {
  FakeClient client;
  client.keys = {"other/1"};
  auto got = PrefixExists({.client = &client, .bucket = "bkt", .prefix = "repo/"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(client.callbacks, 0);
}

TEST(PrefixExistsTest, ClientFailureIsWrapped) {
  FakeClient client;
  // A client error that merely reads "stop" is still a failure.
  for (std::string text : {"access denied", "stop"}) {
    client.fail = base::Error::New(text);
    auto got = PrefixExists({.client = &client, .bucket = "bkt", .prefix = "repo/"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "failed to iterate objects: " + text);
    EXPECT_TRUE(base::Is(got.error(), client.fail));
  }
}

TEST(PrefixExistsTest, PassesCallersContext) {
  FakeClient client;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = PrefixExists({.context = ctx, .client = &client, .bucket = "bkt", .prefix = "p"});
  EXPECT_TRUE(client.ctx_done);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::Canceled));
}

}  // namespace
}  // namespace toolshed::cloud::objstore::objutil
