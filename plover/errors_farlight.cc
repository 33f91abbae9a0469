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
  static const mutateinTranslation table = [] {
    mutateinTranslation built;
    buildMemdToFlMutateinTranslation(built);
    return built;
  }();
  return table;
}

// Left empty until the key-value API lands with its mutation operations.
void buildMemdToFlMutateinTranslation(mutateinTranslation&) {}

}  // namespace plover
