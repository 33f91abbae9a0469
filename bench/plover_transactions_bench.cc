// A transaction of k gets and k replaces through Run next to the key-value API doing the same
// documents, in one run against the simulated cluster (testing/cluster_sim --kv, started here):
//   txn:   Run with k transactional gets, each followed by its replace;
//   plain: k replaces of the same documents;
//   cas:   k get-and-replace pairs, each replace with the CAS its get gave.
// For each k (--k, default 1,10,100) each side runs once to count its requests in the simulator's
// request record (those naming a benchmark document or an ATR; lost and client cleanup are off so
// that nothing else touches them), then --runs times, the sides taking turns, for the median time.
// The transaction's floor is what the protocol allows with every capability: k lookups, k staging
// writes, the PENDING, COMMITTED and entry-removal writes and k unstaging writes (3k + 3); the
// round trips it waits for in turn are 2k + 4 (the unstagings go in parallel), against k (plain)
// and 2k (cas). Prints one line per k and side; exits 1 when an operation fails.
//
// A fourth side, bulk, is a transaction that reads the k documents with one BulkGet and writes
// nothing. Nothing disturbs it, so its floor is the fetch pass's k lookups and the k lookups of
// the round that confirms no document changed since it was fetched (2k), in two round trips
// waited for in turn (each round's lookups go in parallel); without that round it would be k in
// one. A single document cannot be skewed and is not confirmed: 1 lookup for k = 1.
//
// The simulator answers sub-document requests more slowly than plain ones, which a round-trip
// count does not see. So two probe sides take turns with the others: lookup (k sub-document
// lookups shaped like the transactional get's: "$document", "txn", "txn.op.bin" and the body) and
// mutation (k sub-document writes shaped like the staging write: a staging-sized extended
// attribute and the four macros of its crc32, CAS, expiry and revision id). From
// their medians per request the second aim line weighs the transaction's round trips by kind:
// k lookups and k + 4 mutations waited for in turn, against the plain and cas sides' own times.
// The simulator also answers a connection's requests one at a time, so the k unstagings sent at
// once cost it k - 1 more of its service times for a mutation (from a request's arrival to its
// answer in its record); the third aim line adds those.
//
// Run from the repository (the simulator is found above the working directory), e.g. through
// bench/plover_transactions_vs_kv.sh.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/collection.h"
#include "plover/errors_transactions.h"
#include "plover/kv_specs.h"
#include "plover/results.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_getresult.h"
#include "toolshed/testutil/cluster_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Counter = std::map<std::string, int>;

struct Side {
  const char* name;
  std::function<base::Error()> once;
};

struct RequestCount {
  std::size_t total = 0;
  std::map<int, std::size_t> byOpcode;
};

std::size_t recordedRequests(const toolshed::testutil::ClusterSim& sim) {
  std::size_t n = 0;
  for (const nlohmann::json& node : sim.Control("GET", "/_sim/kv/requests")) n += node.size();
  return n;
}

// The requests after the first `from` that name one of keys or an ATR.
RequestCount requestsSince(const toolshed::testutil::ClusterSim& sim, std::size_t from,
                           const std::set<std::string>& keys) {
  RequestCount c;
  std::size_t i = 0;
  for (const nlohmann::json& node : sim.Control("GET", "/_sim/kv/requests")) {
    for (const nlohmann::json& r : node) {
      if (i++ < from) continue;
      const std::string key = r.value("key", "");
      if (!keys.contains(key) && !key.starts_with("_txn:atr-")) continue;
      ++c.total;
      ++c.byOpcode[r.value("opcode", 0)];
    }
  }
  return c;
}

// The median time in ms from the arrival of a sub-document mutation naming one of keys to its
// answer, in the simulator's record.
double mutationServiceMs(const toolshed::testutil::ClusterSim& sim, const std::set<std::string>& keys) {
  std::vector<double> ms;
  for (const nlohmann::json& conn : sim.Control("GET", "/_sim/kv/record")) {
    for (const nlohmann::json& p : conn.value("packets", nlohmann::json::array())) {
      if (p.value("opcode", 0) != 0xd1 || !keys.contains(p.value("key", ""))) continue;
      const nlohmann::json& answered = p.value("answered", nlohmann::json::array());
      if (answered.empty()) continue;
      ms.push_back((answered[0].get<double>() - p.value("time", 0.0)) * 1000);
    }
  }
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

// The lookups in the simulator's record that name one of keys and ask for "txn" alone: the bulk
// get's confirming round.
std::size_t confirmingLookups(const toolshed::testutil::ClusterSim& sim, const std::set<std::string>& keys) {
  std::size_t n = 0;
  for (const nlohmann::json& conn : sim.Control("GET", "/_sim/kv/record")) {
    for (const nlohmann::json& p : conn.value("packets", nlohmann::json::array())) {
      if (p.value("opcode", 0) != 0xd0 || !keys.contains(p.value("key", ""))) continue;
      const nlohmann::json paths = p.value("subdoc", nlohmann::json::object()).value("paths", nlohmann::json::array());
      if (paths.size() == 1 && paths[0].value("path", "") == "txn") ++n;
    }
  }
  return n;
}

std::string opcodes(const RequestCount& c) {
  std::string out;
  for (const auto& [op, n] : c.byOpcode) out += fmt::format("{}0x{:02x}:{}", out.empty() ? "" : " ", op, n);
  return out;
}

base::Error txnSide(plover::Cluster& cluster, const plover::Collection& coll, const std::vector<std::string>& keys) {
  base::Result<plover::TransactionResult> r = cluster.Transactions()->Run([&](plover::TransactionAttemptContext& ctx) {
    for (const std::string& key : keys) {
      base::Result<plover::TransactionGetResult> doc = ctx.Get(coll, key);
      if (!doc) return doc.error();
      Counter v;
      if (base::Error err = doc->Content(v)) return err;
      ++v["n"];
      if (base::Result<plover::TransactionGetResult> rep = ctx.Replace(*doc, v); !rep) return rep.error();
    }
    return base::Error{};
  });
  if (!r) return r.error();
  if (!r->UnstagingComplete) return base::Error::New("the unstaging did not complete");
  return {};
}

base::Error bulkSide(plover::Cluster& cluster, const plover::Collection& coll, const std::vector<std::string>& keys) {
  std::vector<plover::TransactionBulkGetSpec> specs;
  for (const std::string& key : keys) specs.push_back({coll, key});
  base::Result<plover::TransactionResult> r = cluster.Transactions()->Run([&](plover::TransactionAttemptContext& ctx) {
    base::Result<plover::TransactionBulkGetResult> got = ctx.BulkGet(specs);
    if (!got) return got.error();
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (!got->Exists(i)) return base::Error::New("bulk get lost document " + keys[i]);
    return base::Error{};
  });
  return r ? base::Error{} : r.error();
}

base::Error plainSide(const plover::Collection& coll, const std::vector<std::string>& keys, int& n) {
  ++n;
  for (const std::string& key : keys) {
    base::Result<plover::MutationResult> r = coll.Replace(key, Counter{{"n", n}});
    if (!r) return r.error();
  }
  return {};
}

base::Error casSide(const plover::Collection& coll, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    base::Result<plover::GetResult> got = coll.Get(key);
    if (!got) return got.error();
    Counter v;
    if (base::Error err = got->Content(v)) return err;
    ++v["n"];
    plover::ReplaceOptions opts;
    opts.Cas = got->Cas();
    base::Result<plover::MutationResult> r = coll.Replace(key, v, &opts);
    if (!r) return r.error();
  }
  return {};
}

base::Error lookupProbe(const plover::Collection& coll, const std::vector<std::string>& keys) {
  const std::vector<plover::LookupInSpec> paths{
      plover::GetSpec("$document", {.IsXattr = true}), plover::GetSpec("txn", {.IsXattr = true}),
      plover::GetSpec("txn.op.bin", {.IsXattr = true}), plover::GetSpec("")};
  for (const std::string& key : keys) {
    base::Result<plover::LookupInResult> r = coll.LookupIn(key, paths);
    if (!r) return r.error();
  }
  return {};
}

// Under its own attribute name, so the transactional gets never take it for a staged write.
base::Error mutationProbe(const plover::Collection& coll, const std::vector<std::string>& keys) {
  const std::map<std::string, std::string> staged{{"id", std::string(120, 'i')}, {"atr", std::string(80, 'a')},
                                                  {"op", std::string(80, 'o')}};
  const plover::MutateInSpecOptions x{.CreatePath = true, .IsXattr = true};
  const std::vector<plover::MutateInSpec> paths{
      plover::UpsertSpec("benchprobe", staged, x),
      plover::UpsertSpec("benchprobe.crc32", plover::MutationMacro{"\"${Mutation.value_crc32c}\""}, x),
      plover::UpsertSpec("benchprobe.cas", plover::MutationMacro{"\"${$document.CAS}\""}, x),
      plover::UpsertSpec("benchprobe.exptime", plover::MutationMacro{"\"${$document.exptime}\""}, x),
      plover::UpsertSpec("benchprobe.revid", plover::MutationMacro{"\"${$document.revid}\""}, x)};
  for (const std::string& key : keys) {
    base::Result<plover::MutateInResult> r = coll.MutateIn(key, paths);
    if (!r) return r.error();
  }
  return {};
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> ks{1, 10, 100};
  int runs = 15;
  CLI::App app{"transactions through Run next to the key-value API, against the simulated cluster"};
  app.add_option("--k", ks, "documents per transaction")->delimiter(',');
  app.add_option("--runs", runs, "timed runs of each side per k");
  CLI11_PARSE(app, argc, argv);

  toolshed::testutil::ClusterSim sim({.nodes = 1, .args = {"--kv"}});
  if (!sim.ok()) {
    fmt::print(stderr, "the cluster simulator did not start\n");
    return 1;
  }
  int kvPort = 0;
  std::istringstream(sim.ReadLine().value_or("")) >> kvPort;
  sim.Control("POST", "/_sim/buckets/add", {{"name", "b"}});
  sim.Control("POST", "/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});

  plover::ClusterOptions opts;
  opts.Username = "alice";
  opts.Password = "pw";
  opts.TransactionsConfig.CleanupConfig.DisableClientAttemptCleanup = true;
  opts.TransactionsConfig.CleanupConfig.DisableLostAttemptCleanup = true;
  base::Result<std::unique_ptr<plover::Cluster>> cluster =
      plover::Connect("orvelle://127.0.0.1:" + std::to_string(kvPort), opts);
  if (!cluster) {
    fmt::print(stderr, "connect: {}\n", cluster.error().Message());
    return 1;
  }
  const plover::Collection coll = (*cluster)->Bucket("b")->DefaultCollection();

  fmt::print("{:>4} {:>8} {:>9} {:>6} {:>10} {:>11} {:>11}  {}\n", "k", "side", "requests", "floor", "median ms",
             "time ratio", "aim", "opcodes");
  for (int k : ks) {
    std::vector<std::string> keys;
    for (int i = 0; i < k; ++i) keys.push_back(fmt::format("bench-{}-{}", k, i));
    const std::set<std::string> keySet(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      if (base::Result<plover::MutationResult> r = coll.Upsert(key, Counter{{"n", 0}}); !r) {
        fmt::print(stderr, "upsert {}: {}\n", key, r.error().Message());
        return 1;
      }
    }
    int plainValue = 0;
    Side sides[] = {
        {"txn", [&] { return txnSide(**cluster, coll, keys); }},
        {"plain", [&] { return plainSide(coll, keys, plainValue); }},
        {"cas", [&] { return casSide(coll, keys); }},
        {"lookup", [&] { return lookupProbe(coll, keys); }},
        {"mutation", [&] { return mutationProbe(coll, keys); }},
        {"bulk", [&] { return bulkSide(**cluster, coll, keys); }},
    };
    constexpr int nSides = 6;
    RequestCount counted[nSides];
    std::vector<double> ms[nSides];
    std::size_t confirming = 0;
    for (int s = 0; s < nSides; ++s) {
      const std::size_t before = recordedRequests(sim);
      const std::size_t confirmingBefore = confirmingLookups(sim, keySet);
      if (base::Error err = sides[s].once()) {
        fmt::print(stderr, "{} side, k={}: {}\n", sides[s].name, k, err.Message());
        return 1;
      }
      counted[s] = requestsSince(sim, before, keySet);
      if (s == 5) confirming = confirmingLookups(sim, keySet) - confirmingBefore;
    }
    for (int r = 0; r < runs; ++r) {
      for (int s = 0; s < nSides; ++s) {
        const Clock::time_point t0 = Clock::now();
        if (base::Error err = sides[s].once()) {
          fmt::print(stderr, "{} side, k={}: {}\n", sides[s].name, k, err.Message());
          return 1;
        }
        ms[s].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
    const double txnMs = medianMs(ms[0]);
    const int floors[nSides] = {3 * k + 3, k, 2 * k, k, k, k < 2 ? k : 2 * k};
    const int roundTrips[3] = {2 * k + 4, k, 2 * k};
    for (int s = 0; s < nSides; ++s) {
      const double m = medianMs(ms[s]);
      std::string ratio = "-", aim = "-";
      if (s == 1 || s == 2) {
        ratio = fmt::format("{:.2f}", txnMs / m);
        aim = fmt::format("<= {:.2f}", 1.25 * roundTrips[0] / roundTrips[s]);
      }
      fmt::print("{:>4} {:>8} {:>9} {:>6} {:>10.2f} {:>11} {:>11}  {}\n", k, sides[s].name, counted[s].total,
                 floors[s], m, ratio, aim, opcodes(counted[s]));
    }
    fmt::print("{:>4} bulk get: {} requests, {} of them confirming that nothing changed since the fetch\n", k,
               counted[5].total, confirming);
    fmt::print("{:>4} requests txn/plain {:.2f}, txn/cas {:.2f}\n", k,
               static_cast<double>(counted[0].total) / static_cast<double>(counted[1].total),
               static_cast<double>(counted[0].total) / static_cast<double>(counted[2].total));
    // The transaction's in-turn round trips weighed by the measured time of their kind.
    const double lookupMs = medianMs(ms[3]) / k, mutationMs = medianMs(ms[4]) / k;
    const double txnByKind = k * lookupMs + (k + 4) * mutationMs;
    fmt::print("{:>4} by kind: lookup {:.3f} ms, mutation {:.3f} ms, replace {:.3f} ms, get+replace {:.3f} ms; "
               "aim txn/plain <= {:.2f}, txn/cas <= {:.2f}\n",
               k, lookupMs, mutationMs, medianMs(ms[1]) / k, medianMs(ms[2]) / k,
               1.25 * txnByKind / medianMs(ms[1]), 1.25 * txnByKind / medianMs(ms[2]));
    const double serviceMs = mutationServiceMs(sim, keySet);
    const double txnServed = txnByKind + (k - 1) * serviceMs;
    fmt::print("{:>4} with the unstagings answered in turn ({:.3f} ms each): aim txn/plain <= {:.2f}, "
               "txn/cas <= {:.2f}\n",
               k, serviceMs, 1.25 * txnServed / medianMs(ms[1]), 1.25 * txnServed / medianMs(ms[2]));
  }
  if (base::Error err = (*cluster)->Close()) {
    fmt::print(stderr, "close: {}\n", err.Message());
    return 1;
  }
  return 0;
}
