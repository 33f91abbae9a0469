// The storage engine's description of one staged generation, read from the generation's
// "metadata" file (FlatBuffers; schema in vorrikdefs/metadata.fbs): its
// SSTables, the key-value store that wrote them, the vBucket's failover table and its collection
// state. Workers read one file per generation; the records travel on into the backup location's
// history records, which is why some of them have JSON forms.
//
// ReadMetadata never reads outside the file's bytes: the outer buffer and the nested one are
// verified before anything is taken from them (see buffer.h), and a file that fails is rejected
// with ErrMalformedMetadata in the chain. Beyond that, values are taken as the engine wrote them.
//
// Thread safety: ReadMetadata keeps no state and is called by many workers at once; the records
// own their data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/value/manifest.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::continuous::vorrik {

// Text of a zero-length file, or of an empty path.
inline const base::Error ErrMetadataEmpty = base::Error::New("metadata file is empty");
// Wrapped by every rejection of a file that is not a well-formed metadata buffer.
inline const base::Error ErrMalformedMetadata = base::Error::New("malformed metadata file");

// One SSTable of a generation.
struct FileMetadata {
  uint64_t id = 0;
  uint64_t low_seqno = 0;
  uint64_t high_seqno = 0;
  uint64_t size = 0;  // the table's length as of the generation

  // "sstable.<id>.data".
  std::string Filename() const;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
  static constexpr std::string_view kGoName = "vorrik.FileMetadata";
  static constexpr auto kFields = std::make_tuple(
      base::F("ID", &FileMetadata::id, "id"), base::F("LowSeqno", &FileMetadata::low_seqno, "low_seqno"),
      base::F("HighSeqno", &FileMetadata::high_seqno, "high_seqno"), base::F("Size", &FileMetadata::size, "size"));
};

// One entry of the engine's failover table: `uuid` is in force from `seqno`. Lists hold the newest
// entry first.
struct FailoverEntry {
  uint64_t seqno = 0;
  uint64_t uuid = 0;

  friend bool operator==(const FailoverEntry&, const FailoverEntry&) = default;
  static constexpr std::string_view kGoName = "vorrik.FailoverEntry";
  static constexpr auto kFields =
      std::make_tuple(base::F("Seqno", &FailoverEntry::seqno, "seqno"), base::F("UUID", &FailoverEntry::uuid, "uuid"));
};

struct Scope {
  uint32_t id = 0;
  std::string name;

  friend bool operator==(const Scope&, const Scope&) = default;
  static constexpr std::string_view kGoName = "vorrik.Scope";
  static constexpr auto kFields = std::make_tuple(base::F("ID", &Scope::id, "id"), base::F("Name", &Scope::name, "name"));
};

// A collection open in a generation: the data model's collection (its operations and equality
// unchanged) with a JSON form of its own that keeps the scope id:
// {"uid": hex id, "name", "metered" (left out when unset), "maxTTL", "history", "scopeId"}.
struct OpenCollection : value::Collection {
  void MarshalJSON(base::JsonWriter& w) const;
  // "uid" is hexadecimal text of either case that must fit 32 bits; its parse error is returned as
  // it is (a missing "uid" fails too). Missing or null "metered" leaves the flag unset. The record
  // changes only when everything decoded.
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

// The vBucket's state as of the generation.
struct KVMetadata {
  uint64_t max_cas = 0;                       // a CAS reads as Unix nanoseconds
  std::vector<FailoverEntry> failover_table;  // newest first
  std::vector<OpenCollection> open_collections;
  std::vector<Scope> scopes;
  uint64_t manifest_uid = 0;
};

struct Metadata : KVMetadata {
  std::vector<FileMetadata> files;  // in the file's order
  std::string kv_store_uuid;
};

// Reads a generation's "metadata" file. An empty path reads nothing and fails like an empty file
// (ErrMetadataEmpty); a file that cannot be read fails with the file system's error unwrapped
// (toolshed::fs::util::ErrNotExist in its chain when missing).
base::Result<Metadata> ReadMetadata(const std::string& path);

}  // namespace backup::continuous::vorrik
