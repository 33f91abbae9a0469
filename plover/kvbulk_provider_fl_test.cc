// The gRPC bulk provider over a fake key-value service client: the request of each kind as sent
// (fields present or absent), one batch context, results whatever the order of completion, the
// error mapping with its read-only flag, compressed content passed through, and the bound on
// calls in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "plover/collection_bulk.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/kv_core_fake_test_util.h"
#include "plover/meter_test_util.h"
#include "plover/provider_test_util.h"
#include "quillonrpc/services.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
namespace kvv1 = ::orvelle::kv::v1;
using quillonrpc::CallOptions;

// Records every request and the batch context's deadline; answers at once unless a gate holds
// the call until its turn.
class bulkFakeKvClient final : public quillonrpc::UnimplementedKvServiceClient {
 public:
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  // Keyed by document key, so tests give each entry a key of its own; a second request with the
  // same key would replace the first.
  std::map<std::string, std::shared_ptr<google::protobuf::Message>> requests;
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;
  // Calls that are inside enter now, held ones included.
  int inFlight = 0;
  // The highest value inFlight has reached, compared with the limit on workers.
  int peak = 0;
  // Held: a call waits until its key is released.
  bool hold = false;
  // A key stays released once it is here, so a release may also come before the call it is meant
  // for.
  std::vector<std::string> released;
  // Fails every call with this status when set.
  std::optional<quillonrpc::StatusCode> failWith;
  // Gets wait for the batch context to end, then fail with its deadline status.
  bool waitForDeadline = false;
  kvv1::GetResponse getResponse;

  // The common path of the calls: it records the request and the deadline, then waits for its turn
  // if calls are held, and last gives the scripted error. The request is recorded before the wait,
  // so a test can see a call that has not been answered yet.
  template <class Req>
  base::Error enter(const base::Context& ctx, const Req& req) {
    std::unique_lock lk(mu);
    requests[req.key()] = std::make_shared<Req>(req);
    deadlines.push_back(ctx.Deadline());
    peak = std::max(peak, ++inFlight);
    // Wakes waitForCalls, which waits on the same condition variable as the held calls. Hence
    // notify_all: waking a single waiter might reach the wrong one.
    cv.notify_all();
    // The wait gives up the mutex, so other calls can enter and be counted while this one is held.
    cv.wait(lk, [&] { return !hold || std::find(released.begin(), released.end(), req.key()) != released.end(); });
    --inFlight;
    if (failWith) return quillonrpc::StatusError(*failWith, "scripted");
    return {};
  }
  void release(const std::string& key) {
    std::lock_guard lk(mu);
    released.push_back(key);
    cv.notify_all();
  }
  // Meant for use with hold set: it needs n different keys recorded and n calls inside at the same
  // moment, and calls that are not held leave at once.
  void waitForCalls(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return requests.size() >= n && inFlight >= static_cast<int>(n); });
  }
  // Returns a copy made under the lock. A key that was never sent makes at() throw, which fails
  // the test.
  template <class Req>
  Req sent(const std::string& key) {
    std::lock_guard lk(mu);
    return *std::dynamic_pointer_cast<Req>(requests.at(key));
  }

// Defines one override that goes through enter and then fills the response with the Build
// statements. Build is a single macro argument, so its statements are separated by semicolons and
// may have no comma outside parentheses.
#define BULK_FAKE_CALL(Name, Build)                                                                   \
  base::Result<kvv1::Name##Response> Name(const base::Context& ctx, const kvv1::Name##Request& req,   \
                                          const CallOptions&) override {                              \
    if (base::Error err = enter(ctx, req)) return std::unexpected(err);                               \
    kvv1::Name##Response r;                                                                           \
    Build;                                                                                            \
    return r;                                                                                         \
  }
  // Each kind answers with a CAS of its own, from 2 to 11, so a result that landed in the wrong
  // record shows.
  BULK_FAKE_CALL(GetAndTouch, r.set_cas(2); r.set_content_uncompressed("1"))
  BULK_FAKE_CALL(Touch, r.set_cas(3))
  BULK_FAKE_CALL(Remove, r.set_cas(4))
  BULK_FAKE_CALL(Upsert, r.set_cas(5); r.mutable_mutation_token()->set_bucket_name("b");
                 r.mutable_mutation_token()->set_vbucket_id(7); r.mutable_mutation_token()->set_vbucket_uuid(8);
                 r.mutable_mutation_token()->set_seq_no(9))
  BULK_FAKE_CALL(Insert, r.set_cas(6))
  BULK_FAKE_CALL(Replace, r.set_cas(7))
  BULK_FAKE_CALL(Append, r.set_cas(8))
  BULK_FAKE_CALL(Prepend, r.set_cas(9))
  BULK_FAKE_CALL(Increment, r.set_cas(10); r.set_content(42))
  BULK_FAKE_CALL(Decrement, r.set_cas(11); r.set_content(-1))
#undef BULK_FAKE_CALL

  base::Result<kvv1::GetResponse> Get(const base::Context& ctx, const kvv1::GetRequest& req,
                                      const CallOptions&) override {
    // This path does not go through enter, so such a get appears neither in requests nor in
    // deadlines.
    if (waitForDeadline) {
      ctx.Wait();
      return std::unexpected(quillonrpc::StatusError(quillonrpc::StatusCode::DeadlineExceeded, "deadline"));
    }
    if (base::Error err = enter(ctx, req)) return std::unexpected(err);
    // enter has released the mutex by the time it returns, so it is taken again to read the
    // response.
    std::lock_guard lk(mu);
    return getResponse;
  }
};

// The client and the recorders are shared with the provider, so a test can script them before Do
// and read them afterwards.
struct bulkFlFixture : ::testing::Test {
  std::shared_ptr<testutil::spanRecorder> spans = std::make_shared<testutil::spanRecorder>();
  std::shared_ptr<bulkFakeKvClient> client = std::make_shared<bulkFakeKvClient>();
  std::shared_ptr<RecordingMeter> meter = std::make_shared<RecordingMeter>();
  kvBulkProviderFl bulk;
  Collection c = testutil::testCollection();

  bulkFlFixture() {
    bulk.client = client;
    bulk.tracer = std::make_shared<tracerWrapper>(spans);
    bulk.meter = std::make_shared<meterWrapper>(meter);
  }
  std::vector<std::string> metered() const {
    std::vector<std::string> names;
    for (const auto& call : meter->Calls()) names.push_back(call.tags.at("db.operation"));
    return names;
  }
};

TEST_F(bulkFlFixture, EveryKindSendsItsRequest) {
  client->getResponse.set_cas(1);
  // Compressed content under JSON flags: nothing may try to decompress or decode it on the way to
  // the record.
  client->getResponse.set_content_compressed("snappy bytes");
  client->getResponse.set_content_flags(kJSONFlags);
  const int value = 7;
  GetOp get;
  get.ID = "g";
  GetAndTouchOp gat;
  gat.ID = "gat";
  // Not a whole number of seconds, to show that the request gets 1 and not 2.
  gat.Expiry = 1500ms;
  TouchOp touch;
  touch.ID = "t";
  RemoveOp remove;
  remove.ID = "r";
  UpsertOp upsert;
  upsert.ID = "u";
  upsert.Value = value;
  upsert.Expiry = 500ms;
  // An upsert has no use for a CAS; the provider does not put this one into the request.
  upsert.Cas = 3;
  InsertOp insert;
  insert.ID = "i";
  insert.Value = value;
  ReplaceOp replace;
  replace.ID = "rp";
  replace.Value = value;
  replace.Cas = 5;
  replace.Expiry = 2s;
  AppendOp append;
  append.ID = "a";
  append.Value = "tail";
  PrependOp prepend;
  prepend.ID = "p";
  prepend.Value = "head";
  IncrementOp inc;
  inc.ID = "inc";
  inc.Delta = 2;
  DecrementOp dec;
  dec.ID = "dec";
  dec.Delta = -1;
  // The initial value is signed in the request, so -5 arrives as -5, unlike the delta, whose -1
  // arrives as 2^64 - 1.
  dec.Initial = -5;
  dec.Expiry = 3s;
  const std::vector<BulkOp*> ops{&get, &gat, &touch, &remove, &upsert, &insert,
                                 &replace, &append, &prepend, &inc, &dec};
  const auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(bulk.Do(c, ops, {}));

  auto g = client->sent<kvv1::GetRequest>("g");
  EXPECT_EQ(g.bucket_name(), "b");
  EXPECT_EQ(g.scope_name(), "s");
  EXPECT_EQ(g.collection_name(), "c");
  // A bulk get asks for the whole document: no projected paths and no wish about compression.
  EXPECT_EQ(g.project_size(), 0);
  EXPECT_FALSE(g.has_compression());
  EXPECT_EQ(client->sent<kvv1::GetAndTouchRequest>("gat").expiry_secs(), 1u);
  auto t = client->sent<kvv1::TouchRequest>("t");
  EXPECT_TRUE(t.has_expiry_secs());  // always, zero included
  EXPECT_EQ(t.expiry_secs(), 0u);
  EXPECT_FALSE(client->sent<kvv1::RemoveRequest>("r").has_cas());
  auto u = client->sent<kvv1::UpsertRequest>("u");
  EXPECT_EQ(u.content_uncompressed(), "7");
  EXPECT_EQ(u.content_flags(), kJSONFlags);
  EXPECT_TRUE(u.has_expiry_secs());  // 500 ms: whole seconds, 0
  EXPECT_EQ(u.expiry_secs(), 0u);
  EXPECT_FALSE(client->sent<kvv1::InsertRequest>("i").has_expiry_secs());
  auto rp = client->sent<kvv1::ReplaceRequest>("rp");
  EXPECT_EQ(rp.cas(), 5u);
  EXPECT_EQ(rp.expiry_secs(), 2u);
  EXPECT_EQ(client->sent<kvv1::AppendRequest>("a").content(), "tail");
  EXPECT_FALSE(client->sent<kvv1::AppendRequest>("a").has_cas());
  EXPECT_EQ(client->sent<kvv1::PrependRequest>("p").content(), "head");
  auto in = client->sent<kvv1::IncrementRequest>("inc");
  EXPECT_TRUE(in.has_initial());  // always, zero included
  EXPECT_EQ(in.initial(), 0);
  EXPECT_FALSE(in.has_expiry_secs());
  auto de = client->sent<kvv1::DecrementRequest>("dec");
  EXPECT_EQ(de.delta(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(de.initial(), -5);
  EXPECT_EQ(de.expiry_secs(), 3u);

  // One batch context of 11 x 2.5 s.
  for (const auto& d : client->deadlines) {
    ASSERT_TRUE(d.has_value());
    // The lower bound is counted from before Do and the upper one from now, since the moment when
    // the context was made lies between them.
    EXPECT_GE(*d, before + 27500ms);
    EXPECT_LE(*d, std::chrono::steady_clock::now() + 27500ms);
  }
  ASSERT_TRUE(get.Result);
  EXPECT_EQ(get.Result->contents, "snappy bytes");  // passed through, not decompressed
  ASSERT_TRUE(upsert.Result);
  EXPECT_EQ(upsert.Result->MutationToken(), (MutationToken{7, 8, 9, "b"}));
  // The insert's response has no token, and that must give an empty optional rather than a token
  // of zeros.
  EXPECT_FALSE(insert.Result->MutationToken().has_value());
  EXPECT_EQ(inc.Result->Content(), 42u);
  EXPECT_EQ(gat.Result->contents, "1");
  // One metric per entry and none for the batch as a whole.
  EXPECT_EQ(metered().size(), ops.size());
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;
}

TEST_F(bulkFlFixture, FinishRunsInTheOrderOfCompletion) {
  client->hold = true;
  TouchOp touch;
  touch.ID = "t";
  RemoveOp remove;
  remove.ID = "r";
  AppendOp append;
  append.ID = "a";
  // Each release waits for the finish of the one before: the meter records at finish.
  std::thread releaser([&] {
    // All three calls must be held before the first release; otherwise the order of issue could
    // still decide the order of completion. This needs a worker for each of them.
    client->waitForCalls(3);
    size_t n = 0;
    // The reverse of the order in which Do is given the entries.
    for (const char* key : {"a", "r", "t"}) {
      client->release(key);
      // n is the number of metrics to expect once the entry just released has finished. Without
      // that wait two records could be queued at nearly the same time, in either order.
      ++n;
      while (meter->Calls().size() < n) std::this_thread::yield();
    }
  });
  // Runs the finishes on this thread while the releaser watches the meter from its own.
  EXPECT_FALSE(bulk.Do(c, {&touch, &remove, &append}, {}));
  releaser.join();
  EXPECT_EQ(touch.Result->Cas(), 3u);
  EXPECT_EQ(remove.Result->Cas(), 4u);
  EXPECT_EQ(append.Result->Cas(), 8u);
  EXPECT_EQ(metered(), (std::vector<std::string>{"append", "remove", "touch"}));
}

TEST_F(bulkFlFixture, ErrorsAreMappedWithTheReadOnlyFlagForGetOnly) {
  // Holds for the get only. The upsert goes through enter and gets the same status at once from
  // failWith, so the two errors differ only by the read-only flag.
  client->waitForDeadline = true;
  client->failWith = quillonrpc::StatusCode::DeadlineExceeded;
  GetOp get;
  get.ID = "g";
  UpsertOp upsert;
  upsert.ID = "u";
  const int one = 1;  // a Value refers to what it is given, so it must outlive the batch
  upsert.Value = one;
  const std::vector<uint8_t> binary{1};
  InsertOp bad;
  bad.ID = "bad";
  bad.Value = binary;
  BulkOpOptions opts;
  // Short, because the get really waits for the batch context to end.
  opts.Timeout = 1ms;
  EXPECT_FALSE(bulk.Do(c, {&get, &upsert, &bad}, opts));
  // The same status code, two outcomes: a get changes nothing, so its timeout is unambiguous,
  // while the upsert may have been applied.
  EXPECT_TRUE(base::Is(get.Err, ErrUnambiguousTimeout)) << get.Err.Message();
  EXPECT_TRUE(base::Is(upsert.Err, ErrAmbiguousTimeout)) << upsert.Err.Message();
  EXPECT_NE(base::As<GenericError>(upsert.Err), nullptr);
  EXPECT_EQ(bad.Err.Message(), "binary data is not supported by JSONTranscoder");
  // The entry that failed to encode never reached the client, yet Do returned, so its completion
  // was counted.
  EXPECT_EQ(client->requests.count("bad"), 0u);
}

TEST_F(bulkFlFixture, ALargeBatchRunsOnBoundedWorkers) {
  // Created at full size and not resized later, so the pointers collected below stay valid.
  std::vector<GetOp> gets(200);
  std::vector<BulkOp*> ops;
  for (size_t i = 0; i < gets.size(); ++i) {
    gets[i].ID = "k" + std::to_string(i);
    ops.push_back(&gets[i]);
  }
  ops.push_back(nullptr);  // an empty entry: not issued, not waited for
  EXPECT_FALSE(bulk.Do(c, ops, {}));
  for (const GetOp& g : gets) EXPECT_TRUE(g.Result.has_value()) << g.ID;
  EXPECT_LE(client->peak, kvBulkProviderFl::maxWorkers);
  // The keys all differ, so 200 recorded requests mean that each get was sent and that the empty
  // entry added none.
  EXPECT_EQ(client->requests.size(), gets.size());
}

}  // namespace
}  // namespace plover
