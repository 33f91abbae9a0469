/*
 * Supplies a storage library with data encryption keys, which it gets by running the external
 * cellarlist tool and reading its JSON reply. The library calls getEncryptionKeyCb, which finds a
 * KeyCache through the context handle, looks there, and on a miss asks GetDataEncryptionKey. That
 * in turn tries a process-wide map before it starts the tool, and the result is converted to a C
 * record and cached. The default parameters must be set before the first lookup that misses, or it
 * fails. A second callback takes its key from environment variables and uses neither tool nor
 * cache.
 */
#include "backup/internal/value/storageengine/dek.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/internal/utils/messages.h"
#include "backup/internal/value/storageengine/handle.h"
#include "base/base64.h"
#include "base/gofmt.h"
#include "base/json_value.h"
#include "plumelog/plumelog.h"

extern char** environ;

namespace backup::value::storageengine {
namespace {

// 32 bytes are the 256 bits that AES-256 needs.
constexpr std::size_t kMockKeySize = 32;

struct Globals {
  std::mutex mu;  // guards every field
  std::optional<EncryptionParams> params;
  // While this is empty, RunCellarlist does the work.
  RunDBDFunc dbd;
  std::unordered_map<std::string, DataEncryptionKey> keys;  // successful lookups only
  std::vector<EngineKey*> handed_out;                       // every record given out, never freed
};

// Never destroyed: the library may call in while the process exits.
Globals& G() {
  static Globals* g = new Globals;
  return *g;
}

// The match is exact. Any other name gives nullopt, which GetDataEncryptionKey turns into an
// "unknown cipher" error.
std::optional<std::string> MapCipher(std::string_view name) {
  if (name == "raw-aes-gcm") return "AES-256-GCM";
  return std::nullopt;
}

// What waitpid's status says, as the Go runtime words it.
base::Error ExitError(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? base::Error{} : base::Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return base::Error::New(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return base::Error::New("process ended abnormally");
}

// Allocated with malloc because the copy goes into a C record. Returns null when memory runs out,
// which NewEngineKey checks.
char* CopyC(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Copies the key into memory that doesn't depend on dek. It takes the global mutex, which is not
// recursive, so callers must not hold it.
base::Result<EngineKey*> NewEngineKey(const DataEncryptionKey& dek) {
  auto* rec = static_cast<EngineKey*>(std::malloc(sizeof(EngineKey)));
  char* id = CopyC(dek.id);
  char* cipher = CopyC(dek.cipher);
  // malloc(0) may return null, which the check below would take for lack of memory, so an empty
  // key gets one byte.
  char* key = static_cast<char*>(std::malloc(dek.key.empty() ? 1 : dek.key.size()));
  if (rec == nullptr || id == nullptr || cipher == nullptr || key == nullptr) {
    // free accepts null, so this releases whichever of the four allocations succeeded.
    std::free(rec), std::free(id), std::free(cipher), std::free(key);
    return std::unexpected(base::Error::New("out of memory"));
  }
  if (!dek.key.empty()) std::memcpy(key, dek.key.data(), dek.key.size());
  *rec = EngineKey{id, cipher, {key, dek.key.size()}};
  // The library may keep a record for as long as the process runs; every record stays reachable
  // from here so that it does, whatever happens to the cache that handed it out.
  std::lock_guard lock(G().mu);
  G().handed_out.push_back(rec);
  return rec;
}

// The text of a member that must be a string.
base::Result<std::string> StringMember(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  // A missing or null member counts as an empty string; only a value of another type is an error.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(base::Error::New(fmt::format("{} is not a string", name)));
  return it->get<std::string>();
}

}  // namespace

void SetDefaultEncryptionParams(std::optional<EncryptionParams> params) {
  std::lock_guard lock(G().mu);
  G().params = std::move(params);
}

std::optional<EncryptionParams> DefaultEncryptionParams() {
  std::lock_guard lock(G().mu);
  // Returns a copy, so the caller can go on using it after the lock is released.
  return G().params;
}

void SetDBDFunc(RunDBDFunc fn) {
  std::lock_guard lock(G().mu);
  G().dbd = std::move(fn);
}

// The two optional settings are passed only when set. With neither, the result is the six
// arguments for -w, -k and -c.
std::vector<std::string> CellarlistArgs(const std::string& key_id, const std::string& keys_path,
                                        const EncryptionParams& params) {
  std::vector<std::string> args{"-w", keys_path, "-k", key_id, "-c", params.strongbox_config_path};
  if (!params.strongbox_path.empty()) args.insert(args.end(), {"-g", params.strongbox_path});
  if (!params.master_password.empty()) args.insert(args.end(), {"-p", params.master_password});
  return args;
}

ToolOutput RunCellarlist(const std::string& key_id, const std::string& keys_path, const EncryptionParams& params) {
  const std::string& prog = params.cellarlist_path;
  std::vector<std::string> args = CellarlistArgs(key_id, keys_path, params);
  // argv points into prog and args, so neither may change before the spawn.
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return {"", base::Error::New(fmt::format("could not make pipe: {}", std::strerror(errno)))};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams into the one pipe; dup2 clears close-on-exec on the copies only.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  // posix_spawn doesn't search PATH, so cellarlist_path must be a usable path. It returns the
  // error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end. Otherwise read would never report end of file, even
  // after the child has exited.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {"", base::Error::New(fmt::format("fork/exec {}: {}", prog, std::strerror(rc)))};
  }
  ToolOutput out;
  char buf[4096];
  // Reads to the end before waiting. A child with more output than the pipe holds would block on
  // writing and never exit if the order were reversed.
  while (true) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) out.error = base::Error::New(fmt::format("could not read output: {}", std::strerror(errno)));
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  // Collects the child so that it doesn't remain as a zombie, and retries when a signal interrupts
  // the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {std::move(out.output), base::Error::New(fmt::format("wait: {}", std::strerror(errno)))};
  }
  // A failed exit takes precedence over a read error. The output is returned either way, for the
  // caller's message.
  if (base::Error exit = ExitError(status)) out.error = exit;
  return out;
}

base::Result<DataEncryptionKey> GetDataEncryptionKey(const std::string& key_id, const std::string& keys_path,
                                                     const std::optional<EncryptionParams>& params) {
  if (!params) return std::unexpected(base::Error::New("encryption parameters are required"));
  RunDBDFunc run;
  {
    // The lock covers only the lookup and the copy of the function, so a slow tool doesn't hold up
    // other threads. Two threads that miss on the same key may therefore both run it.
    std::lock_guard lock(G().mu);
    if (auto it = G().keys.find(key_id); it != G().keys.end()) return it->second;
    run = G().dbd;
  }
  ToolOutput out = run ? run(key_id, keys_path, *params) : RunCellarlist(key_id, keys_path, *params);
  if (out.error)
    return std::unexpected(base::Error::Wrapping(
        fmt::format("failed running cellarlist for key {}: {}\ncommand output: {}", base::Quote(key_id),
                    out.error.Message(), out.output),
        {out.error}));

  auto unmarshal = [&](const base::Error& e) {
    return std::unexpected(base::Error::Wrapping(
        fmt::format("failed to unmarshal DEK output for key {}: {}", base::Quote(key_id), e.Message()), {e}));
  };
  auto reply = base::ParseJson(out.output);
  if (!reply) return unmarshal(reply.error());
  if (!reply->is_object()) return unmarshal(base::Error::New("the reply is not an object"));
  // For key k1 the expected reply has the form {"k1": {"result": "raw-aes-gcm", "response":
  // {"key": "<base64>"}}}: "result" names the cipher and "response" holds the key.
  auto member = reply->find(key_id);
  // The reply is not quoted: it may hold other keys.
  if (member == reply->end() || member->is_null())
    return std::unexpected(base::Error::New(fmt::format("no key {} in the cellarlist reply", base::Quote(key_id))));
  if (!member->is_object()) return unmarshal(base::Error::New("the key's entry is not an object"));
  auto result = StringMember(*member, "result");
  if (!result) return unmarshal(result.error());
  std::string key_text;
  if (auto resp = member->find("response"); resp != member->end() && !resp->is_null()) {
    if (!resp->is_object()) return unmarshal(base::Error::New("response is not an object"));
    auto k = StringMember(*resp, "key");
    if (!k) return unmarshal(k.error());
    key_text = std::move(*k);
  }

  std::optional<std::string> cipher = MapCipher(*result);
  if (!cipher) return std::unexpected(base::Error::New(fmt::format("unknown cipher {}", base::Quote(*result))));
  auto key = base::Base64Decode(key_text);
  if (!key)
    return std::unexpected(base::Error::Wrapping(
        fmt::format("failed to base64 decode key {}: {}", base::Quote(key_id), key.error().Message()), {key.error()}));

  DataEncryptionKey dek{key_id, std::move(*cipher), std::move(*key)};
  std::lock_guard lock(G().mu);
  // Reached only on success, so a failed lookup is tried again on the next call.
  G().keys[key_id] = dek;
  return dek;
}

EngineKey* KeyCache::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  // Null means not cached. A record found stays valid after the lock is released, because records
  // are never freed.
  return it == records_.end() ? nullptr : it->second;
}

void KeyCache::Store(const std::string& id, EngineKey* record) {
  std::lock_guard lock(mu_);
  records_[id] = record;
}

namespace {

EngineKey* GetKey(EngineKeyIDRange key_id, void* ctx) {
  std::shared_ptr<KeyCache> cache;
  if (ctx != nullptr) {
    // Copying the shared_ptr out keeps the cache alive while the tool runs.
    std::any v = HandleValue(*static_cast<const Handle*>(ctx));
    if (auto* p = std::any_cast<std::shared_ptr<KeyCache>>(&v)) cache = *p;
  }
  if (!cache) {
    plumelog::Log("(Recovery) Could not get key cache");
    utils::Warnf("(Recovery)", "could not get key cache\n");
    return nullptr;
  }
  // The ID comes as pointer and length, so it is copied by length and needs no terminator. A null
  // pointer becomes an empty ID.
  const std::string id = key_id.data != nullptr ? std::string(key_id.data, key_id.len) : std::string();
  if (EngineKey* rec = cache->Find(id)) return rec;

  base::Error err;
  // The parameters are read anew on each miss, so a later SetDefaultEncryptionParams takes effect
  // for keys not yet cached.
  if (auto dek = GetDataEncryptionKey(id, cache->DeksPath(), DefaultEncryptionParams()); !dek) {
    err = base::Error::Wrapping(
        fmt::format("failed to get data encryption key {}: {}", base::Quote(id), dek.error().Message()), {dek.error()});
  } else if (auto rec = NewEngineKey(*dek); !rec) {
    err = base::Error::Wrapping(
        fmt::format("failed to convert key {} to C structure: {}", base::Quote(id), rec.error().Message()),
        {rec.error()});
  } else {
    cache->Store(id, *rec);
    return *rec;
  }
  plumelog::Log("(Recovery) Failed to get encryption key {}: {}", base::Quote(id), err.Message());
  utils::Warnf("(Recovery)", "failed to decrypt encrypted bucket data, see logs for more details\n");
  return nullptr;
}

std::string Setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

EngineKey* MockKey() {
  auto key = base::Base64Decode(Setting("OV_MOCK_ENCRYPTION_KEY"));
  base::Error err = key ? base::Error{} : key.error();
  // A text that decodes to 16 bytes, for example, is refused with "the key is 16 bytes, not 32".
  if (key && key->size() != kMockKeySize)
    err = base::Error::New(fmt::format("the key is {} bytes, not {}", key->size(), kMockKeySize));
  if (err) {
    utils::Printf("failed to decode key: {}\n", err.Message());
    return nullptr;
  }
  auto rec = NewEngineKey({Setting("OV_MOCK_ENCRYPTION_KEY_ID"), "AES-256-GCM", std::move(*key)});
  return rec ? *rec : nullptr;
}

}  // namespace

}  // namespace backup::value::storageengine

// Called from the library's threads: nothing may escape as an exception.
extern "C" EngineKey* getEncryptionKeyCb(EngineKeyIDRange key_id, void* ctx) {
  try {
    return backup::value::storageengine::GetKey(key_id, ctx);
  } catch (...) {
    return nullptr;
  }
}

// Ignores both arguments: whichever key is asked for, the answer is the one from the environment,
// or null if it can't be decoded.
extern "C" EngineKey* mockGetEncryptionKeyCb(EngineKeyIDRange, void*) {
  try {
    return backup::value::storageengine::MockKey();
  } catch (...) {
    return nullptr;
  }
}
