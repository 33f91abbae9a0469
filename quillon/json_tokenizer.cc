/*
 * Holds the reader and chunk size given at construction. Offset adds pos to consumed, so consumed
 * 100 and pos 5 give 105, and shifting bytes between the two leaves it unchanged.
 */
#include "quillon/json_tokenizer.h"

namespace quillon {

jsonTokenizer::jsonTokenizer(base::Reader& s, std::size_t chunk) : stream(s), chunkSize(chunk) {}

base::Result<jsonToken> jsonTokenizer::Token() { return std::unexpected(base::Error::New("not implemented")); }
base::Result<std::string> jsonTokenizer::RawValue() { return std::unexpected(base::Error::New("not implemented")); }
base::Result<bool> jsonTokenizer::More() { return std::unexpected(base::Error::New("not implemented")); }
int64_t jsonTokenizer::Offset() const { return consumed + static_cast<int64_t>(pos); }

}  // namespace quillon
