// The sub-document operations the engine writes its records with (the attempt records, the
// client records and a document's staged metadata): one operation, with its value copied in when
// it has one, and the flag set those writes share.
// Thread safety: plain functions and constants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillon/memd/enums.h"
#include "quillon/ops/crud_subdoc.h"

namespace quillon {

// An extended-attribute path, made with its parents, with the server's macros expanded.
inline constexpr auto txnFlagXattrMkdirMacros =
    static_cast<SubdocFlag>(memd::SubdocFlagXattrPath | memd::SubdocFlagMkDirP | memd::SubdocFlagExpandMacros);

inline SubDocOp txnSubdocOp(SubDocOpType op, SubdocFlag flags, std::string path,
                            std::optional<std::string_view> value) {
  SubDocOp out{op, flags, std::move(path), std::nullopt};
  if (value) out.Value = memd::Bytes::Copy(*value);
  return out;
}

}  // namespace quillon
