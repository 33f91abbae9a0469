/*
 * Turns stored bytes and subdocument results into caller values, and rebuilds a partial JSON
 * document from projected paths. The accessors hand an operation's raw data to a ValueTarget,
 * after an index check where there is an index. For projections, pathParts cuts a path into parts,
 * set hangs a value under them in a tree of projectionNode, and marshalProjection writes the tree
 * out. fromSubDoc feeds that tree from one lookup result per path, while fromFullProjection
 * fetches one whole document and picks the fields out with valueAt. Paths go through
 * boundedPathParts before set, since the tree is written recursively.
 */
#include "plover/results.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/strconv.h"
#include "plover/error_records.h"
#include "plover/logging.h"

namespace plover {

// Without a transcoder of its own the result is decoded by JSONTranscoder. The stored flags go
// along with the bytes, and the decoder's error is returned as it is.
base::Error GetResult::Content(const ValueTarget& target) const {
  const Transcoder& t = transcoder ? *transcoder : static_cast<const Transcoder&>(JSONTranscoder());
  return t.Decode(contents, flags, target);
}

// Three outcomes to keep apart: nullopt when no expiry time is held, a zero duration when the held
// time is the zero time, and otherwise the time left. The last is worked out against the clock on
// each call, so two calls on one result can differ.
std::optional<base::Duration> GetResult::Expiry() const {
  if (!expiryTime) return std::nullopt;
  if (expiryTime->IsZero()) return base::Duration{};
  return expiryTime->Sub(base::Time::Now());
}

namespace {

// An absent target counts as success and nothing is decoded. A byte target receives the data
// unchanged, with no JSON parsing, so even text that is not valid JSON arrives there; other
// targets go through unmarshal and can fail.
base::Error rawAs(const std::string& data, const ValueTarget& target) {
  if (target.absent()) return {};
  if (std::vector<uint8_t>* bytes = target.bytes()) {
    bytes->assign(data.begin(), data.end());
    return {};
  }
  return target.unmarshal(data);
}

// Built on first use and shared by both ContentAt methods, which return a copy of it.
const base::Error& invalidIndex() {
  static const base::Error err = makeInvalidArgumentsError("invalid index");
  return err;
}

}  // namespace

base::Error lookupInPartial::as(const ValueTarget& target) const {
  // The operation's own error comes first, so a failed lookup leaves the target untouched.
  if (err) return err;
  return rawAs(data, target);
}

bool lookupInPartial::exists() const {
  // An exists operation carries its answer as a JSON boolean in data, so the absence of an error
  // is not enough: false, or data that does not decode as a boolean, gives false. For other
  // operations, success itself means that the path is there.
  if (op == quillon::memd::SubDocOpExists) {
    bool found = false;
    return base::Unmarshal(data, found) && found;
  }
  return !err;
}

base::Error LookupInResult::ContentAt(std::size_t idx, const ValueTarget& target) const {
  if (idx >= contents.size()) return invalidIndex();
  return contents[idx].as(target);
}

// An index past the end reads as "does not exist" here, whereas ContentAt reports it as an error.
bool LookupInResult::Exists(std::size_t idx) const { return idx < contents.size() && contents[idx].exists(); }

base::Error mutateInPartial::as(const ValueTarget& target) const { return rawAs(data, target); }

base::Error MutateInResult::ContentAt(std::size_t idx, const ValueTarget& target) const {
  if (idx >= contents.size()) return invalidIndex();
  return contents[idx].as(target);
}

// ---- Projections.

std::vector<subdocProjectionPathPart> pathParts(std::string_view path) {
  // Example: "a.b[0].c" gives a, b marked as array, and c. The digits in the brackets are dropped,
  // so a part says that its value sits in an array but not where. "a[0][1]" gives a and then an
  // array part with an empty name. An empty path gives no parts, and set then writes nothing.
  std::vector<subdocProjectionPathPart> parts;
  const std::size_t n = path.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const char ch = path[i++];
    if (ch == '.') {
      // i already stands one past the dot, hence the 1 taken off the length.
      parts.push_back({std::string(path.substr(start, i - 1 - start)), false});
      start = i;
    } else if (ch == '[') {
      const std::size_t open = i - 1;
      bool isArray = false;
      while (i < n) {
        const char c = path[i++];
        if (c == ']') {
          isArray = true;
          break;
        }
        if (c == '.') break;
      }
      // Without its "]" the text runs through the "." that ended the look-ahead.
      parts.push_back({std::string(path.substr(start, (isArray ? open : i) - start)), isArray});
      start = i;
      // Steps over the dot after "]", which would otherwise produce an empty part between b[0] and
      // c in "b[0].c".
      if (i < n && path[i] == '.') start = ++i;
    }
  }
  // False when the path ended in "]" or a dot, as nothing is left over then.
  if (start != i) parts.push_back({std::string(path.substr(start, i - start)), false});
  return parts;
}

void projectionNode::MarshalJSON(base::JsonWriter& w) const {
  switch (kind) {
    case Kind::kRaw:
      // The text is already JSON and goes in as a value of its own, not as a quoted string.
      w.Raw(raw);
      return;
    case Kind::kArray:
      w.BeginArray();
      for (const projectionNode& e : elements) e.MarshalJSON(w);
      w.EndArray();
      return;
    case Kind::kObject:
      w.BeginObject();
      for (const auto& [k, v] : members) {
        w.Key(k);
        v.MarshalJSON(w);
      }
      w.EndObject();
      return;
  }
}

namespace {

using Kind = projectionNode::Kind;

void logNotContainer() { logErrorf("Projections encountered a non-array or object content assigning an array"); }

// The member of the name, made a fresh container of the kind unless it already is one.
projectionNode& memberOfKind(projectionNode& obj, const std::string& name, Kind kind) {
  // The lookup inserts a missing name, so new and existing members take the same way through the
  // check below.
  projectionNode& m = obj.members[name];
  if (m.kind != kind) {
    // The old value is dropped on a clash of kinds: projecting "a" and then "a.b" replaces a's
    // value by an object holding just b. The order of the paths therefore matters.
    m = kind == Kind::kArray ? projectionNode::array() : projectionNode::object();
  }
  return m;
}

}  // namespace

// One level per part, walked down in a loop: a path's length never costs stack.
void set(std::span<const subdocProjectionPathPart> parts, projectionNode& container, const std::string& value) {
  // Example: for "a.b[0].c" with value 5 the walk makes object a, then array b in it, and the last
  // part appends an object with c, giving {"a":{"b":[{"c":5}]}}. Paths with a common object prefix
  // merge, so "a.b" and "a.d" share one a.
  projectionNode* cur = &container;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const subdocProjectionPathPart& part = parts[i];
    const bool inArray = cur->kind == Kind::kArray;
    const bool inObject = cur->kind == Kind::kObject;
    if (i + 1 == parts.size()) {
      if (part.isArray) {
        if (inObject) {
          auto it = cur->members.find(part.path);
          if (it != cur->members.end() && it->second.kind == Kind::kArray) {
            // Values are appended in the order of the calls, not by index: "b[4]" followed by
            // "b[2]" puts the value of b[4] first.
            it->second.elements.push_back(projectionNode::value(value));
          } else {
            projectionNode arr = projectionNode::array();
            arr.elements.push_back(projectionNode::value(value));
            cur->members[part.path] = std::move(arr);
          }
        } else if (inArray) {
          // An array directly inside an array, as in "a[0][1]", which yields {"a":[[value]]}.
          projectionNode arr = projectionNode::array();
          arr.elements.push_back(projectionNode::value(value));
          cur->elements.push_back(std::move(arr));
        } else {
          logNotContainer();
        }
        return;
      }
      if (inArray) {
        // A name under an array gets a new element each time, without merging: "b[0].c" and
        // "b[0].d" give two objects in b, one with c and one with d.
        projectionNode obj;
        obj.members[part.path] = projectionNode::value(value);
        cur->elements.push_back(std::move(obj));
      } else if (inObject) {
        cur->members[part.path] = projectionNode::value(value);
      }
      return;
    }
    // The rest of the parts go into the node made or found here; a new element is the last one
    // of its array until this call returns, so the pointer stays good.
    if (!part.isArray) {
      if (inArray) {
        cur->elements.push_back(projectionNode::object());
        cur = &cur->elements.back().members[part.path];
      } else if (inObject) {
        cur = &memberOfKind(*cur, part.path, Kind::kObject);
      } else {
        return;
      }
      continue;
    }
    if (inArray) {
      cur->elements.push_back(projectionNode::array());
      cur = &cur->elements.back();
    } else if (inObject) {
      cur = &memberOfKind(*cur, part.path, Kind::kArray);
    } else {
      logNotContainer();
      return;
    }
  }
}

namespace {

// Each value is checked as it is written, but its own depth comes on top of its path's: the
// whole is checked once more, so that nothing is handed out that a JSON reader refuses.
base::Result<std::string> marshalProjection(const projectionNode& doc) {
  base::Result<std::string> out = base::Marshal(doc);
  if (!out) return std::unexpected(base::Wrap("could not marshal result contents", out.error()));
  if (!base::JsonValid(*out))
    return std::unexpected(base::Wrap("could not marshal result contents",
                                      base::Error::New("the rebuilt document nests deeper than JSON readers accept")));
  return out;
}

// The parts of a projected path, refused past kMaxProjectionPathParts: every part is one level of
// the rebuilt document, which is written and freed by recursion.
base::Result<std::vector<subdocProjectionPathPart>> boundedPathParts(std::string_view path) {
  std::vector<subdocProjectionPathPart> parts = pathParts(path);
  if (parts.size() > kMaxProjectionPathParts)
    return std::unexpected(makeInvalidArgumentsError(
        fmt::format("projection path of {} parts, at most {} are accepted", parts.size(), kMaxProjectionPathParts)));
  return parts;
}

// The value at the field's path: members by name, elements by their bracketed index; none when
// the path does not resolve.
const nlohmann::json* valueAt(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* cur = &doc;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '[') {
      const std::size_t close = path.find(']', pos);
      if (close == std::string_view::npos) return nullptr;
      // An index that is no number, negative, or at or past the array's size does not resolve, and
      // neither does an index into something that is not an array.
      base::Result<int64_t> idx = base::Atoi(path.substr(pos + 1, close - pos - 1));
      if (!idx || !cur->is_array() || *idx < 0 || static_cast<std::size_t>(*idx) >= cur->size()) return nullptr;
      cur = &(*cur)[static_cast<std::size_t>(*idx)];
      pos = close + 1;
    } else {
      // With no further dot or bracket the search returns npos, which min cuts down to the end of
      // the path.
      const std::size_t end = std::min(path.find_first_of(".[", pos), path.size());
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(std::string(path.substr(pos, end - pos)));
      if (it == cur->end()) return nullptr;
      cur = &*it;
      pos = end;
    }
    if (pos < path.size() && path[pos] == '.') ++pos;
  }
  return cur;
}

}  // namespace

base::Result<std::string> fromSubDoc(std::span<const LookupInSpec> ops, const LookupInResult& res) {
  projectionNode doc;
  // Results belong to paths by position, and the loop stops at the shorter of the two lists.
  for (std::size_t i = 0; i < ops.size() && i < res.contents.size(); ++i) {
    const lookupInPartial& part = res.contents[i];
    if (part.err) {
      logDebugf("Omitting {} from result due to error: {}", ops[i].path, part.err.Message());
      // A failed lookup leaves its path out of the document altogether, while fromFullProjection
      // writes null for a field it cannot find.
      continue;
    }
    // Unlike a failed lookup, a path with too many parts fails the whole call.
    base::Result<std::vector<subdocProjectionPathPart>> parts = boundedPathParts(ops[i].path);
    if (!parts) return std::unexpected(std::move(parts).error());
    set(*parts, doc, part.data);
  }
  return marshalProjection(doc);
}

base::Result<std::string> fromFullProjection(std::span<const LookupInSpec> /*ops*/, const LookupInResult& res,
                                             std::span<const std::string> fields) {
  if (fields.empty()) {
    if (res.contents.empty()) return std::string();
    // With no fields to pick, the document goes back as it was received, neither parsed nor
    // rebuilt.
    return res.contents.front().data;
  }
  if (res.contents.size() != 1)
    return std::unexpected(makeInvalidArgumentsError("fromFullProjection should only be called with 1 subdoc result"));
  const lookupInPartial& part = res.contents.front();
  if (part.err) return std::unexpected(part.err);
  base::Result<nlohmann::json> whole = base::ParseJson(part.data);
  if (!whole) return std::unexpected(std::move(whole).error());
  if (!whole->is_object()) {
    std::map<std::string, base::RawMessage> typed;  // Go's error for a non-object document
    // Decoding into a map serves just to obtain the error; a document that this decode accepts
    // goes on to the loop below.
    if (base::Result<void> r = base::Unmarshal(part.data, typed); !r) return std::unexpected(r.error());
  }
  projectionNode doc;
  for (const std::string& field : fields) {
    base::Result<std::vector<subdocProjectionPathPart>> parts = boundedPathParts(field);
    if (!parts) return std::unexpected(std::move(parts).error());
    const nlohmann::json* v = valueAt(*whole, field);
    // Stays in place when the path does not resolve: fields "a" and "z" of {"a":1} give a as 1 and
    // z as null.
    std::string raw = "null";
    if (v) {
      // The value is written anew from the parsed tree, so its text need not match the source byte
      // for byte.
      base::Result<std::string> text = base::Marshal(*v);
      if (!text) return std::unexpected(base::Wrap("could not marshal result contents", text.error()));
      raw = std::move(*text);
    }
    set(*parts, doc, raw);
  }
  return marshalProjection(doc);
}

}  // namespace plover
