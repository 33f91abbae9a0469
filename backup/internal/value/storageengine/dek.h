// Data-encryption keys for the storage engine's library: the lookup that runs the cluster's key
// tool (cellarlist, with the secrets manager strongbox) and caches what it finds for the process,
// and the two callbacks the library may call by name, getEncryptionKeyCb and
// mockGetEncryptionKeyCb.
//
// Nothing in tidewatch registers the callbacks or sets DefaultEncryptionParams yet, so the path is
// idle: it runs only if the library calls a callback, and the real one then fails with
// "encryption parameters are required".
//
// - The key tool is started directly (no shell) with a fixed argument vector; its standard output
//   and standard error come back together.
// - Key records handed to the library are allocated with malloc and never released.
// - The mock key is a setting: OV_MOCK_ENCRYPTION_KEY_ID (a UUID) and OV_MOCK_ENCRYPTION_KEY (32
//   bytes, standard base64), both empty by default; no key is built in.
//
// Thread safety: everything here may be called from any thread, the library's included; two
// simultaneous misses for one id both run the tool and the later store wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace backup::value::storageengine {

struct EncryptionParams {
  std::string cellarlist_path;        // the key tool
  std::string strongbox_path;         // the secrets manager; may be empty
  std::string strongbox_config_path;  // the secrets manager's configuration
  std::string master_password;        // unlocks the secrets; empty when there is none
};

// The parameters the key callback hands to the lookup; absent at start.
void SetDefaultEncryptionParams(std::optional<EncryptionParams> params);
std::optional<EncryptionParams> DefaultEncryptionParams();

struct DataEncryptionKey {
  std::string id;
  std::string cipher;  // the engine's cipher name
  std::vector<uint8_t> key;
};

// What a run of the key tool gave: everything it wrote, and its failure (nil on success).
struct ToolOutput {
  std::string output;
  base::Error error;
};

using RunDBDFunc =
    std::function<ToolOutput(const std::string& key_id, const std::string& keys_path, const EncryptionParams&)>;

// The key tool's arguments (without the program name).
std::vector<std::string> CellarlistArgs(const std::string& key_id, const std::string& keys_path,
                                        const EncryptionParams& params);
// Runs params.cellarlist_path with CellarlistArgs and waits for it.
ToolOutput RunCellarlist(const std::string& key_id, const std::string& keys_path, const EncryptionParams& params);
// Replaces the tool runner for the process (tests); an empty function restores RunCellarlist.
void SetDBDFunc(RunDBDFunc fn);

// The key for key_id, from the process's cache or the key tool; successes are cached.
base::Result<DataEncryptionKey> GetDataEncryptionKey(const std::string& key_id, const std::string& keys_path,
                                                     const std::optional<EncryptionParams>& params);

}  // namespace backup::value::storageengine

extern "C" {

// A byte range as the engine's library passes it.
typedef struct {
  const char* data;
  size_t len;
} EngineKeyIDRange;

// A key as the engine's library takes it; every part allocated with malloc.
typedef struct {
  char* id;
  char* cipher;
  struct {
    char* data;
    uint64_t len;
  } key;
} EngineKey;

// ctx points to a Handle (handle.h) whose value is a std::shared_ptr<KeyCache>. Gives NULL, after
// logging and warning, when no key can be had.
EngineKey* getEncryptionKeyCb(EngineKeyIDRange key_id, void* ctx);
// A new record for the mock key of the settings, whatever is asked; NULL when the settings hold no
// valid key.
EngineKey* mockGetEncryptionKeyCb(EngineKeyIDRange key_id, void* ctx);
}

namespace backup::value::storageengine {

// The records handed to the library for one bucket, and where its key files are.
class KeyCache {
 public:
  explicit KeyCache(std::string deks_path) : deks_path_(std::move(deks_path)) {}
  const std::string& DeksPath() const { return deks_path_; }
  EngineKey* Find(const std::string& id) const;
  void Store(const std::string& id, EngineKey* record);

 private:
  const std::string deks_path_;
  mutable std::mutex mu_;  // guards records_
  std::map<std::string, EngineKey*, std::less<>> records_;
};

}  // namespace backup::value::storageengine
