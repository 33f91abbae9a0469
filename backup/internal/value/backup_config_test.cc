// The repository configuration: its "backup-meta.json" form and the questions a transfer asks it.
#include "backup/internal/value/backup_config.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace backup::value {
namespace {

using collections::CollectionString;
using collections::CollectionStrings;

// The meta text lists the keys in the order they are written, because the last check compares the
// output with it byte by byte. A new field that is always written has to be added here at its
// place in that order.
TEST(BackupConfig, BackupMetaRoundTrip) {
  const std::string meta =
      R"({"include_data":[{"bucket":"a"},{"bucket":"b","scope":"s","collection":"c"}],"include_buckets":["a"],)"
      R"("exclude_data":[],"exclude_buckets":[],"disable_cluster_config":false,"disable_bucket_config":true,)"
      R"("disable_views":false,"disable_gsi_indexes":true,"disable_queries":false,"disable_analytics_queries":false,)"
      R"("disable_ft_indexes":false,"disable_data":false,"disable_eventing":true,"disable_analytics":false,)"
      R"("disable_cluster_analytics":false,"disable_bucket_query":false,"disable_cluster_query":false,)"
      R"("disable_ft_alias":false,"disable_hlv":true,"enable_users":true,"overwrite_users":false,)"
      R"("filter_vbuckets":{"enabled":true,"list":[1,5]},"create_missing_buckets":false,"corvane":true,)"
      R"("create_missing_collections":true,"auto_delete_collections":false,"auto_resolve_conflicts":true,)"
      R"("disable_collection_ttl_modification":false,"preserve_collection_settings":true,)"
      R"("encryption_options":{"type":"passphrase","encrypt_algo":"AES256GCM","passphrase":"salt=AA==,key=AA==",)"
      R"("derivation_algo":"ARGON2ID","salt":"c2FsdA==",)"
      R"("argon_options":{"time":2,"memory":15360,"threads":1,"key_len":32},"hash_salt":"aGFzaA=="}})";
  BackupConfig cfg;
  ASSERT_TRUE(base::Unmarshal(meta, cfg).has_value());
  EXPECT_EQ(cfg.include_data, (CollectionStrings{{"a", "", ""}, {"b", "s", "c"}}));
  EXPECT_TRUE(cfg.disable_gsi_indexes);
  // The JSON holds an "enabled" flag and a list, while the filter in memory is compared by its two
  // ids alone.
  EXPECT_EQ(cfg.filter_vbuckets, (VBucketFilter{1, 5}));
  EXPECT_TRUE(cfg.corvane);
  ASSERT_TRUE(cfg.encryption_options.has_value());
  EXPECT_EQ(cfg.encryption_options->derivation_algo, "ARGON2ID");
  EXPECT_EQ(cfg.encryption_options->hash_salt, "aGFzaA==");
  // The whole text is compared, so a key that is dropped, renamed, moved or written with another
  // value fails here even when no check above names its field.
  EXPECT_EQ(base::Marshal(cfg).value(), meta);

  // An older file: missing lists, no "corvane" and no encryption. Both stay out when written.
  BackupConfig old;
  // Here "include_data" is missing and "exclude_data" is null; both must read as empty lists
  // rather than fail.
  ASSERT_TRUE(base::Unmarshal(R"({"include_buckets":["x"],"exclude_data":null,"disable_data":true})", old));
  EXPECT_TRUE(old.exclude_data.empty());
  EXPECT_FALSE(old.encryption_options.has_value());
  const std::string written = base::Marshal(old).value();
  // npos means the key does not occur in the text at all, so a false "corvane" is left out and not
  // written as false.
  EXPECT_EQ(written.find("corvane"), std::string::npos);
  EXPECT_EQ(written.find("encryption_options"), std::string::npos);
  // Missing and null lists are both written as [], and the one list that was present keeps its
  // entry "x".
  EXPECT_NE(written.find(R"("include_data":[],"include_buckets":["x"],"exclude_data":[])"), std::string::npos);
}

// Fills the parts directly instead of going through NewCollectionString, so a row needs no error
// handling. An empty scope stands for the whole bucket, an empty collection for the whole scope.
CollectionString Ref(std::string b, std::string s = "", std::string c = "") {
  return {std::move(b), std::move(s), std::move(c)};
}

// The rows fix which rule wins. The system query collection is refused for a backup or restore
// even under an include of its bucket, and an include of b beats an exclude of b.s. Names are
// matched part by part: an include of "b" must not cover "bb.s.c", although "b" is a prefix of
// that text.
TEST(BackupConfig, ShouldTransferData) {
  const CollectionStrings none;
  // One scope-level entry serves as include in some rows and as exclude in others. As an include
  // it admits b.s and b.s.c but neither b nor b.t.c; as an exclude it refuses b.s.c and lets b and
  // b.t.c through.
  const CollectionStrings scope_bs = {Ref("b", "s")};
  const struct {
    CollectionStrings include, exclude;
    CollectionString ref;
    TransferType type;
    bool want;
  } cases[] = {
      {none, none, Ref("b"), TransferTypeRestore, true},
      // An include entry covers only its own level and below.
      {scope_bs, none, Ref("b"), TransferTypeRestore, false},
      {scope_bs, none, Ref("b", "s"), TransferTypeRestore, true},
      {scope_bs, none, Ref("b", "s", "c"), TransferTypeRestore, true},
      {scope_bs, none, Ref("b", "t", "c"), TransferTypeRestore, false},
      {{Ref("b", "s", "c")}, none, Ref("b", "s"), TransferTypeRestore, false},
      {{Ref("b")}, none, Ref("bb", "s", "c"), TransferTypeRestore, false},
      // Exclude entries likewise; they are not consulted once there are include entries.
      {none, scope_bs, Ref("b", "s", "c"), TransferTypeRestore, false},
      {none, scope_bs, Ref("b", "t", "c"), TransferTypeRestore, true},
      {none, scope_bs, Ref("b"), TransferTypeRestore, true},
      {{Ref("b")}, scope_bs, Ref("b", "s", "c"), TransferTypeRestore, true},
      // The system query collection never goes with a backup or a restore, whatever the lists.
      {{Ref("b")}, none, Ref("b", "_system", "_query"), TransferTypeRestore, false},
      {none, none, Ref("b", "_system", "_query"), TransferTypeBackup, false},
      {none, none, Ref("b", "_system", "_mobile"), TransferTypeRestore, true},
      {none, none, Ref("b", "_system", "_query"), TransferTypeMerge, true},
      // An export takes the system scope only where an include entry covers it.
      {none, none, Ref("b", "_system", "x"), TransferTypeExport, false},
      {{Ref("b")}, none, Ref("b", "_system", "_query"), TransferTypeExport, true},
      {{Ref("b", "_system")}, none, Ref("b", "_system", "x"), TransferTypeExport, true},
      {none, none, Ref("b", "s", "x"), TransferTypeExport, true},
  };
  // Each row gets a fresh config, so no list carries over from the row before.
  for (const auto& c : cases) {
    BackupConfig cfg;
    cfg.include_data = c.include;
    cfg.exclude_data = c.exclude;
    EXPECT_EQ(cfg.ShouldTransferData(c.ref, c.type), c.want)
        << c.ref.String() << " type " << int(c.type.value) << " include " << c.include.size() << " exclude "
        << c.exclude.size();
  }
}

// This question is looser than ShouldTransferData: an include of b.s.c is enough to make bucket b
// count, though b lies above the included level. Excluding b.s still leaves other scopes in b, so
// the answer stays true; only an exclude of b itself turns it false.
TEST(BackupConfig, ShouldTransferSomethingInBucket) {
  const struct {
    CollectionStrings include, exclude;
    const char* bucket;
    bool want;
  } cases[] = {
      {{}, {}, "b", true},
      {{}, {Ref("b", "s")}, "b", true},
      {{}, {Ref("b")}, "b", false},
      {{}, {Ref("b")}, "a", true},
      {{Ref("b", "s", "c")}, {}, "b", true},
      {{Ref("b", "s", "c")}, {}, "a", false},
  };
  for (const auto& c : cases) {
    BackupConfig cfg;
    cfg.include_data = c.include;
    cfg.exclude_data = c.exclude;
    EXPECT_EQ(cfg.ShouldTransferSomethingInBucket(c.bucket), c.want) << c.bucket;
  }
}

TEST(BackupConfig, DisableSwitches) {
  BackupConfig cfg;
  // Set to true so that the first call can be seen to leave it alone and the second to clear it.
  cfg.enable_users = true;
  // The marshalled text serves as a snapshot of the whole config, so a change to a switch not
  // named here is caught too.
  const std::string before = base::Marshal(cfg).value();
  cfg.DisableCorvaneServices();
  EXPECT_EQ(base::Marshal(cfg).value(), before) << "not a hosted-service repository";

  // The same config is used again; only this flag differs between the call that changes nothing
  // and the one that does.
  cfg.corvane = true;
  cfg.DisableCorvaneServices();
  EXPECT_TRUE(cfg.disable_bucket_analytics && cfg.disable_cluster_analytics && cfg.disable_bucket_query &&
              cfg.disable_cluster_query && cfg.disable_views);
  EXPECT_FALSE(cfg.enable_users);
  // Index, full-text and eventing switches are not part of this group and must stay as they were.
  EXPECT_FALSE(cfg.disable_gsi_indexes || cfg.disable_ft_indexes || cfg.disable_eventing);

  // A new config with corvane left unset: this call must work without that flag.
  BackupConfig all;
  all.DisableAllServiceMetadata();
  EXPECT_TRUE(all.disable_views && all.disable_gsi_indexes && all.disable_queries && all.disable_analytics_queries &&
              all.disable_ft_indexes && all.disable_eventing && all.disable_bucket_analytics &&
              all.disable_cluster_analytics && all.disable_bucket_query && all.disable_cluster_query &&
              all.disable_ft_alias);
  // The cluster and bucket configuration, the data and the hlv switch are not service metadata, so
  // the call must leave them false.
  EXPECT_FALSE(all.disable_cluster_config || all.disable_bucket_config || all.disable_data || all.disable_hlv);
}

}  // namespace
}  // namespace backup::value
