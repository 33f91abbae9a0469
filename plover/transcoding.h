// Document values and the codecs that turn them into stored bytes with their flags and back.
//
// Value is the one form in which the key-value API takes "any value": a borrowed view of the
// caller's object that tells four cases apart, decided here once: a byte list
// (std::vector<uint8_t>), a raw JSON message (base::RawMessage), a dynamically typed holder
// (DynamicValue, which owns a value of any type) and everything else, which is written with base's
// Go-compatible Marshal. Pointers to the first three count as the thing they point to. ValueTarget is
// the matching borrowed decode target, read through base's Unmarshal.
//
// The views borrow: the object must outlive the call that takes the view (every key-value call
// encodes and decodes before it returns). JSONTranscoder depends on nothing of a cluster, so the
// transactions API uses it as it stands.
//
// Thread safety: the transcoders are stateless and shared by all tasks; the views are plain values.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace plover {

class DynamicValue;

class Value {
 public:
  enum class Kind : uint8_t { kNone, kBytes, kRaw, kHolder, kOther };

  Value() = default;  // no value: written as null
  Value(std::nullptr_t) {}
  Value(const std::vector<uint8_t>& b) : kind_(Kind::kBytes), ptr_(&b) {}
  Value(const std::vector<uint8_t>* b) : kind_(Kind::kBytes), ptr_(b) {}
  Value(const base::RawMessage& m) : kind_(Kind::kRaw), ptr_(&m) {}
  Value(const base::RawMessage* m) : kind_(Kind::kRaw), ptr_(m) {}
  Value(const DynamicValue& h) : kind_(Kind::kHolder), ptr_(&h) {}
  Value(const DynamicValue* h) : kind_(Kind::kHolder), ptr_(h) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && !std::is_pointer_v<std::remove_cvref_t<T>>)
  Value(const T& v) : kind_(Kind::kOther), ptr_(&v), marshal_(&marshalThunk<T>) {}
  // Any other pointer is Go's pointer: null when unset, else the value it points to.
  template <class T>
  Value(const T* v) : kind_(Kind::kOther), ptr_(v), marshal_(&marshalPointerThunk<T>) {}

  Kind kind() const { return kind_; }
  // Kind kBytes and kRaw: the object, or null for a null pointer.
  const std::vector<uint8_t>* bytes() const { return static_cast<const std::vector<uint8_t>*>(ptr_); }
  const base::RawMessage* raw() const { return static_cast<const base::RawMessage*>(ptr_); }
  const DynamicValue* holder() const { return static_cast<const DynamicValue*>(ptr_); }
  // Kind kOther and kNone: the Go-compatible JSON text.
  base::Result<std::string> marshal() const { return marshal_ ? marshal_(ptr_) : std::string("null"); }
  // Kind kOther: the object when it is a T (or a non-null pointer to one), else null. Encoders
  // that treat one type specially (the mutation macros) ask through this.
  template <class T>
  const T* as() const {
    if (kind_ != Kind::kOther || !ptr_) return nullptr;
    return marshal_ == &marshalThunk<T> || marshal_ == &marshalPointerThunk<T> ? static_cast<const T*>(ptr_) : nullptr;
  }

 private:
  template <class T>
  static base::Result<std::string> marshalThunk(const void* p) {
    return base::Marshal(*static_cast<const T*>(p));
  }
  template <class T>
  static base::Result<std::string> marshalPointerThunk(const void* p) {
    if (!p) return std::string("null");
    return base::Marshal(*static_cast<const T*>(p));
  }

  Kind kind_ = Kind::kNone;
  const void* ptr_ = nullptr;
  base::Result<std::string> (*marshal_)(const void*) = nullptr;
};

// Go's interface{}: owns a value of any type (copies share it); empty holds no value.
class DynamicValue {
 public:
  DynamicValue() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DynamicValue>)
  explicit DynamicValue(T v) {
    auto owned = std::make_shared<const std::remove_cvref_t<T>>(std::move(v));
    view_ = Value(*owned);
    owned_ = std::move(owned);
  }
  const Value& value() const { return view_; }

 private:
  std::shared_ptr<const void> owned_;
  Value view_;
};

// A borrowed decode target; the default one is absent.
class ValueTarget {
 public:
  ValueTarget() = default;
  ValueTarget(std::nullptr_t) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ValueTarget> && !std::is_const_v<T>)
  ValueTarget(T& out) : ptr_(&out), unmarshal_(&unmarshalThunk<T>) {
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) bytes_ = &out;
  }

  bool absent() const { return ptr_ == nullptr; }
  // Set when the target is a byte list.
  std::vector<uint8_t>* bytes() const { return bytes_; }
  base::Error unmarshal(std::string_view json) const {
    if (!unmarshal_) return {};
    return unmarshal_(json, ptr_);
  }

 private:
  template <class T>
  static base::Error unmarshalThunk(std::string_view json, void* p) {
    base::Result<void> r = base::Unmarshal(json, *static_cast<T*>(p));
    return r ? base::Error{} : r.error();
  }

  void* ptr_ = nullptr;
  std::vector<uint8_t>* bytes_ = nullptr;
  base::Error (*unmarshal_)(std::string_view, void*) = nullptr;
};

// Common flags of a stored document.
inline constexpr uint32_t kCommonFlagsMask = 0xFF000000;
inline constexpr uint32_t kCompressionFlagsMask = 0xE0000000;
inline constexpr uint32_t kFormatFlagsMask = 0x0F000000;
inline constexpr uint32_t kJSONFlags = 0x02000000;
inline constexpr uint32_t kBinaryFlags = 0x03000000;
inline constexpr uint32_t kStringFlags = 0x04000000;

struct encodedValue {
  std::string bytes;
  uint32_t flags = 0;
};

class Transcoder {
 public:
  virtual ~Transcoder() = default;
  virtual base::Result<encodedValue> Encode(const Value& value) const = 0;
  virtual base::Error Decode(std::string_view bytes, uint32_t flags, const ValueTarget& target) const = 0;
};

// The default codec: JSON documents only. A null pointer to a raw message is written as null.
class JSONTranscoder final : public Transcoder {
 public:
  base::Result<encodedValue> Encode(const Value& value) const override;
  base::Error Decode(std::string_view bytes, uint32_t flags, const ValueTarget& target) const override;
};

}  // namespace plover
