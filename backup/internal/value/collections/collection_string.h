// Collection strings: how users name a bucket, a scope of a bucket or a collection of a scope,
// written bucket[.scope[.collection]] with every "." of the bucket name escaped as "\.". The
// restore command parses its include and exclude options into CollectionStrings, the repository
// configuration stores them in JSON, and the restore plan writes them back as the texts that the
// cluster's services take.
//
// Every parsed or built string has valid names: a bucket name of 1 to 100 bytes of letters,
// digits, '.', '_', '-' and '%'; scope and collection names of 1 to 251 bytes of letters, digits,
// '_', '-' and '%', not beginning with '%'. The "_default" collection lives only in the "_default"
// scope. Names found valid are remembered for the life of the process.
//
// Thread safety: the functions may be called from any thread (the name caches lock themselves);
// CollectionString and CollectionStrings are plain values owned by their caller.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::value::collections {

inline constexpr std::size_t MaxBucketNameLength = 100;
inline constexpr std::size_t MaxCollectionNameLength = 251;

inline constexpr std::string_view DefaultName = "_default";

// How deep a collection string reaches.
enum Level : uint8_t {
  BucketLevel = 1,
  ScopeLevel = 2,
  CollectionLevel = 3,
};

struct CollectionString {
  std::string bucket;
  std::string scope;       // empty: not given
  std::string collection;  // empty: not given

  // Bucket without a scope, scope without a collection, else collection (looks only at scope and
  // collection).
  collections::Level Level() const;
  // The bucket with "." escaped, then ".scope" and ".collection" as far as they are given. Scope
  // and collection names cannot hold ".", so they are written as they are.
  std::string String() const;
  // The "_default" scope, or the "_default" collection of the "_default" scope.
  bool Default() const;
  // A scope, or a collection (whatever its scope), whose name begins with '_'.
  bool System() const;
  // Nil, or an ErrInvalidCollectionString naming the first rule broken.
  base::Error Valid() const;

  friend bool operator==(const CollectionString&, const CollectionString&) = default;
  friend auto operator<=>(const CollectionString&, const CollectionString&) = default;

  // {"bucket", "scope", "collection"}; scope and collection are left out when empty.
  static constexpr std::string_view kGoName = "collections.CollectionString";
  static constexpr auto kFields = std::make_tuple(base::F("Bucket", &CollectionString::bucket, "bucket"),
                                                  base::F("Scope", &CollectionString::scope, "scope,omitempty"),
                                                  base::F("Collection", &CollectionString::collection,
                                                          "collection,omitempty"));
};

// The fields, checked by Valid.
base::Result<CollectionString> NewCollectionString(std::string bucket, std::string scope, std::string collection);

// Parses bucket[.scope[.collection]] after trimming white space at both ends. Inside a part "\."
// is a "." that does not split; a '\' before anything else stays (and then fails the name
// rules). Empty parts stay empty: "sales." is the bucket sales, "sales..orders" fails for its
// empty scope. Errors are ErrInvalidCollectionString.
base::Result<CollectionString> ParseCollectionString(std::string_view text);

// The name rules; the error is the bare reason ("bucket name contains invalid characters").
base::Error ValidBucketName(std::string_view name);
base::Error ValidScopeCollectionName(std::string_view name);

// An include or exclude list.
class CollectionStrings : public std::vector<CollectionString> {
 public:
  using std::vector<CollectionString>::vector;

  // Whether some entry names a scope or a collection.
  bool CollectionLevel() const;
  // Nil when no entry repeats another or lies inside or around another; otherwise an
  // ErrInvalidIncludeExclude for the later of the first two such entries. `exclude` picks the word
  // "exclude" or "include" of the message.
  base::Error ValidIncludeExclude(bool exclude) const;
  // The entries of `bucket` (every entry when it is empty) for a service request, sorted by bytes
  // and joined with ",": in their text form with `with_bucket`; else a scope as its name, a
  // collection as "scope.collection" (unescaped) and a bucket not at all.
  std::string ToIncludeExcludeString(std::string_view bucket, bool with_bucket) const;

  // A list of entry objects ([] when empty); null reads as an empty list. A list that may be
  // absent (Go's nil slice, written as null) is a std::optional<CollectionStrings>.
  void MarshalJSON(base::JsonWriter& w) const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

// "" gives an empty list; otherwise the items between the commas (no escaping), empty items
// skipped, each through ParseCollectionString. The first failure is returned.
base::Result<CollectionStrings> ParseCollectionStrings(std::string_view text);

// A text that is not a valid collection string; `reason` says why and stays in the chain.
// Text: "invalid collection string " and the reason's text.
struct ErrInvalidCollectionString {
  base::Error reason;
  std::string Error() const;
};

// An include or exclude entry that repeats or overlaps an earlier one. `which` is "include" or
// "exclude", `what` the level at which it clashed: "bucket", "scope" or "collection".
// Text: "invalid include string, bucket 'sales' is already included" for a bucket entry, and
// "invalid exclude string, scope 'sales.eu' or parent is already excluded" for the others.
struct ErrInvalidIncludeExclude {
  CollectionString collection_string;
  std::string which;
  std::string what;
  std::string Error() const;
};

}  // namespace backup::value::collections

// "{}" prints the text form, as Go's "%s" of a collection string does.
template <>
struct fmt::formatter<backup::value::collections::CollectionString> : fmt::formatter<std::string_view> {
  auto format(const backup::value::collections::CollectionString& cs, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(cs.String(), ctx);
  }
};
