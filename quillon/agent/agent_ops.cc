// The agent's operation surface: each method hands its options and callback to the component
// that implements it and returns that component's answer unchanged. Append, Prepend, Increment and
// Decrement reach crud's entries of the same names, which add the operation name and opcode.
#include <utility>

#include "quillon/agent/agent.h"

namespace quillon {

base::Result<std::shared_ptr<PendingOp>> Agent::Ping(PingOptions opts, PingCallback cb) const {
  return diagnostics->Ping(std::move(opts), std::move(cb));
}

base::Result<DiagnosticInfo> Agent::Diagnostics(const DiagnosticsOptions& opts) const {
  return diagnostics->Diagnostics(opts);
}

OpResult Agent::Get(GetOptions opts, GetCallback cb) const {
  return crud->Get(std::move(opts), std::move(cb));
}

OpResult Agent::GetAndTouch(GetAndTouchOptions opts, GetAndTouchCallback cb) const {
  return crud->GetAndTouch(std::move(opts), std::move(cb));
}

OpResult Agent::GetAndLock(GetAndLockOptions opts, GetAndLockCallback cb) const {
  return crud->GetAndLock(std::move(opts), std::move(cb));
}

OpResult Agent::GetOneReplica(GetOneReplicaOptions opts, GetReplicaCallback cb) const {
  return crud->GetOneReplica(std::move(opts), std::move(cb));
}

OpResult Agent::Touch(TouchOptions opts, TouchCallback cb) const {
  return crud->Touch(std::move(opts), std::move(cb));
}

OpResult Agent::Unlock(UnlockOptions opts, UnlockCallback cb) const {
  return crud->Unlock(std::move(opts), std::move(cb));
}

OpResult Agent::Delete(DeleteOptions opts, DeleteCallback cb) const {
  return crud->Delete(std::move(opts), std::move(cb));
}

OpResult Agent::Add(AddOptions opts, StoreCallback cb) const {
  return crud->Add(std::move(opts), std::move(cb));
}

OpResult Agent::Set(SetOptions opts, StoreCallback cb) const {
  return crud->Set(std::move(opts), std::move(cb));
}

OpResult Agent::Replace(ReplaceOptions opts, StoreCallback cb) const {
  return crud->Replace(std::move(opts), std::move(cb));
}

OpResult Agent::Append(AdjoinOptions opts, AdjoinCallback cb) const {
  return crud->Append(std::move(opts), std::move(cb));
}

OpResult Agent::Prepend(AdjoinOptions opts, AdjoinCallback cb) const {
  return crud->Prepend(std::move(opts), std::move(cb));
}

OpResult Agent::Increment(CounterOptions opts, CounterCallback cb) const {
  return crud->Increment(std::move(opts), std::move(cb));
}

OpResult Agent::Decrement(CounterOptions opts, CounterCallback cb) const {
  return crud->Decrement(std::move(opts), std::move(cb));
}

OpResult Agent::GetRandom(GetRandomOptions opts, GetRandomCallback cb) const {
  return crud->GetRandom(std::move(opts), std::move(cb));
}

OpResult Agent::GetMeta(GetMetaOptions opts, GetMetaCallback cb) const {
  return crud->GetMeta(std::move(opts), std::move(cb));
}

OpResult Agent::SetMeta(SetMetaOptions opts, SetMetaCallback cb) const {
  return crud->SetMeta(std::move(opts), std::move(cb));
}

OpResult Agent::DeleteMeta(DeleteMetaOptions opts, DeleteMetaCallback cb) const {
  return crud->DeleteMeta(std::move(opts), std::move(cb));
}

OpResult Agent::Stats(StatsOptions opts, StatsCallback cb) const {
  return stats->Stats(std::move(opts), std::move(cb));
}

OpResult Agent::Observe(ObserveOptions opts, ObserveCallback cb) const {
  return observe->Observe(std::move(opts), std::move(cb));
}

OpResult Agent::ObserveVb(ObserveVbOptions opts, ObserveVbCallback cb) const {
  return observe->ObserveVb(std::move(opts), std::move(cb));
}

OpResult Agent::RangeScanCreate(uint16_t vbID, RangeScanCreateOptions opts, RangeScanCreateCallback cb) const {
  return crud->RangeScanCreate(vbID, std::move(opts), std::move(cb));
}

OpResult Agent::LookupIn(LookupInOptions opts, LookupInCallback cb) const {
  return crud->LookupIn(std::move(opts), std::move(cb));
}

OpResult Agent::MutateIn(MutateInOptions opts, MutateInCallback cb) const {
  return crud->MutateIn(std::move(opts), std::move(cb));
}

OpResult Agent::GetCollectionManifest(GetCollectionManifestOptions opts, GetCollectionManifestCallback cb) const {
  return collections->GetCollectionManifest(std::move(opts), std::move(cb));
}

OpResult Agent::GetAllCollectionManifests(GetAllCollectionManifestsOptions opts,
                                          GetAllCollectionManifestsCallback cb) const {
  return collections->GetAllCollectionManifests(std::move(opts), std::move(cb));
}

OpResult Agent::GetCollectionID(const std::string& scopeName, const std::string& collectionName,
                                GetCollectionIDOptions opts, GetCollectionIDCallback cb) const {
  return collections->GetCollectionID(scopeName, collectionName, std::move(opts), std::move(cb));
}

OpResult Agent::QERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const {
  return qerva->QERVAQuery(std::move(opts), std::move(cb));
}

OpResult Agent::PreparedQERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const {
  return qerva->PreparedQERVAQuery(std::move(opts), std::move(cb));
}

OpResult Agent::AnalyticsQuery(AnalyticsQueryOptions opts, AnalyticsQueryCallback cb) const {
  return analytics->AnalyticsQuery(std::move(opts), std::move(cb));
}

OpResult Agent::SearchQuery(SearchQueryOptions opts, SearchQueryCallback cb) const {
  return search->SearchQuery(std::move(opts), std::move(cb));
}

OpResult Agent::ViewQuery(ViewQueryOptions opts, ViewQueryCallback cb) const {
  return views->ViewQuery(std::move(opts), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> Agent::DoHTTPRequest(HTTPRequest req, DoHTTPRequestCallback cb) const {
  return http->DoHTTPRequest(std::move(req), std::move(cb));
}

}  // namespace quillon
