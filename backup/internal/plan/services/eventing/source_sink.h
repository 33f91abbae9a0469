// The two ends of the eventing step: the Source that gives the cluster's eventing functions and
// the Sink that stores them, with do-nothing bases that concrete sources and sinks derive from,
// replacing only what they support. Eventing is a cluster-wide service: the bucket level does
// not carry these operations.
//
// Thread safety: the step calls both operations from the plan's task.
#pragma once

#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/service_metadata.h"
#include "base/error.h"

namespace backup::plan::services::eventing {

class Source {
 public:
  virtual ~Source() = default;

  virtual base::Result<value::Events> GetEvents(const value::CollectionsMetaData& collections) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;

  virtual base::Error SetEvents(const value::CollectionsMetaData& collections, const value::Events& events) = 0;
};

// No functions.
class UnimplementedEventingSource : public virtual Source {
 public:
  base::Result<value::Events> GetEvents(const value::CollectionsMetaData& collections) override;
};

// Succeeds without doing anything.
class UnimplementedEventingSink : public virtual Sink {
 public:
  base::Error SetEvents(const value::CollectionsMetaData& collections, const value::Events& events) override;
};

}  // namespace backup::plan::services::eventing
