/*
 * Lets an end without eventing support take part in the step: reading gives an empty Events, and
 * writing accepts and drops its input.
 */
#include "backup/internal/plan/services/eventing/source_sink.h"

namespace backup::plan::services::eventing {

base::Result<value::Events> UnimplementedEventingSource::GetEvents(const value::CollectionsMetaData&) {
  return value::Events{};
}

base::Error UnimplementedEventingSink::SetEvents(const value::CollectionsMetaData&, const value::Events&) { return {}; }

}  // namespace backup::plan::services::eventing
