/*
 * Presents one JSON document as a list, map, set or queue. A method enters through runDs or
 * runDsErr, which obtain the provider and open a span, and its body then issues key-value requests
 * as children of that span. Whole-content reads fetch the document and decode it here, while
 * single elements, sizes and most changes use sub-document operations, so the content stays on the
 * server. No content is held between calls. Set removal and queue pop need a read before their
 * write, so they tie the two together by CAS and retry a bounded number of times when another
 * writer gets in between.
 */
#include "plover/collection_ds.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_value.h"
#include "plover/errors.h"
#include "plover/runner.h"
#include "plover/kv_specs.h"
#include "quillon/memd/enums.h"

namespace plover {
namespace {

namespace memd = quillon::memd;
using providerRef = std::shared_ptr<kvProvider>;

// Built once, on first use, and shared by the two retry loops, OrvelleSet::Remove and
// OrvelleQueue::Pop. It replaces the last conflict error, so callers see that the attempts ran
// out, not which conflict ended them.
const base::Error& errRetriesExhausted() {
  static const base::Error err =
      base::Error::New(fmt::format("failed to perform operation after {} retries", dsMaxRetries));
  return err;
}

// 2 becomes "[2]" and -1 becomes "[-1]", the form Pop uses for the last element. The index is not
// range-checked here; an index outside the array is left for the request to report.
std::string indexPath(int index) { return fmt::format("[{}]", index); }

// Every number as a double, as the comparisons see it.
void numbersAsDoubles(dsValue& v) {
  // Integers change type, so a stored 1 and a stored 1.0 both end up as the double 1.0. IndexOf
  // compares type() as well as value and depends on this.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    // Visits array elements and object values alike, by reference, so nested numbers are converted
    // in place.
    for (auto& item : v) numbersAsDoubles(item);
  }
}

// The common way into dsValue for stored documents and for the value IndexOf searches for. Both
// sides must pass through here, or their numbers could differ in type and never match.
base::Result<dsValue> parseValue(std::string_view text) {
  base::Result<nlohmann::json> parsed = base::ParseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  numbersAsDoubles(*parsed);
  return std::move(*parsed);
}

// The document's content through the result's transcoder, as a JSON value.
base::Result<dsValue> decodeDocument(const GetResult& r) {
  // Asking for a RawMessage yields the JSON text itself, so parsing and number conversion happen
  // in parseValue rather than in the transcoder.
  base::RawMessage raw;
  if (base::Error err = r.Content(raw)) return std::unexpected(err);
  return parseValue(raw.bytes);
}

// Accepts a JSON array only. An object, a scalar or a JSON null is an error, not an empty list;
// "[]" is what gives an empty vector.
base::Result<std::vector<dsValue>> decodeList(const GetResult& r) {
  base::Result<dsValue> v = decodeDocument(r);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return std::unexpected(base::Error::New("json: cannot unmarshal into a list"));
  return std::vector<dsValue>(v->begin(), v->end());
}

// Accepts a JSON object only. The result is ordered by key, not by position in the document, and
// Keys and Values inherit that order.
base::Result<std::map<std::string, dsValue>> decodeMap(const GetResult& r) {
  base::Result<dsValue> v = decodeDocument(r);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(base::Error::New("json: cannot unmarshal into a map"));
  std::map<std::string, dsValue> out;
  for (auto it = v->begin(); it != v->end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

LookupInSpec lookupSpec(memd::SubDocOpType op, std::string path) { return LookupInSpec{op, std::move(path), false}; }

// The default value serves deletes, which carry none. createPath can stay false because the paths
// built in this code are the document root, an array index or a map key, with no intermediate
// levels to create.
MutateInSpec mutateSpec(memd::SubDocOpType op, std::string path, DynamicValue value = {}) {
  MutateInSpec s;
  s.op = op;
  s.createPath = false;
  s.isXattr = false;
  s.path = std::move(path);
  s.value = std::move(value);
  s.multiValue = false;
  return s;
}

// The runner frame of every operation: the provider, then its span of the operation's name (no
// parent) for the body, ended on every way out.
template <class R, class Body>
base::Result<R> runDs(const Collection& c, std::string_view name, Body&& body) {
  // The provider comes first, so a failure to get one returns before a span is started. The body
  // receives both and should pass the span on through withParent, so that its requests are traced
  // under this operation.
  return autoOpControl<R>(c.kvController(), name, [&](providerRef& p) -> base::Result<R> {
    std::shared_ptr<RequestSpan> span = p->StartKvOpTrace(c, name, nullptr, false);
    scopedSpan end(span);
    return body(*p, span);
  });
}

// The same frame for operations that return just an error; a default-constructed base::Error means
// success.
template <class Body>
base::Error runDsErr(const Collection& c, std::string_view name, Body&& body) {
  return autoOpControlErrorOnly(c.kvController(), name, [&](providerRef& p) -> base::Error {
    std::shared_ptr<RequestSpan> span = p->StartKvOpTrace(c, name, nullptr, false);
    scopedSpan end(span);
    return body(*p, span);
  });
}

// Options with the parent span set and everything else at its default. They are returned by value,
// so a caller can go on to set a field such as StoreSemantic or Cas.
template <class Opts>
Opts withParent(const SpanRef& span) {
  Opts o;
  o.ParentSpan = span;
  return o;
}

// Reads and decodes the whole array, so the cost grows with the document. List, set and queue
// share it, and the elements come back in stored order, which for a queue is newest first.
base::Result<std::vector<dsValue>> dsListIterator(kvProvider& p, const SpanRef& span, const Collection& c,
                                                  const std::string& id) {
  base::Result<GetResult> got = p.Get(c, id, withParent<GetOptions>(span));
  if (!got) return std::unexpected(got.error());
  return decodeList(*got);
}

// The empty path addresses the document root, so the root itself must be an array. Shared by list
// Prepend and queue Push.
base::Error dsListPrepend(kvProvider& p, const SpanRef& span, const Collection& c, const std::string& id,
                          DynamicValue value) {
  auto o = withParent<MutateInOptions>(span);
  // Upsert lets the first push create the document, so no separate step is needed to set up an
  // empty list.
  o.StoreSemantic = StoreSemanticsUpsert;
  base::Result<MutateInResult> r = p.MutateIn(c, id, {mutateSpec(memd::SubDocOpArrayPushFirst, "", std::move(value))}, o);
  return r ? base::Error{} : r.error();
}

// The server counts the root's entries, so the document is not transferred. The count covers
// arrays and objects alike, which is why OrvelleMap::Size can use it too.
base::Result<int> dsListSize(kvProvider& p, const SpanRef& span, const Collection& c, const std::string& id) {
  base::Result<LookupInResult> r = p.LookupIn(c, id, {lookupSpec(memd::SubDocOpGetCount, "")},
                                              withParent<LookupInOptions>(span));
  if (!r) return std::unexpected(r.error());
  int count = 0;
  // The lookup as a whole can succeed while its single path fails, so the entry's own error is
  // checked as well.
  if (base::Error err = r->ContentAt(0, count)) return std::unexpected(err);
  return count;
}

// Clearing deletes the document instead of storing an empty container. The next Append, Prepend,
// Push or Add creates it again through its upsert semantic.
base::Error dsListClear(kvProvider& p, const SpanRef& span, const Collection& c, const std::string& id) {
  base::Result<MutationResult> r = p.Remove(c, id, withParent<RemoveOptions>(span));
  return r ? base::Error{} : r.error();
}

// Tells a lost race from a real failure. Either error means the document no longer matches the CAS
// that was read, so the retry loops read again; any other error ends them at once.
bool concurrentChange(const base::Error& err) {
  return base::Is(err, ErrCasMismatch) || base::Is(err, ErrDocumentExists);
}

}  // namespace

// The four factories do not look at what the document holds. A mismatch shows up later: a map made
// on an id that stores an array fails in decodeMap when it is iterated.
OrvelleList Collection::List(const std::string& id) const { return OrvelleList(*this, id); }
OrvelleMap Collection::Map(const std::string& id) const { return OrvelleMap(*this, id); }
OrvelleSet Collection::Set(const std::string& id) const { return OrvelleSet(*this, id); }
OrvelleQueue Collection::Queue(const std::string& id) const { return OrvelleQueue(*this, id); }

// ---- List

base::Result<std::vector<dsValue>> OrvelleList::Iterator() const {
  return runDs<std::vector<dsValue>>(collection, "list_iterator", [&](kvProvider& p, const SpanRef& span) {
    return dsListIterator(p, span, collection, id);
  });
}

// Fetches one element by position and decodes it straight into dest, without reading the rest of
// the array.
base::Error OrvelleList::At(int index, const ValueTarget& dest) const {
  return runDsErr(collection, "list_at", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    base::Result<LookupInResult> r = p.LookupIn(collection, id, {lookupSpec(memd::SubDocOpGet, indexPath(index))},
                                                withParent<LookupInOptions>(span));
    if (!r) return r.error();
    return r->ContentAt(0, dest);
  });
}

// Removes by position without a CAS, so the index applies to the array as it stands when the
// server runs the delete. Later elements move down by one: deleting 1 from [a, b, c] leaves c at
// index 1.
base::Error OrvelleList::RemoveAt(int index) const {
  return runDsErr(collection, "list_remove_at", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    base::Result<MutateInResult> r = p.MutateIn(collection, id, {mutateSpec(memd::SubDocOpDelete, indexPath(index))},
                                                withParent<MutateInOptions>(span));
    return r ? base::Error{} : r.error();
  });
}

// The value is captured by reference and moved into the spec, so the body must run no more than
// once per call. The same holds for the other methods that store a value.
base::Error OrvelleList::Append(DynamicValue value) const {
  return runDsErr(collection, "list_append", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    auto o = withParent<MutateInOptions>(span);
    o.StoreSemantic = StoreSemanticsUpsert;
    base::Result<MutateInResult> r =
        p.MutateIn(collection, id, {mutateSpec(memd::SubDocOpArrayPushLast, "", std::move(value))}, o);
    return r ? base::Error{} : r.error();
  });
}

base::Error OrvelleList::Prepend(DynamicValue value) const {
  return runDsErr(collection, "list_prepend", [&](kvProvider& p, const SpanRef& span) {
    return dsListPrepend(p, span, collection, id, std::move(value));
  });
}

base::Result<int> OrvelleList::IndexOf(DynamicValue value) const {
  return runDs<int>(collection, "list_index_of", [&](kvProvider& p, const SpanRef& span) -> base::Result<int> {
    // The wanted value takes the same route as stored content, encoded and then parsed, so both
    // sides are compared as JSON. Doing this before the read means that a value that cannot be
    // encoded or parsed costs no request.
    base::Result<encodedValue> encoded = collection.transcoder->Encode(value.value());
    if (!encoded) return std::unexpected(encoded.error());
    base::Result<dsValue> want = parseValue(encoded->bytes);
    if (!want) return std::unexpected(want.error());
    base::Result<std::vector<dsValue>> items = dsListIterator(p, span, collection, id);
    if (!items) return std::unexpected(items.error());
    // The first match wins: searching [3, 1, 1] for 1 gives index 1. Arrays and objects compare by
    // their whole content.
    for (size_t i = 0; i < items->size(); ++i)
      if ((*items)[i].type() == want->type() && (*items)[i] == *want) return static_cast<int>(i);
    // Not finding the value is a successful result of -1; errors are kept for failed requests and
    // undecodable content.
    return -1;
  });
}

base::Result<int> OrvelleList::Size() const {
  return runDs<int>(collection, "list_size",
                    [&](kvProvider& p, const SpanRef& span) { return dsListSize(p, span, collection, id); });
}

base::Error OrvelleList::Clear() const {
  return runDsErr(collection, "list_clear",
                  [&](kvProvider& p, const SpanRef& span) { return dsListClear(p, span, collection, id); });
}

// ---- Map

base::Result<std::map<std::string, dsValue>> OrvelleMap::Iterator() const {
  return runDs<std::map<std::string, dsValue>>(
      collection, "map_iterator", [&](kvProvider& p, const SpanRef& span) -> base::Result<std::map<std::string, dsValue>> {
        base::Result<GetResult> got = p.Get(collection, id, withParent<GetOptions>(span));
        if (!got) return std::unexpected(got.error());
        return decodeMap(*got);
      });
}

// The key is sent as it stands as the sub-document path, here and in Add, Remove and Exists.
base::Error OrvelleMap::At(const std::string& key, const ValueTarget& dest) const {
  return runDsErr(collection, "map_at", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    base::Result<LookupInResult> r =
        p.LookupIn(collection, id, {lookupSpec(memd::SubDocOpGet, key)}, withParent<LookupInOptions>(span));
    if (!r) return r.error();
    return r->ContentAt(0, dest);
  });
}

// Sets the key whether or not it is already there, replacing an earlier value, and creates the
// document if need be. It is a single server-side mutation, so writers of different keys do not
// overwrite each other.
base::Error OrvelleMap::Add(const std::string& key, DynamicValue value) const {
  return runDsErr(collection, "map_add", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    auto o = withParent<MutateInOptions>(span);
    o.StoreSemantic = StoreSemanticsUpsert;
    base::Result<MutateInResult> r =
        p.MutateIn(collection, id, {mutateSpec(memd::SubDocOpDictSet, key, std::move(value))}, o);
    return r ? base::Error{} : r.error();
  });
}

// Deletes without looking first, so an error about the key comes from the mutation itself and is
// passed on. OrvelleSet::Remove differs: there an absent value counts as success.
base::Error OrvelleMap::Remove(const std::string& key) const {
  return runDsErr(collection, "map_remove", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    base::Result<MutateInResult> r =
        p.MutateIn(collection, id, {mutateSpec(memd::SubDocOpDelete, key)}, withParent<MutateInOptions>(span));
    return r ? base::Error{} : r.error();
  });
}

// An absent key is the value false, while a lookup that fails as a whole is an error, so callers
// must check the result before reading the bool.
base::Result<bool> OrvelleMap::Exists(const std::string& key) const {
  return runDs<bool>(collection, "map_exists", [&](kvProvider& p, const SpanRef& span) -> base::Result<bool> {
    base::Result<LookupInResult> r =
        p.LookupIn(collection, id, {lookupSpec(memd::SubDocOpExists, key)}, withParent<LookupInOptions>(span));
    if (!r) return std::unexpected(r.error());
    return r->Exists(0);
  });
}

base::Result<int> OrvelleMap::Size() const {
  return runDs<int>(collection, "map_size",
                    [&](kvProvider& p, const SpanRef& span) { return dsListSize(p, span, collection, id); });
}

// Fetches and decodes the whole document, values included, then keeps the keys in sorted order.
base::Result<std::vector<std::string>> OrvelleMap::Keys() const {
  return runDs<std::vector<std::string>>(
      collection, "map_keys", [&](kvProvider& p, const SpanRef& span) -> base::Result<std::vector<std::string>> {
        base::Result<GetResult> got = p.Get(collection, id, withParent<GetOptions>(span));
        if (!got) return std::unexpected(got.error());
        auto m = decodeMap(*got);
        if (!m) return std::unexpected(m.error());
        std::vector<std::string> keys;
        for (const auto& [k, v] : *m) keys.push_back(k);
        return keys;
      });
}

base::Result<std::vector<dsValue>> OrvelleMap::Values() const {
  return runDs<std::vector<dsValue>>(
      collection, "map_values", [&](kvProvider& p, const SpanRef& span) -> base::Result<std::vector<dsValue>> {
        base::Result<GetResult> got = p.Get(collection, id, withParent<GetOptions>(span));
        if (!got) return std::unexpected(got.error());
        auto m = decodeMap(*got);
        if (!m) return std::unexpected(m.error());
        std::vector<dsValue> values;
        // The decoded map is local, so its values can be moved out. They follow key order: {"b":
        // 1, "a": 2} gives 2, then 1, matching the order of Keys for the same content.
        for (auto& [k, v] : *m) values.push_back(std::move(v));
        return values;
      });
}

base::Error OrvelleMap::Clear() const {
  return runDsErr(collection, "map_clear",
                  [&](kvProvider& p, const SpanRef& span) { return dsListClear(p, span, collection, id); });
}

// ---- Set

base::Result<std::vector<dsValue>> OrvelleSet::Iterator() const {
  return runDs<std::vector<dsValue>>(collection, "set_iterator", [&](kvProvider& p, const SpanRef& span) {
    return dsListIterator(p, span, collection, id);
  });
}

// The server tests for the value and adds it in one mutation, so no CAS loop is needed here. An
// error for a value already present is returned to the caller, not turned into success.
base::Error OrvelleSet::Add(DynamicValue value) const {
  return runDsErr(collection, "set_add", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    auto o = withParent<MutateInOptions>(span);
    o.StoreSemantic = StoreSemanticsUpsert;
    base::Result<MutateInResult> r =
        p.MutateIn(collection, id, {mutateSpec(memd::SubDocOpArrayAddUnique, "", std::move(value))}, o);
    return r ? base::Error{} : r.error();
  });
}

// Deletion goes by index, so the value has to be located first. Only string elements can match:
// "5" does not remove the number 5.
base::Error OrvelleSet::Remove(const std::string& value) const {
  return runDsErr(collection, "set_remove", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    for (int attempt = 0; attempt < dsMaxRetries; ++attempt) {
      base::Result<GetResult> got = p.Get(collection, id, withParent<GetOptions>(span));
      if (!got) return got.error();
      // Taken from the same read as the items, so the index found below is valid for exactly this
      // CAS.
      const uint64_t cas = got->Cas();
      base::Result<std::vector<dsValue>> items = decodeList(*got);
      if (!items) return items.error();
      int found = -1;
      // The scan does not stop at a match, so the last matching index is kept, and one call
      // deletes one element.
      for (size_t i = 0; i < items->size(); ++i)
        if ((*items)[i].is_string() && (*items)[i].get<std::string>() == value) found = static_cast<int>(i);
      // Nothing to remove is success, and no write is sent.
      if (found < 0) return {};
      auto o = withParent<MutateInOptions>(span);
      // Guards the index. If "b" is found at 1 in [a, b] and another writer then prepends z, index
      // 1 holds a; the stale CAS makes the delete fail instead of removing a.
      o.Cas = cas;
      base::Result<MutateInResult> r = collection.MutateIn(id, {mutateSpec(memd::SubDocOpDelete, indexPath(found))}, &o);
      if (r) return {};
      // A conflict starts the next attempt with a fresh read, since both the index and the CAS may
      // be out of date. There is no pause between attempts.
      if (!concurrentChange(r.error())) return r.error();
    }
    return errRetriesExhausted();
  });
}

base::Result<std::vector<dsValue>> OrvelleSet::Values() const {
  return runDs<std::vector<dsValue>>(collection, "set_values", [&](kvProvider& p, const SpanRef& span) {
    return dsListIterator(p, span, collection, id);
  });
}

// Compares strings only and reads the whole array. The is_string test must come first, because
// get<std::string>() throws on a value of another type.
base::Result<bool> OrvelleSet::Contains(const std::string& value) const {
  return runDs<bool>(collection, "set_contains", [&](kvProvider& p, const SpanRef& span) -> base::Result<bool> {
    base::Result<std::vector<dsValue>> items = dsListIterator(p, span, collection, id);
    if (!items) return std::unexpected(items.error());
    for (const dsValue& item : *items)
      if (item.is_string() && item.get<std::string>() == value) return true;
    return false;
  });
}

base::Result<int> OrvelleSet::Size() const {
  return runDs<int>(collection, "set_size",
                    [&](kvProvider& p, const SpanRef& span) { return dsListSize(p, span, collection, id); });
}

base::Error OrvelleSet::Clear() const {
  return runDsErr(collection, "set_clear",
                  [&](kvProvider& p, const SpanRef& span) { return dsListClear(p, span, collection, id); });
}

// ---- Queue

base::Result<std::vector<dsValue>> OrvelleQueue::Iterator() const {
  return runDs<std::vector<dsValue>>(collection, "queue_iterator", [&](kvProvider& p, const SpanRef& span) {
    return dsListIterator(p, span, collection, id);
  });
}

// Pushes at the front while Pop takes from the back, which gives first in, first out. Pushing 1,
// 2, 3 stores [3, 2, 1], and the next Pop returns 1.
base::Error OrvelleQueue::Push(DynamicValue value) const {
  return runDsErr(collection, "queue_push", [&](kvProvider& p, const SpanRef& span) {
    return dsListPrepend(p, span, collection, id, std::move(value));
  });
}

// Reads the last element, then deletes it under the CAS of that read, so two consumers cannot both
// succeed with the same element. An attempt that loses the race reads the new last element.
base::Error OrvelleQueue::Pop(const ValueTarget& dest) const {
  return runDsErr(collection, "queue_pop", [&](kvProvider& p, const SpanRef& span) -> base::Error {
    for (int attempt = 0; attempt < dsMaxRetries; ++attempt) {
      base::Result<LookupInResult> r =
          p.LookupIn(collection, id, {lookupSpec(memd::SubDocOpGet, "[-1]")}, withParent<LookupInOptions>(span));
      if (!r) return r.error();
      const uint64_t cas = r->Cas();
      // Decoding comes before the delete, so an element that does not fit dest stays in the queue.
      // It also means dest may have been written when a later step fails; its content counts only
      // if Pop succeeds.
      if (base::Error err = r->ContentAt(0, dest)) return err;
      auto o = withParent<MutateInOptions>(span);
      o.Cas = cas;
      // "[-1]" is resolved again by the server, and the CAS ensures it still names the element
      // just read.
      base::Result<MutateInResult> m = p.MutateIn(collection, id, {mutateSpec(memd::SubDocOpDelete, "[-1]")}, o);
      if (m) return {};
      if (!concurrentChange(m.error())) return m.error();
    }
    return errRetriesExhausted();
  });
}

base::Result<int> OrvelleQueue::Size() const {
  return runDs<int>(collection, "queue_size",
                    [&](kvProvider& p, const SpanRef& span) { return dsListSize(p, span, collection, id); });
}

base::Error OrvelleQueue::Clear() const {
  return runDsErr(collection, "queue_clear",
                  [&](kvProvider& p, const SpanRef& span) { return dsListClear(p, span, collection, id); });
}

}  // namespace plover
