// The value encoding of sub-document mutations, shared by the core and the gRPC key-value
// providers: a mutation macro goes out as its text for the server to expand, a multi-value list as
// its elements without the brackets, anything else as its JSON.
//
// Thread safety: pure functions. The value is borrowed for the call only.
#pragma once

#include <string>

#include "base/error.h"
#include "plover/kv_specs.h"
#include "plover/transcoding.h"
#include "quillon/memd/enums.h"

namespace plover {

struct encodedMutateSpec {
  std::string bytes;
  quillon::memd::SubdocFlag flags = quillon::memd::SubdocFlagNone;
};

// createPath, isXattr and path do not change the outcome: the caller adds its own path flags.
// A value of kind kNone is no value: "null" for the operations that need one, else nothing.
base::Result<encodedMutateSpec> jsonMarshalMutateSpec(SubDocOpType op, bool createPath, bool isXattr,
                                                      const std::string& path, const Value& value, bool multiValue);

// The JSON of a list without its brackets; the invalid-arguments error "not a JSON array" for
// anything else.
base::Result<std::string> jsonMarshalMultiArray(const Value& value);

}  // namespace plover
