/*
 * Builds the two maps that turn sub-document opcodes into gRPC operations, one for lookups and one
 * for mutations. Each accessor holds its map in a function-local static and hands out a reference
 * to it; the mutation accessor gets its contents from the separate fill function.
 */
#include "plover/errors_farlight.h"

namespace plover {

const lookupinTranslation& memdToFlLookupinTranslation() {
  static const lookupinTranslation table = {
      {quillon::memd::SubDocOpGet, ::orvelle::kv::v1::LookupInRequest_Spec_Operation_OPERATION_GET},
      {quillon::memd::SubDocOpExists, ::orvelle::kv::v1::LookupInRequest_Spec_Operation_OPERATION_EXISTS},
      {quillon::memd::SubDocOpGetCount, ::orvelle::kv::v1::LookupInRequest_Spec_Operation_OPERATION_COUNT},
  };
  return table;
}

const mutateinTranslation& memdToFlMutateinTranslation() {
  // The lambda lets the table be const yet filled through a reference; C++ runs it once even when
  // several threads make the first call.
  static const mutateinTranslation table = [] {
    mutateinTranslation built;
    buildMemdToFlMutateinTranslation(built);
    return built;
  }();
  return table;
}

void buildMemdToFlMutateinTranslation(mutateinTranslation& table) {
  using namespace quillon::memd;
  namespace kvv1 = ::orvelle::kv::v1;
  // Assignment replaces whatever the caller's map held.
  table = {
      {SubDocOpDictAdd, kvv1::MutateInRequest_Spec_Operation_OPERATION_INSERT},
      {SubDocOpDictSet, kvv1::MutateInRequest_Spec_Operation_OPERATION_UPSERT},
      {SubDocOpReplace, kvv1::MutateInRequest_Spec_Operation_OPERATION_REPLACE},
      {SubDocOpDelete, kvv1::MutateInRequest_Spec_Operation_OPERATION_REMOVE},
      {SubDocOpArrayPushLast, kvv1::MutateInRequest_Spec_Operation_OPERATION_ARRAY_APPEND},
      {SubDocOpArrayPushFirst, kvv1::MutateInRequest_Spec_Operation_OPERATION_ARRAY_PREPEND},
      {SubDocOpArrayInsert, kvv1::MutateInRequest_Spec_Operation_OPERATION_ARRAY_INSERT},
      {SubDocOpArrayAddUnique, kvv1::MutateInRequest_Spec_Operation_OPERATION_ARRAY_ADD_UNIQUE},
      {SubDocOpCounter, kvv1::MutateInRequest_Spec_Operation_OPERATION_COUNTER},
  };
}

}  // namespace plover
