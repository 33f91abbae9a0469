// Service metadata records pass from a service's reply to a later request unchanged.
#include "backup/internal/value/service_metadata.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace backup::value {
namespace {

// Reads text into a fresh T and writes it again.
template <class T>
std::string Rewrite(const std::string& text) {
  T v{};
  auto r = base::Unmarshal(text, v);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  auto out = base::Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

TEST(ServiceMetadata, RawMembersComeBackByteForByte) {
  // Uninterpreted members keep their exact text: number spellings, escapes, key order, nulls, and
  // null lists apart from empty ones.
  const std::string cluster_analytics =
      R"({"version":2,"results":[{"dataverse":{"DataverseName":"s\u00e9","Timestamp":"1.0e2","z":1,"a":[]},)"
      R"("synonyms":null},{"dataverse":null,"synonyms":[{"n":1.50},[],"x"]}]})";
  EXPECT_EQ(Rewrite<ClusterAnalytics>(cluster_analytics), cluster_analytics);
  EXPECT_EQ(Rewrite<ClusterAnalytics>(R"({"version":0,"results":null})"), R"({"version":0,"results":null})");

  const std::string bucket_analytics =
      R"({"version":18446744073709551615,"results":[{"dataverse":"Default","datasets":[]}]})";
  EXPECT_EQ(Rewrite<BucketAnalytics>(bucket_analytics), bucket_analytics);

  const std::string gsi = R"({"version":1,"code":"success","result":{"indexes":[{"name":"#primary","n":1E3}]}})";
  EXPECT_EQ(Rewrite<GSIIndexes>(gsi), gsi);
  EXPECT_EQ(Rewrite<GSIIndexes>("{}"), "{}") << "every key left out when empty";

  const std::string fts = R"({"name":"idx","params":{"mapping":{"default_analyzer":"standard"}},"planParams":null,)"
                          R"("sourceParams":{},"sourceType":"quillon","type":"fulltext-index"})";
  EXPECT_EQ(Rewrite<FullTextIndex>(fts), fts);

  const std::string ddoc = R"({"id":"_design/dev_x","rev":"1-abc","json":{"views":{"v":{"map":"function(d){}"}}}})";
  EXPECT_EQ(Rewrite<DDoc>(ddoc), ddoc);

  const std::string users = R"({"version":"7.6.0","users":[{"id":"u","roles":[]}],"groups":null})";
  EXPECT_EQ(Rewrite<Users>(users), users);

  const std::string query = R"j({"statement":"CREATE INDEX i ON b(x)","args":"[]"})j";
  EXPECT_EQ(Rewrite<QERVAQuery>(query), query);

  // Map records are written with their keys in ascending order, values untouched.
  EXPECT_EQ(Rewrite<Events>(R"([{"settings":{"dcp_stream_boundary":"everything"},"appname":"f","depcfg":[1,2]}])"),
            R"([{"appname":"f","depcfg":[1,2],"settings":{"dcp_stream_boundary":"everything"}}])");
  EXPECT_EQ(Rewrite<QueryMetaData>(R"({"z":true,"a":{"k":"v"}})"), R"({"a":{"k":"v"},"z":true})");
}

TEST(ServiceMetadata, AbsentMembers) {
  // A missing raw member is written as null; optional texts and descriptions are left out.
  EXPECT_EQ(Rewrite<FullTextIndex>(R"({"name":"idx"})"),
            R"({"name":"idx","params":null,"planParams":null,"sourceParams":null,"sourceType":"","type":""})");
  EXPECT_EQ(Rewrite<DDoc>("{}"), R"({"id":"","rev":"","json":null})");
  EXPECT_EQ(Rewrite<UsersDescription>(R"({"name":"u"})"), R"({"name":"u"})");
  EXPECT_EQ(Rewrite<UsersDescription>(R"({"name":"","domain":"local"})"), R"({"domain":"local"})");
  EXPECT_EQ(Rewrite<UserRestoreResponse>("{}"), "{}");
  EXPECT_EQ(Rewrite<UserRestoreResponse>(
                R"({"stats":{"usersCreated":2},"usersSkipped":[{"name":"u","domain":"local"}],"groupsOverwritten":["g"]})"),
            R"({"stats":{"usersCreated":2},"usersSkipped":[{"name":"u","domain":"local"}],"groupsOverwritten":["g"]})");
}

}  // namespace
}  // namespace backup::value
