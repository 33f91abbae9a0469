/*
 * Turns the text of collection strings into checked values and back. A list is split at its
 * commas, and each item is trimmed, split at its unescaped dots and passed to NewCollectionString,
 * where Valid applies the name rules. Names that pass are kept in two process-wide caches, so a
 * repeated name costs a lookup instead of a pattern match. The list methods work on values already
 * built: they look for overlapping entries, write the service texts and read or write JSON.
 */
#include "backup/internal/value/collections/collection_string.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>

#include "backup/internal/utils/strings.h"
#include "backup/internal/value/collections/detail.h"
#include "base/utf8.h"

namespace backup::value::collections {

namespace {

// unicode.IsSpace.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B lies just past this range, so a zero-width space is not trimmed and later fails the
      // character rule.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// strings.TrimSpace, so that blanks of any script around an option's items do not count.
std::string_view TrimSpace(std::string_view s) {
  // These start values mean that nothing but blanks was seen: begin < end then stays false and the
  // result is empty. For "  sales\t" the scan ends with begin 2 and end 7. Blanks between other
  // characters stay inside the range, so "sa les" is left whole for the name check to refuse.
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (!IsSpace(r.rune)) {
      begin = std::min(begin, i);
      end = i + static_cast<size_t>(r.size);
    }
    // The scan moves on by the decoded size, so it relies on DecodeRune giving at least 1 for
    // non-empty input.
    i += static_cast<size_t>(r.size);
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// Names found valid. Invalid outcomes are not kept: they would never be read (an invalid name is
// checked again to build its error), and a stream of bad input would only grow the set.
class NameCache {
 public:
  bool Known(std::string_view name) const {
    std::shared_lock lock(mu_);
    return valid_.contains(name);
  }
  // Two threads may both miss the same name and both add it; the second emplace changes nothing.
  // The set stores its own copy, so the caller's view may end after the call.
  void Add(std::string_view name) {
    std::unique_lock lock(mu_);
    valid_.emplace(name);
  }

 private:
  // Lets contains take a string_view without building a std::string. Both this hash and
  // std::equal_to<> must be transparent for that, and stored names are hashed through the same
  // string_view hash.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  mutable std::shared_mutex mu_;  // guards valid_
  std::unordered_set<std::string, Hash, std::equal_to<>> valid_;
};

// Bucket names need a set apart from scope and collection names: "my.bucket" is a valid bucket,
// and a shared set would then let it pass as a scope.
NameCache& BucketNames() {
  static NameCache cache;
  return cache;
}

NameCache& ScopeCollectionNames() {
  static NameCache cache;
  return cache;
}

// Compiled once, on first use; RE2 objects are safe to share between threads.
const re2::RE2& BucketNameExpr() {
  static const re2::RE2 re(R"(^(\.|_|-|\%|[0-9a-zA-Z])+$)");
  return re;
}

const re2::RE2& ScopeCollectionNameExpr() {
  static const re2::RE2 re(R"(^(_|-|\%|[0-9a-zA-Z])+$)");
  return re;
}

// PartialMatch accepts a match anywhere in the name, so it is the ^ and $ of the patterns that
// make every character count. Without them "sa les" would pass on its "sa".
bool Matches(const re2::RE2& re, std::string_view name) {
  return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re);
}

base::Error CheckBucketName(std::string_view name) {
  if (name.empty() || name.size() > MaxBucketNameLength) return base::Error::New("bucket name is an invalid length");
  if (!Matches(BucketNameExpr(), name)) return base::Error::New("bucket name contains invalid characters");
  return {};
}

// The length comes first because front() needs a non-empty name. The '%' test is separate because
// the pattern allows '%' at any position.
base::Error CheckScopeCollectionName(std::string_view name) {
  if (name.empty() || name.size() > MaxCollectionNameLength)
    return base::Error::New("scope/collection name is an invalid length");
  if (name.front() == '%') return base::Error::New("scope/collection name cannot start with '%'");
  if (!Matches(ScopeCollectionNameExpr(), name))
    return base::Error::New("scope/collection name contains invalid characters");
  return {};
}

// No lock is held while check runs, so a slow match does not block other readers. Threads that
// miss together each do the check and reach the same result.
base::Error CachedCheck(NameCache& cache, std::string_view name, base::Error (*check)(std::string_view)) {
  if (cache.Known(name)) return {};
  base::Error err = check(name);
  if (!err) cache.Add(name);
  return err;
}

// The reason goes in twice: in the record, which builds the message from it, and as the cause, so
// that base::Is finds it.
base::Error InvalidCollectionString(base::Error reason) {
  return base::Error::From(ErrInvalidCollectionString{reason}, reason);
}

}  // namespace

Level CollectionString::Level() const {
  if (scope.empty()) return BucketLevel;
  return collection.empty() ? ScopeLevel : CollectionLevel;
}

// With bucket "my.bucket" and scope "eu" this writes "my\.bucket.eu", which ParseCollectionString
// reads back to the same fields.
std::string CollectionString::String() const {
  std::string out;
  for (char c : bucket) {
    if (c == '.') out += '\\';
    out += c;
  }
  if (!scope.empty()) out.append(".").append(scope);
  if (!collection.empty()) out.append(".").append(collection);
  return out;
}

bool CollectionString::Default() const {
  switch (Level()) {
    case ScopeLevel:
      return scope == DefaultName;
    case CollectionLevel:
      return scope == DefaultName && collection == DefaultName;
    default:
      return false;
  }
}

// The level ensures that the name passed to front() is not empty. "_default" begins with '_' and
// so counts as system too.
bool CollectionString::System() const {
  switch (Level()) {
    case ScopeLevel:
      return scope.front() == '_';
    case CollectionLevel:
      return collection.front() == '_';
    default:
      return false;
  }
}

// Checks bucket, scope and collection in that order and keeps the first reason. The "_default"
// rule runs before the scope's own name check, so "sales.%eu._default" reports the misplaced
// collection and not the '%'. With an empty scope that step is skipped and the collection step
// reports the missing scope.
base::Error CollectionString::Valid() const {
  base::Error reason = ValidBucketName(bucket);
  if (!reason && !scope.empty()) {
    reason = scope != DefaultName && collection == DefaultName
                 ? base::Error::New("only the '_default' scope can contain a '_default' collection")
                 : ValidScopeCollectionName(scope);
  }
  if (!reason && !collection.empty()) {
    reason = scope.empty() ? base::Errorf("scope cannot be '' whilst collection is '{}'", collection)
                           : ValidScopeCollectionName(collection);
  }
  return reason ? InvalidCollectionString(reason) : base::Error();
}

base::Result<CollectionString> NewCollectionString(std::string bucket, std::string scope, std::string collection) {
  CollectionString cs{std::move(bucket), std::move(scope), std::move(collection)};
  if (base::Error err = cs.Valid()) return std::unexpected(err);
  return cs;
}

base::Result<CollectionString> ParseCollectionString(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::unexpected(InvalidCollectionString(base::Error::New("expected a non-empty string")));
  std::vector<std::string> parts = utils::EscapeAwareSplit(text, U'.', U'\\');
  // Must come before the resize, which would cut "a.b.c.d" down to a valid "a.b.c".
  if (parts.size() > 3) return std::unexpected(InvalidCollectionString(base::Error::New("expected no more than three elements")));
  // Fills missing parts with empty strings, so "sales" becomes {"sales", "", ""} and all three
  // indexes below exist.
  parts.resize(3);
  return NewCollectionString(std::move(parts[0]), std::move(parts[1]), std::move(parts[2]));
}

base::Error ValidBucketName(std::string_view name) { return CachedCheck(BucketNames(), name, CheckBucketName); }

base::Error ValidScopeCollectionName(std::string_view name) {
  return CachedCheck(ScopeCollectionNames(), name, CheckScopeCollectionName);
}

bool CollectionStrings::CollectionLevel() const {
  return std::ranges::any_of(*this, [](const CollectionString& cs) { return cs.Level() != BucketLevel; });
}

base::Error CollectionStrings::ValidIncludeExclude(bool exclude) const {
  detail::ValidationTree tree;
  for (const CollectionString& entry : *this) {
    std::string what;
    // Each entry is added to the tree in list order, and the first clash ends the loop; kNone goes
    // on to the next entry. For "sales.eu,sales" it is the second entry that is reported, at
    // bucket level.
    switch (tree.Add(entry)) {
      case detail::Step::kNone:
        continue;
      case detail::Step::kBucket:
        what = "bucket";
        break;
      case detail::Step::kScope:
        what = "scope";
        break;
      case detail::Step::kCollection:
        what = "collection";
        break;
    }
    return base::Error::From(ErrInvalidIncludeExclude{entry, exclude ? "exclude" : "include", std::move(what)});
  }
  return {};
}

std::string CollectionStrings::ToIncludeExcludeString(std::string_view bucket, bool with_bucket) const {
  std::vector<std::string> items;
  for (const CollectionString& cs : *this) {
    if (!bucket.empty() && cs.bucket != bucket) continue;
    if (with_bucket) {
      items.push_back(cs.String());
    } else if (cs.Level() == ScopeLevel) {
      items.push_back(cs.scope);
    } else if (cs.Level() == collections::CollectionLevel) {
      // The enumerator is qualified in the test above because the member function CollectionLevel
      // hides it inside this class. A bucket entry matches neither branch and adds nothing.
      items.push_back(fmt::format("{}.{}", cs.scope, cs.collection));
    }
  }
  return detail::JoinSorted(std::move(items));
}

void CollectionStrings::MarshalJSON(base::JsonWriter& w) const {
  // The cast passes the plain vector, so that this method is not chosen again for the same list.
  base::MarshalTo(w, static_cast<const std::vector<CollectionString>&>(*this));
}

base::Result<void> CollectionStrings::UnmarshalJSON(std::string_view raw) {
  // Reads into a local list first, so a failed read leaves the current entries untouched.
  std::vector<CollectionString> got;
  if (auto r = base::Unmarshal(raw, got); !r) return r;
  static_cast<std::vector<CollectionString>&>(*this) = std::move(got);
  return {};
}

base::Result<CollectionStrings> ParseCollectionStrings(std::string_view text) {
  CollectionStrings out;
  for (std::string_view item : detail::Split(text, ',')) {
    // Tested before any trimming: "sales,,archive" skips its empty item, but the blank item of
    // "sales, ,archive" reaches ParseCollectionString and fails there.
    if (item.empty()) continue;
    base::Result<CollectionString> cs = ParseCollectionString(item);
    if (!cs) return std::unexpected(cs.error());
    out.push_back(*std::move(cs));
  }
  return out;
}

std::string ErrInvalidCollectionString::Error() const { return "invalid collection string " + reason.Message(); }

std::string ErrInvalidIncludeExclude::Error() const {
  // A bucket has no parent, so its message leaves out "or parent". The trailing "d" turns
  // "include" into "included" and "exclude" into "excluded".
  if (collection_string.Level() == BucketLevel)
    return fmt::format("invalid {} string, {} '{}' is already {}d", which, what, collection_string, which);
  return fmt::format("invalid {} string, {} '{}' or parent is already {}d", which, what, collection_string, which);
}

}  // namespace backup::value::collections
