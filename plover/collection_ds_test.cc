// The two retry loops of the data structures over a fake provider that loses every race: set
// Remove through the collection's public MutateIn and queue Pop through the provider's, each
// under the CAS it read, 16 attempts without a wait, then the plain error.
#include "plover/collection_ds.h"

#include <gtest/gtest.h>

#include <mutex>

#include "plover/errors.h"
#include "plover/kv_core_fake_test_util.h"
#include "plover/provider_test_util.h"

namespace plover {
namespace {

class racingProvider final : public kvProviderPending {
 public:
  std::mutex mu;  // guards the counts and the last options
  int gets = 0, lookups = 0, mutations = 0;
  MutateInOptions lastMutate;
  std::vector<MutateInSpec> lastPathOps;
  base::Error mutateErr = ErrCasMismatch;

  base::Result<GetResult> Get(const Collection&, const Key&, const GetOptions&) override {
    std::lock_guard lk(mu);
    GetResult r;
    r.cas = static_cast<uint64_t>(100 + gets++);
    r.contents = R"(["a","b","a"])";
    r.flags = kJSONFlags;
    r.transcoder = std::make_shared<JSONTranscoder>();
    return r;
  }
  base::Result<LookupInResult> LookupIn(const Collection&, const Key&, const std::vector<LookupInSpec>& pathOps,
                                        const LookupInOptions&) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(pathOps.size(), 1u);
    EXPECT_EQ(pathOps.at(0).path, "[-1]");
    LookupInResult r;
    r.cas = static_cast<uint64_t>(200 + lookups++);
    r.contents.push_back({"\"x\"", {}, quillon::memd::SubDocOpGet});
    return r;
  }
  base::Result<MutateInResult> MutateIn(const Collection&, const Key&, const std::vector<MutateInSpec>& pathOps,
                                        const MutateInOptions& opts) override {
    std::lock_guard lk(mu);
    ++mutations;
    lastMutate = opts;
    lastPathOps = pathOps;
    return std::unexpected(mutateErr);
  }
};

struct dsRaceFixture : ::testing::Test {
  std::shared_ptr<testutil::spanRecorder> spans = std::make_shared<testutil::spanRecorder>();
  std::shared_ptr<racingProvider> provider = std::make_shared<racingProvider>();
  Collection c = testutil::testCollection();

  dsRaceFixture() {
    provider->tracer = std::make_shared<tracerWrapper>(spans);
    c.opController = std::make_shared<testutil::fakeManager>();
    c.getKvProvider = [p = provider] { return base::Result<std::shared_ptr<kvProvider>>(p); };
  }
};

TEST_F(dsRaceFixture, LostRacesEndAfterSixteenAttempts) {
  for (const base::Error& race : {ErrCasMismatch, ErrDocumentExists}) {
    SCOPED_TRACE(race.Message());
    provider->gets = provider->lookups = provider->mutations = 0;
    provider->mutateErr = race;

    base::Error removed = c.Set("s").Remove("a");
    EXPECT_EQ(removed.Message(), "failed to perform operation after 16 retries");
    EXPECT_EQ(provider->gets, 16);
    EXPECT_EQ(provider->mutations, 16);
    EXPECT_EQ(provider->lastMutate.Cas, 115u);  // the CAS of the last read
    ASSERT_EQ(provider->lastPathOps.size(), 1u);
    EXPECT_EQ(provider->lastPathOps[0].path, "[2]");  // the last item equal to the value
    EXPECT_EQ(provider->lastPathOps[0].op, quillon::memd::SubDocOpDelete);
    EXPECT_EQ(provider->lastMutate.StoreSemantic, StoreSemanticsReplace);
    ASSERT_NE(provider->lastMutate.ParentSpan, nullptr);

    std::string popped;
    base::Error pop = c.Queue("q").Pop(popped);
    EXPECT_EQ(pop.Message(), "failed to perform operation after 16 retries");
    EXPECT_EQ(provider->lookups, 16);
    EXPECT_EQ(provider->mutations, 32);
    EXPECT_EQ(provider->lastMutate.Cas, 215u);
    EXPECT_EQ(provider->lastPathOps.at(0).path, "[-1]");
    EXPECT_EQ(popped, "x");
  }
  // Every operation's span has ended; set Remove's nested mutation ran under its own "mutate_in"
  // through the collection, Pop's under "queue_pop" directly.
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;
}

TEST_F(dsRaceFixture, AnyOtherErrorEndsTheLoopAtOnce) {
  provider->mutateErr = ErrDocumentNotFound;
  EXPECT_TRUE(base::Is(c.Set("s").Remove("b"), ErrDocumentNotFound));
  EXPECT_EQ(provider->gets, 1);
  std::string popped;
  EXPECT_TRUE(base::Is(c.Queue("q").Pop(popped), ErrDocumentNotFound));
  EXPECT_EQ(provider->lookups, 1);
  EXPECT_EQ(provider->mutations, 2);
}

}  // namespace
}  // namespace plover
