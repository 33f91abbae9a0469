// The collection manifest at the target time: from the recorded generation state when it is exact,
// otherwise by replaying the vBuckets' system events on top of it.
#include <chrono>
#include <map>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/continuous/source/manifest_at.h"
#include "backup/internal/continuous/source/source.h"
#include "backup/internal/utils/leb128.h"
#include "backup/internal/value/flatbuffers/systemevents/systemevents.h"
#include "base/slog.h"
#include "toolshed/sync/hofp/hofp.h"

namespace backup::continuous::source {
namespace {

namespace se = value::flatbuffers::systemevents;
namespace slog = base::slog;

constexpr uint16_t kManifestVBuckets = 1024;

// A key whose first byte is missing is type 0; one that ends inside the number is an error.
base::Result<uint64_t> EventType(const std::vector<uint8_t>& key) {
  if (key.empty()) return 0;
  base::Result<utils::LEB128Number> n = utils::LEB128Uint64(std::span<const uint8_t>(key));
  if (!n) return std::unexpected(n.error());
  return n->value;
}

// Manifests have no Go value text; the log shows their JSON form.
slog::Attr ManifestAttr(std::string key, const value::Manifest& m) {
  // A manifest that cannot be marshalled still gives an attribute, with the error text in place of
  // the JSON, so logging cannot make the caller fail.
  base::Result<std::string> json = base::Marshal(m);
  std::string text = json ? *json : "!ERROR:" + json.error().Message();
  return {std::move(key), slog::Value::OfAny(text, text)};
}

}  // namespace

// Decodes the type from the key, inflates the value if needed, then picks the change from the type
// and from whether the document is a mutation. The event's own uid is passed along with each
// change, so after a replay the manifest carries the uid of the last event that took effect.
base::Result<void> MergeManifestAndSystemEvent(value::Manifest& manifest, value::Document& doc) {
  base::Result<uint64_t> type = EventType(doc.key);
  if (!type)
    return std::unexpected(
        base::Errorf("could not decode type of system event document with seqno {}: {}", doc.seq_no, type.error()));
  // Larger types leave before the value is inflated or read, so an unknown event cannot fail on
  // its contents. The key bytes 0x83 0x01, for example, decode to 3 + 128 = 131, which is above 2,
  // and the manifest stays as it was.
  if (*type > static_cast<uint64_t>(se::EventType::kCollectionChanged)) return {};
  if (doc.meta.data_type.Has(value::DataTypeCompressed))
    if (base::Result<void> r = doc.Inflate(); !r)
      return std::unexpected(base::Errorf("could not inflate doc {}: {}", doc.seq_no, r.error()));
  // The span must be taken after Inflate, which rewrites doc.value; one taken earlier could point
  // at the old bytes.
  const std::span<const uint8_t> value(doc.value);
  // Every reader verifies the value; its failure names the document.
  const auto bad = [&](const base::Error& err) {
    return std::unexpected(base::Errorf("could not read system event document with seqno {}: {}", doc.seq_no, err));
  };
  // Anything that is not a mutation counts as a drop for collections and scopes, so an expiration
  // is handled exactly like a deletion.
  const bool mutation = doc.type == value::DocumentTypeMutation;
  switch (static_cast<se::EventType>(*type)) {
    case se::EventType::kCollection:
      if (mutation) {
        base::Result<se::CollectionEvent> c = se::ReadCollection(value);
        if (!c) return bad(c.error());
        base::Result<void> r = manifest.CreateCollection(c->uid, c->scope_id, c->collection_id, c->name, c->MaxTTL());
        // The starting manifest may already hold the collection that the event creates, so that
        // one error is let through and neither the TTL nor the uid moves. Other errors, such as a
        // scope that is not there, are returned.
        if (!r && !base::As<value::ErrAlreadyExists>(r.error()))
          return std::unexpected(
              base::Errorf("could not create collection \"{}\" (0x{:x}): {}", c->name, c->collection_id, r.error()));
        return {};
      } else {
        base::Result<se::DroppedCollectionEvent> c = se::ReadDroppedCollection(value);
        if (!c) return bad(c.error());
        // Unlike creation, a drop has no tolerated error: replaying one for a collection that the
        // manifest does not hold stops the merge.
        if (base::Result<void> r = manifest.DeleteCollection(c->uid, c->scope_id, c->collection_id); !r)
          return std::unexpected(base::Errorf("could not delete collection 0x{:x}: {}", c->collection_id, r.error()));
        return {};
      }
    case se::EventType::kScope:
      if (mutation) {
        base::Result<se::ScopeEvent> s = se::ReadScope(value);
        if (!s) return bad(s.error());
        (void)manifest.CreateScope(s->uid, s->scope_id, s->name);  // an existing scope stays as it is
        return {};
      } else {
        base::Result<se::DroppedScopeEvent> s = se::ReadDroppedScope(value);
        if (!s) return bad(s.error());
        if (base::Result<void> r = manifest.DeleteScope(s->uid, s->scope_id); !r)
          return std::unexpected(base::Errorf("could not delete scope 0x{:x}: {}", s->scope_id, r.error()));
        return {};
      }
    case se::EventType::kCollectionChanged: {
      // The engine never stores this event as a deletion; backup data is untrusted, so say so.
      if (!mutation)
        return std::unexpected(base::Errorf("modify-collection system event with seqno {} is not a mutation", doc.seq_no));
      base::Result<se::CollectionEvent> c = se::ReadCollection(value);
      if (!c) return bad(c.error());
      // The collection is found by id alone and changed through the returned pointer. Just its TTL
      // is taken from the event; a different name or scope in the event has no effect on the
      // manifest.
      base::Result<value::CollectionPtr> existing = manifest.GetCollectionByID(c->collection_id);
      if (!existing)
        return std::unexpected(
            base::Errorf("trying to modify collection \"{}\" (0x{:x}): {}", c->name, c->collection_id, existing.error()));
      (*existing)->max_ttl = c->MaxTTL();
      // The uid is set by hand because this case writes to the collection directly, without a
      // manifest method that takes the uid as an argument.
      manifest.id = c->uid;
      return {};
    }
  }
  // Larger types have returned above and each case returns by itself, so this line just closes the
  // function for the switch.
  return {};
}

// Works in a fixed order: drop scopes that are no longer open, create the new ones, then settle
// the collections scope by scope. Scopes come first because collections can only be created in a
// scope that exists, and because a dropped scope takes its collections along without raising the
// uid for them.
base::Result<value::Manifest> MergeManifestAndOpenScopeCollections(const value::Manifest& manifest,
                                                                   const destinations::OpenScopesCollections& open) {
  // Edits go to the copy while the loop over scopes to drop walks the input, so deleting a scope
  // cannot disturb that iteration.
  value::Manifest out = manifest.Copy();
  std::map<uint32_t, const continuous::vorrik::OpenCollection*> open_collections;
  // The map points into open, which has to outlive this call's use of it. If an id occurs twice,
  // the later entry wins. Ordering by id also makes the sequence of creations, and so the uids
  // they get, independent of the order in open.
  for (const auto& c : open.collections) open_collections[c.id] = &c;
  std::map<uint32_t, bool> open_scopes;
  for (const auto& s : open.scopes) open_scopes[s.id] = true;

  // Scope changes keep the uid; each collection drop or creation adds one.
  for (const auto& [sid, scope] : manifest.scopes)
    if (!open_scopes.contains(sid)) (void)out.DeleteScope(out.id, sid);
  for (const auto& s : open.scopes) {
    // The check looks at the input manifest, not at the copy, so a new scope listed twice reaches
    // CreateScope twice and the second call returns an error.
    if (manifest.scopes.contains(s.id)) continue;
    if (base::Result<void> r = out.CreateScope(out.id, s.id, s.name); !r)
      return std::unexpected(base::Errorf("could not create scope \"{}\" (0x{:x}): {}", s.name, s.id, r.error()));
  }
  for (const auto& [sid, scope] : out.scopes) {
    // Collections to drop are gathered first, since DeleteCollection changes the map being walked.
    // The shared pointers also keep each collection alive for the error message.
    std::vector<value::CollectionPtr> gone;
    for (const auto& [cid, c] : scope->collections)
      if (!open_collections.contains(cid)) gone.push_back(c);
    for (const value::CollectionPtr& c : gone) {
      // out.id is read afresh on each pass, so several changes add up: from uid 10, one drop gives
      // 11 and a creation after it gives 12.
      if (base::Result<void> r = out.DeleteCollection(out.id + 1, sid, c->id); !r)
        return std::unexpected(base::Errorf("could not delete collection \"{}\" (0x{:x}): {}", c->name, c->id, r.error()));
    }
    // Open collections are matched against the scopes of the copy, which is why one with an
    // unknown scope is never visited and raises no error.
    for (const auto& [cid, oc] : open_collections) {
      if (oc->scope_id != sid) continue;
      // An existing collection is swapped for a new object in both maps, so lookups by scope and
      // by id keep giving the same one, and the uid stays. A missing collection is created from
      // its name and TTL alone; its history and metered settings are not passed on.
      if (auto it = scope->collections.find(cid); it != scope->collections.end()) {
        auto replaced = std::make_shared<value::Collection>(static_cast<const value::Collection&>(*oc));
        it->second = replaced;
        out.collections[cid] = replaced;
      } else if (base::Result<void> r = out.CreateCollection(out.id + 1, sid, cid, oc->name, oc->max_ttl); !r) {
        return std::unexpected(base::Errorf("could not create collection \"{}\" (0x{:x}): {}", oc->name, cid, r.error()));
      }
    }
  }
  return out;
}

// Chooses between two ways to the manifest. If each vBucket with a range has an exact estimate,
// the recorded state with the highest uid is merged into the traditional backup's manifest;
// otherwise system events are scanned. The result is cached and shared, so a change made through
// the returned pointer shows up in later calls.
base::Result<std::shared_ptr<value::Manifest>> Source::GetCollectionManifest(std::string_view bucket,
                                                                             std::string_view uuid) {
  const std::string name(bucket);
  // The cache key is the bucket name alone; a second call with another uuid gets the manifest of
  // the first.
  if (auto it = manifests_.find(name); it != manifests_.end()) return it->second;
  const slog::Logger logger = slog::Default().With(slog::Any("bucket", value::BucketUUID{name, std::string(uuid)}));
  logger.Info("getting collection manifest at target time");
  base::Result<std::shared_ptr<value::Manifest>> base_manifest = traditional_backup_->GetCollectionManifest(bucket, uuid);
  if (!base_manifest)
    return std::unexpected(base::Errorf("could not get traditional backup's manifest: {}", base_manifest.error()));
  // A successful result can still hold a null pointer, which must be caught before it is
  // dereferenced below.
  if (!*base_manifest) return std::unexpected(base::Error::New("traditional backup has no collection manifest"));
  const auto ranges = ranges_.find(name);
  const auto estimates = estimated_manifests_.find(name);
  // Both maps must already hold the bucket, so its data ranges have to be fetched before its
  // manifest.
  if (ranges == ranges_.end() || estimates == estimated_manifests_.end())
    return std::unexpected(base::Errorf("no data ranges for bucket {}", name));

  std::optional<uint16_t> chosen;
  bool exact = true;
  for (uint16_t vb = 0; vb < kManifestVBuckets && vb < estimates->second.size(); ++vb) {
    if (!ranges->second.Get(vb)) continue;
    const std::optional<destinations::EstimatedManifest>& e = estimates->second[vb];
    // A missing estimate counts as inexact. One such vBucket settles the matter, so the loop stops
    // and whatever was chosen so far goes unused.
    if (!e || !e->exact) {
      exact = false;
      break;
    }
    // The strict comparison leaves ties with the lowest vBucket: if 0 and 1 both record uid 3, 0
    // is kept. The dereference holds because chosen is only set to a vBucket whose estimate passed
    // the check above.
    if (!chosen || e->uid > estimates->second[*chosen]->uid) chosen = vb;
  }

  std::shared_ptr<value::Manifest> result;
  if (!exact) {
    logger.Info("not all collection manifest estimates are exact, so scanning");
    base::Result<std::shared_ptr<value::Manifest>> scanned = ScanToBuildManifest(bucket, uuid, **base_manifest);
    if (!scanned) return std::unexpected(base::Errorf("could not scan to build manifest: {}", scanned.error()));
    result = std::move(*scanned);
  } else {
    // GetDataRanges fails without any range, so this is backup data at odds with itself.
    if (!chosen) return std::unexpected(base::Errorf("no vBucket of bucket {} has a range", name));
    base::Result<value::Manifest> merged =
        MergeManifestAndOpenScopeCollections(**base_manifest, *estimates->second[*chosen]);
    if (!merged)
      return std::unexpected(base::Errorf("could not merge traditional and continuous backup manifests: {}", merged.error()));
    result = std::make_shared<value::Manifest>(std::move(*merged));
    logger.Info("all collection manifest estimates are exact", slog::Uint64("vbID", *chosen),
                ManifestAttr("manifest", *result));
  }
  // Reached on success only, so a failed call leaves no entry and the next one tries again.
  manifests_[name] = result;
  return result;
}

// Queues one scan for each vBucket that has a range but no exact estimate, waits for them, and
// returns a copy of the manifest with the highest uid. vBuckets with an exact estimate are skipped
// and do not compete for the result.
base::Result<std::shared_ptr<value::Manifest>> Source::ScanToBuildManifest(std::string_view bucket,
                                                                           std::string_view uuid,
                                                                           const value::Manifest& base_manifest) {
  if (threads_ < 0) return std::unexpected(base::Errorf("invalid number of threads {}", threads_));
  const std::string name(bucket);
  const value::SourceDataRanges& ranges = ranges_.at(name);
  const EstimatedManifests& estimates = estimated_manifests_.at(name);
  const slog::Logger logger = slog::Default().With(slog::Any("bucket", value::BucketUUID{name, std::string(uuid)}));

  // Sized before any task starts: each task writes just the element of its own vBucket, so no lock
  // is needed and no element moves while others are written.
  std::vector<std::optional<value::Manifest>> results(kManifestVBuckets);
  std::size_t queued = 0;
  {
    // The inner block destroys the pool before the results are read; results is declared outside
    // so that it outlives the tasks.
    std::unique_ptr<toolshed::sync::hofp::Pool> pool = toolshed::sync::hofp::NewPool(
        {.context = base::Context::Background(), .size = threads_, .logger = logger});
    for (uint16_t vb = 0; vb < kManifestVBuckets && vb < estimates.size(); ++vb) {
      const std::shared_ptr<value::SourceDataRange>& range = ranges.Get(vb);
      if (!range) continue;
      const destinations::EstimatedManifest* e = estimates[vb] ? &*estimates[vb] : nullptr;
      if (e && e->exact) continue;
      ++queued;
      // vb, e and low are copied because they belong to one loop pass, while the task may run
      // later. What is captured by reference has to stay alive until Stop returns.
      const base::Error err = pool->Queue([&, vb, e, low = range->low_seq_no](const base::Context& ctx) -> base::Error {
        std::optional<value::Manifest> merged;
        if (e) {
          base::Result<value::Manifest> m = MergeManifestAndOpenScopeCollections(base_manifest, *e);
          if (!m)
            return base::Errorf("could not merge traditional and continuous backup manifests for vb {}: {}", vb,
                                m.error());
          merged = std::move(*m);
        }
        // An estimate covers everything up to its seqno, so one that ends at 20 makes the scan
        // start at 21. Without an estimate the scan covers the range from its low end, on top of
        // the plain base manifest.
        const uint64_t start = e ? e->seqno + 1 : low;
        base::Result<value::Manifest> scanned =
            ScanVBForSystemEvents(ctx, bucket, uuid, vb, start, merged ? *merged : base_manifest);
        if (!scanned) return base::Errorf("could not scan vb {} for collection events: {}", vb, scanned.error());
        results[vb] = std::move(*scanned);
        return {};
      });
      if (err) break;  // Stop below reports it
    }
    logger.Info("waiting for scans to finish", slog::Uint64("numScans", queued));
    // Stop has to come before the results are read: it is what waits for the scans, and it hands
    // back the error of a failed one.
    if (base::Error err = pool->Stop())
      return std::unexpected(base::Errorf("could not scan vBuckets to build manifest: {}", err));
  }
  const value::Manifest* best = nullptr;
  // Empty elements belong to vBuckets that were not scanned. As with the estimates, the lowest
  // vBucket wins a tie.
  for (const std::optional<value::Manifest>& m : results)
    if (m && (!best || m->id > best->id)) best = &*m;
  if (!best) return std::unexpected(base::Error::New("no vBucket was scanned to build manifest"));
  return std::make_shared<value::Manifest>(*best);
}

base::Result<value::Manifest> Source::ScanVBForSystemEvents(const base::Context& ctx, std::string_view bucket,
                                                            std::string_view uuid, uint16_t vb, uint64_t start_seqno,
                                                            const value::Manifest& starting) const {
  // Several tasks may be given the same starting manifest at once, so events are applied to a
  // copy.
  value::Manifest out = starting.Copy();
  const slog::Logger logger = slog::Default().With(
      slog::Any("bucket", value::BucketUUID{std::string(bucket), std::string(uuid)}), slog::Uint64("vbid", vb));
  logger.Info("scanning vBucket for system events and applying them to base manifest", ManifestAttr("baseManifest", out),
              slog::Uint64("startSeqno", start_seqno));
  const auto began = std::chrono::steady_clock::now();
  uint64_t events = 0;
  // The callback does not compare against the target time; where the replay ends is up to
  // DownloadAndScanSSTables. Events have to arrive in seqno order, since creating a collection
  // before its scope would fail.
  base::Result<uint64_t> scanned =
      DownloadAndScanSSTables(ctx, bucket, uuid, vb, start_seqno, [&](value::Document doc) -> base::Error {
        // Ordinary documents are passed over here, so the key is decoded as an event type for
        // system events alone.
        if (doc.collection_id != value::SystemEventCollectionID) return {};
        ++events;
        // An error returned here comes back as the error of the whole scan, and the partly changed
        // copy is dropped with it.
        if (base::Result<void> r = MergeManifestAndSystemEvent(out, doc); !r)
          return base::Errorf("could not merge manifest and system event: {}", r.error());
        return {};
      });
  if (!scanned)
    return std::unexpected(base::Errorf("could not download and scan SSTables for vBucket {}: {}", vb, scanned.error()));
  logger.Info("scanned vBucket and created manifest",
              slog::DurationAttr("elapsed", std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - began)), slog::Uint64("systemEvents", events));
  return out;
}

}  // namespace backup::continuous::source
