// The document callbacks streaming a bucket into the simulated key-value service the way the
// restore source drives them: several vBuckets at once, each on a task of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/internal/orvelle/callbacks.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace backup::orvelle {
namespace {

using nlohmann::json;

constexpr const char* kBucket = "default";
constexpr uint16_t kVBuckets = 8;
// Eight vBuckets of 1250 give the 10000 documents, and one in every 50 is transactional: i = 0,
// 50, ..., 1200, so 25 per vBucket and 200 in all.
constexpr int kPerVBucket = 1250;  // 10000 documents
constexpr int kTXNEvery = 50;      // these carry a transaction's attribute, rolled back on the way

// What the store must hold once the callbacks have filtered a document. For a transactional one
// this is the rolled-back metadata from its attribute, not the metadata the document was streamed
// with.
struct Expected {
  std::string value;
  uint64_t cas, revno;
  uint32_t flags, expiry;
};

// Appends the low 32 bits of n, highest byte first, as the attribute section's length fields need:
// 300 becomes 00 00 01 2c.
void putBE32(std::vector<uint8_t>& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

class CallbacksSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // posts below would go to a simulator that may not be running.
    if (HasFatalFailure()) return;
    Post("/_sim/buckets/add", {{"name", kBucket}});
    // The same name and password that Open gives its provider; the two must change together.
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 SCRAM-SHA256 PLAIN"}});
  }

  void Stream(const WorkerAllocatorType& allocator);

  // Callbacks over the simulator, given fresh statistics.
  static base::Result<std::unique_ptr<Callbacks>> Open(int metaOptions, int workers,
                                                       const WorkerAllocatorType& allocator,
                                                       std::shared_ptr<value::BucketStats>& stats) {
    auto provider = auth::NewBaseProvider("alice", "pw", "", nullptr);
    if (!provider) return std::unexpected(provider.error());
    auto cb = createCallbacks({.Host = "orvelle://127.0.0.1:" + std::to_string(KvPort()),
                               .Bucket = kBucket,
                               .MetaOptions = metaOptions,
                               .Workers = workers,
                               .WorkerAllocator = allocator,
                               .BaseProvider = *provider});
    if (!cb) return cb;
    // Handed out through the reference as well as to the callbacks, so that a test can read the
    // counters after Close. SetBucketStats has to come before any vBucket operation, which is why
    // it is done here and not left to each test.
    stats = value::NewBucketStats(kBucket, kBucket, {});
    (*cb)->SetBucketStats(stats);
    return cb;
  }

  // Document i of vb, and what the store must hold for it.
  static value::Document Doc(uint16_t vb, int i, std::map<std::string, Expected>& want) {
    // Unique over all vBuckets, so metadata that ends up on the wrong document shows. For vb 2 and
    // i 3, n is 2503: flags 2503, revision 2504, CAS 0x100000 + 2503.
    const int n = vb * kPerVBucket + i;
    value::Document d;
    // Sequence numbers start at 1, so the last one equals kPerVBucket, the snapshot's end and the
    // high sequence number that Stream expects.
    d.seq_no = static_cast<uint64_t>(i) + 1;
    const std::string key = fmt::format("doc-{}-{}", vb, i);
    const std::string body = fmt::format(R"({{"vb":{},"i":{}}})", vb, i);
    d.key.assign(key.begin(), key.end());
    // Odd documents get an expiry above the signed 32-bit maximum, which survives only if it is
    // carried as unsigned all the way.
    d.meta = {.flags = static_cast<uint32_t>(n), .expiry = i % 2 ? 4000000000u : 0u, .lock_time = 0,
              .cas = 0x100000 + static_cast<uint64_t>(n), .rev_seqno = static_cast<uint64_t>(n) + 1,
              .data_type = value::DataTypeJSON};
    Expected e{body, d.meta.cas, d.meta.rev_seqno, d.meta.flags, d.meta.expiry};
    if (i % kTXNEvery == 0) {
      // The metadata to roll back to. For vb 0 and i 0 the streamed CAS 0x100000 and revision 1
      // become "0x1100000" and "6".
      const std::string txn = fmt::format(R"({{"restore":{{"CAS":"0x{:x}","exptime":7,"revid":"{}"}}}})",
                                          d.meta.cas + 0x1000000, d.meta.rev_seqno + 5);
      // Length of the whole attribute section without this field itself: the pair's own length
      // field (4), the key "txn" (3), the JSON and two terminating zeros. With 50 bytes of JSON
      // this is 59, and the pair length that follows is 55.
      putBE32(d.value, 4 + 3 + txn.size() + 2);
      putBE32(d.value, 3 + txn.size() + 2);
      d.value.insert(d.value.end(), {'t', 'x', 'n', 0});
      d.value.insert(d.value.end(), txn.begin(), txn.end());
      d.value.push_back(0);
      d.meta.data_type.Set(value::DataTypeXATTRS);
      // The offset is far larger than any n, so a restored CAS can't match the streamed CAS of
      // another document. These documents have an even i and so a streamed expiry of 0, which
      // makes 7 provably the attribute's.
      e.cas += 0x1000000;
      e.revno += 5;
      e.expiry = 7;
    }
    d.value.insert(d.value.end(), body.begin(), body.end());
    want[key] = e;
    return d;
  }
};

void CallbacksSimTest::Stream(const WorkerAllocatorType& allocator) {
  std::shared_ptr<value::BucketStats> stats;
  auto cb = Open(2, 4, allocator, stats);
  ASSERT_TRUE(cb) << cb.error().Message();

  // Everything is built before the threads start. After that each thread touches only its own
  // entries of docs and errs, so neither needs a lock.
  std::map<std::string, Expected> want;
  std::vector<std::vector<value::Document>> docs(kVBuckets);
  for (uint16_t vb = 0; vb < kVBuckets; ++vb)
    for (int i = 0; i < kPerVBucket; ++i) docs[vb].push_back(Doc(vb, i, want));

  std::vector<base::Error> errs(kVBuckets);
  std::vector<std::thread> streams;
  for (uint16_t vb = 0; vb < kVBuckets; ++vb) {
    // vb is copied because the loop changes it while the thread runs; the rest can be captured by
    // reference because the threads are joined before those locals go away.
    streams.emplace_back([&, vb] {
      Callbacks& c = **cb;
      if ((errs[vb] = c.OpenVBuckets({vb}))) return;
      if ((errs[vb] = c.SnapshotMarker(vb, {.start = 0, .end = kPerVBucket, .purge = std::nullopt}))) return;
      for (value::Document& d : docs[vb])
        if ((errs[vb] = c.Document(vb, d))) return;
      // Also gives the worker back, which streams waiting in OpenVBuckets depend on when the
      // allocator is "unused".
      errs[vb] = c.CloseVBuckets({vb});
    });
  }
  for (std::thread& t : streams) t.join();
  for (uint16_t vb = 0; vb < kVBuckets; ++vb) EXPECT_FALSE(errs[vb]) << vb << ": " << errs[vb].Message();
  // Close drains the pool, so only after it are the counters final and all the writes visible in
  // the simulator. It must follow the joins, since no Document may still be running.
  base::Error closed = (*cb)->Close();
  ASSERT_FALSE(closed) << closed.Message();

  EXPECT_TRUE(stats->complete.Load());
  EXPECT_FALSE(stats->GetErrored());
  for (uint16_t vb = 0; vb < kVBuckets; ++vb) {
    const value::VBucketStats& v = *stats->VBucket(vb);
    EXPECT_EQ(v.mutations_received.Load(), static_cast<uint64_t>(kPerVBucket)) << vb;
    EXPECT_EQ(v.data_range->sink->current->high_seq_no, static_cast<uint64_t>(kPerVBucket)) << vb;
    EXPECT_TRUE(v.complete.Load()) << vb;
  }

  std::size_t held = 0;
  for (const json& d : sim_->Control("GET", "/_sim/kv/documents")) {
    if (d["bucket"] != kBucket) continue;
    ++held;
    auto it = want.find(d["key"].get<std::string>());
    ASSERT_NE(it, want.end()) << d.dump();
    const Expected& e = it->second;
    EXPECT_EQ(d["value"], e.value) << d.dump();
    EXPECT_EQ(d["cas"], e.cas) << d.dump();
    EXPECT_EQ(d["revno"], e.revno) << d.dump();
    EXPECT_EQ(d["flags"], e.flags) << d.dump();
    EXPECT_EQ(d["expiry"], e.expiry) << d.dump();
    // JSON alone, also for documents that were streamed with the attribute bit set: the bit has to
    // go together with the attribute.
    EXPECT_EQ(d["datatype"], value::DataTypeJSON.bits) << d.dump();
    EXPECT_EQ(d["deleted"], false) << d.dump();
    EXPECT_EQ(d["options"], 2) << d.dump();
  }
  EXPECT_EQ(held, want.size());
  // Guards the check above: two documents sharing a key would have overwritten each other in want
  // and lowered both counts unnoticed.
  EXPECT_EQ(want.size(), static_cast<std::size_t>(kVBuckets) * kPerVBucket);
}

TEST_F(CallbacksSimTest, TenThousandDocumentsOverEightVBucketsAndFourWorkers) { Stream(kWorkerAllocatorModulo); }

// Eight streams for four workers: half of them wait in OpenVBuckets for a worker to come back.
TEST_F(CallbacksSimTest, TenThousandDocumentsWithAWorkerPerOpenVBucket) { Stream(kWorkerAllocatorUnused); }

// Without conflict resolution the last write to land decides what a key holds, so a write that
// the core client retries (here a temporary failure) must not land after a later version of its
// key: each key's versions reach the cluster in stream order.
TEST_F(CallbacksSimTest, ARetriedWriteDoesNotLandAfterALaterVersionOfItsKeyWithoutConflictResolution) {
  constexpr int kSkipConflictResolution = 12;  // as --force-updates asks
  // One fault for each opcode, since a fault matches a single kind of write. With a count of 1 the
  // retry gets through.
  for (int opcode : {0xa2, 0xa8}) {              // SET_WITH_META, DEL_WITH_META
    Post("/_sim/kv/fault", {{"opcode", opcode}, {"key", "k"}, {"count", 1}, {"status", 0x86}});  // TMPFAIL
  }
  std::shared_ptr<value::BucketStats> stats;
  auto cb = Open(kSkipConflictResolution, 1, kWorkerAllocatorModulo, stats);
  ASSERT_TRUE(cb) << cb.error().Message();

  const uint16_t vb = 5;
  // CAS and revision both follow the sequence number, so the revision the store ends up with tells
  // which version landed last.
  const auto version = [](uint64_t seq, std::string_view key, std::string_view body, bool deletion) {
    value::Document d;
    d.type = deletion ? value::DocumentTypeDeletion : value::DocumentTypeMutation;
    d.seq_no = seq;
    d.key.assign(key.begin(), key.end());
    d.value.assign(body.begin(), body.end());
    d.meta = {.flags = 0, .expiry = 0, .lock_time = 0, .cas = 0x100000 + seq, .rev_seqno = seq,
              .data_type = deletion ? value::DataType{} : value::DataTypeJSON};
    return d;
  };
  // Each fault takes the first write of its kind to "k": the first version, then the deletion.
  std::vector<value::Document> docs{version(1, "k", R"({"v":1})", false), version(2, "other", R"({"v":1})", false),
                                    version(3, "k", R"({"v":2})", false), version(4, "k", "", true),
                                    version(5, "k", R"({"v":3})", false)};
  ASSERT_FALSE((*cb)->OpenVBuckets({vb}));
  ASSERT_FALSE((*cb)->SnapshotMarker(vb, {.start = 0, .end = 5, .purge = std::nullopt}));
  // Sent one after another on one vBucket, which fixes the stream order. Document returns once a
  // write is queued, so later versions can already be queued while an earlier one is being
  // retried.
  for (value::Document& d : docs) ASSERT_FALSE((*cb)->Document(vb, d));
  ASSERT_FALSE((*cb)->CloseVBuckets({vb}));
  base::Error closed = (*cb)->Close();
  ASSERT_FALSE(closed) << closed.Message();

  std::map<std::string, json> held;
  for (const json& d : sim_->Control("GET", "/_sim/kv/documents"))
    if (d["bucket"] == kBucket) held[d["key"].get<std::string>()] = d;
  // Fatal, because indexing a missing key below would quietly insert a null entry.
  ASSERT_TRUE(held.contains("k"));
  // If the retried first version landed last, this would be {"v":1} at revision 1; if the retried
  // deletion did, the key would be deleted at revision 4.
  EXPECT_EQ(held["k"]["value"], R"({"v":3})") << held["k"].dump();
  EXPECT_EQ(held["k"]["deleted"], false) << held["k"].dump();
  EXPECT_EQ(held["k"]["revno"], 5) << held["k"].dump();
  // Sequence numbers 1, 2, 3 and 5, the write to "other" included; 4 is the deletion. A retried
  // write counts once.
  EXPECT_EQ(stats->VBucket(vb)->mutations_received.Load(), 4u);
  EXPECT_EQ(stats->VBucket(vb)->deletions_received.Load(), 1u);
}

}  // namespace
}  // namespace backup::orvelle
