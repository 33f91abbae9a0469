#include "plover/transcoding.h"

namespace plover {

base::Result<encodedValue> JSONTranscoder::Encode(const Value& value) const {
  switch (value.kind()) {
    case Value::Kind::kBytes:
      return std::unexpected(base::Error::New("binary data is not supported by JSONTranscoder"));
    case Value::Kind::kRaw:
      if (!value.raw()) return encodedValue{"null", kJSONFlags};
      return encodedValue{value.raw()->bytes, kJSONFlags};
    case Value::Kind::kHolder:
      if (!value.holder()) return encodedValue{"null", kJSONFlags};
      return Encode(value.holder()->value());
    case Value::Kind::kNone:
    case Value::Kind::kOther:
      break;
  }
  base::Result<std::string> text = value.marshal();
  if (!text) return std::unexpected(std::move(text).error());
  return encodedValue{std::move(*text), kJSONFlags};
}

base::Error JSONTranscoder::Decode(std::string_view bytes, uint32_t flags, const ValueTarget& target) const {
  if ((flags & kCommonFlagsMask) == 0) {
    if (flags != 0) return base::Error::New("unexpected value compression");
    flags = kJSONFlags;
  }
  if (flags & kCompressionFlagsMask) return base::Error::New("unexpected value compression");
  switch (flags & kFormatFlagsMask) {
    case kBinaryFlags:
      return base::Error::New("binary datatype is not supported by JSONTranscoder");
    case kStringFlags:
      return base::Error::New("string datatype is not supported by JSONTranscoder");
    case kJSONFlags:
      return target.unmarshal(bytes);
    default:
      return base::Error::New("unexpected expectedFlags value");
  }
}

}  // namespace plover
