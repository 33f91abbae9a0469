/*
 * Checks the name patterns against tables of names that must and must not match, then the text
 * that capture groups return. The rejected names are mostly near misses: a missing number, a wrong
 * extension, or extra text before or after an otherwise good name.
 */
#include "backup/internal/value/regex.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace backup::value {
namespace {

// One pattern with its sample names. The pattern is held by pointer because Pattern cannot be
// copied.
struct RegexCase {
  const Pattern* pattern;
  std::vector<std::string> match, no_match;
};

TEST(Patterns, MatchWholeNamesOnly) {
  // A new pattern needs at least one entry in its match list, because the newline check in the
  // loop below reuses the first one.
  const std::vector<RegexCase> cases = {
      {&RegexCollectLogsFile, {"keelmaster-collectinfo-node1-2024.zip"},
       {"keelmaster-collectinfo-.zip", "keelmaster-collectinfo-a.zip.part", "x-keelmaster-collectinfo-a.zip"}},
      {&RegexRavelstoreFile, {"0.ravel.1", "1023.ravel.17"}, {".ravel.1", "12.ravel.", "12.ravelx1", "a.ravel.1"}},
      {&RegexVorrikShardDir, {"vorrik.0", "vorrik.12"}, {"vorrik.", "vorrik.1a", "vorrikx1", "old-vorrik.1"}},
      {&RegexFailoverFile, {"failoverlog_0.fol", "failoverlog_1023.fol"},
       {"failoverlog_.fol", "failoverlog_1.fol.tmp", "failoverlog_x.fol"}},
      {&RegexTarnwickShard, {"shard_0.tnwk.1"}, {"shard_0.tnwk.", "shard_.tnwk.1", "shard_0.sqlite.1"}},
      {&RegexLogfile, {"backup-0.log", "backup-12.log"}, {"backup-.log", "backup-1.log.gz", "restore-1.log"}},
      {&RegexObjectStoreLockfile,
       {"lock-0123abcd-4567-89ab-cdef-0123456789ab.lk", "lock-0123ABCD-4567-89AB-CDEF-0123456789AB.lk"},
       {"lock-0123abcd-4567-89ab-cdef-0123456789a.lk",   // last group of 11
        "lock-0123abcd-4567-89ab-cdef-0123456789abc.lk",  // last group of 13
        "lock-0123abcg-4567-89ab-cdef-0123456789ab.lk", "lock-0123abcd456789abcdef0123456789ab.lk"}},
      {&RegexPlan, {"plan.json"}, {"plan.json.tmp", "planxjson", "old-plan.json"}},
      {&RegexRangeFile, {"range_0.json", "range_1023.json", "range_007.json"},
       {"range_.json", "range_1.json.tmp", "Range_1.json", "range_1xjson", "range_-1.json"}},
      {&RegexThrennDataStore, {"data_0.threnn.1"}, {"data_0.threnn", "data_0.sqlite.1"}},
      {&RegexThrennIndex, {"index_3.sqlite.0"}, {"index_3.threnn.0", "index_.sqlite.0"}},
      {&RegexSQLiteShard, {"shard_3.sqlite.0"}, {"shard_3.sqlite", "shard_3.tnwk.0"}},
      {&RegexServiceDirectory, {".brisk-a", ".brisk-x|y", ".brisk-node-1.old", ".brisk-_"},
       {".brisk-", "brisk-a", "x.brisk-a", ".brisk-.a"}},
      {&RegexSnapshotFile, {"snapshot_0.snp"}, {"snapshot_.snp", "snapshot_0.snp.1"}},
      {&RegexStatsFile, {"stats_12.json"}, {"stats_.json", "stats_1.json~"}},
      {&RegexSyncMarker, {".syncing"}, {"syncing", ".syncing.old", "x.syncing"}},
      {&RegexUploadManifest, {"upload_manifest_3.json.7"},
       {"s3_upload_manifest_3.json.7", "upload_manifest_3.json", "upload_manifest_.json.7"}},
      {&RegexUploadManifests, {"upload_manifest_3.json.7", "s3_upload_manifest_3.json.7"},
       {"s4_upload_manifest_3.json.7", "s3_upload_manifest_3.json"}},
  };
  for (const RegexCase& c : cases) {
    // The pattern and the name are printed on failure, since the line number alone would not tell
    // which row of the table broke.
    for (const std::string& name : c.match) EXPECT_TRUE(c.pattern->MatchString(name)) << c.pattern->String() << " " << name;
    for (const std::string& name : c.no_match)
      EXPECT_FALSE(c.pattern->MatchString(name)) << c.pattern->String() << " " << name;
    // "$" is the end of the text, not a line end.
    if (c.pattern != &RegexServiceDirectory) {
      // RegexServiceDirectory is left out because it has no end anchor: ".brisk-a" followed by a
      // newline still matches it.
      EXPECT_FALSE(c.pattern->MatchString(c.match.front() + "\n")) << c.pattern->String();
    }
  }
}

TEST(Patterns, RangeFileGivesTheVBucketText) {
  // The expected ids are texts, not numbers: "007" must come back as it stands, where a parsed
  // number would give 7.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"range_0.json", "0"}, {"range_1023.json", "1023"}, {"range_007.json", "007"}};
  for (const auto& [name, vbucket] : cases) {
    // The views in got point into name, which is an element of cases and so outlives the checks
    // below.
    const std::vector<std::string_view> got = RegexRangeFile.FindStringSubmatch(name);
    // An ASSERT, since indexing got[1] below would be out of range if the match had failed.
    ASSERT_EQ(got.size(), 2u) << name;
    EXPECT_EQ(got[0], name);
    EXPECT_EQ(got[1], vbucket);
  }
  // With no digits there is no match and the list has no entries, whereas a match gives at least
  // the whole text at index 0.
  EXPECT_TRUE(RegexRangeFile.FindStringSubmatch("range_.json").empty());

  // An optional group that takes no part gives an empty view.
  const std::vector<std::string_view> plain = RegexUploadManifests.FindStringSubmatch("upload_manifest_1.json.2");
  // The size is 2 although (s3_)? took no part: it follows the groups in the pattern, not the
  // groups that matched.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1], "");
}

}  // namespace
}  // namespace backup::value
