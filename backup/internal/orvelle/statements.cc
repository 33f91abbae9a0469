/*
 * Runs a list of restore statements against the query or the analytics service over one SDK
 * connection. Both public entry points lead into one shared runner, and a constant table per
 * service supplies what differs: the call that sends a statement, the variable that sets its
 * timeout, and the rules that judge its errors. An error passes two gates in turn: the retry rule
 * judges a failed attempt inside the retry loop, and the tolerance rule judges only what the loop
 * finally returns. Both gates read the SDK's own error record out of the error chain, so each
 * wrapper added on the way has to keep that chain intact.
 */
#include "backup/internal/orvelle/statements.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "plover/analytics.h"
#include "plover/cluster.h"
#include "plover/cluster_options.h"
#include "plover/error_records.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/retry.h"
#include "plover/wait_until_ready.h"
#include "plumelog/plumelog.h"
#include "quillon/core/retry.h"
#include "toolshed/environment/variable/variable.h"

namespace backup::orvelle {
namespace {

namespace env = toolshed::environment::variable;
namespace retry = toolshed::utils::retry;
using namespace std::chrono_literals;

constexpr base::Duration kDefaultStatementTimeout = 60s;

// The one error entry of a service error record in err's chain; null when there is no record or
// it does not hold exactly one entry.
template <class Record>
const auto* singleEntry(const base::Error& err) {
  const Record* rec = base::As<Record>(err);
  // With two or more entries there is no single cause to judge, so the result is null and the
  // error is neither retried nor tolerated. The pointer refers into the record, so use it only
  // while the error is alive.
  return rec != nullptr && rec->Errors.size() == 1 ? &rec->Errors.front() : nullptr;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <class Record>
bool retryRule(const base::Error& err) {
  const auto* entry = singleEntry<Record>(err);
  if (entry == nullptr) return false;
  // Works on a copy, since the record is const and the tolerance rules later match the original
  // spelling.
  std::string message = entry->Message;
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Compared with the lowered message, so a phrase added here must be in lower case or it can
  // never match. For example, "Scope not found" is lowered and then matches the fourth phrase.
  // "already exists" is not in the list, so an error saying only that leaves the retry loop at
  // once and goes to the tolerance rule.
  static constexpr std::array<std::string_view, 5> kTransient = {
      "does not exist", "temporarily unavailable", "please retry the operation at a later time", "scope not found",
      "collection not found"};
  return std::any_of(kTransient.begin(), kTransient.end(), [&](std::string_view t) { return contains(message, t); });
}

// A fresh strategy per statement, as each SDK call's own.
std::shared_ptr<const plover::RetryStrategy> statementRetryStrategy() {
  return plover::NewBestEffortRetryStrategy(quillon::ExponentialBackoff(1ms, 500ms, 2));
}

// What differs between the two services.
struct serviceTraits {
  // Passed to the readiness wait, so only this service has to be online.
  plover::ServiceType service;
  const char* name;  // in the connection lines
  const char* timeoutVariable;
  const char* timeoutName;  // in the timeout line
  bool logCreating;  // the query service also logs before connecting
  // One attempt of a statement; the result is released before returning.
  base::Error (*run)(const plover::Cluster& cluster, const std::string& statement, base::Duration timeout);
  // Asked about the raw error of an attempt, whereas tolerated gets the error after the retry loop
  // and execStatement have wrapped it.
  bool (*retryable)(const base::Error& err);
  bool (*tolerated)(const base::Error& err);
};

base::Error runQuery(const plover::Cluster& cluster, const std::string& statement, base::Duration timeout) {
  plover::QueryOptions opts;
  opts.Adhoc = true;
  opts.Timeout = timeout;
  // These are the SDK's pauses within one attempt; the sleep function in the settings replaces
  // only those of the outer loop in execStatement.
  opts.RetryStrategy = statementRetryStrategy();
  base::Result<plover::QueryResult> result = cluster.Query(statement, &opts);
  if (!result) return result.error();
  // Only the call's outcome counts; closing gives the response back before the next statement.
  (void)result->Close();
  return {};
}

base::Error runAnalytics(const plover::Cluster& cluster, const std::string& statement, base::Duration timeout) {
  plover::AnalyticsOptions opts;
  opts.Timeout = timeout;
  opts.RetryStrategy = statementRetryStrategy();
  base::Result<plover::AnalyticsResult> result = cluster.AnalyticsQuery(statement, &opts);
  if (!result) return result.error();
  (void)result->Close();
  return {};
}

// Initialised by position, so the values must stay in the field order of serviceTraits. The two
// "Query" strings are different fields, and swapping neighbours of the same type would still
// compile.
const serviceTraits kQuery = {plover::ServiceTypeQuery,
                              "Query",
                              kEnvQueryTimeout,
                              "Query",
                              true,
                              runQuery,
                              retryQueryError,
                              ignoreQueryError};
const serviceTraits kAnalytics = {plover::ServiceTypeAnalytics,
                                  "Analytics",
                                  kEnvAnalyticsTimeout,
                                  "Analytics query",
                                  false,
                                  runAnalytics,
                                  retryAnalyticsError,
                                  ignoreAnalyticsError};

// Runs one statement through the retry loop and returns an empty error on success. The timeout is
// handed to every attempt afresh, so with 60 s three attempts can take about 180 s plus the pauses
// between them.
base::Error execStatement(const serviceTraits& traits, const statementRunSettings& settings,
                          const plover::Cluster& cluster, const std::string& statement, base::Duration timeout) {
  retry::RetryerOptions<> opts;
  opts.algorithm = retry::AlgorithmExponential;
  opts.max_retries = 3;
  opts.min_delay = 250ms;
  opts.max_delay = 2500ms;
  opts.min_jitter = 50ms;
  opts.max_jitter = 250ms;
  opts.reverse = false;
  opts.should_retry = [&traits](const retry::Context&, const std::monostate&, const base::Error& err) {
    // The err test comes first so that a successful attempt ends the loop without consulting the
    // rule.
    return err && traits.retryable(err);
  };
  opts.log = [](const retry::Context& ctx, const std::monostate&, const base::Error& err) {
    plumelog::Warnf("(Orvelle) (Attempt {}) Failed to execute query due to error '{}', will retry", ctx.Attempt(),
                    err.Message());
  };
  opts.sleep = settings.sleep;
  const retry::Retryer<> retryer(std::move(opts));
  base::Error err =
      retryer.Do([&](const retry::Context&) { return traits.run(cluster, statement, timeout); }).err;
  // Wrapping keeps the SDK's record in the chain, where the tolerance rule called by runStatements
  // looks for it.
  return err ? base::Wrap("failed to execute query", err) : base::Error();
}

base::Error runStatements(const serviceTraits& traits, const statementRunSettings& settings, const std::string& host,
                          const std::shared_ptr<auth::BaseProvider>& provider, const toolshed::http::tls::Config* tls,
                          const std::vector<value::QERVAQuery>& statements) {
  // Comes before the environment is read and the connection is opened, so an empty list logs
  // nothing and cannot fail.
  if (statements.empty()) return {};

  base::Duration timeout = kDefaultStatementTimeout;
  if (std::optional<base::Duration> v = env::GetDuration(traits.timeoutVariable)) {
    timeout = *v;
    // A timeout of 90 s is logged as 90000000000.
    plumelog::Log("(Orvelle) {} timeout changed to: {}", traits.timeoutName, timeout.count());  // nanoseconds
  }

  if (traits.logCreating) plumelog::Log("(Orvelle) Creating {} connection to cluster '{}'", traits.name, host);
  plover::ClusterOptions opts;
  opts.Authenticator = std::make_shared<auth::PloverProvider>(provider);
  // Without a TLS config the SDK's default security settings stay in place.
  if (tls != nullptr) {
    opts.SecurityConfig.TLSRootCAs = tls->root_cas;
    opts.SecurityConfig.TLSSkipVerify = tls->insecure_skip_verify;
  }
  base::Result<std::unique_ptr<plover::Cluster>> connected = plover::Connect(host, opts);
  if (!connected) return base::Wrap("failed to create plover connection", connected.error());
  const std::unique_ptr<plover::Cluster> cluster = std::move(*connected);
  // Closed on every way out; a failure to close changes nothing for the restore.
  struct closer {
    // The guard is declared after the cluster pointer and so is destroyed before it, which lets
    // Close run while the object still exists. Keep that order.
    plover::Cluster& c;
    ~closer() { (void)c.Close(); }
  } const closeAtEnd{*cluster};

  const plover::WaitUntilReadyOptions ready{.DesiredState = plover::ClusterStateOnline,
                                            .ServiceTypes = {traits.service}};
  if (base::Error err = cluster->WaitUntilReady(settings.readyTimeout, &ready))
    return base::Wrap("failed to ensure plover is connected to the cluster", err);
  plumelog::Log("(Orvelle) Successfully created {} connection to cluster '{}'", traits.name, host);

  for (const value::QERVAQuery& statement : statements) {
    base::Error err = execStatement(traits, settings, *cluster, statement.statement, timeout);
    // The tolerance rule logs a warning when it matches, so it is asked only about real errors and
    // once per statement. Statements that already ran are not undone when this returns early.
    if (err && !traits.tolerated(err)) return err;
  }
  return {};
}

}  // namespace

bool retryQueryError(const base::Error& err) { return retryRule<plover::QueryError>(err); }
bool retryAnalyticsError(const base::Error& err) { return retryRule<plover::AnalyticsError>(err); }

bool ignoreQueryError(const base::Error& err) {
  const plover::QueryErrorDesc* entry = singleEntry<plover::QueryError>(err);
  if (entry == nullptr) return false;
  // The two checks below are independent: a message of code 5000 holding both phrases logs both
  // warnings.
  bool tolerated = false;
  // Code 4300 is enough by itself, while 5000 also needs the text: 5000 with "index already
  // exists" is tolerated, 5000 with "syntax error" is not.
  if (entry->Code == 4300 || (entry->Code == 5000 && contains(entry->Message, "already exists"))) {
    plumelog::Warnf(
        "(Orvelle) (Sink) (Query) Failed to create GSI index, an index with the same name already exists");
    tolerated = true;
  }
  if (entry->Code == 5000 && contains(entry->Message, "Encountered transient error")) {
    plumelog::Warnf(
        "(Orvelle) (Sink) (Query) Failed to create GSI index, encountered a transient error which will be retried");
    tolerated = true;
  }
  return tolerated;
}

bool ignoreAnalyticsError(const base::Error& err) {
  const plover::AnalyticsErrorDesc* entry = singleEntry<plover::AnalyticsError>(err);
  // Decided by the code alone; unlike the query rule, the message is not looked at.
  if (entry == nullptr || (entry->Code != 24039 && entry->Code != 24040)) return false;
  plumelog::Warnf(
      "(Orvelle) (Sink) (Analytics) Failed to execute Analytics query, a scope/collection with the same name already "
      "exists");
  return true;
}

base::Error queryWith(const statementRunSettings& settings, const std::string& host,
                      const std::shared_ptr<auth::BaseProvider>& provider, const toolshed::http::tls::Config* tls,
                      const std::vector<value::QERVAQuery>& statements) {
  return runStatements(kQuery, settings, host, provider, tls, statements);
}

base::Error analyticsWith(const statementRunSettings& settings, const std::string& host,
                          const std::shared_ptr<auth::BaseProvider>& provider,
                          const toolshed::http::tls::Config* tls, const std::vector<value::QERVAQuery>& statements) {
  return runStatements(kAnalytics, settings, host, provider, tls, statements);
}

base::Error query(const std::string& host, const std::shared_ptr<auth::BaseProvider>& provider,
                  const toolshed::http::tls::Config* tls, const std::vector<value::QERVAQuery>& statements) {
  // The empty braces give the default settings: a readiness limit of 60 s and real pauses between
  // attempts.
  return queryWith({}, host, provider, tls, statements);
}

base::Error analytics(const std::string& host, const std::shared_ptr<auth::BaseProvider>& provider,
                      const toolshed::http::tls::Config* tls, const std::vector<value::QERVAQuery>& statements) {
  return analyticsWith({}, host, provider, tls, statements);
}

}  // namespace backup::orvelle
