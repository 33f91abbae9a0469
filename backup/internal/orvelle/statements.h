// Statements of a restore for the query service (index definitions) and the analytics service
// (scope and collection definitions), run through the client SDK.
//
// query and analytics each open one SDK connection for the call and close it on every way out,
// wait up to 60 s for the one service, then run the statements in list order on the caller's
// thread. Each statement is tried at most three times while its error reads as transient (the
// retry rules below), pausing with jitter and an exponential delay between tries. An error that
// says the definition already exists is tolerated with a warning and the next statement runs; the
// first other error ends the call, and the statements after it are not run. Each statement's
// result is released before the next statement is sent, so no response body outlives its
// statement.
//
// Environment, read at every call and logged when set: "OV_QERVA_QUERY_TIMEOUT" and
// "OV_ANALYTICS_TIMEOUT" (duration texts, default 60 s), the timeout of each statement.
//
// Thread safety: the functions keep no state; concurrent calls use their own connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/value/service_metadata.h"
#include "base/duration.h"
#include "base/error.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/utils/retry/retry.h"

namespace backup::orvelle {

inline constexpr char kEnvQueryTimeout[] = "OV_QERVA_QUERY_TIMEOUT";
inline constexpr char kEnvAnalyticsTimeout[] = "OV_ANALYTICS_TIMEOUT";

// host: the cluster's key-value connection string; tls: null for none. An empty list returns at
// once without connecting. Failures: "failed to create plover connection: %w", "failed to ensure
// plover is connected to the cluster: %w", and a statement's "failed to execute query: %w" around
// the SDK's error (or the retry loop's exhaustion error, which wraps it).
base::Error query(const std::string& host, const std::shared_ptr<auth::BaseProvider>& provider,
                  const toolshed::http::tls::Config* tls, const std::vector<value::QERVAQuery>& statements);
base::Error analytics(const std::string& host, const std::shared_ptr<auth::BaseProvider>& provider,
                      const toolshed::http::tls::Config* tls, const std::vector<value::QERVAQuery>& statements);

// The retry rules: the error holds the SDK's QueryError (AnalyticsError) with exactly one entry,
// whose message, in lower case, says the target does not exist (yet) or the service is
// temporarily unavailable.
bool retryQueryError(const base::Error& err);
bool retryAnalyticsError(const base::Error& err);
// The tolerance rules, on a statement's final error (matched case-sensitively); each tolerated
// case logs its warning. Query: one entry of code 4300, or of code 5000 saying "already exists" or
// "Encountered transient error". Analytics: one entry of code 24039 or 24040.
bool ignoreQueryError(const base::Error& err);
bool ignoreAnalyticsError(const base::Error& err);

// What tests change of a run: the readiness wait's limit and the retry loop's pauses.
struct statementRunSettings {
  base::Duration readyTimeout = std::chrono::seconds(60);
  toolshed::utils::retry::SleepFunc sleep{};  // empty: real waits
};
base::Error queryWith(const statementRunSettings& settings, const std::string& host,
                      const std::shared_ptr<auth::BaseProvider>& provider, const toolshed::http::tls::Config* tls,
                      const std::vector<value::QERVAQuery>& statements);
base::Error analyticsWith(const statementRunSettings& settings, const std::string& host,
                          const std::shared_ptr<auth::BaseProvider>& provider,
                          const toolshed::http::tls::Config* tls, const std::vector<value::QERVAQuery>& statements);

}  // namespace backup::orvelle
