// The restore's agent and its four writes against the simulated key-value service: what lands in
// the store, the options words of the with-metadata writes, and the cluster's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/internal/orvelle/operation.h"
#include "backup/internal/orvelle/quillon_agent.h"
#include "quillon/core/errors.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "toolshed/testutil/library_sanitizers.h"

namespace backup::orvelle {
namespace {

using nlohmann::json;

// Shared by the setup and the conflict-resolution switch, which must name the same bucket for the
// switch to affect these writes.
constexpr const char* kAgentBucket = "default";

// Gives each test a simulated service with one bucket, one user and a connected agent. Tests write
// through the agent, then read the results back through the simulator's control endpoints, so the
// checks do not rely on what the agent reports.
class QuillonAgentSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal assertion in the base setup only returns from that function, so without this check
    // the code below would run against a service that never started.
    if (HasFatalFailure()) return;
    // The bucket and the user are added before the agent is made, because NewQuillonAgent blocks
    // until the service is ready for them.
    Post("/_sim/buckets/add", {{"name", kAgentBucket}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 SCRAM-SHA256 PLAIN"}});
    auto provider = auth::NewBaseProvider("alice", "pw", "", nullptr);
    ASSERT_TRUE(provider) << provider.error().Message();
    auto agent = NewQuillonAgent("orvelle://127.0.0.1:" + std::to_string(KvPort()), kAgentBucket, *provider, nullptr);
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
  }
  void TearDown() override {
    // Null when the setup stopped before the agent was stored.
    if (agent_) {
      EXPECT_FALSE(agent_->Close());
    }
  }

  // Sends the write and waits for it: its completion error.
  base::Error Write(Operation& op) {
    // A write that was refused at dispatch returns here without waiting; Error is read only after
    // Wait, once the operation has completed.
    if (base::Error err = op.Dispatch(*agent_)) return err;
    op.Wait();
    return op.Error();
  }

  // The cas and revno arguments go into the document's metadata, which the with-metadata writes
  // are checked against. The flags are fixed at 3 so that a test can look for them in the store.
  static value::Document Doc(const std::string& key, const std::string& v, uint64_t cas, uint64_t revno,
                             value::DocumentType type = value::DocumentTypeMutation) {
    value::Document d;
    d.type = type;
    d.key.assign(key.begin(), key.end());
    d.value.assign(v.begin(), v.end());
    d.meta.cas = cas;
    d.meta.rev_seqno = revno;
    d.meta.flags = 3;
    return d;
  }
  // Returns the first document with the key, or a null json if there is none. Deleted documents
  // are still found, with "deleted" true, which the tests rely on.
  static json Stored(const std::string& key) {
    for (const json& d : sim_->Control("GET", "/_sim/kv/documents"))
      if (d["key"] == key) return d;
    return nullptr;
  }
  // (key, options, deleted) of every accepted write.
  static std::vector<std::tuple<std::string, uint32_t, bool>> Writes() {
    // Refused writes do not appear, so an expected list also proves that a refusal changed
    // nothing.
    std::vector<std::tuple<std::string, uint32_t, bool>> out;
    for (const json& w : sim_->Control("GET", "/_sim/kv/writes"))
      out.emplace_back(w["key"].get<std::string>(), w["options"].get<uint32_t>(), w["deleted"].get<bool>());
    return out;
  }

  // The plain writes here pass -1 and are recorded with options 0; the with-metadata writes pass
  // the options word they want sent.
  static OperationOptions Opts(int meta) {
    return {.Timeout = 10 * base::kSecond, .RetryStrategy = NewPoolRetryStrategy(5), .MetaOptions = meta};
  }

  std::unique_ptr<MemcachedAgent> agent_;
};

TEST_F(QuillonAgentSimTest, PlainDeleteWithAStaleCasIsRefusedAndPlainSetOverwrites) {
  value::Document d = Doc("k", "first", 0, 0);
  auto set = NewSet(0, d, Opts(-1));
  ASSERT_FALSE(Write(*set));
  const uint64_t cas = Stored("k")["cas"].get<uint64_t>();

  d.meta.cas = cas + 1;  // not the cluster's copy
  // A plain delete carries the document's CAS, so the value one above the stored CAS is refused
  // and the document stays.
  auto del = NewDelete(0, d, Opts(-1));
  EXPECT_TRUE(base::Is(Write(*del), quillon::ErrCasMismatch)) << del->Error().Message();
  EXPECT_EQ(Stored("k")["deleted"], false);

  d.value = {'s', 'e', 'c', 'o', 'n', 'd'};
  // The document still holds the stale CAS at this point, so success shows that the set ignores
  // it.
  auto again = NewSet(0, d, Opts(-1));  // carries no CAS: overwrites whatever is there
  ASSERT_FALSE(Write(*again));
  EXPECT_EQ(Stored("k")["value"], "second");
  EXPECT_EQ(Stored("k")["flags"], 3);

  // Read again because the second set gave the document a new CAS; the one taken after the first
  // set would be refused.
  d.meta.cas = Stored("k")["cas"].get<uint64_t>();
  auto current = NewDelete(0, d, Opts(-1));
  ASSERT_FALSE(Write(*current));
  EXPECT_EQ(Stored("k")["deleted"], true);
  // Three entries for four writes: the refused delete is missing.
  EXPECT_EQ(Writes(), (std::vector<std::tuple<std::string, uint32_t, bool>>{
                          {"k", 0, false}, {"k", 0, false}, {"k", 0, true}}));
}

TEST_F(QuillonAgentSimTest, WithMetadataWritesSendTheirOptionsWord) {
  const value::Document m = Doc("m", "v", 100, 5);
  const value::Document gone = Doc("m", "", 200, 6, value::DocumentTypeDeletion);
  const value::Document expired = Doc("e", "", 300, 2, value::DocumentTypeExpiration);
  auto s = NewSetWithMeta(0, m, Opts(2));
  ASSERT_FALSE(Write(*s));
  EXPECT_EQ(std::tuple(Stored("m")["cas"], Stored("m")["revno"], Stored("m")["value"]),
            std::tuple(json(100), json(5), json("v")));
  // Revision 6 and CAS 200 are both above the stored 5 and 100, so the deletion wins.
  auto d = NewDeleteWithMeta(0, gone, Opts(2));
  ASSERT_FALSE(Write(*d));
  auto e = NewDeleteWithMeta(0, expired, Opts(2));
  ASSERT_FALSE(Write(*e));
  // An expiration written as a plain delete carries no options (and the key is gone already).
  auto plain = NewDelete(0, expired, Opts(-1));
  EXPECT_TRUE(base::Is(Write(*plain), quillon::ErrDocumentNotFound)) << plain->Error().Message();
  // Both deletions were given option 2, but the expiration is recorded as 18, that is 2 + 16: the
  // document's type adds to the word. The refused plain delete has no entry.
  EXPECT_EQ(Writes(), (std::vector<std::tuple<std::string, uint32_t, bool>>{
                          {"m", 2, false}, {"m", 2, true}, {"e", 18, true}}));
  // The deleted document keeps the CAS of the incoming metadata, 200, not one made up by the
  // cluster.
  EXPECT_EQ(std::tuple(Stored("m")["deleted"], Stored("m")["cas"]), std::tuple(json(true), json(200)));
}

TEST_F(QuillonAgentSimTest, ConflictResolutionDecidesWithMetadataWrites) {
  const value::Document stored = Doc("c", "new", 500, 9), older = Doc("c", "old", 400, 3),
                        forced = Doc("c", "forced", 400, 3), fresh = Doc("c", "fresh", 1, 1);
  // The temporary operation lives until the end of the full expression, and Write waits for
  // completion inside it. Operations whose error is printed afterwards are kept in variables
  // instead.
  ASSERT_FALSE(Write(*NewSetWithMeta(0, stored, Opts(0))));
  // An older revision loses; skipping the resolution wins; regenerating gives a fresh CAS.
  auto lost = NewSetWithMeta(0, older, Opts(0));
  EXPECT_TRUE(base::Is(Write(*lost), quillon::ErrDocumentExists)) << lost->Error().Message();
  EXPECT_EQ(Stored("c")["value"], "new");
  // Has the same revision 3 and CAS 400 as the refused write, so only the option 8 explains the
  // different outcome.
  ASSERT_FALSE(Write(*NewSetWithMeta(0, forced, Opts(8))));
  EXPECT_EQ(std::tuple(Stored("c")["value"], Stored("c")["cas"]), std::tuple(json("forced"), json(400)));
  ASSERT_FALSE(Write(*NewSetWithMeta(0, fresh, Opts(8 | 4))));
  EXPECT_NE(Stored("c")["cas"], 1);
  // Under last-write-wins the CAS decides.
  Post("/_sim/kv/conflict", {{"bucket", kAgentBucket}, {"type", "lww"}});
  // Taken after the regenerating write, whose CAS the test cannot know in advance; the two
  // deletions are placed one below and one above it.
  const uint64_t cas = Stored("c")["cas"].get<uint64_t>();
  // The metadata is crossed on purpose: the lower CAS has revision 99 and the higher one revision
  // 1, so a decision by revision would not refuse the first.
  const value::Document lower = Doc("c", "", cas - 1, 99, value::DocumentTypeDeletion),
                        higher = Doc("c", "", cas + 1, 1, value::DocumentTypeDeletion);
  auto lowerOp = NewDeleteWithMeta(0, lower, Opts(2));
  EXPECT_TRUE(base::Is(Write(*lowerOp), quillon::ErrDocumentExists)) << lowerOp->Error().Message();
  ASSERT_FALSE(Write(*NewDeleteWithMeta(0, higher, Opts(2))));
  EXPECT_EQ(Stored("c")["deleted"], true);
}

}  // namespace
}  // namespace backup::orvelle
