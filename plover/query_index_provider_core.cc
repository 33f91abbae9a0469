// The query-index operations of the core client's query provider: every operation is one or two
// query-language statements run ad hoc through Query, under the operation's own span.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/json.h"
#include "plover/bucket.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/mgmt_rest.h"
#include "plover/providers_core.h"
#include "plover/query_index_provider_core.h"
#include "plover/query_options.h"
#include "plover/query_result.h"

namespace plover {

namespace {

using namespace std::chrono_literals;
using namedParams = std::map<std::string, AnyValue>;

// Turns index operations into query-language text, runs it through Query and maps the rows or the
// error back. Names that become part of a statement go through targetOf, then the backquote
// checks, then keyspaceText and quotedList, and that order matters because the quoting functions
// escape nothing. Values that a listing compares travel as named parameters instead. createIndex
// and dropIndex serve both primary and secondary indexes, while WatchIndexes polls GetAllIndexes
// until the watched indexes are online, one is missing, a listing fails or the deadline passes.
// The helpers share no state; what an operation needs comes from the provider and its options.
constexpr std::string_view kDefault = "_default";

// The clock WatchIndexes falls back on when the provider has no watchClock set. It reads the same
// clock that base::Context waits on, so a time computed from now() can be passed straight to
// WaitUntil.
class steadyWatchClock final : public queryWatchClock {
 public:
  time_point now() const override { return base::Context::Clock::now(); }
  void sleepUntil(const base::Context& ctx, time_point t) const override { ctx.WaitUntil(t); }
};

// An empty name on a Collection stands for the default scope or collection, and this makes it
// explicit before it is quoted or compared.
std::string nameOrDefault(const std::string& name) { return name.empty() ? std::string(kDefault) : name; }

// Names go between backquotes as they are, so one holding a backquote would end the quoted
// identifier early and change the statement.
base::Error checkQuotable(std::string_view what, const std::string& name) {
  // An empty name passes, which the callers rely on: a bucket target has empty scope and
  // collection names, and an index name may be left out.
  if (name.find('`') == std::string::npos) return {};
  return makeInvalidArgumentsError(fmt::format("{} cannot contain a backquote: {}", what, name));
}

// The bucket, scope and collection that the statement names, as given.
struct indexTarget {
  std::string bucket;
  std::string scope;       // empty: the bucket itself
  std::string collection;  // empty: the bucket itself
};

// A Collection takes precedence over the names in the options. Without one, both option names must
// be non-empty to select a collection; otherwise the target is the bucket. Scope and collection
// are therefore either both filled or both empty, and keyspaceText depends on that.
template <class O>
indexTarget targetOf(const Collection* c, const std::string& bucketName, const O& o) {
  if (c) return {c->bucketName(), nameOrDefault(c->scopeName), nameOrDefault(c->collectionName)};
  if (!o.ScopeName.empty() && !o.CollectionName.empty()) return {bucketName, o.ScopeName, o.CollectionName};
  return {bucketName, "", ""};
}

// Must pass before keyspaceText is used on the target. The first name refused decides the error,
// in the order bucket, scope, collection.
base::Error checkTarget(const indexTarget& t) {
  if (base::Error err = checkQuotable("bucket name", t.bucket)) return err;
  if (base::Error err = checkQuotable("scope name", t.scope)) return err;
  return checkQuotable("collection name", t.collection);
}

// Testing the scope alone is enough, since targetOf fills scope and collection together. Bucket b
// gives `b`; bucket b with scope s and collection c gives `b`.`s`.`c`.
std::string keyspaceText(const indexTarget& t) {
  if (t.scope.empty()) return fmt::format("`{}`", t.bucket);
  return fmt::format("`{}`.`{}`.`{}`", t.bucket, t.scope, t.collection);
}

// The names a and b become `a`, `b` and an empty list becomes an empty string. Callers check the
// names for backquotes first.
std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + names[i] + "`";
  return out;
}

// A listing's condition and its named parameters (without "$").
struct condition {
  std::string text;
  namedParams params;
};

// Matches the rows of one collection. The text is wrapped in parentheses as a whole because
// callers append further AND terms: without them, the OR added for the default collection would
// let rows through that fail the appended test. A Collection with both names empty counts as
// _default in _default and so gets that OR branch.
condition collectionCondition(const Collection& c) {
  const std::string scope = nameOrDefault(c.scopeName);
  const std::string collection = nameOrDefault(c.collectionName);
  condition out{"(bucket_id=$bucketName AND scope_id=$scopeName AND keyspace_id=$collectionName)",
                {{"bucketName", MakeAnyValue(c.bucketName())},
                 {"scopeName", MakeAnyValue(scope)},
                 {"collectionName", MakeAnyValue(collection)}}};
  // The default collection also holds the indexes made on the bucket before it had collections.
  if (scope == kDefault && collection == kDefault)
    out.text = "(" + out.text + " OR (bucket_id IS MISSING and keyspace_id=$bucketName)) ";
  return out;
}

// Builds the filter for GetAllIndexes from the collection, or else from the option names. With a
// bucket name alone the result is (bucket_id = $bucketName OR (bucket_id IS MISSING AND
// keyspace_id = $bucketName)), which covers both rows that record a bucket and older rows that
// hold the bucket name in keyspace_id. A parameter is added together with the text that refers to
// it, so the two must be changed together.
template <class O>
condition listingCondition(const Collection* c, const std::string& bucketName, const O& o) {
  if (c) return collectionCondition(*c);
  const std::string b = "bucket_id = $bucketName";
  const std::string s = "(" + b + " AND scope_id = $scopeName)";
  condition out{b, {{"bucketName", MakeAnyValue(bucketName)}}};
  if (!o.CollectionName.empty()) {
    // A collection name brings the scope test with it through s, because the same collection name
    // can exist in several scopes.
    out.text = "(" + s + " AND keyspace_id = $collectionName)";
    out.params["scopeName"] = MakeAnyValue(o.ScopeName);
    out.params["collectionName"] = MakeAnyValue(o.CollectionName);
  } else if (!o.ScopeName.empty()) {
    out.text = s;
    out.params["scopeName"] = MakeAnyValue(o.ScopeName);
  }
  if (o.CollectionName.empty() || o.CollectionName == kDefault)
    out.text = "(" + out.text + " OR (bucket_id IS MISSING AND keyspace_id = $bucketName))";
  return out;
}

// Selects the deferred indexes to build. It must match the same keyspace that targetOf puts in the
// BUILD statement, since the names found here are listed in that statement.
condition buildCondition(const Collection* c, const std::string& bucketName, const BuildDeferredQueryIndexOptions& o) {
  if (c) return collectionCondition(*c);
  if (!o.CollectionName.empty())
    return {"bucket_id = $bucketName AND scope_id = $scopeName AND keyspace_id = $collectionName",
            {{"bucketName", MakeAnyValue(bucketName)},
             {"scopeName", MakeAnyValue(o.ScopeName)},
             {"collectionName", MakeAnyValue(o.CollectionName)}}};
  // With no collection name the match is limited to rows without a bucket_id, that is, indexes on
  // the bucket itself. This fits the bare bucket target of the BUILD statement and is narrower
  // than what listingCondition accepts.
  return {"(keyspace_id = $bucketName AND bucket_id IS MISSING)", {{"bucketName", MakeAnyValue(bucketName)}}};
}

// The statement's rows as raw JSON, in order; a row that cannot be read is skipped.
template <class O>
base::Result<std::vector<std::string>> doQuery(queryProviderCore& p, const Collection* c, const std::string& statement,
                                               const O& o, const mgmtOpSpan& span, const namedParams* params,
                                               bool readonly) {
  QueryOptions q;
  q.Adhoc = true;
  // A zero timeout means the provider's management timeout. The value applies per statement, so an
  // operation that runs two statements gives the full time to both.
  q.Timeout = o.Timeout != base::Duration::zero() ? o.Timeout : p.timeouts.ManagementTimeout;
  q.RetryStrategy = o.RetryStrategy;
  q.ParentSpan = span.span();
  q.Context = o.Context;
  q.Readonly = readonly;
  // A null params means the statement has no placeholders, as with the CREATE, DROP and BUILD
  // texts.
  if (params) q.NamedParameters = *params;
  // A collection's statements run in the query context of its bucket and scope.
  const keyspace scope = c ? keyspace{c->bucketName(), c->scopeName, ""} : keyspace{};
  // Without a Collection no query context is passed, and the statement has to name its keyspace in
  // full.
  base::Result<QueryResult> result = p.Query(statement, c ? &scope : nullptr, q);
  if (!result) return std::unexpected(result.error());
  return readStatementRows(*result);
}

// The shape of one system:indexes row. kFields ties each member to its JSON key, and some differ
// from the member's name: Type is read from "using", and Keyspace from "keyspace_id", which holds
// a collection name or, for older indexes, a bucket name.
struct jsonQueryIndex {
  std::string Name;
  bool IsPrimary = false;
  std::string Type;
  std::string State;
  std::string Keyspace;
  std::string Namespace;
  std::vector<std::string> IndexKey;
  std::string Condition;
  std::string Partition;
  std::string Scope;
  std::string Bucket;
  static constexpr std::string_view kGoName = "plover.jsonQueryIndex";
  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &jsonQueryIndex::Name, "name"), base::F("IsPrimary", &jsonQueryIndex::IsPrimary, "is_primary"),
      base::F("Type", &jsonQueryIndex::Type, "using"), base::F("State", &jsonQueryIndex::State, "state"),
      base::F("Keyspace", &jsonQueryIndex::Keyspace, "keyspace_id"),
      base::F("Namespace", &jsonQueryIndex::Namespace, "namespace_id"),
      base::F("IndexKey", &jsonQueryIndex::IndexKey, "index_key"),
      base::F("Condition", &jsonQueryIndex::Condition, "condition"),
      base::F("Partition", &jsonQueryIndex::Partition, "partition"),
      base::F("Scope", &jsonQueryIndex::Scope, "scope_id"), base::F("Bucket", &jsonQueryIndex::Bucket, "bucket_id"));
};

// Turns one expected error into success when the caller asked for that. Other errors pass through
// unchanged even with the flag set.
base::Error unlessIgnored(base::Error err, bool ignore, const base::Error& ignored) {
  return ignore && base::Is(err, ignored) ? base::Error{} : err;
}

}  // namespace

// Sorts out the two meanings of keyspace_id. A row with bucket_id b, scope_id s and keyspace_id c
// gives bucket b, scope s, collection c. A row with keyspace_id b and neither of the other two
// gives bucket b and an empty scope and collection. Keyspace is copied rather than moved because
// CollectionName and BucketName read it later in the same initializer.
base::Result<QueryIndex> decodeQueryIndexRow(std::string_view row) {
  jsonQueryIndex j;
  if (base::Result<void> r = base::Unmarshal(row, j); !r) return std::unexpected(r.error());
  QueryIndex out{
      .Name = std::move(j.Name),
      .IsPrimary = j.IsPrimary,
      .Type = std::move(j.Type),
      .State = std::move(j.State),
      .Keyspace = j.Keyspace,
      .Namespace = std::move(j.Namespace),
      .IndexKey = std::move(j.IndexKey),
      .Condition = std::move(j.Condition),
      .Partition = std::move(j.Partition),
      .CollectionName = j.Scope.empty() ? "" : j.Keyspace,
      .ScopeName = j.Scope,
      // An index made before the bucket had collections names its bucket as its keyspace.
      .BucketName = j.Bucket.empty() ? j.Keyspace : j.Bucket,
  };
  return out;
}

// The listing uses SELECT RAW, so a row is a bare JSON string such as "ix" and not an object.
base::Result<std::string> decodeDeferredIndexRow(std::string_view row) {
  std::string name;
  if (base::Result<void> r = base::Unmarshal(row, name); !r) return std::unexpected(r.error());
  return name;
}

namespace {

// Create of both kinds: no keys make a primary index.
template <class O>
base::Error createIndex(queryProviderCore& p, const Collection* c, const std::string& bucketName,
                        const std::string& indexName, const std::vector<std::string>& keys, const O& o) {
  // The span opens before the names are checked, so a refused name is still traced as an attempt
  // at the operation.
  mgmtOpSpan span(*p.tracer, o.ParentSpan,
                  keys.empty() ? "manager_query_create_primary_index" : "manager_query_create_index");
  const indexTarget target = targetOf(c, bucketName, o);
  if (base::Error err = checkTarget(target)) return err;
  if (base::Error err = checkQuotable("index name", indexName)) return err;
  for (const std::string& key : keys)
    if (base::Error err = checkQuotable("index key", key)) return err;

  // Bucket b, index ix and keys x and y give CREATE INDEX `ix` ON `b` (`x`, `y`). An empty index
  // name is left out and the server picks one.
  std::string statement = keys.empty() ? "CREATE PRIMARY INDEX" : "CREATE INDEX";
  if (!indexName.empty()) statement += " `" + indexName + "`";
  statement += " ON " + keyspaceText(target);
  if (!keys.empty()) statement += " (" + quotedList(keys) + ")";
  // The options are gathered first so that the WITH clause is left out when there are none.
  // Deferred with two replicas gives WITH {"defer_build":true,"num_replica":2}; in the format
  // string the doubled braces print as single ones.
  std::vector<std::string> with;
  if (o.Deferred) with.push_back("\"defer_build\":true");
  if (o.NumReplicas > 0) with.push_back(fmt::format("\"num_replica\":{}", o.NumReplicas));
  if (!with.empty()) statement += fmt::format(" WITH {{{}}}", fmt::join(with, ","));

  base::Result<std::vector<std::string>> rows = doQuery(p, c, statement, o, span, nullptr, false);
  if (rows) return {};
  return unlessIgnored(rows.error(), o.IgnoreIfExists, ErrIndexExists);
}

// An empty index name selects the primary index by kind. A primary index with a name of its own is
// dropped by that name, like a secondary one.
template <class O>
base::Error dropIndex(queryProviderCore& p, const Collection* c, const std::string& bucketName,
                      const std::string& indexName, const O& o) {
  mgmtOpSpan span(*p.tracer, o.ParentSpan,
                  indexName.empty() ? "manager_query_drop_primary_index" : "manager_query_drop_index");
  const indexTarget target = targetOf(c, bucketName, o);
  if (base::Error err = checkTarget(target)) return err;
  if (base::Error err = checkQuotable("index name", indexName)) return err;

  std::string statement;
  if (indexName.empty()) {
    statement = "DROP PRIMARY INDEX ON " + keyspaceText(target);
  } else if (c || !o.ScopeName.empty() || !o.CollectionName.empty()) {
    statement = "DROP INDEX `" + indexName + "` ON " + keyspaceText(target);
  } else {
    // For a bare bucket the index is written as a part of the keyspace path, so index ix on bucket
    // b gives DROP INDEX `b`.`ix`. The collection form puts the name first and the keyspace after
    // ON.
    statement = "DROP INDEX " + keyspaceText(target) + ".`" + indexName + "`";
  }
  base::Result<std::vector<std::string>> rows = doQuery(p, c, statement, o, span, nullptr, false);
  if (rows) return {};
  return unlessIgnored(rows.error(), o.IgnoreIfNotExists, ErrIndexNotFound);
}

}  // namespace

base::Error queryProviderCore::CreateIndex(const Collection* c, const std::string& bucketName,
                                           const std::string& indexName, const std::vector<std::string>& keys,
                                           const CreateQueryIndexOptions& opts) {
  return createIndex(*this, c, bucketName, indexName, keys, opts);
}

base::Error queryProviderCore::CreatePrimaryIndex(const Collection* c, const std::string& bucketName,
                                                  const CreatePrimaryQueryIndexOptions& opts) {
  CreateQueryIndexOptions o;
  // Assigning through the shared base class copies the common options in one step. The fields
  // outside that base are copied by hand below, so a new one has to be added here to reach
  // createIndex.
  static_cast<queryIndexOpOptions&>(o) = opts;
  o.IgnoreIfExists = opts.IgnoreIfExists;
  o.Deferred = opts.Deferred;
  o.NumReplicas = opts.NumReplicas;
  // The empty key list is what makes createIndex write a primary index.
  return createIndex(*this, c, bucketName, opts.CustomName, {}, o);
}

base::Error queryProviderCore::DropIndex(const Collection* c, const std::string& bucketName,
                                         const std::string& indexName, const DropQueryIndexOptions& opts) {
  return dropIndex(*this, c, bucketName, indexName, opts);
}

base::Error queryProviderCore::DropPrimaryIndex(const Collection* c, const std::string& bucketName,
                                                const DropPrimaryQueryIndexOptions& opts) {
  DropQueryIndexOptions o;
  static_cast<queryIndexOpOptions&>(o) = opts;
  o.IgnoreIfNotExists = opts.IgnoreIfNotExists;
  // An empty CustomName reaches dropIndex as an empty index name, which it takes as the unnamed
  // primary index.
  return dropIndex(*this, c, bucketName, opts.CustomName, o);
}

base::Result<std::vector<QueryIndex>> queryProviderCore::GetAllIndexes(const Collection* c,
                                                                       const std::string& bucketName,
                                                                       const GetAllQueryIndexesOptions& opts) {
  mgmtOpSpan span(*tracer, opts.ParentSpan, "manager_query_get_all_indexes");
  // No backquote check is needed here: the names go to the server as parameters and do not enter
  // the statement text.
  const condition where = listingCondition(c, bucketName, opts);
  const std::string statement = "SELECT `idx`.* FROM system:indexes AS idx WHERE " + where.text +
                                " AND `using` = \"gsi\" ORDER BY is_primary DESC, name ASC";
  base::Result<std::vector<std::string>> rows = doQuery(*this, c, statement, opts, span, &where.params, true);
  if (!rows) return std::unexpected(rows.error());
  std::vector<QueryIndex> out;
  out.reserve(rows->size());
  for (const std::string& row : *rows) {
    base::Result<QueryIndex> index = decodeQueryIndexRow(row);
    // One row that does not decode fails the whole listing, so a caller does not get a partial
    // list that looks complete.
    if (!index) return std::unexpected(index.error());
    out.push_back(std::move(*index));
  }
  return out;
}

// Works in two statements: it lists the names of the deferred indexes, then starts building them
// in a single BUILD INDEX. The result is the bare index names, returned once the second statement
// succeeds; it does not wait for the indexes to come online.
base::Result<std::vector<std::string>> queryProviderCore::BuildDeferredIndexes(
    const Collection* c, const std::string& bucketName, const BuildDeferredQueryIndexOptions& opts) {
  mgmtOpSpan span(*tracer, opts.ParentSpan, "manager_query_build_deferred_indexes");
  const indexTarget target = targetOf(c, bucketName, opts);
  if (base::Error err = checkTarget(target)) return std::unexpected(std::move(err));
  const condition where = buildCondition(c, bucketName, opts);
  const std::string listing = "SELECT RAW name from system:indexes WHERE " + where.text + " AND state = \"deferred\"";
  base::Result<std::vector<std::string>> rows = doQuery(*this, c, listing, opts, span, &where.params, false);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const std::string& row : *rows) {
    base::Result<std::string> name = decodeDeferredIndexRow(row);
    if (!name) return std::unexpected(name.error());
    // The server's names go into the next statement as well.
    if (name->find('`') != std::string::npos)
      return std::unexpected(base::Error::New(fmt::format("deferred index name contains a backquote: {}", *name)));
    names.push_back(std::move(*name));
  }
  // With nothing deferred there is nothing to build, and a BUILD INDEX with an empty list would
  // not be a valid statement. The caller gets an empty list and no error.
  if (names.empty()) return names;
  const std::string build = "BUILD INDEX ON " + keyspaceText(target) + "(" + quotedList(names) + ")";
  if (base::Result<std::vector<std::string>> built = doQuery(*this, c, build, opts, span, nullptr, false); !built)
    return std::unexpected(built.error());
  return names;
}

// Polls the listing until the watched names are online. An empty watch list without WatchPrimary
// succeeds after one successful listing, provided the timeout is above zero.
base::Error queryProviderCore::WatchIndexes(const Collection* c, const std::string& bucketName,
                                            const std::vector<std::string>& watchList, base::Duration timeout,
                                            const WatchQueryIndexOptions& opts) {
  // Holds no data, so one static instance can serve concurrent watches.
  static const steadyWatchClock steady;
  const queryWatchClock& clock = watchClock ? *watchClock : steady;
  mgmtOpSpan span(*tracer, opts.ParentSpan, "manager_query_watch_indexes");
  std::vector<std::string> names = watchList;
  if (opts.WatchPrimary) names.emplace_back("#primary");

  const queryWatchClock::time_point deadline = base::DueAfter(clock.now(), timeout);
  // The step is added before the first sleep, so the pauses run 550ms, then 1s from there on.
  base::Duration wait = 50ms;
  // Strictly before the deadline: at it, no time is left to give the listing (a zero timeout
  // would mean the management timeout).
  for (queryWatchClock::time_point now = clock.now(); now < deadline; now = clock.now()) {
    GetAllQueryIndexesOptions listing;
    // A listing gets just the time that is left, so a slow one cannot use more than the watch's
    // own timeout.
    listing.Timeout = std::chrono::duration_cast<base::Duration>(deadline - now);
    listing.RetryStrategy = opts.RetryStrategy;
    listing.ParentSpan = span.span();
    listing.ScopeName = opts.ScopeName;
    listing.CollectionName = opts.CollectionName;
    listing.Context = opts.Context;
    base::Result<std::vector<QueryIndex>> indexes = GetAllIndexes(c, bucketName, listing);
    if (!indexes) return indexes.error();

    // Holds pointers into this round's listing, so it must not outlive indexes.
    std::vector<const QueryIndex*> taken;
    for (const std::string& name : names) {
      auto it = std::find_if(indexes->begin(), indexes->end(), [&](const QueryIndex& i) { return i.Name == name; });
      if (it != indexes->end()) taken.push_back(&*it);
    }
    // A watched name missing from the listing ends the watch at once; the loop does not wait for
    // an index to be created. A name given twice is looked up twice, so duplicates do not upset
    // the count.
    if (taken.size() < names.size()) return ErrIndexNotFound;
    auto notOnline = std::find_if(taken.begin(), taken.end(), [](const QueryIndex* i) { return i->State != "online"; });
    if (notOnline == taken.end()) return {};
    logDebugf("Index not online: {} is in state {}", (*notOnline)->Name, (*notOnline)->State);

    wait = std::min<base::Duration>(wait + 500ms, 1s);
    // The sleep is cut at the deadline. With 300ms left, a 1s pause lasts 300ms, the loop test
    // then fails and the timeout error is returned. If the context ends, the sleep returns early
    // and the next listing runs under that ended context.
    clock.sleepUntil(opts.Context, std::min(clock.now() + wait, deadline));
  }
  return ErrUnambiguousTimeout;
}

}  // namespace plover
