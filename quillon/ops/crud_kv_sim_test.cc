// The document operations end to end: the crud component over the collections component over the
// real multiplexer against a three-node simulated cluster. What the continuous restore writes
// (Set, SetMeta, Delete, DeleteMeta with numeric collection ids) must land in the simulator's store
// exactly as sent; a named collection is resolved once and followed when it is created again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/kv/kvmux_sim_fixture.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/collections.h"
#include "quillon/ops/crud.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kSet = 0x01, kGetCollectionID = 0xbb;

template <class R>
using kvOutcome = std::pair<std::optional<R>, base::Error>;

class CrudSimTest : public testutil::kvMuxSimFixture {
 protected:
  // The agent's key-value stack with collections, JSON and mutation tokens, bootstrapped.
  void Open() {
    Start(/*collections=*/true, {.MutationTokensEnabled = true, .JSONFeatureEnabled = true});
    disp_ = dispatcherOf(*mux_);
    cids_ = std::make_unique<collectionsComponent>(collectionIDProps{.MaxQueueSize = 64, .DefaultRetryStrategy = nullptr},
                                                   disp_.get(), nullptr, &mgr_);
    mgr_.then = cids_.get();
    front_ = std::make_unique<collectionsDispatch>(cids_.get());
    crud_ = std::make_unique<crudComponent>(front_.get(), nullptr, tracer_.get(), nullptr);
    Bootstrap();
  }

  // Starts one operation (op gets the callback): its kvOutcome once the callback ran, or the
  // error the call returned.
  template <class R>
  static std::future<kvOutcome<R>> Begin(const std::function<OpResult(crudCallback<R>)>& op) {
    auto done = std::make_shared<std::promise<kvOutcome<R>>>();
    auto started = op([done](const R* r, const base::Error& err) {
      done->set_value({r ? std::optional<R>(*r) : std::nullopt, err});
    });
    if (!started) done->set_value({std::nullopt, started.error()});
    return done->get_future();
  }
  template <class R>
  static kvOutcome<R> Wait(std::future<kvOutcome<R>> f) {
    if (f.wait_for(10s) != std::future_status::ready) return {std::nullopt, base::Error::New("no callback in 10 s")};
    return f.get();
  }
  template <class R>
  static kvOutcome<R> Run(const std::function<OpResult(crudCallback<R>)>& op) {
    return Wait(Begin<R>(op));
  }

  // The bucket's manifest: scope "app" holding these collections; a collection left out is dropped.
  static void Collections(const std::vector<std::string>& names) {
    json cols = json::array();
    for (const auto& n : names) cols.push_back({{"name", n}});
    const json body = {{"scopes", {{{"name", "_default"}, {"collections", {{{"name", "_default"}}}}},
                                   {{"name", "app"}, {"collections", cols}}}}};
    auto r = sim_->Send("PUT", std::string("/pools/default/buckets/") + kBucket + "/scopes", body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  // The id the manifest gives app.name now.
  static uint32_t CollectionID(const std::string& name) {
    const json m = sim_->Control("GET", std::string("/pools/default/buckets/") + kBucket + "/scopes");
    for (const json& s : m["scopes"])
      if (s["name"] == "app")
        for (const json& c : s["collections"])
          if (c["name"] == name) return static_cast<uint32_t>(std::stoul(c["uid"].get<std::string>(), nullptr, 16));
    ADD_FAILURE() << "no collection app." << name << " in " << m.dump();
    return 0;
  }
  // The stored document or deletion of that collection and key; null when there is none.
  static json Document(uint32_t collection, const std::string& key) {
    for (const json& d : sim_->Control("GET", "/_sim/kv/documents"))
      if (d["bucket"] == kBucket && d["collection"] == collection && d["key"] == key) return d;
    return nullptr;
  }
  // How many requests of this opcode the nodes read.
  static std::size_t Count(int opcode) {
    std::size_t n = 0;
    for (const auto& node : Requests(opcode)) n += node.size();
    return n;
  }
  // The node that answered each request of this opcode and key, with its first status.
  static std::vector<std::pair<int, int>> Answers(int opcode, const std::string& key) {
    std::vector<std::pair<int, int>> out;
    const auto nodes = Requests(opcode);
    for (std::size_t n = 0; n < nodes.size(); ++n)
      for (const json& r : nodes[n])
        if (r["key"] == key) out.emplace_back(static_cast<int>(n), r["status"].is_null() ? -1 : r["status"].get<int>());
    return out;
  }
  // The collection ids of every SET with this key, in arrival order, with their first status.
  static std::vector<std::pair<uint32_t, int>> SetsOf(const std::string& key) {
    std::vector<std::pair<uint32_t, int>> out;
    for (const json& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const json& p : c["packets"])
        if (p["opcode"] == kSet && p["key"] == key)
          out.emplace_back(p["collection"].get<uint32_t>(), p["statuses"].empty() ? -1 : p["statuses"][0].get<int>());
    return out;
  }

  std::unique_ptr<tracerComponent> tracer_ = newTracerComponent(nullptr, {}, kBucket, false, nullptr, nullptr);
  std::unique_ptr<dispatcher> disp_;
  std::unique_ptr<collectionsComponent> cids_;
  std::unique_ptr<collectionsDispatch> front_;
  std::unique_ptr<crudComponent> crud_;
};

memd::Bytes B(std::string_view s) { return memd::Bytes::Copy(s); }

// The restore's four writes, each on a key of another node, into a collection by its id.
TEST_F(CrudSimTest, RestoreWritesWithNumericCollectionIDsLandExactly) {
  Collections({"users"});
  const uint32_t users = CollectionID("users");
  ASSERT_NE(users, 0u);
  Open();
  // Far-future Unix times: an expiry over 30 days is absolute and stored as sent.
  constexpr uint32_t kExpiry = 2000000000, kMetaExpiry = 2100000000;

  // Set.
  const std::string setKey = KeyOn(0);
  auto set = Run<StoreResult>([&](StoreCallback cb) {
    return crud_->Set({.Key = B(setKey), .Common = {.CollectionID = users}, .Value = B(R"({"a":1})"),
                       .Flags = 0x02000006, .Datatype = 1, .Expiry = kExpiry},
                      cb);
  });
  ASSERT_FALSE(set.second) << set.second.Message();
  json doc = Document(users, setKey);
  ASSERT_FALSE(doc.is_null());
  EXPECT_EQ(doc["value"], R"({"a":1})");
  EXPECT_EQ(doc["flags"], 0x02000006);
  EXPECT_EQ(doc["expiry"], kExpiry);
  EXPECT_EQ(doc["datatype"], 1);
  EXPECT_EQ(doc["compressed"], false);
  EXPECT_EQ(doc["deleted"], false);
  EXPECT_EQ(doc["cas"], set.first->Cas);
  EXPECT_EQ(doc["seqno"], set.first->MutationToken.SeqNo);
  EXPECT_EQ(doc["vbucket"], set.first->MutationToken.VbID);
  EXPECT_NE(set.first->MutationToken.VbUUID, 0u);
  EXPECT_EQ(Answers(kSet, setKey), (std::vector<std::pair<int, int>>{{0, 0}}));

  // SetMeta: the caller's CAS, revision, flags, expiry, options and metadata block, as sent.
  const std::string metaKey = KeyOn(1);
  const std::string extra("\x01\x00\x07", 3);
  auto meta = Run<SetMetaResult>([&](SetMetaCallback cb) {
    return crud_->SetMeta({.Key = B(metaKey), .Value = B(R"({"b":2})"), .Extra = B(extra), .Datatype = 1,
                           .Options = 0x02, .Flags = 7, .Expiry = kMetaExpiry, .Cas = 0x1122334455667788,
                           .RevNo = 42, .Common = {.CollectionID = users}},
                          cb);
  });
  ASSERT_FALSE(meta.second) << meta.second.Message();
  doc = Document(users, metaKey);
  ASSERT_FALSE(doc.is_null());
  EXPECT_EQ(doc["value"], R"({"b":2})");
  EXPECT_EQ(doc["datatype"], 1);
  EXPECT_EQ(doc["flags"], 7);
  EXPECT_EQ(doc["expiry"], kMetaExpiry);
  EXPECT_EQ(doc["cas"], 0x1122334455667788u);
  EXPECT_EQ(doc["revno"], 42);
  EXPECT_EQ(doc["options"], 0x02);
  EXPECT_EQ(doc["meta_hex"], "010007");
  EXPECT_EQ(doc["deleted"], false);
  EXPECT_EQ(doc["seqno"], meta.first->MutationToken.SeqNo);
  EXPECT_EQ(Answers(0xa2, metaKey), (std::vector<std::pair<int, int>>{{1, 0}}));

  // Delete with the CAS the Set got leaves a tombstone; one with a stale CAS is refused.
  auto stale = Run<DeleteResult>([&](DeleteCallback cb) {
    return crud_->Delete({.Key = B(metaKey), .Common = {.CollectionID = users}, .Cas = 0x1122334455667787}, cb);
  });
  EXPECT_TRUE(base::Is(stale.second, ErrCasMismatch)) << stale.second.Message();
  auto del = Run<DeleteResult>([&](DeleteCallback cb) {
    return crud_->Delete({.Key = B(setKey), .Common = {.CollectionID = users}, .Cas = set.first->Cas}, cb);
  });
  ASSERT_FALSE(del.second) << del.second.Message();
  doc = Document(users, setKey);
  ASSERT_FALSE(doc.is_null());
  EXPECT_EQ(doc["deleted"], true);
  EXPECT_EQ(doc["cas"], del.first->Cas);
  EXPECT_NE(del.first->Cas, set.first->Cas);
  EXPECT_EQ(doc["seqno"], del.first->MutationToken.SeqNo);

  // DeleteMeta of a key never written: a tombstone with exactly the metadata sent.
  const std::string goneKey = KeyOn(2);
  auto gone = Run<DeleteMetaResult>([&](DeleteMetaCallback cb) {
    return crud_->DeleteMeta({{.Key = B(goneKey), .Flags = 9, .Expiry = kMetaExpiry, .Cas = 0x0A0B0C0D0E0F1011,
                               .RevNo = 3, .Common = {.CollectionID = users}}},
                             cb);
  });
  ASSERT_FALSE(gone.second) << gone.second.Message();
  doc = Document(users, goneKey);
  ASSERT_FALSE(doc.is_null());
  EXPECT_EQ(doc["deleted"], true);
  EXPECT_EQ(doc["cas"], 0x0A0B0C0D0E0F1011u);
  EXPECT_EQ(doc["revno"], 3);
  EXPECT_EQ(doc["flags"], 9);
  EXPECT_EQ(doc["expiry"], kMetaExpiry);
  EXPECT_EQ(Answers(0xa8, goneKey), (std::vector<std::pair<int, int>>{{2, 0}}));

  // Numeric ids never ask for an id.
  EXPECT_EQ(Count(kGetCollectionID), 0u);
}

// Requests waiting on one name share one id request; a cached id that the server no longer knows
// (the collection was dropped and created again) is fetched again and the request sent with it.
TEST_F(CrudSimTest, NamedCollectionResolvesOnceAndFollowsARecreatedCollection) {
  Collections({"users"});
  const uint32_t first = CollectionID("users");
  Open();

  // The id reply is held, so every Set below waits on the pending entry.
  Post("/_sim/kv/fault", {{"opcode", kGetCollectionID}, {"answers", {{{"hold", true}}}}});
  std::vector<std::future<kvOutcome<StoreResult>>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(Begin<StoreResult>([&](StoreCallback cb) {
      return crud_->Set(
          {.Key = B("k" + std::to_string(i)), .Common = {.CollectionName = "users", .ScopeName = "app"}, .Value = B("v")}, cb);
    }));
  }
  Post("/_sim/kv/await", {{"held", 1}, {"timeout", 10}});
  EXPECT_EQ(Count(kSet), 0u) << "a Set went out before its collection's id";
  Post("/_sim/kv/release", json::object());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto [r, err] = Wait(std::move(waiting[static_cast<std::size_t>(i)]));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(Document(first, "k" + std::to_string(i)).is_null());
  }
  auto cached = Run<StoreResult>([&](StoreCallback cb) {
    return crud_->Set({.Key = B("cached"), .Common = {.CollectionName = "users", .ScopeName = "app"}}, cb);
  });
  ASSERT_FALSE(cached.second) << cached.second.Message();
  EXPECT_EQ(Count(kGetCollectionID), 1u);

  // Dropped and created again: a new id, and the old one unknown to the server.
  Collections({});
  Collections({"users"});
  const uint32_t second = CollectionID("users");
  ASSERT_NE(second, first);
  auto after = Run<StoreResult>([&](StoreCallback cb) {
    return crud_->Set({.Key = B("after"), .Common = {.CollectionName = "users", .ScopeName = "app"}, .Value = B("w")}, cb);
  });
  ASSERT_FALSE(after.second) << after.second.Message();
  EXPECT_EQ(SetsOf("after"), (std::vector<std::pair<uint32_t, int>>{{first, 0x88}, {second, 0}}));
  EXPECT_EQ(Count(kGetCollectionID), 2u);
  const json doc = Document(second, "after");
  ASSERT_FALSE(doc.is_null());
  EXPECT_EQ(doc["value"], "w");
  EXPECT_TRUE(Document(first, "after").is_null());
}

}  // namespace
}  // namespace quillon
