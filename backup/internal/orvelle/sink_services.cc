// The cluster sink's service-metadata and statement operations (sink.h) and their rules
// (sink_services.h).
#include "backup/internal/orvelle/sink_services.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/internal/orvelle/rest/errors.h"
#include "backup/internal/orvelle/sink.h"
#include "backup/internal/orvelle/statements.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plumelog/plumelog.h"
#include "toolshed/errors/util/util.h"
#include "toolshed/orvelle/rest/errors.h"
#include "toolshed/orvelle/rest/request.h"

namespace backup::orvelle {
namespace {

namespace trest = toolshed::orvelle::rest;

// Sends a backup's service metadata and statements to the cluster, and turns failures that only
// mean the target cannot take them into logged successes. The metadata operations return early on
// empty input, make their REST request and mostly end in afterRequest, which applies
// handleServiceError; SetUsers applies that rule itself because it also has a reply to evaluate.
// The statement operations first ask the REST client whether the needed services exist, then run
// the statements and filter the result through an outcome function. The user statistics are the
// only sink state changed here.
constexpr std::string_view kWho = "Sink";

// The common ending of every metadata operation: a request's failure is tolerated by the
// service-error rule, or returned under context.
base::Error afterRequest(const base::Error& err, std::string_view what, std::string_view context) {
  // Success and a tolerated failure both come back as no error, so the caller cannot tell them
  // apart; only the log shows that something was left out.
  if (!err || handleServiceError(err, kWho, what)) return {};
  return base::Wrap(context, err);
}

// The outcome lines of one action: the users' names and the groups, each as user data.
void logUsersStats(std::string_view action, const std::vector<value::UsersDescription>& users,
                   const std::vector<std::string>& groups) {
  // The caller logs when either the user or the group count is above zero, so one of the lists may
  // be empty and its line is then left out.
  if (!users.empty()) {
    std::vector<std::string> names;
    names.reserve(users.size());
    for (const value::UsersDescription& u : users) names.push_back(u.name);
    plumelog::Log("(REST) Restore has {} these users: '{}'.", action,
                  plumelog::Tag(plumelog::UserData, fmt::format("{}", fmt::join(names, ", "))));
  }
  // The reply cannot tell an empty group list from none: only a non-empty one is written.
  if (!groups.empty())
    plumelog::Log("(REST) Restore has {} these groups: '{}'.", action,
                  plumelog::Tag(plumelog::UserData, fmt::format("{}", fmt::join(groups, ", "))));
}

// The services the statements need are there; false (with the warning) when one is missing.
// Failures to look a service up other than its absence are left to the statements themselves.
bool serviceRuns(rest::Client& client, const trest::Service& service, const char* warning) {
  // Only the kind of failure matters here; the host itself is not used.
  base::Result<std::string> host = client.GetServiceHost(service);
  if (host || !trest::IsServiceNotAvailable(host.error())) return true;
  // The warning is passed as an argument, not as the format, so braces in it would be printed as
  // they are.
  plumelog::Warnf("{}", warning);
  return false;
}

}  // namespace

// Tolerates exactly two kinds of failure: a service that is not available and one that is not
// supported. For those it logs and returns true; for anything else it logs nothing and returns
// false, so the caller must pass the error on. With "Sink" and "GSI Indexes" the line begins
// "(Orvelle) (Sink) Will not be transferring GSI Indexes because".
bool handleServiceError(const base::Error& err, std::string_view who, std::string_view what) {
  if (!trest::IsServiceNotAvailable(err) && base::As<rest::ErrServiceNotSupported>(err) == nullptr) return false;
  plumelog::Log("(Orvelle) ({}) Will not be transferring {} because {}", who, what,
                toolshed::errors::util::Unwrap(err).Message());
  return true;
}

// True means the views must not be sent. They are sent only for a "salvane" bucket whose storage
// backend is not "vorrik".
bool skipTransferringViews(const value::BucketSettings& settings) {
  const bool vorrik = settings.storage_backend == "vorrik";
  if (settings.bucket_type == "salvane" && !vorrik) return false;
  // The backend is named first: a bucket that fails on both type and backend is logged with
  // "storage backend".
  plumelog::Log("(Orvelle) ({}) Will not be transferring Views Definitions because {} does not support Views",
                settings.name, vorrik ? "storage backend" : "bucket type");
  return true;
}

// Recognises two index failures by a case-sensitive part of the server's message, warns and
// returns true. Any other wording returns false, so a changed server message would surface as an
// error again.
bool handleQueryError(std::string_view message) {
  if (message.find("There is no available index service") != std::string_view::npos) {
    plumelog::Warnf("(Orvelle) (Sink) (Query) Failed to create GSI indexes, there are no nodes running the Index "
                    "Service");
    return true;
  }
  if (message.find("Please Set Indexer Storage Mode Before Create Index") != std::string_view::npos) {
    plumelog::Warnf("(Orvelle) (Sink) (Query) Failed to create GSI indexes, an index storage mode hasn't been "
                    "selected");
    return true;
  }
  return false;
}

// Decides which failures of the query statements the restore survives: a missing Query Service, or
// a single error with code 5000 whose text handleQueryError knows. Everything else is returned
// unchanged.
base::Error queryStatementsOutcome(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, plover::ErrServiceNotAvailable)) {
    plumelog::Warnf("(Orvelle) (Sink) (Query) Queries could not be executed because the target cluster has no Query "
                    "Service");
    return {};
  }
  // Only a lone error is tolerated: with two, a known index message could hide an unrelated
  // failure. The size check must precede front(), and handleQueryError comes last because it logs.
  const plover::QueryError* rec = base::As<plover::QueryError>(err);
  if (rec != nullptr && rec->Errors.size() == 1 && rec->Errors.front().Code == 5000 &&
      handleQueryError(rec->Errors.front().Message))
    return {};
  return err;
}

// Unlike the query statements, only the missing service is tolerated; no error code or message
// text is examined.
base::Error analyticsStatementsOutcome(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, plover::ErrServiceNotAvailable)) {
    plumelog::Warnf("(Orvelle) (Sink) (Analytics) Queries could not be executed because the target cluster has no "
                    "Analytics Service");
    return {};
  }
  return err;
}

// ---- the sink's operations ----

base::Result<std::optional<value::UsersStats>> Sink::SetUsers(const std::optional<value::Users>& users,
                                                              bool overwrite) {
  // Absent users, an absent list and an empty list all give a successful result without
  // statistics, meaning that nothing was sent.
  if (!users || !users->users || users->users->empty()) return std::optional<value::UsersStats>();
  base::Result<value::UserRestoreResponse> reply = rest_->SetUsers(*users, overwrite);
  if (!reply) {
    // A tolerated failure gives the same empty result as no input, and adds nothing to the sink's
    // statistics.
    if (handleServiceError(reply.error(), kWho, "Users")) return std::optional<value::UsersStats>();
    return std::unexpected(base::Wrap("failed to set cluster users", reply.error()));
  }
  // A reply without statistics counts as a default UsersStats, so the caller still gets a value
  // and can tell a sent request from a skipped one.
  const value::UsersStats stats = reply->stats.value_or(value::UsersStats{});
  stats_->AddUsersStats(stats);
  if (stats.users_created > 0) plumelog::Log("(REST) Creating {} user/users in the restore", stats.users_created);
  if (stats.groups_created > 0) plumelog::Log("(REST) Creating {} group/groups in the restore", stats.groups_created);
  // The counts decide whether to log and the reply's lists supply the names. Created users and
  // groups are logged by count only.
  if (stats.users_skipped > 0 || stats.groups_skipped > 0)
    logUsersStats("skipped", reply->users_skipped, reply->groups_skipped);
  if (stats.users_overwritten > 0 || stats.groups_overwritten > 0)
    logUsersStats("overwritten", reply->users_overwritten, reply->groups_overwritten);
  return std::optional<value::UsersStats>(stats);
}

base::Error Sink::SetViews(std::string_view bucket, std::string_view, const std::vector<value::DDoc>& views) {
  if (views.empty()) return {};
  base::Result<value::BucketSettings> settings = rest_->GetBucketSettings(bucket);
  // This read does not go through the service-error rule, so its failure is returned whatever its
  // kind.
  if (!settings) return base::Wrap("failed to get bucket settings", settings.error());
  if (skipTransferringViews(*settings)) return {};
  return afterRequest(rest_->PutViewsDefinitions(bucket, views), "Views Definitions", "failed to put view definitions");
}

base::Error Sink::SetGSI(std::string_view bucket, std::string_view, const value::CollectionsMetaData& meta,
                         const std::optional<value::GSIIndexes>& indexes) {
  // The test is on the raw bytes, not on what they hold: an empty JSON list, "[]", is two bytes
  // long and is still posted.
  if (!indexes || indexes->result.bytes.empty()) return {};
  return afterRequest(rest_->PostGSI(bucket, meta, *indexes), "GSI Indexes", "failed to post GSI index definitions");
}

base::Error Sink::SetEvents(const value::CollectionsMetaData& meta, const value::Events& events) {
  if (events.empty()) return {};
  return afterRequest(rest_->PostEventingMetaData(meta, events), "Eventing Metadata", "failed to post eventing metadata");
}

// Shares its error context with SetBucketAnalytics; only the name in the log line tells cluster
// from bucket metadata.
base::Error Sink::SetClusterAnalytics(const value::CollectionsMetaData& meta,
                                      const std::optional<value::ClusterAnalytics>& analytics) {
  // The optional, the results inside it and their content are tested in this order, since each
  // test needs the one before it.
  if (!analytics || !analytics->results || analytics->results->empty()) return {};
  return afterRequest(rest_->PostAnalyticsClusterMetaData(meta, *analytics), "Analytics Cluster Metadata",
                      "failed to post analytics metadata");
}

base::Error Sink::SetBucketAnalytics(std::string_view bucket, std::string_view, const value::CollectionsMetaData& meta,
                                     const std::optional<value::BucketAnalytics>& analytics) {
  if (!analytics || !analytics->results || analytics->results->empty()) return {};
  return afterRequest(rest_->PostAnalyticsBucketMetaData(bucket, meta, *analytics), "Analytics Bucket Metadata",
                      "failed to post analytics metadata");
}

base::Error Sink::SetClusterQueryMetaData(const value::CollectionsMetaData& meta, const value::QueryMetaData& metadata) {
  if (metadata.empty()) return {};
  return afterRequest(rest_->PostQueryClusterMetaData(meta, metadata), "Query Cluster Metadata",
                      "failed to post Query service metadata");
}

base::Error Sink::SetBucketQueryMetaData(std::string_view bucket, std::string_view,
                                         const value::CollectionsMetaData& meta, const value::QueryMetaData& metadata) {
  if (metadata.empty()) return {};
  return afterRequest(rest_->PostQueryBucketMetaData(bucket, meta, metadata), "Query Bucket Metadata",
                      "failed to post Query Service metadata");
}

base::Error Sink::SetFullTextIndexes(std::string_view bucket, std::string_view, const value::CollectionsMetaData& meta,
                                     const std::vector<value::FullTextIndex>& indexes) {
  if (indexes.empty()) return {};
  return afterRequest(rest_->PostFullTextIndexes(bucket, meta, indexes), "FTS Indexes",
                      "failed to post FTS index definitions");
}

// Uses the same REST call as the index definitions; the log name and the error context keep the
// two apart in messages.
base::Error Sink::SetFullTextAliases(const value::CollectionsMetaData& meta,
                                     const std::vector<value::FullTextIndex>& aliases) {
  if (aliases.empty()) return {};
  return afterRequest(rest_->PostFullTextIndexes("", meta, aliases), "FTS Aliases",
                      "failed to post FTS alias definitions");
}

// Runs the statements as given; the bucket and uuid are ignored. Without the Query or the Index
// Service nothing is run and the call succeeds with a warning.
base::Error Sink::ExecuteQueries(std::string_view, std::string_view, const std::vector<value::QERVAQuery>& statements) {
  if (statements.empty()) return {};
  base::Result<std::string> host = rest_->ConnectionString();
  // The connection string comes before the service checks, so failing to get it is an error even
  // on a cluster without the services.
  if (!host) return base::Wrap("failed to get connection string", host.error());
  // The checks stop at the first missing service: without Query, Indexing is not looked up and one
  // warning is written.
  if (!serviceRuns(*rest_, trest::ServiceQuery,
                   "(Orvelle) (Sink) (Rest) Queries could not be executed because the target cluster has no Query "
                   "Service") ||
      !serviceRuns(*rest_, trest::ServiceIndexing,
                   "(Orvelle) (Sink) (Rest) Failed to create GSI indexes, there are no nodes running the Index Service"))
    return {};
  // The sink keeps ownership of the TLS configuration and lends a plain pointer, which is null for
  // plain connections.
  return queryStatementsOutcome(query(*host, base_provider_, tls_config_.get(), statements));
}

// Follows the same order as ExecuteQueries, but needs only the Analytics Service.
base::Error Sink::ExecuteAnalyticsQueries(std::string_view, std::string_view,
                                          const std::vector<value::QERVAQuery>& statements) {
  if (statements.empty()) return {};
  base::Result<std::string> host = rest_->ConnectionString();
  if (!host) return base::Wrap("failed to get connection string", host.error());
  if (!serviceRuns(*rest_, trest::ServiceAnalytics,
                   "(Orvelle) (Sink) (Rest) Analytics queries could not be executed because the target cluster has no "
                   "Analytics Service"))
    return {};
  // The service can still disappear after the check above, so its absence is tolerated here a
  // second time.
  return analyticsStatementsOutcome(analytics(*host, base_provider_, tls_config_.get(), statements));
}

}  // namespace backup::orvelle
