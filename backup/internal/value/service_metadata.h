// The metadata records that the cluster's services return from their backup endpoints and take at
// their restore endpoints, and the query statements a restore sends. A record goes from a
// service's reply to a later request unchanged: members whose content this system does not
// interpret are kept as raw JSON and written back as they were read (compact JSON comes back byte
// for byte; whitespace is dropped and <, >, & inside strings are escaped, as the JSON writer
// always does). Lists that a reply may give as null are optional, so null and [] both survive a
// round trip; keys of the member-name maps are written in ascending order.
//
// Thread safety: plain values without locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "backup/internal/value/stats.h"

namespace backup::value {

struct ClusterAnalyticsResult {
  base::RawMessage dataverse;
  std::optional<std::vector<base::RawMessage>> synonyms;

  friend bool operator==(const ClusterAnalyticsResult&, const ClusterAnalyticsResult&) = default;
  static constexpr std::string_view kGoName = "value.ClusterAnalyticsResult";
  static constexpr auto kFields = std::make_tuple(base::F("Dataverse", &ClusterAnalyticsResult::dataverse, "dataverse"),
                                                  base::F("Synonyms", &ClusterAnalyticsResult::synonyms, "synonyms"));
};

struct ClusterAnalytics {
  uint64_t version = 0;
  std::optional<std::vector<ClusterAnalyticsResult>> results;

  friend bool operator==(const ClusterAnalytics&, const ClusterAnalytics&) = default;
  static constexpr std::string_view kGoName = "value.ClusterAnalytics";
  static constexpr auto kFields = std::make_tuple(base::F("Version", &ClusterAnalytics::version, "version"),
                                                  base::F("Results", &ClusterAnalytics::results, "results"));
};

struct BucketAnalyticsResult {
  base::RawMessage dataverse;
  std::optional<std::vector<base::RawMessage>> datasets;

  friend bool operator==(const BucketAnalyticsResult&, const BucketAnalyticsResult&) = default;
  static constexpr std::string_view kGoName = "value.BucketAnalyticsResult";
  static constexpr auto kFields = std::make_tuple(base::F("Dataverse", &BucketAnalyticsResult::dataverse, "dataverse"),
                                                  base::F("Datasets", &BucketAnalyticsResult::datasets, "datasets"));
};

struct BucketAnalytics {
  uint64_t version = 0;
  std::optional<std::vector<BucketAnalyticsResult>> results;

  friend bool operator==(const BucketAnalytics&, const BucketAnalytics&) = default;
  static constexpr std::string_view kGoName = "value.BucketAnalytics";
  static constexpr auto kFields = std::make_tuple(base::F("Version", &BucketAnalytics::version, "version"),
                                                  base::F("Results", &BucketAnalytics::results, "results"));
};

// One eventing function, by member name.
using Event = std::map<std::string, base::RawMessage>;
using Events = std::vector<Event>;

using QueryMetaData = std::map<std::string, base::RawMessage>;

struct GSIIndexes {
  uint64_t version = 0;
  std::string code;
  std::string error;
  base::RawMessage result;

  friend bool operator==(const GSIIndexes&, const GSIIndexes&) = default;
  static constexpr std::string_view kGoName = "value.GSIIndexes";
  static constexpr auto kFields = std::make_tuple(
      base::F("Version", &GSIIndexes::version, "version,omitempty"), base::F("Code", &GSIIndexes::code, "code,omitempty"),
      base::F("Error", &GSIIndexes::error, "error,omitempty"), base::F("Result", &GSIIndexes::result, "result,omitempty"));
};

struct FullTextIndex {
  std::string name;
  base::RawMessage param;
  base::RawMessage plan_params;
  std::string source_name;
  base::RawMessage source_params;
  std::string source_type;
  std::string type;

  friend bool operator==(const FullTextIndex&, const FullTextIndex&) = default;
  static constexpr std::string_view kGoName = "value.FullTextIndex";
  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &FullTextIndex::name, "name"), base::F("Param", &FullTextIndex::param, "params"),
      base::F("PlanParams", &FullTextIndex::plan_params, "planParams"),
      base::F("SourceName", &FullTextIndex::source_name, "sourceName,omitempty"),
      base::F("SourceParams", &FullTextIndex::source_params, "sourceParams"),
      base::F("SourceType", &FullTextIndex::source_type, "sourceType"), base::F("Type", &FullTextIndex::type, "type"));
};

// A design document with its views.
struct DDoc {
  std::string id;
  std::string rev;
  base::RawMessage views;

  friend bool operator==(const DDoc&, const DDoc&) = default;
  static constexpr std::string_view kGoName = "value.DDoc";
  static constexpr auto kFields = std::make_tuple(base::F("ID", &DDoc::id, "id"), base::F("Rev", &DDoc::rev, "rev"),
                                                  base::F("Views", &DDoc::views, "json"));
};

struct QERVAQuery {
  std::string statement;
  std::string args;

  friend bool operator==(const QERVAQuery&, const QERVAQuery&) = default;
  static constexpr std::string_view kGoName = "value.QERVAQuery";
  static constexpr auto kFields = std::make_tuple(base::F("Statement", &QERVAQuery::statement, "statement"),
                                                  base::F("Args", &QERVAQuery::args, "args"));
};

struct Users {
  std::string version;
  std::optional<std::vector<base::RawMessage>> users;
  std::optional<std::vector<base::RawMessage>> groups;

  friend bool operator==(const Users&, const Users&) = default;
  static constexpr std::string_view kGoName = "value.Users";
  static constexpr auto kFields = std::make_tuple(base::F("Version", &Users::version, "version"),
                                                  base::F("Users", &Users::users, "users"),
                                                  base::F("Groups", &Users::groups, "groups"));
};

struct UsersDescription {
  std::string name;
  std::string domain;

  friend bool operator==(const UsersDescription&, const UsersDescription&) = default;
  static constexpr std::string_view kGoName = "value.UsersDescription";
  static constexpr auto kFields = std::make_tuple(base::F("Name", &UsersDescription::name, "name,omitempty"),
                                                  base::F("Domain", &UsersDescription::domain, "domain,omitempty"));
};

// The reply to a users-and-groups restore. Stats is optional so that an absent record is left out,
// as every other member is when empty.
struct UserRestoreResponse {
  std::optional<UsersStats> stats;
  std::vector<UsersDescription> users_skipped;
  std::vector<UsersDescription> users_overwritten;
  std::vector<std::string> groups_skipped;
  std::vector<std::string> groups_overwritten;

  friend bool operator==(const UserRestoreResponse&, const UserRestoreResponse&) = default;
  static constexpr std::string_view kGoName = "value.UserRestoreResponse";
  static constexpr auto kFields = std::make_tuple(
      base::F("Stats", &UserRestoreResponse::stats, "stats,omitempty"),
      base::F("UsersSkipped", &UserRestoreResponse::users_skipped, "usersSkipped,omitempty"),
      base::F("UsersOverwritten", &UserRestoreResponse::users_overwritten, "usersOverwritten,omitempty"),
      base::F("GroupsSkipped", &UserRestoreResponse::groups_skipped, "groupsSkipped,omitempty"),
      base::F("GroupsOverwritten", &UserRestoreResponse::groups_overwritten, "groupsOverwritten,omitempty"));
};

}  // namespace backup::value
