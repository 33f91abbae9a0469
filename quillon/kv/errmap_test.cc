/*
 * Exercises the error map from parsing through storing to its two uses, the retry decision and the
 * enriched KeyValueError, and checks the status translation table on its own. Most tests build
 * their map documents with MapDoc and feed them to an errMapComponent through StoreErrorMap, then
 * look at the result through Current, ShouldRetry or EnhanceKvError. The enrichment tests share a
 * fixture whose request and response are filled in beforehand, so a test sets only the status,
 * datatype or body it is about. One test stores from several threads at once, to show that the
 * highest revision wins whatever the order.
 */
#include "quillon/kv/errmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/memd/enums.h"

namespace quillon {
namespace {

// A map of one entry per (status name, attributes), with the given revision and description.
std::string MapDoc(int revision, const std::string& errors) {
  // Doubled braces come out as single literal ones, so errors lands inside the "errors" object:
  // MapDoc(1, "\"01\":{}") gives {"version":2,"revision":1,"errors":{"01":{}}}. The caller passes
  // the members without the surrounding braces.
  return fmt::format(R"({{"version":2,"revision":{},"errors":{{{}}}}})", revision, errors);
}

TEST(ParseKvErrorMapTest, ReadsEveryFieldWhateverTheCaseOfTheKeys) {
  // The entry names probe the number rule: 10000 is 0x10000, whose low 16 bits are 0; -1 has all
  // bits set and so becomes 0xffff; +a is a signed 0x0a. Unknown members, inside an entry or
  // beside "errors", must not disturb the parse.
  base::Result<kvErrorMap> m = parseKvErrorMap(R"({
    "Version": 2, "REVISION": 7,
    "errors": {
      "1f": {"NAME": "AUTH_STALE", "Desc": "stale", "ATTRS": ["auth", "retry-later"],
             "Retry": {"Strategy": "exponential", "INTERVAL": 2, "after": 10, "ceil": 500, "Max-Duration": 3000}},
      "10000": {"name": "LOW_BITS"},
      "-1": {"name": "SIGNED"},
      "+a": {"name": "PLUS", "unknown": true}
    },
    "extra": [1, 2]
  })");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, 2);
  EXPECT_EQ(m->Revision, 7);
  ASSERT_EQ(m->Errors.count(0x1f), 1u);
  const kvErrorMapError& e = m->Errors.at(0x1f);
  EXPECT_EQ(e.Name, "AUTH_STALE");
  EXPECT_EQ(e.Description, "stale");
  EXPECT_EQ(e.Attributes, (std::vector<std::string>{"auth", "retry-later"}));
  EXPECT_EQ(e.Retry.Strategy, "exponential");
  EXPECT_EQ(e.Retry.Interval, 2);
  EXPECT_EQ(e.Retry.After, 10);
  EXPECT_EQ(e.Retry.Ceil, 500);
  EXPECT_EQ(e.Retry.MaxDuration, 3000);
  EXPECT_EQ(m->Errors.at(0x0000).Name, "LOW_BITS");
  EXPECT_EQ(m->Errors.at(0xffff).Name, "SIGNED");
  EXPECT_EQ(m->Errors.at(0x0a).Name, "PLUS");
  // Four distinct statuses come from four names, so no entry was lost or merged by the cut to 16
  // bits.
  EXPECT_EQ(m->Errors.size(), 4u);
}

TEST(ParseKvErrorMapTest, OneBadNameOrBadJsonRejectsTheWholeMap) {
  // The first document has a good entry before the bad one, which shows that nothing is kept of a
  // partly valid map. A 0x prefix is a syntax error because the names are bare hexadecimal, and a
  // 1 followed by sixteen zeros is 2^64, beyond a signed 64-bit number.
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {MapDoc(1, R"("01":{"name":"A"},"zz":{"name":"B"})"), R"(strconv.ParseInt: parsing "zz": invalid syntax)"},
      {MapDoc(1, R"("0x1f":{})"), R"(strconv.ParseInt: parsing "0x1f": invalid syntax)"},
      {MapDoc(1, R"("10000000000000000":{})"), R"(strconv.ParseInt: parsing "10000000000000000": value out of range)"},
      {R"({"revision":"3"})", "json: cannot unmarshal string into Go struct field jsonErrorMap.revision of type int"},
      {R"({"errors":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    base::Result<kvErrorMap> m = parseKvErrorMap(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_EQ(m.error().Message(), c.error);
  }
}

TEST(StoreErrorMapTest, KeepsTheHighestRevisionAndAnEqualOneReplaces) {
  errMapComponent c("default");
  EXPECT_EQ(c.Current(), nullptr);
  c.StoreErrorMap(MapDoc(3, R"("01":{"desc":"first three"})"));
  // Revision 2 arrives after 3 and must be dropped, while the second revision 3 further down
  // replaces the first: only a strictly lower revision loses.
  c.StoreErrorMap(MapDoc(2, R"("01":{"desc":"two"})"));
  ASSERT_NE(c.Current(), nullptr);
  EXPECT_EQ(c.Current()->Errors.at(1).Description, "first three");
  c.StoreErrorMap(MapDoc(3, R"("01":{"desc":"second three"})"));
  EXPECT_EQ(c.Current()->Errors.at(1).Description, "second three");

  // A malformed map leaves the stored one in force.
  c.StoreErrorMap(MapDoc(9, R"("zz":{"desc":"bad"})"));
  // Neither bad document may get through: the one before this carries revision 9, which would have
  // won had its revision been looked at without the entry names being valid.
  c.StoreErrorMap("not json");
  EXPECT_EQ(c.Current()->Revision, 3);
  EXPECT_EQ(c.Current()->Errors.at(1).Description, "second three");
}

TEST(StoreErrorMapTest, ManyConnectionsStoringAtOnceLeaveTheHighestRevision) {
  constexpr int kThreads = 8;
  constexpr int kRevisionsEach = 50;
  errMapComponent c("default");
  std::vector<std::string> docs;
  // Each description repeats its map's revision, so the last check can tell that the revision and
  // entries of the final map belong together.
  for (int r = 0; r < kThreads * kRevisionsEach; ++r)
    docs.push_back(MapDoc(r, fmt::format(R"("01":{{"desc":"{}"}})", r)));
  // The fixed seed shuffles the documents the same way on every run; only the interleaving of the
  // threads varies.
  std::shuffle(docs.begin(), docs.end(), std::mt19937(7));

  // Holds the threads back until all of them exist, so that their stores really overlap instead of
  // the first thread finishing before the last one starts.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Below the lowest revision, 0, so the first comparison holds for whatever map is read.
      int seen = -1;
      // Strides of kThreads split the documents without overlap: thread 0 takes 0, 8, 16 and so
      // on, thread 1 takes 1, 9, 17, so each of the 400 is stored exactly once.
      for (int i = t; i < kThreads * kRevisionsEach; i += kThreads) {
        c.StoreErrorMap(docs[static_cast<std::size_t>(i)]);
        // A reader never sees the revision go down.
        const int now = c.Current()->Revision;
        EXPECT_GE(now, seen);
        seen = now;
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  // Revisions run from 0 to 399, so 399 must be left whichever thread stored it and whenever.
  EXPECT_EQ(c.Current()->Revision, kThreads * kRevisionsEach - 1);
  EXPECT_EQ(c.Current()->Errors.at(1).Description, std::to_string(kThreads * kRevisionsEach - 1));
}

TEST(KvErrorMapPtrTest, RefusesAnAbsentMap) {
  kvErrorMapPtr p;
  auto m = std::make_shared<const kvErrorMap>();
  EXPECT_FALSE(p.Update(nullptr, nullptr));
  EXPECT_TRUE(p.Update(nullptr, m));
  // The expected old map is still null but m is stored by now, so the swap fails and m stays,
  // which the identity check after it confirms.
  EXPECT_FALSE(p.Update(nullptr, std::make_shared<const kvErrorMap>()));
  EXPECT_EQ(p.Get(), m);
}

TEST(ShouldRetryTest, AttributeWordsAreExact) {
  errMapComponent c("default");
  EXPECT_FALSE(c.ShouldRetry(memd::StatusTmpFail));  // no map yet
  // The keys are hexadecimal statuses, matched by the constants in the table below. Entry 83 holds
  // near misses only, in other letter case or with a trailing space, and must not count as
  // retryable; 82 has an empty list, and StatusKeyNotFound has no entry at all.
  c.StoreErrorMap(MapDoc(1, R"(
      "86": {"attrs": ["temp", "retry-later"]},
      "85": {"attrs": ["retry-now"]},
      "84": {"attrs": ["auto-retry"]},
      "83": {"attrs": ["Retry-Later", "RETRY-NOW", "retry-later "]},
      "82": {"attrs": []})"));
  const struct {
    memd::StatusCode status;
    bool retry;
  } cases[] = {
      {memd::StatusTmpFail, true},       {memd::StatusBusy, true},         {memd::StatusInternalError, true},
      {memd::StatusNotSupported, false}, {memd::StatusOutOfMemory, false}, {memd::StatusKeyNotFound, false},
  };
  for (const auto& c2 : cases) EXPECT_EQ(c.ShouldRetry(c2.status), c2.retry) << memd::String(c2.status);
}

TEST(TranslateMemdErrorTest, ByOpcodeAndCas) {
  // The same status can mean different things. For ErrMemdKeyExists, a delete or sub-document
  // mutation yields ErrCasMismatch only with a nonzero CAS, whereas replace, append and prepend
  // yield it even with CAS 0, and a set yields ErrDocumentExists even with CAS 9.
  const struct {
    base::Error status;
    memd::CmdCode command;
    uint64_t cas;
    base::Error want;  // the public value whose twin comes back
  } cases[] = {
      {ErrMemdKeyExists, memd::CmdDelete, 0, ErrDocumentExists},
      {ErrMemdKeyExists, memd::CmdDelete, 9, ErrCasMismatch},
      {ErrMemdKeyExists, memd::CmdSubDocMultiMutation, 0, ErrDocumentExists},
      {ErrMemdKeyExists, memd::CmdSubDocMultiMutation, 9, ErrCasMismatch},
      {ErrMemdKeyExists, memd::CmdReplace, 0, ErrCasMismatch},
      {ErrMemdKeyExists, memd::CmdAppend, 0, ErrCasMismatch},
      {ErrMemdKeyExists, memd::CmdPrepend, 0, ErrCasMismatch},
      {ErrMemdKeyExists, memd::CmdSet, 9, ErrDocumentExists},
      {ErrMemdNotStored, memd::CmdAdd, 0, ErrDocumentExists},
      {ErrMemdNotStored, memd::CmdSet, 0, ErrNotStored},
      {ErrMemdLocked, memd::CmdUnlockKey, 0, ErrCasMismatch},
      {ErrMemdLocked, memd::CmdGetLocked, 0, ErrDocumentLocked},
      {ErrMemdBusy, memd::CmdRangeScanCreate, 0, ErrBusy},
      {ErrMemdBusy, memd::CmdGet, 0, ErrTemporaryFailure},
      {ErrMemdTmpFail, memd::CmdGet, 0, ErrTemporaryFailure},
      {ErrMemdAccessError, memd::CmdGet, 0, ErrAuthenticationFailure},
      {ErrMemdAuthError, memd::CmdGet, 0, ErrAuthenticationFailure},
      {ErrMemdSubDocNotJSON, memd::CmdSubDocGet, 0, ErrValueNotJSON},
      {ErrMemdSubDocXattrUnknownVAttr, memd::CmdSubDocGet, 0, ErrXattrUnknownVirtualAttribute},
      {ErrMemdSubDocXattrCannotModifyVAttr, memd::CmdSubDocMultiMutation, 0, ErrXattrCannotModifyVirtualAttribute},
      {ErrMemdRateLimitedMaxCommands, memd::CmdGet, 0, ErrRateLimitedFailure},
      {ErrMemdRateLimitedScopeSizeLimitExceeded, memd::CmdSet, 0, ErrQuotaLimitedFailure},
      {ErrMemdSyncWriteReCommitInProgress, memd::CmdSet, 0, ErrDurableWriteReCommitInProgress},
      {ErrMemdSubDocCanOnlyReviveDeletedDocuments, memd::CmdSubDocMultiMutation, 0, ErrDocumentAlreadyAlive},
      {ErrMemdAuthStale, memd::CmdGet, 0, ErrAuthStale},
      {ErrMemdNotMyVBucket, memd::CmdGet, 0, ErrNotMyVBucket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {:#04x} cas {}", c.status.Message(), static_cast<unsigned>(c.command), c.cas));
    base::Error got = translateMemdError(c.status, c.command, c.cas);
    // The two checks belong together: the result matches the public value through base::Is, yet is
    // a different error object, so callers have to test with Is and not by equality.
    EXPECT_TRUE(base::Is(got, c.want)) << got.Message();
    EXPECT_NE(got, c.want);  // the twin, not the public value
  }

  // Left as they are: these statuses, unregistered ones and errors that are no status error.
  std::vector<base::Error> unchanged;
  // These statuses do have a registered error but no public value to translate to.
  for (unsigned s : {0x08u, 0x0du, 0x21u, 0x22u, 0x23u, 0x25u, 0x82u, 0xcbu, 0xccu, 0xcdu, 0xceu, 0xcfu, 0xd0u, 0xd3u})
    unchanged.push_back(registeredKvStatusError(static_cast<memd::StatusCode>(s)));
  unchanged.push_back(getKvStatusCodeError(static_cast<memd::StatusCode>(0x0a)));
  unchanged.push_back(ErrSocketClosed);
  // Translation compares by identity, so even a status error that would be translated on its own
  // passes through once it is wrapped.
  unchanged.push_back(base::Wrap("wrapped", ErrMemdKeyNotFound));
  for (const base::Error& err : unchanged) {
    // Guards the comparison below, which would say nothing about a status if its lookup had given
    // no error.
    ASSERT_FALSE(err.IsNil());
    EXPECT_EQ(translateMemdError(err, memd::CmdSet, 1), err) << err.Message();
  }
}

// Supplies a request and a response with recognisable values for each field that ends up in a
// KeyValueError. The response status is left to each test, which must set it before calling
// Enhance because the map entry is looked up by it.
class EnhanceKvErrorTest : public ::testing::Test {
 protected:
  EnhanceKvErrorTest() {
    req.command = memd::CmdGet;
    req.key = memd::Bytes::Copy(std::string_view("doc-1"));
    req.collection_id = 9;
    req.ScopeName = "inventory";
    req.CollectionName = "hotels";
    // The same reason is recorded twice on purpose: the attempts count to 2 while the list of
    // reasons holds it once.
    req.recordRetryAttempt(KVLockedRetryReason);
    req.recordRetryAttempt(KVLockedRetryReason);
    req.SetConnectionInfo({"127.0.0.1:11210", "127.0.0.1:50000", "conn-7", {}});
    // Only read units are given; the absent write units show up as 0 in the expected {4, 0}.
    req.AddResourceUnits(memd::ReadUnitsFrame{4}, std::nullopt);
    resp.magic = memd::CmdMagicRes;
    resp.opaque = 77;
  }

  base::Error Enhance(const errMapComponent& c, const base::Error& err) const {
    return c.EnhanceKvError(err, &resp, &req);
  }

  memdQRequest req;
  memd::Packet resp;
};

TEST_F(EnhanceKvErrorTest, WithoutAMapFillsFromRequestAndResponse) {
  errMapComponent c("travel");
  resp.status = memd::StatusKeyNotFound;
  // Translation comes first and enrichment wraps its result, the order in which a real operation's
  // error is built, so base::Is still finds the public value through the KeyValueError.
  base::Error err = Enhance(c, translateMemdError(ErrMemdKeyNotFound, req.command, req.cas));
  const KeyValueError* kv = base::As<KeyValueError>(err);
  ASSERT_NE(kv, nullptr);
  EXPECT_TRUE(base::Is(err, ErrDocumentNotFound));
  EXPECT_EQ(kv->StatusCode, memd::StatusKeyNotFound);
  EXPECT_EQ(kv->Opaque, 77u);
  EXPECT_EQ(kv->DocumentKey, "doc-1");
  EXPECT_EQ(kv->BucketName, "travel");
  EXPECT_EQ(kv->ScopeName, "inventory");
  EXPECT_EQ(kv->CollectionName, "hotels");
  EXPECT_EQ(kv->CollectionID, 9u);
  EXPECT_EQ(kv->RetryAttempts, 2u);
  ASSERT_EQ(kv->RetryReasons.size(), 1u);
  EXPECT_EQ(*kv->RetryReasons[0], KVLockedRetryReason);
  EXPECT_EQ(kv->LastDispatchedTo, "127.0.0.1:11210");
  EXPECT_EQ(kv->LastDispatchedFrom, "127.0.0.1:50000");
  EXPECT_EQ(kv->LastConnectionID, "conn-7");
  EXPECT_EQ(kv->Internal.ResourceUnits, (ResourceUnitResult{4, 0}));
  // Name and description come only from a stored map, and none has been stored here.
  EXPECT_EQ(kv->ErrorName, "");
  EXPECT_EQ(kv->ErrorDescription, "");

  // Neither request nor response: only the inner error.
  EXPECT_EQ(c.EnhanceKvError(errTimeout, nullptr, nullptr).Message(), "operation has timed out | {}");

  // An unregistered status keeps its own text without a map.
  resp.status = static_cast<memd::StatusCode>(0x0a);
  base::Error unknown = getKvStatusCodeError(resp.status);
  // The inner error is the very object passed in, not a copy with new text.
  EXPECT_EQ(base::As<KeyValueError>(Enhance(c, unknown))->InnerError, unknown);
}

TEST_F(EnhanceKvErrorTest, TheMapNamesTheStatusAndDescribesAnUnregisteredOne) {
  errMapComponent c("travel");
  c.StoreErrorMap(MapDoc(1, R"("0a": {"name": "NO_TEXT", "desc": "the server's words"},
                              "05": {"name": "NOT_STORED", "desc": "not stored"})"));

  resp.status = static_cast<memd::StatusCode>(0x0a);
  base::Error err = Enhance(c, getKvStatusCodeError(resp.status));
  const KeyValueError* kv = base::As<KeyValueError>(err);
  ASSERT_NE(kv, nullptr);
  // For an unregistered status the inner error is replaced by one made of the map's description
  // and the status in hexadecimal.
  EXPECT_EQ(kv->InnerError.Message(), "the server's words (0x0a)");
  EXPECT_EQ(kv->ErrorName, "NO_TEXT");
  EXPECT_EQ(kv->ErrorDescription, "the server's words");

  resp.status = memd::StatusNotStored;
  base::Error translated = translateMemdError(ErrMemdNotStored, memd::CmdSet, 0);
  err = Enhance(c, translated);
  kv = base::As<KeyValueError>(err);
  // A registered status keeps its translated inner error even though the map describes it; the
  // map's words go only into ErrorName and ErrorDescription.
  EXPECT_EQ(kv->InnerError, translated);
  EXPECT_EQ(kv->ErrorName, "NOT_STORED");
  EXPECT_EQ(kv->ErrorDescription, "not stored");

  // A status the map does not list.
  resp.status = memd::StatusKeyNotFound;
  err = Enhance(c, ErrMemdKeyNotFound);
  // Fetched again because err now holds a new error; the earlier pointer belonged to the previous
  // one.
  kv = base::As<KeyValueError>(err);
  EXPECT_EQ(kv->ErrorName, "");
}

TEST_F(EnhanceKvErrorTest, ContextAndRefFromAJsonBody) {
  errMapComponent c("travel");
  resp.status = memd::StatusKeyExists;
  // A context of the wrong type makes the whole body undecodable, so the valid ref beside it is
  // dropped too. In the last case the body is well-formed, but without the JSON flag in the
  // datatype it is not read.
  const struct {
    uint8_t datatype;
    const char* body;
    const char* context;
    const char* ref;
  } cases[] = {
      {memd::DatatypeFlagJSON, R"({"error":{"context":"CAS mismatch","ref":"abc-123"}})", "CAS mismatch", "abc-123"},
      {memd::DatatypeFlagJSON, R"({"error":{"context":"only context"}})", "only context", ""},
      {memd::DatatypeFlagJSON, R"({"error":{"context":5,"ref":"r"}})", "", ""},
      {memd::DatatypeFlagJSON, "not json", "", ""},
      {0, R"({"error":{"context":"not flagged","ref":"r"}})", "", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    resp.datatype = cs.datatype;
    resp.value = memd::Bytes::Copy(std::string_view(cs.body));
    base::Error err = Enhance(c, ErrMemdKeyExists);
    const KeyValueError* kv = base::As<KeyValueError>(err);
    // A body that cannot be used costs only Context and Ref; the KeyValueError itself is still
    // produced.
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->Context, cs.context);
    EXPECT_EQ(kv->Ref, cs.ref);
  }
}

}  // namespace
}  // namespace quillon
