// A continuous-restore scenario for tests and benchmarks: the history of one bucket over several
// vBuckets as the storage engine's stand-in stages it, the traditional backup it continues (an
// archive_fixture layout and the documents a traditional restore leaves in the cluster), and the
// documents live at any point in time.
//
// The history, in three generations per vBucket: every key created; then updates, a deletion, the
// collection "orders" created (a system event in every vBucket) and documents in it; then second
// updates and a deletion in the new collection. Each key lies in the vBucket the core client's key
// hash gives it; the CAS rises with the sequence number (one millisecond a change, all of them
// above 2^53); flags, expiries in 2100, JSON and binary values and one Snappy-compressed value per
// vBucket. Every vBucket's base ends before the collection appears, at a different point (the
// first at 0, before the history).
//
// Header-only, no test framework: callers link standin_vorrik_writer,
// backup_value_flatbuffers_systemevents, Snappy, zlib and nlohmann-json.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <snappy.h>

#include "backup/internal/value/bucket.h"
#include "backup/internal/value/flatbuffers/systemevents/systemevents_generated.h"
#include "backup/internal/value/manifest.h"
#include "base/error.h"
#include "base/time.h"
#include "standin/vorrik/writer/stager.h"

namespace backup::cmd::tidewatch::cmd::scenario {

namespace sw = standin::vorrik::writer;

inline constexpr uint64_t kCAS0 = 1'750'000'000'000'000'000;  // June 2025, in nanoseconds
inline constexpr uint64_t kStep = 1'000'000;                    // one millisecond between changes
inline constexpr uint32_t kOrdersID = 8;                        // the collection made part-way through
inline constexpr char kOrders[] = "orders";
inline constexpr uint32_t kExpiry2100 = 4'102'444'800;
inline constexpr uint8_t kJSON = 1, kSnappy = 2;

inline uint64_t CASAt(uint64_t step) { return kCAS0 + step * kStep; }

// The CAS as the time the restore's target is written in.
inline std::string TimeText(uint64_t cas) {
  return base::Time::Unix(static_cast<int64_t>(cas / 1'000'000'000), static_cast<int64_t>(cas % 1'000'000'000))
      .UTC()
      .Format(base::kRFC3339Nano);
}

// Bits 16 to 30 of the key's CRC-32, modulo the vBucket count: the core client's routing.
inline uint16_t KeyVBucket(std::string_view key, uint16_t num_vbuckets) {
  const auto crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(key.data()), key.size()));
  return static_cast<uint16_t>(((crc >> 16) & 0x7fff) % num_vbuckets);
}

struct Options {
  // The UUID is 32 hexadecimal digits, as the archive's directory names need.
  value::BucketUUID bucket{"travel", "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5"};
  std::vector<uint16_t> vbuckets{3, 17, 100, 900};
  uint16_t num_vbuckets = 1024;
  int keys_per_vbucket = 12;
  // Padding of each JSON value, for larger documents.
  std::size_t pad = 16;
};

// One change, as staged. A system event's value is its FlatBuffers table.
struct Version {
  uint16_t vb = 0;
  uint64_t seqno = 0;
  uint64_t step = 0;
  uint32_t collection_id = 0;
  std::string key;
  bool deletion = false;
  bool system_event = false;
  uint64_t cas = 0;
  uint8_t datatype = 0;  // as staged; kSnappy: the table holds the value compressed
  uint64_t rev = 0;
  uint32_t expiry = 0;
  uint32_t flags = 0;
  std::string value;  // plain
};

struct Generation {
  uint64_t id = 0;
  std::vector<Version> changes;  // in sequence-number order
  bool with_orders = false;      // "orders" exists at its end
};

struct Scenario {
  Options options;
  std::map<uint16_t, uint64_t> vb_uuids;
  std::map<uint16_t, std::vector<Generation>> generations;
  std::map<uint16_t, uint64_t> base_high;  // the traditional backup's high sequence numbers
  uint64_t orders_step = 0;                // the first step at which "orders" exists
  uint64_t last_step = 0;

  // Every change of every vBucket, system events included, in step order.
  std::vector<Version> History() const {
    std::vector<Version> all;
    for (const auto& [vb, gens] : generations)
      for (const Generation& g : gens) all.insert(all.end(), g.changes.begin(), g.changes.end());
    std::sort(all.begin(), all.end(), [](const Version& a, const Version& b) { return a.step < b.step; });
    return all;
  }

  // The latest version of every document (deletions included) at or before the CAS, by
  // (collection id, key); with base_only, only what the traditional backup holds.
  std::map<std::pair<uint32_t, std::string>, Version> LiveAt(uint64_t cas, bool base_only = false) const {
    std::map<std::pair<uint32_t, std::string>, Version> live;
    for (const Version& v : History()) {
      if (v.system_event || v.cas > cas) continue;
      if (base_only && v.seqno > base_high.at(v.vb)) continue;
      live[{v.collection_id, v.key}] = v;
    }
    return live;
  }

  // A point in history before "orders" appears, and one after the history's end.
  uint64_t TargetBeforeOrders() const { return CASAt(orders_step) - kStep / 2 - 3 * kStep; }
  uint64_t TargetAfterEnd() const { return CASAt(last_step) + 3600 * uint64_t{1'000'000'000}; }
};

inline std::string OrdersEventValue(uint64_t manifest_uid) {
  ::flatbuffers::FlatBufferBuilder b;
  auto name = b.CreateString(kOrders);
  b.Finish(value::flatbuffers::systemevents::CreateCollection(b, manifest_uid, 0, kOrdersID, false, 0, name));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

inline Scenario MakeScenario(const Options& options) {
  Scenario s;
  s.options = options;
  // Per vBucket and phase, the changes in order; steps are given afterwards, round robin, so the
  // vBuckets' histories interleave in time.
  std::map<uint16_t, std::vector<std::vector<Version>>> phases;
  for (std::size_t n = 0; n < options.vbuckets.size(); ++n) {
    const uint16_t vb = options.vbuckets[n];
    s.vb_uuids[vb] = 0x5eed0000 + vb;
    std::vector<std::string> keys;
    for (int i = 0; i < options.keys_per_vbucket; ++i) {
      for (int salt = 0;; ++salt) {
        std::string key = fmt::format("doc-{}-{}-{}", vb, i, salt);
        if (KeyVBucket(key, options.num_vbuckets) == vb) {
          keys.push_back(std::move(key));
          break;
        }
      }
    }
    const auto json = [&](const std::string& key, int rev) {
      return fmt::format(R"({{"key":"{}","rev":{},"pad":"{}"}})", key, rev, std::string(options.pad, 'p'));
    };
    std::vector<std::vector<Version>>& p = phases[vb];
    p.resize(3);
    std::map<std::string, uint64_t> revs;
    const auto put = [&](int phase, uint32_t cid, const std::string& key, bool deletion, uint32_t flags,
                         uint32_t expiry, uint8_t datatype, std::string value) {
      Version v{.vb = vb, .collection_id = cid, .key = key, .deletion = deletion, .datatype = datatype,
                .rev = ++revs[fmt::format("{}/{}", cid, key)], .expiry = expiry, .flags = flags,
                .value = std::move(value)};
      p[static_cast<std::size_t>(phase)].push_back(std::move(v));
    };
    for (int i = 0; i < options.keys_per_vbucket; ++i) {
      const std::string& k = keys[static_cast<std::size_t>(i)];
      if (i == 2) {
        put(0, 0, k, false, 0x02000006, 0, kJSON | kSnappy, json(k, 1) + std::string(200, ' '));
      } else if (i == 5) {
        put(0, 0, k, false, 0, 0, 0, std::string("\x00\x01\xfe binary", 10));
      } else {
        put(0, 0, k, false, 0x1000 + static_cast<uint32_t>(i), i % 4 == 1 ? kExpiry2100 : 0, kJSON, json(k, 1));
      }
    }
    for (int i = 0; i < options.keys_per_vbucket / 3; ++i) {
      const std::string& k = keys[static_cast<std::size_t>(i)];
      put(1, 0, k, false, 0x2000 + static_cast<uint32_t>(i), i % 2 ? kExpiry2100 : 0, kJSON, json(k, 2));
    }
    put(1, 0, keys.back(), true, 0, 0, 0, "");
    Version event{.vb = vb, .collection_id = value::SystemEventCollectionID, .key = std::string("\0\x08", 2),
                  .system_event = true, .rev = 1, .value = OrdersEventValue(1)};
    p[1].push_back(event);
    for (int i = 0; i < 3; ++i) put(1, kOrdersID, keys[static_cast<std::size_t>(i)], false, 0x3000, 0, kJSON,
                                    json(keys[static_cast<std::size_t>(i)], 1));
    for (int i = 0; i < options.keys_per_vbucket / 3; ++i) {
      const std::string& k = keys[static_cast<std::size_t>(i)];
      put(2, 0, k, false, 0x4000, 0, kJSON, json(k, 3));
    }
    put(2, kOrdersID, keys[0], false, 0x3001, kExpiry2100, kJSON, json(keys[0], 2));
    put(2, kOrdersID, keys[1], true, 0, 0, 0, "");
    (void)n;
  }

  // Round robin over the vBuckets within each phase.
  uint64_t step = 0;
  std::map<uint16_t, uint64_t> seqnos;
  for (std::size_t phase = 0; phase < 3; ++phase) {
    std::map<uint16_t, std::size_t> next;
    for (bool any = true; any;) {
      any = false;
      for (uint16_t vb : options.vbuckets) {
        std::vector<Version>& changes = phases[vb][phase];
        std::size_t& i = next[vb];
        if (i >= changes.size()) continue;
        any = true;
        Version& v = changes[i++];
        v.step = ++step;
        v.seqno = ++seqnos[vb];
        v.cas = CASAt(v.step);
        if (v.system_event && s.orders_step == 0) s.orders_step = v.step;
      }
    }
  }
  s.last_step = step;
  for (std::size_t n = 0; n < options.vbuckets.size(); ++n) {
    const uint16_t vb = options.vbuckets[n];
    for (std::size_t phase = 0; phase < 3; ++phase) {
      s.generations[vb].push_back(
          Generation{.id = phase + 1, .changes = phases[vb][phase], .with_orders = phase > 0});
    }
    // The bases end at different points before "orders": before the history, inside the first
    // generation, at its end, and past the first updates.
    const uint64_t first_gen_end = phases[vb][0].back().seqno;
    const uint64_t bases[] = {0, first_gen_end / 2, first_gen_end, first_gen_end + 1};
    s.base_high[vb] = bases[n % 4];
  }
  // Every base ends before the collection appears.
  for (const auto& [vb, high] : s.base_high) {
    for (const Version& v : s.generations[vb][1].changes)
      if (v.system_event && v.seqno <= high) s.base_high[vb] = v.seqno - 1;
  }
  return s;
}

inline sw::VBucketUUID At(const Scenario& s, uint16_t vb) { return {s.options.bucket, vb, s.vb_uuids.at(vb)}; }

// Appends generation `index` (0-based) of the vBucket to its table and stages it.
inline base::Error StageGeneration(sw::Stager& stager, const Scenario& s, uint16_t vb, std::size_t index) {
  const Generation& g = s.generations.at(vb).at(index);
  std::vector<sw::Document> docs;
  for (const Version& v : g.changes) {
    std::string stored = v.value;
    if (v.datatype & kSnappy) snappy::Compress(v.value.data(), v.value.size(), &stored);
    docs.push_back({.seqno = v.seqno, .collection_id = v.collection_id, .key = v.key, .deletion = v.deletion,
                    .cas = v.cas, .datatype = v.datatype, .rev_seqno = v.rev, .expiry = v.expiry, .flags = v.flags,
                    .value = std::move(stored)});
  }
  const sw::VBucketUUID at = At(s, vb);
  if (base::Error err = stager.AppendDocuments(at, 1, docs)) return err;
  sw::GenerationMetadata meta{.kvstore_uuid = "kv", .failovers = {{.uuid = at.uuid, .seqno = 0}},
                              .manifest_uid = g.with_orders ? 1u : 0u,
                              .collections = {{.scope_id = 0, .collection_id = 0, .name = "_default"}},
                              .scopes = {{0, "_default"}}};
  if (g.with_orders) meta.collections.push_back({.scope_id = 0, .collection_id = kOrdersID, .name = kOrders});
  const uint64_t tables[] = {1};
  base::Result<std::string> dir = stager.StageGeneration(at, g.id, meta, tables);
  return dir ? base::Error() : dir.error();
}

// The archive_fixture layout of a repository whose one backup holds the bucket up to base_high.
inline nlohmann::json ArchiveLayout(const Scenario& s, const std::string& repo) {
  nlohmann::json highs = nlohmann::json::object();
  for (const auto& [vb, high] : s.base_high) highs[std::to_string(vb)] = high;
  return {{"repos",
           {{{"name", repo},
             {"config", nlohmann::json::object()},
             {"backups",
              {{{"time", "2025-06-01T00:00:00Z"},
                {"version", 7},
                {"complete", true},
                {"buckets",
                 {{{"name", s.options.bucket.name},
                   {"uuid", s.options.bucket.uuid},
                   {"num_vbuckets", s.options.num_vbuckets},
                   {"manifest", {{"uid", 0}}},
                   {"high_seqnos", highs}}}}}}}}}}};
}

// A document as the key-value simulator's "/_sim/kv/documents" takes it (sink collection id cid).
inline nlohmann::json SimDocument(const std::string& bucket, uint32_t cid, const Version& v) {
  return {{"bucket", bucket},
          {"collection", cid},
          {"key", v.key},
          {"value_hex", fmt::format("{:02x}", fmt::join(std::vector<unsigned char>(v.value.begin(), v.value.end()), ""))},
          {"datatype", v.datatype & ~kSnappy},
          {"flags", v.flags},
          {"expiry", v.expiry},
          {"cas", v.cas},
          {"revno", v.rev},
          {"vbucket", v.vb},
          {"deleted", v.deletion}};
}

// What a traditional restore of the base leaves in the cluster, deletions as tombstones.
inline nlohmann::json BaseDocuments(const Scenario& s) {
  nlohmann::json docs = nlohmann::json::array();
  for (const auto& [where, v] : s.LiveAt(UINT64_MAX, true)) docs.push_back(SimDocument(s.options.bucket.name, 0, v));
  return docs;
}

}  // namespace backup::cmd::tidewatch::cmd::scenario
