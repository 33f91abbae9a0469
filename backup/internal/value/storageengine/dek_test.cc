// The key lookup with a canned tool, the real tool runner over a small script, and the callbacks
// the engine's library calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/internal/utils/messages.h"
#include "backup/internal/value/storageengine/dek.h"
#include "backup/internal/value/storageengine/handle.h"
#include "base/base64.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::value::storageengine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<uint8_t> kKey32 = [] {
  std::vector<uint8_t> k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}();

std::string Reply(const std::string& id, const std::string& cipher, const std::string& key_b64) {
  return fmt::format(R"({{"{}": {{"result": "{}", "response": {{"key": "{}"}}, "other": 1}}}})", id, cipher, key_b64);
}

// Captures what the messages output gets.
class Messages {
 public:
  Messages() {
    utils::SetMessagesOutput([this](std::string_view t) {
      std::lock_guard lock(mu_);
      text_ += t;
    });
  }
  ~Messages() { utils::SetMessagesOutput(utils::WriteStdout); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A canned tool: answers each id from a table and counts its runs.
class CannedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDBDFunc([this](const std::string& id, const std::string&, const EncryptionParams&) {
      runs_.fetch_add(1);
      auto it = replies_.find(id);
      return it == replies_.end() ? ToolOutput{"boom", base::Error::New("exit status 3")} : ToolOutput{it->second, {}};
    });
  }
  void TearDown() override { SetDBDFunc({}); }

  std::map<std::string, std::string> replies_;
  std::atomic<int> runs_{0};
  const EncryptionParams params_{"/no/cellarlist", "", "/no/config", ""};
};

TEST_F(CannedTool, LookupMapsCipherDecodesAndCaches) {
  replies_["k1"] = Reply("k1", "raw-aes-gcm", base::Base64Encode(kKey32));
  auto dek = GetDataEncryptionKey("k1", "/deks", params_);
  ASSERT_TRUE(dek) << dek.error().Message();
  EXPECT_EQ(dek->id, "k1");
  EXPECT_EQ(dek->cipher, "AES-256-GCM");
  EXPECT_EQ(dek->key, kKey32);
  ASSERT_TRUE(GetDataEncryptionKey("k1", "/deks", params_));
  EXPECT_EQ(runs_.load(), 1);
}

TEST_F(CannedTool, LookupFailuresAreNotCached) {
  replies_["chacha"] = Reply("chacha", "chacha", base::Base64Encode(kKey32));
  replies_["absent"] = R"({"someone-else": {"result": "raw-aes-gcm", "response": {"key": "c2VjcmV0"}}})";
  replies_["notjson"] = "oops";
  replies_["badkey"] = Reply("badkey", "raw-aes-gcm", "!!!");
  replies_["badtype"] = R"({"badtype": {"result": 5}})";
  struct Case {
    std::string id, want;
  } cases[] = {
      {"chacha", R"(unknown cipher "chacha")"},
      {"notjson", R"(failed to unmarshal DEK output for key "notjson": )"},
      {"badtype", R"(failed to unmarshal DEK output for key "badtype": result is not a string)"},
      {"badkey", R"(failed to base64 decode key "badkey": illegal base64 data at input byte 0)"},
      {"failing", "failed running cellarlist for key \"failing\": exit status 3\ncommand output: boom"},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto dek = GetDataEncryptionKey(c.id, "/deks", params_);
      ASSERT_FALSE(dek) << c.id;
      EXPECT_THAT(dek.error().Message(), ::testing::StartsWith(c.want));
    }
  }
  EXPECT_EQ(runs_.load(), 2 * static_cast<int>(std::size(cases)));

  auto absent = GetDataEncryptionKey("absent", "/deks", params_);
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().Message(), HasSubstr("\"absent\""));
  EXPECT_THAT(absent.error().Message(), Not(HasSubstr("c2VjcmV0")));
  EXPECT_THAT(absent.error().Message(), Not(HasSubstr("someone-else")));

  EXPECT_EQ(GetDataEncryptionKey("k1", "/deks", std::nullopt).error().Message(), "encryption parameters are required");
}

TEST_F(CannedTool, CallbackGivesCachedMallocRecords) {
  replies_["cb1"] = Reply("cb1", "raw-aes-gcm", base::Base64Encode(kKey32));
  SetDefaultEncryptionParams(params_);
  auto cache = std::make_shared<KeyCache>("/deks");
  Handle h = NewHandle(cache);
  EngineKey* rec = getEncryptionKeyCb({"cb1", 3}, &h);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->id, "cb1");
  EXPECT_STREQ(rec->cipher, "AES-256-GCM");
  EXPECT_EQ(std::vector<uint8_t>(rec->key.data, rec->key.data + rec->key.len), kKey32);
  EXPECT_EQ(getEncryptionKeyCb({"cb1", 3}, &h), rec);
  EXPECT_EQ(runs_.load(), 1);

  Messages msgs;
  EXPECT_EQ(getEncryptionKeyCb({"missing", 7}, &h), nullptr);
  EXPECT_EQ(msgs.Text(), "Warning: failed to decrypt encrypted bucket data, see logs for more details\n");

  SetDefaultEncryptionParams(std::nullopt);
  DeleteHandle(h);
}

TEST(KeyCallback, HandleWithoutKeyCacheWarns) {
  Messages msgs;
  Handle not_cache = NewHandle(std::string("not a cache"));
  Handle gone = NewHandle(std::make_shared<KeyCache>("/deks"));
  DeleteHandle(gone);
  EXPECT_EQ(getEncryptionKeyCb({"k", 1}, &not_cache), nullptr);
  EXPECT_EQ(getEncryptionKeyCb({"k", 1}, &gone), nullptr);
  EXPECT_EQ(getEncryptionKeyCb({"k", 1}, nullptr), nullptr);
  std::string want;
  for (int i = 0; i < 3; ++i) want += "Warning: could not get key cache\n";
  EXPECT_EQ(msgs.Text(), want);
  DeleteHandle(not_cache);
}

TEST(MockKeyCallback, KeyComesFromSettings) {
  Messages msgs;
  unsetenv("OV_MOCK_ENCRYPTION_KEY_ID");
  unsetenv("OV_MOCK_ENCRYPTION_KEY");
  EXPECT_EQ(mockGetEncryptionKeyCb({nullptr, 0}, nullptr), nullptr);
  EXPECT_THAT(msgs.Text(), ::testing::StartsWith("failed to decode key: "));

  setenv("OV_MOCK_ENCRYPTION_KEY_ID", "0b7e6c62-1b8d-4e2e-9a57-3c2f0d9a4e11", 1);
  setenv("OV_MOCK_ENCRYPTION_KEY", base::Base64Encode(kKey32).c_str(), 1);
  EngineKey* a = mockGetEncryptionKeyCb({"ignored", 7}, nullptr);
  EngineKey* b = mockGetEncryptionKeyCb({nullptr, 0}, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_STREQ(a->id, "0b7e6c62-1b8d-4e2e-9a57-3c2f0d9a4e11");
  EXPECT_STREQ(a->cipher, "AES-256-GCM");
  EXPECT_EQ(std::vector<uint8_t>(a->key.data, a->key.data + a->key.len), kKey32);
  unsetenv("OV_MOCK_ENCRYPTION_KEY_ID");
  unsetenv("OV_MOCK_ENCRYPTION_KEY");
}

TEST(KeyCallback, ExportedByName) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "getEncryptionKeyCb"), reinterpret_cast<void*>(&getEncryptionKeyCb));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "mockGetEncryptionKeyCb"), reinterpret_cast<void*>(&mockGetEncryptionKeyCb));
}

// The real runner over a script standing in for the key tool: it records its arguments, one per
// line, and answers what the test put beside it.
class ScriptTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = dir_.Path("cellarlist");
    std::ofstream(tool_) << "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\n"
                            "cat \"$d/reply\"\nif [ -f \"$d/stderr\" ]; then cat \"$d/stderr\" >&2; exit 4; fi\n";
    chmod(tool_.c_str(), 0755);
  }
  void Put(const std::string& name, const std::string& text) { std::ofstream(dir_.Path(name)) << text; }
  std::vector<std::string> Args() {
    std::ifstream in(dir_.Path("args"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  toolshed::testutil::TempDir dir_{"tw-dek"};
  std::string tool_;
};

TEST_F(ScriptTool, RunsWithExactArguments) {
  Put("reply", Reply("sk1", "raw-aes-gcm", base::Base64Encode(kKey32)));
  auto dek = GetDataEncryptionKey("sk1", "/deks dir", EncryptionParams{tool_, "", "/etc/sb.cfg", ""});
  ASSERT_TRUE(dek) << dek.error().Message();
  EXPECT_EQ(dek->key, kKey32);
  EXPECT_EQ(Args(), (std::vector<std::string>{"-w", "/deks dir", "-k", "sk1", "-c", "/etc/sb.cfg"}));

  // No shell: the id reaches the tool as one argument, untouched.
  const std::string odd = "$(touch pwned); x";
  ToolOutput out = RunCellarlist(odd, "/w", EncryptionParams{tool_, "/bin/sb", "/c", "pw"});
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(Args(), (std::vector<std::string>{"-w", "/w", "-k", odd, "-c", "/c", "-g", "/bin/sb", "-p", "pw"}));
}

TEST_F(ScriptTool, OutputAndErrorsTogether) {
  Put("reply", "to stdout\n");
  Put("stderr", "to stderr\n");
  ToolOutput out = RunCellarlist("k", "/w", EncryptionParams{tool_, "", "/c", ""});
  EXPECT_EQ(out.error.Message(), "exit status 4");
  EXPECT_EQ(out.output, "to stdout\nto stderr\n");

  ToolOutput missing = RunCellarlist("k", "/w", EncryptionParams{dir_.Path("absent"), "", "/c", ""});
  EXPECT_THAT(missing.error.Message(), HasSubstr("fork/exec"));
}

// Under ThreadSanitizer: the library may ask from several threads at once.
TEST_F(CannedTool, ConcurrentCallbacks) {
  for (int i = 0; i < 4; ++i) replies_[fmt::format("c{}", i)] = Reply(fmt::format("c{}", i), "raw-aes-gcm", base::Base64Encode(kKey32));
  SetDefaultEncryptionParams(params_);
  Handle h = NewHandle(std::make_shared<KeyCache>("/deks"));
  std::vector<std::thread> threads;
  std::atomic<int> nulls{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string id = fmt::format("c{}", (t + i) % 4);
        if (getEncryptionKeyCb({id.data(), id.size()}, &h) == nullptr) nulls.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(nulls.load(), 0);
  SetDefaultEncryptionParams(std::nullopt);
  DeleteHandle(h);
}

}  // namespace
}  // namespace backup::value::storageengine
