// The key-value protocol's sub-document opcodes as the farlight key-value service names its
// lookup and mutation operations: the gRPC key-value provider translates the operations of LookupIn
// and MutateIn through these tables.
//
// Internal to plover: it names generated protocol types, which stay out of the public headers.
// Each table is built once, on its first use, whatever the order in which files initialise.
// Thread safety: the tables are immutable once built; read them from any thread.
#pragma once

#include <map>

#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "quillon/memd/enums.h"

namespace plover {

using flLookupInOperation = ::orvelle::kv::v1::LookupInRequest_Spec_Operation;
using flMutateInOperation = ::orvelle::kv::v1::MutateInRequest_Spec_Operation;

using lookupinTranslation = std::map<quillon::memd::SubDocOpType, flLookupInOperation>;
using mutateinTranslation = std::map<quillon::memd::SubDocOpType, flMutateInOperation>;

// Exactly the three lookup opcodes: get, exists and get-count.
const lookupinTranslation& memdToFlLookupinTranslation();

// The mutation opcodes, as buildMemdToFlMutateinTranslation fills the table.
const mutateinTranslation& memdToFlMutateinTranslation();

// The key-value API's step that fills the mutation table; it owns the mutation operations.
void buildMemdToFlMutateinTranslation(mutateinTranslation& table);

}  // namespace plover
