// The history record "metadata.json" that the backup location keeps per vBucket UUID and node:
// the backed-up SSTables as numbered parts, the gaps, the generations copied, the failover table
// the record was made with, the generations' collection states and the worker's file-id state.
// Also the action record through which a worker asks for one generation to be copied, and the
// history model's questions of a record (Ranges, EstimateSeqnoRangeAndManifest).
//
// JSON: one compact object, keys in field order, numbers exact unsigned 64-bit decimals, lists
// never filled as null (NilableList). Unknown keys are ignored on reading and missing ones leave
// their fields empty.
//
// Invariants of a record that ActionBackup wrote: "files" ascend by id without repeats and every
// file has parts numbered 0, 1, 2 ...; the failover table never changes; every generation's
// manifest id names an entry of "generation_manifests", and no two neighbouring entries are equal.
//
// Thread safety: plain values; the operations are pure or change only the record they are called
// on. EstimateSeqnoRangeAndManifest sorts nothing of the record's (it compares copies).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/internal/continuous/destinations/list.h"
#include "backup/internal/continuous/destinations/ranges.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::continuous::destinations {

using vorrik::FailoverEntry;
using vorrik::OpenCollection;
using vorrik::Scope;

// One part file: the SSTable's bytes from the previous part's size up to this one's.
struct SSTablePartMetadata {
  uint32_t id = 0;          // the part number, from 0
  uint64_t low_seqno = 0;   // the table's lowest sequence number
  uint64_t high_seqno = 0;  // its highest as of this part
  uint64_t size = 0;        // its length as of this part

  friend bool operator==(const SSTablePartMetadata&, const SSTablePartMetadata&) = default;
  static constexpr std::string_view kGoName = "destinations.SSTablePartMetadata";
  static constexpr auto kFields = std::make_tuple(
      base::F("ID", &SSTablePartMetadata::id, "id"), base::F("LowSeqno", &SSTablePartMetadata::low_seqno, "low_seqno"),
      base::F("HighSeqno", &SSTablePartMetadata::high_seqno, "high_seqno"),
      base::F("Size", &SSTablePartMetadata::size, "size"));
};

// One backed-up SSTable, under its backup file id.
struct SSTableMetadata {
  uint64_t id = 0;
  NilableList<SSTablePartMetadata> parts{};

  friend bool operator==(const SSTableMetadata&, const SSTableMetadata&) = default;
  static constexpr std::string_view kGoName = "destinations.SSTableMetadata";
  static constexpr auto kFields =
      std::make_tuple(base::F("ID", &SSTableMetadata::id, "id"), base::F("Parts", &SSTableMetadata::parts, "parts"));
};

// One action that copied files.
struct Generation {
  uint64_t id = 0;    // the staged generation's number
  SeqnoRange range{};  // the sequence numbers the action covered
  uint64_t max_cas = 0;
  uint64_t manifest_meta_id = 0;  // index into generation_manifests

  friend bool operator==(const Generation&, const Generation&) = default;
  static constexpr std::string_view kGoName = "destinations.Generation";
  static constexpr auto kFields = std::make_tuple(
      base::F("ID", &Generation::id, "id"), base::F("Range", &Generation::range, "range"),
      base::F("MaxCAS", &Generation::max_cas, "max_cas"),
      base::F("ManifestMetaID", &Generation::manifest_meta_id, "manifest_id"));
};

// A generation's collection state.
struct GenerationManifestMetadata {
  NilableList<OpenCollection> open_collections{};
  NilableList<Scope> scopes{};
  uint64_t manifest_uid = 0;

  // Same manifest UID and the same lists element by element, every field compared (a set metered
  // flag equals only a set flag of the same value), an empty list equal only to an empty one and
  // a nil list only to a nil one.
  bool Equal(const GenerationManifestMetadata& other) const;

  static constexpr std::string_view kGoName = "destinations.GenerationManifestMetadata";
  static constexpr auto kFields = std::make_tuple(
      base::F("OpenCollections", &GenerationManifestMetadata::open_collections, "open_collections"),
      base::F("Scopes", &GenerationManifestMetadata::scopes, "scopes"),
      base::F("ManifestUID", &GenerationManifestMetadata::manifest_uid, "manifest_uid"));
};

// The worker's file-id state as of the record's last action; the record only stores it.
struct FileIDsInfo {
  uint64_t vorrik_id = 0;  // the engine's table id last mapped to a backup file id
  uint64_t our_id = 0;     // the last backup file id given out
  std::string kv_store_uuid{};
  uint64_t rollbacks = 0;

  friend bool operator==(const FileIDsInfo&, const FileIDsInfo&) = default;
  static constexpr std::string_view kGoName = "destinations.FileIDsInfo";
  static constexpr auto kFields = std::make_tuple(
      base::F("VorrikID", &FileIDsInfo::vorrik_id, "vorrik_id"), base::F("OurID", &FileIDsInfo::our_id, "our_id"),
      base::F("KVStoreUUID", &FileIDsInfo::kv_store_uuid, "kvstore_uuid"),
      base::F("Rollbacks", &FileIDsInfo::rollbacks, "rollbacks"));
};

// A collection state: scopes and open collections.
struct OpenScopesCollections {
  std::vector<Scope> scopes{};
  std::vector<OpenCollection> collections{};

  // The same scopes (id and name) and the same collections (the data model's equality: the scope
  // id is not compared), in any order. Sorts both states' lists by id, in place.
  bool Equal(OpenScopesCollections& other);
};

// The collection state at the end of a record's penultimate generation before a target.
struct EstimatedManifest : OpenScopesCollections {
  uint64_t uid = 0;
  // Nothing changed during the generation that reaches the target, so the state holds there too;
  // otherwise the collection changes after `seqno` must be replayed.
  bool exact = false;
  uint64_t seqno = 0;  // where the state is known to hold
};

struct SeqnoRangeEstimate {
  SeqnoRange range{};
  std::optional<EstimatedManifest> manifest{};  // none when the range ends in the first generation
};

// Tested by identity.
inline const base::Error ErrNoGenerationHasGreaterCAS = base::Error::New("no generation has a greater CAS");

// The number and recorded size of a file's last part.
struct PartPosition {
  uint32_t id = 0;
  uint64_t size = 0;
  friend bool operator==(const PartPosition&, const PartPosition&) = default;
};

struct FileWithSeqno {
  const SSTableMetadata* file = nullptr;
  bool last = false;  // the record's last file
};

struct Metadata {
  NilableList<SSTableMetadata> files{};  // ascending id
  SeqnoRanges gaps{};                     // in the order recorded
  NilableList<Generation> generations{};
  NilableList<FailoverEntry> failover_table{};  // newest first
  NilableList<GenerationManifestMetadata> generation_manifests{};
  FileIDsInfo file_ids{};

  // The file with that backup file id, or null (a binary search).
  const SSTableMetadata* GetTable(uint64_t id) const;
  // Number and size of that file's last part; {0, 0} when the record has no such file.
  PartPosition GetPreviousPart(uint64_t id) const;
  // The file whose last part covers seqno, judged by a binary search over the files' last parts.
  std::optional<FileWithSeqno> GetFileWithSeqno(uint64_t seqno) const;
  // Appends the state unless it equals the last one; the index of the last entry.
  uint64_t AddGenerationManifestMetadata(GenerationManifestMetadata m);

  // The stretches of consecutive sequence numbers that the generations cover, with their times.
  SeqnoTimeRanges Ranges() const;
  // The sequence numbers from start up to the generation that reaches the target CAS, and the
  // collection state known before that generation. Fails with "no generations", "start seqno %d
  // is not in generations", an ErrGapInRange or ErrNoGenerationHasGreaterCAS.
  base::Result<SeqnoRangeEstimate> EstimateSeqnoRangeAndManifest(uint64_t start, uint64_t cas) const;

  static constexpr std::string_view kGoName = "destinations.Metadata";
  static constexpr auto kFields = std::make_tuple(
      base::F("Files", &Metadata::files, "files"), base::F("Gaps", &Metadata::gaps, "gaps"),
      base::F("Generations", &Metadata::generations, "generations"),
      base::F("FailoverTable", &Metadata::failover_table, "failover_table"),
      base::F("GenerationManifests", &Metadata::generation_manifests, "generation_manifests"),
      base::F("FileIDs", &Metadata::file_ids, "file_ids"));
};

// The record's JSON, byte for byte what base::Marshal writes. The two lists that grow with the
// history ("files" and "generations", numbers only) are written straight, not through the
// reflective writer, which would otherwise be most of what an action costs once the history is
// long.
base::Result<std::string> MarshalRecord(const Metadata& m);

// The records of one vBucket UUID, by node UUID.
using NodeMetadatas = std::map<std::string, Metadata>;

// One staged SSTable of an action.
struct BackupFile {
  uint64_t our_id = 0;  // the backup file id
  std::string path{};   // the staged file
  uint64_t size = 0;    // its length as of the generation
  SeqnoRange range{};   // its lowest and highest sequence numbers
};

// One generation's data to copy into the record of a destination vBucket UUID.
struct Backup {
  uint64_t generation_id = 0;
  uint64_t max_cas = 0;
  std::vector<FailoverEntry> failover_table{};
  std::vector<OpenCollection> open_collections{};
  std::vector<Scope> scopes{};
  uint64_t manifest_uid = 0;
  std::vector<SeqnoRange> gaps{};
  SeqnoRange range{};
  std::vector<BackupFile> files{};
  // The worker's file-id state of the destination vBucket UUID; always set, and read only.
  const FileIDsInfo* file_ids = nullptr;
};

}  // namespace backup::continuous::destinations
