// The generation "metadata" file as the storage engine writes it: a FlatBuffers buffer whose root
// BackupMetadata lists the generation's tables and holds, in a string field, a second buffer with
// the vBucket's failover table and collection state (schema:
// vorrikdefs/metadata.fbs).
//
// Empty strings and lists are left out of the buffer (they read back as empty); the manifest,
// open-collections and scopes tables are always written, as the engine does. Slot 0 of the tables
// that have one, a value of the engine's that nothing reads, is left out too.
//
// Thread safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin::vorrik::writer {

struct TableEntry {
  uint64_t table_id = 0;
  uint64_t size = 0;
  uint64_t low_seqno = 0;
  uint64_t high_seqno = 0;
};

struct FailoverEntry {
  uint64_t uuid = 0;
  uint64_t seqno = 0;  // the UUID is in force from here
};

struct CollectionEntry {
  uint32_t scope_id = 0;
  uint32_t collection_id = 0;
  bool ttl_valid = false;
  uint32_t max_ttl = 0;
  std::string name{};
  bool history = false;
  bool metered = false;
};

struct ScopeEntry {
  uint32_t scope_id = 0;
  std::string name{};
};

struct GenerationMetadata {
  std::string kvstore_uuid{};
  std::vector<TableEntry> tables{};  // in ascending sequence-number order, as the engine lists them
  uint64_t max_cas = 0;
  std::vector<FailoverEntry> failovers{};  // newest first
  uint64_t manifest_uid = 0;
  std::vector<CollectionEntry> collections{};
  std::vector<ScopeEntry> scopes{};
};

// The file's bytes.
std::string EncodeMetadata(const GenerationMetadata& m);

}  // namespace standin::vorrik::writer
