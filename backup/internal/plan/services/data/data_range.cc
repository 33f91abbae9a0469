/*
 * Decides which vBuckets of a bucket are transferred and has the sink save the result. Execute
 * narrows the source's ranges by the filter, joins them with what the sink already holds, persists
 * the joined ranges and then marks the record complete. A failure before that point returns early,
 * so the next run starts the step over.
 */
#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/utils/plan.h"
#include "plumelog/plumelog.h"

namespace backup::plan::services::data {

base::Error dataRange::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  if (complete) return {};
  const std::string bucket = utils::FormatBucketDescription(source_bucket, sink_bucket);
  utils::LogPlanOperationStart("(Plan) (Data) Deciding which key value data to transfer {}", bucket);

  base::Result<value::SourceDataRanges> source_ranges = source.GetDataRanges(source_bucket, uuid);
  if (!source_ranges) return base::Errorf("failed to get source data ranges: {}", source_ranges.error());

  if (vbucket_filter.Enabled()) {
    for (uint16_t vb = 0; vb < value::MaxVBuckets; ++vb) {
      // Get comes first so that a vBucket without a source range is passed over without a log
      // line.
      if (!source_ranges->Get(vb) || vbucket_filter.Contains(vb)) continue;
      (void)source_ranges->Set(vb, nullptr);  // vb is a vBucket id, so Set cannot fail
      plumelog::Log("(Plan) (Data) ({}) (vb {}) Skipping transfer, vBucket not in filter", source_bucket, vb);
    }
  }

  // The sink receives the ranges after filtering, so it is asked only about the vBuckets that
  // remain.
  base::Result<value::SinkDataRanges> sink_ranges = getSinkDataRanges(sink, *source_ranges);
  if (!sink_ranges) return base::Errorf("failed to get sink data ranges: {}", sink_ranges.error());

  const value::DataRanges ranges = value::NewDataRanges(*source_ranges, *sink_ranges);
  if (base::Error err = sink.PersistDataRanges(source_bucket, uuid, ranges))
    return base::Errorf("failed to persist data ranges: {}", err);

  utils::LogPlanOperationComplete("(Plan) (Data) Successfully decided which key value data to transfer {}", bucket);
  // Set before persist so that the saved plan records the step as finished; the other way round, a
  // resumed plan would repeat the step.
  complete = true;
  return persist();
}

base::Result<value::SinkDataRanges> dataRange::getSinkDataRanges(Sink& sink,
                                                                 const value::SourceDataRanges& source_ranges) const {
  if (disregard_seq_no) {
    plumelog::Log("(Plan) (Data) ({}) Disregarding sink sequence numbers", source_bucket);
    return value::SinkDataRanges{};
  }
  return sink.GetDataRanges(source_bucket, uuid, source_ranges);
}

value::PlanStats dataRange::Stats() const {
  return StepStats("Deciding which key value data to transfer {}", source_bucket, sink_bucket, complete.Load());
}

// The keys and their order repeat kFields by hand, so a field added there needs a line here too;
// decoding goes through kFields.
void dataRange::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("source_bucket").String(source_bucket);
  w.Key("sink_bucket").String(sink_bucket);
  w.Key("uuid").String(uuid);
  if (disregard_seq_no) w.Key("disregard_seqno").Bool(true);
  if (vbucket_filter.Enabled()) {
    w.Key("vbucket_filter");
    vbucket_filter.MarshalJSON(w);
  }
  w.Key("complete").Bool(complete.Load());
  w.EndObject();
}

}  // namespace backup::plan::services::data
