// The rules by which the cluster sink's service-metadata and statement operations (declared in
// sink.h) decide that a failure only means the target cluster cannot take that service's data:
// such failures are logged and the restore goes on without the service.
//
// Pure functions apart from their log lines; safe from any thread.
#pragma once

#include <string_view>

#include "backup/internal/value/bucket_settings.h"
#include "base/error.h"

namespace backup::orvelle {

// True, with the INFO line "(Orvelle) (<who>) Will not be transferring <what> because <innermost
// error's text>", when err holds the tooling REST client's ServiceNotAvailableError (no node runs
// the service) or rest::ErrServiceNotSupported (the cluster's version of it cannot restore this).
bool handleServiceError(const base::Error& err, std::string_view who, std::string_view what);

// Whether view definitions must not be sent to the bucket: only a "salvane" bucket whose storage
// backend is not "vorrik" takes them. A skip is logged at INFO with its reason.
bool skipTransferringViews(const value::BucketSettings& settings);

// Whether a query-service message means the cluster cannot hold indexes (no index service, or no
// index storage mode chosen), logged at WARN.
bool handleQueryError(std::string_view message);

// What ExecuteQueries and ExecuteAnalyticsQueries make of their statements' error: nil when it
// only says the service is missing (logged at WARN), or for queries one code-5000 entry that
// handleQueryError tolerates; otherwise err unchanged.
base::Error queryStatementsOutcome(const base::Error& err);
base::Error analyticsStatementsOutcome(const base::Error& err);

}  // namespace backup::orvelle
