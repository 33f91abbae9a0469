/*
 * Checks request encoding, reply decoding and the any-replica fan-out of the crud component
 * without a network. A fake dispatcher keeps the requests, a test compares their bytes with
 * expected hexadecimal, and the fixture's reply helper completes them by index with a handmade
 * packet. Outcomes are gathered in a subdocOutcome, which also counts the callback's runs.
 * Requests are addressed by the order of dispatch, so a test has to know how many were sent
 * before, or clear the dispatcher's list between its parts.
 */
#include "quillon/ops/crud_subdoc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/config_manager.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/memd/memd_test_util.h"
#include "quillon/topology/route_config.h"
#include "quillon/topology/vbucketmap.h"

namespace quillon {
namespace {

using memd::testing::ToHex;

// Keeps every request it is given, pending; refuses those whose replica index is in refuseIdx.
class fakeCrudDispatcher : public crudDispatcher {
 public:
  // A refused request is not recorded, so later requests move up: with replica index 1 refused,
  // position 1 in reqs holds copy 2.
  base::Result<std::shared_ptr<PendingOp>> Dispatch(const std::shared_ptr<memdQRequest>& req) override {
    std::lock_guard g(mu);
    for (int idx : refuseIdx)
      if (req->ReplicaIdx == idx) return std::unexpected(errOverload);
    reqs.push_back(req);
    // The request itself serves as the pending handle, so cancelling an operation completes the
    // very object the test can inspect.
    return req;
  }
  std::shared_ptr<memdQRequest> at(std::size_t i) {
    std::lock_guard g(mu);
    // Null for a request that was never sent, which the reply helper turns into a test failure.
    return i < reqs.size() ? reqs[i] : nullptr;
  }
  std::size_t size() {
    std::lock_guard g(mu);
    return reqs.size();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  std::vector<int> refuseIdx;
};

// Treats every capability as supported except those in missing. For a listed one, only the
// question whether it is unsupported is answered with true.
class fakeVerifier : public bucketCapabilityVerifier {
 public:
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus status) const override {
    for (BucketCapability c : missing)
      if (c == cap) return status == CapabilityStatusUnsupported;
    return status == CapabilityStatusSupported;
  }
  std::vector<BucketCapability> missing;
};

// One vBucket held by servers 0, 1 and 2 (groups g0, g1, g0): two replicas.
class fakeSnapshots : public configSnapshotProvider {
 public:
  fakeSnapshots() {
    auto cfg = std::make_shared<routeConfig>();
    cfg->revID = 1;
    cfg->bktType = bktTypeOrvelle;
    cfg->vbMap = std::make_shared<vbucketMap>(
        newVbucketMap(std::make_shared<const vbucketEntries>(vbucketEntries{{0, 1, 2}}), 2));
    cfg_ = cfg;
    // A pipeline's position is its server index, so g0 covers servers 0 and 2, and g1 covers
    // server 1.
    for (const char* g : {"g0", "g1", "g0"}) {
      pipelines_.push_back(newPipeline({.endpoint = {.Address = "x", .ServerGroup = g}, .maxClients = 1, .maxItems = 1}));
    }
  }
  // Runs the callback before returning. The whole fan-out therefore happens inside
  // LookupInAnyReplica, and its requests can be inspected as soon as that call returns.
  OpResult WaitForConfigSnapshot(OpDeadline, snapshotCallback cb) override {
    cb(ConfigSnapshot(cfg_, *cfg_, pipelines_), {});
    return std::make_shared<noopPendingOp>();
  }

 private:
  std::shared_ptr<const routeConfig> cfg_;
  std::vector<std::shared_ptr<memdPipeline>> pipelines_;
};

// The callback captures this, so the object must stay in place until its request has been
// answered.
template <class R>
struct subdocOutcome {
  std::atomic<int> calls{0};
  std::optional<R> result;
  base::Error err;
  crudCallback<R> cb() {
    return [this](const R* r, const base::Error& e) {
      // Only the first run is recorded, but every run is counted, so a check of calls against 1
      // also catches a second delivery.
      if (++calls == 1) {
        // Copied because the pointer is good only while the callback runs.
        if (r) result = *r;
        err = e;
      }
    };
  }
};

memd::Bytes bytesOf(const std::vector<uint8_t>& v) {
  return memd::Bytes::Copy(std::span<const uint8_t>(v.data(), v.size()));
}

// Leaves the value absent, as a lookup requires. Mutations that need one are built as SubDocOp
// directly.
SubDocOp path(SubDocOpType op, std::string p, SubdocFlag flags = memd::SubdocFlagNone) {
  return SubDocOp{.Op = op, .Flags = flags, .Path = std::move(p), .Value = std::nullopt};
}

class SubDocTest : public ::testing::Test {
 protected:
  // The request's value and extras, hexadecimal.
  static std::string hex(const memd::Bytes& b) {
    std::string out = ToHex(b.span());
    std::erase(out, ' ');
    return out;
  }
  static std::string valueHex(const memdQRequest& r) { return hex(r.value); }
  static std::string extrasHex(const memdQRequest& r) { return hex(r.extras); }

  // Completes request i with a reply of this status and value; a status other than success
  // arrives as the key-value error the connection and multiplexer make of it.
  void reply(std::size_t i, memd::StatusCode status, const std::vector<uint8_t>& value, uint64_t cas = 0x77,
             uint8_t datatype = 0) {
    auto req = disp_.at(i);
    // This assertion leaves only the helper, not the test that called it.
    ASSERT_TRUE(req);
    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->magic = memd::CmdMagicRes;
    resp.packet->status = status;
    resp.packet->cas = cas;
    resp.packet->datatype = datatype;
    resp.packet->value = bytesOf(value);
    base::Error err;
    if (status != memd::StatusSuccess) {
      // The error has to contain a KeyValueError with the packet's status, since the reply
      // closures decide by that whether to decode the body or return the error.
      err = errMap_.EnhanceKvError(translateMemdError(getKvStatusCodeError(status), req->command, req->cas),
                                   resp.packet.get(), req.get());
    }
    // The response is passed even along with an error, because partial failures carry their
    // per-path entries in its value.
    req->tryCallback(&resp, err);
  }

  std::unique_ptr<tracerComponent> tracer_ = newTracerComponent(nullptr, {}, "b", false, nullptr, nullptr);
  fakeCrudDispatcher disp_;
  fakeVerifier verifier_;
  errMapComponent errMap_{"b"};
  fakeSnapshots snapshots_;
  // The component is given plain pointers to the members above. It is declared last so that it is
  // built after them and destroyed before them.
  crudComponent crud_{&disp_, nullptr, tracer_.get(), &verifier_,
                      crudProviders{.errMapManager = &errMap_, .snapshots = &snapshots_}};
};

const memd::Bytes kKey = memd::Bytes::Copy(std::string_view("k"));

TEST_F(SubDocTest, RequestBytes) {
  LookupInOptions l{.Key = kKey, .Ops = {path(memd::SubDocOpGet, "a.b")}};
  subdocOutcome<LookupInResult> lo;
  ASSERT_TRUE(crud_.LookupIn(l, lo.cb()));
  // Opcode c5, flags 00, path length 0003, then the bytes of "a.b".
  EXPECT_EQ(valueHex(*disp_.at(0)), "c5000003612e62");
  EXPECT_EQ(disp_.at(0)->command, memd::CmdSubDocMultiLookup);
  EXPECT_TRUE(disp_.at(0)->extras.empty());

  MutateInOptions m{.Key = kKey, .Ops = {SubDocOp{memd::SubDocOpDictSet, memd::SubdocFlagNone, "x",
                                                  memd::Bytes::Copy(std::string_view("1"))}}};
  subdocOutcome<MutateInResult> mo;
  ASSERT_TRUE(crud_.MutateIn(m, mo.cb()));
  // Opcode c8, flags 00, path length 0001, value length 00000001, then "x" and "1".
  EXPECT_EQ(valueHex(*disp_.at(1)), "c8000001000000017831");
  EXPECT_EQ(disp_.at(1)->command, memd::CmdSubDocMultiMutation);
  EXPECT_TRUE(disp_.at(1)->extras.empty());

  // Extras: expiry then the document flag (5), with the user flags between them (9).
  struct extrasCase {
    uint32_t expiry, userFlags;
    SubdocDocFlag flags;
    bool preserve;
    const char* want;
  } cases[] = {
      {60, 0, memd::SubdocDocFlagAddDoc, false, "0000003c02"},
      {60, 7, memd::SubdocDocFlagAddDoc, false, "0000003c0000000702"},
      {0, 0, memd::SubdocDocFlagMkDoc, false, "01"},
      {60, 0, memd::SubdocDocFlagNone, false, "0000003c"},
      {60, 0, memd::SubdocDocFlagMkDoc, true, "0000003c01"},
  };
  // Every case starts from the same one-path mutation, so only the extras and the preserve frame
  // differ. In the second, expiry 60 is 0000003c, user flags 7 are 00000007 and the document flag
  // is 02.
  for (const auto& c : cases) {
    MutateInOptions o = m;
    o.Expiry = c.expiry;
    o.userFlags = c.userFlags;
    o.Flags = c.flags;
    o.PreserveExpiry = c.preserve;
    // Earlier requests stay in the list, so the size before the call is the index of the new one.
    const std::size_t before = disp_.size();
    ASSERT_TRUE(crud_.MutateIn(o, mo.cb()));
    auto req = disp_.at(before);
    EXPECT_EQ(extrasHex(*req), c.want);
    // The preserve setting travels as a frame of its own and leaves no trace in the extras.
    EXPECT_EQ(req->preserve_expiry_frame.has_value(), c.preserve);
  }
}

TEST_F(SubDocTest, ExtendedAttributesFirstAndResultsInCallerOrder) {
  LookupInOptions l{.Key = kKey,
                    .Ops = {path(memd::SubDocOpGet, "a"), path(memd::SubDocOpGet, "x", memd::SubdocFlagXattrPath),
                            path(memd::SubDocOpGet, "b")}};
  subdocOutcome<LookupInResult> o;
  ASSERT_TRUE(crud_.LookupIn(l, o.cb()));
  // One group of literals per path. The second byte of the first entry, 04, is the xattr flag that
  // moved x ahead of a.
  EXPECT_EQ(valueHex(*disp_.at(0)), "c5040001" "78" "c5000001" "61" "c5000001" "62");
  // Wire order x, a, b: "a" (wire 1) fails.
  reply(0, memd::StatusSubDocBadMulti,
        {0, 0, 0, 0, 0, 1, 'X', /**/ 0, 0xc0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 1, 'B'});
  ASSERT_TRUE(o.result) << o.err.Message();
  ASSERT_EQ(o.result->Ops.size(), 3u);
  // Path a is the caller's first, so its error is in Ops[0], yet the error names index 1, its
  // place on the wire.
  const auto* sub = base::As<SubDocumentError>(o.result->Ops[0].Err);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->Index, 1);
  EXPECT_TRUE(base::Is(o.result->Ops[0].Err, ErrPathNotFound));
  // rfind with position 0 tests for a prefix, so whatever follows the path's message does not
  // matter.
  EXPECT_EQ(o.result->Ops[0].Err.Message().rfind("sub-document error at index 1: path not found", 0), 0u);
  EXPECT_EQ(o.result->Ops[1].Value.view(), "X");
  EXPECT_EQ(o.result->Ops[2].Value.view(), "B");
  EXPECT_FALSE(o.result->Ops[1].Err);
  // A failed path by itself must not make the document look deleted.
  EXPECT_FALSE(o.result->Internal.IsDeleted);
  EXPECT_EQ(o.result->Cas, 0x77u);
}

TEST_F(SubDocTest, ArgumentErrors) {
  auto lookupErr = [&](LookupInOptions o) {
    subdocOutcome<LookupInResult> out;
    auto r = crud_.LookupIn(std::move(o), out.cb());
    // An accepted request gives an empty error here, which then fails the check for the expected
    // one.
    return r ? base::Error() : r.error();
  };
  SubDocOp withValue = path(memd::SubDocOpGet, "a");
  // Present but empty: a lookup is refused for having a value at all, whatever its length.
  withValue.Value = memd::Bytes{};
  EXPECT_TRUE(base::Is(lookupErr({.Key = kKey, .Ops = {withValue}}), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(lookupErr({.Key = kKey, .Ops = {path(memd::SubDocOpDictSet, "a")}}), ErrInvalidArgument));
  // One byte more than a two-byte length field can express.
  EXPECT_EQ(lookupErr({.Key = kKey, .Ops = {path(memd::SubDocOpGet, std::string(65536, 'p'))}}).Message(),
            "a path of 65536 bytes is longer than the 65535 that its length field holds: invalid argument");
  // Set only now, after the lookups that must fail for other reasons, and left in place for all
  // the mutations below.
  verifier_.missing = {BucketCapabilityReplicaRead, BucketCapabilityCreateAsDeleted, BucketCapabilityBinaryXattr,
                       BucketCapabilityReplaceBodyWithXattr};
  EXPECT_TRUE(base::Is(lookupErr({.Key = kKey, .Flags = memd::SubdocDocFlagReplicaRead,
                                  .Ops = {path(memd::SubDocOpGet, "a")}}),
                       ErrFeatureNotAvailable));

  auto mutateErr = [&](MutateInOptions o) {
    subdocOutcome<MutateInResult> out;
    auto r = crud_.MutateIn(std::move(o), out.cb());
    return r ? base::Error() : r.error();
  };
  const SubDocOp set{memd::SubDocOpDictSet, memd::SubdocFlagNone, "x", memd::Bytes::Copy(std::string_view("1"))};
  // Each case is refused for one reason. The cases of invalid arguments use no missing capability,
  // so those errors cannot hide them. The last one sets a user, which brings in the key limit for
  // requests with frames.
  struct mutateCase {
    MutateInOptions opts;
    const base::Error* is;
    const char* text;
  } cases[] = {
      {{.Key = kKey}, &ErrInvalidArgument, "at least one op must be present: invalid argument"},
      {{.Key = kKey, .Expiry = 60, .Ops = {set}, .PreserveExpiry = true}, &ErrInvalidArgument,
       "cannot use preserve expiry with expiry and no doc flags: invalid argument"},
      {{.Key = kKey, .Ops = {path(memd::SubDocOpGet, "a")}}, &ErrInvalidArgument, "invalid argument"},
      {{.Key = kKey, .Flags = memd::SubdocDocFlagCreateAsDeleted, .Ops = {set}}, &ErrFeatureNotAvailable,
       "feature is not available"},
      {{.Key = kKey, .Ops = {path(memd::SubDocOpReplaceBodyWithXattr, "x")}}, &ErrFeatureNotAvailable,
       "feature is not available"},
      {{.Key = kKey, .Ops = {SubDocOp{memd::SubDocOpDictSet, memd::SubdocFlagBinaryXattr, "x", {}}}},
       &ErrFeatureNotAvailable, "binary xattrs are not supported in this server version: feature is not available"},
      {{.Key = kKey, .Ops = {SubDocOp{memd::SubDocOpDictSet, memd::SubdocFlagNone, std::string(65536, 'p'), {}}}},
       &ErrInvalidArgument, "a path of 65536 bytes is longer than the 65535 that its length field holds: invalid argument"},
      {{.Key = memd::Bytes::Copy(std::string(251, 'k')), .Ops = {set}, .Common = {.User = "al"}}, &ErrInvalidArgument,
       "a key of 251 bytes is longer than the 250 that fit a request with frames: invalid argument"},
  };
  for (auto& c : cases) {
    base::Error err = mutateErr(c.opts);
    // The sentinel shows that callers can match the error, and the exact text shows which of the
    // checks refused it.
    EXPECT_TRUE(base::Is(err, *c.is)) << c.text;
    EXPECT_EQ(err.Message(), c.text);
  }
  // Covers the lookups as well: a refused operation must never reach the dispatcher.
  EXPECT_EQ(disp_.size(), 0u);
}

TEST_F(SubDocTest, LookupInReplies) {
  // A valid entry is status, four-byte length and value, so 0, 0, 0, 0, 0, 2, '4', '2' is a
  // success with the value "42". The third case has a failed path and is still a result, since the
  // error belongs to the path. An empty reply is refused because one path needs one entry.
  struct replyCase {
    memd::StatusCode status;
    std::vector<uint8_t> value;
    bool ok, deleted;
  } cases[] = {
      {memd::StatusSuccess, {0, 0, 0, 0, 0, 2, '4', '2'}, true, false},
      {memd::StatusSubDocSuccessDeleted, {0, 0, 0, 0, 0, 0}, true, true},
      {memd::StatusSubDocMultiPathFailureDeleted, {0, 0xc0, 0, 0, 0, 0}, true, true},
      {memd::StatusSuccess, {0, 0, 0, 0, 0}, false, false},           // ends inside the header
      {memd::StatusSuccess, {0, 0, 0, 0, 0, 3, '4', '2'}, false, false},  // value runs past the end
      {memd::StatusSuccess, {}, false, false},
      {memd::StatusSuccess, {0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 0, 0}, false, false},  // an entry more than paths
  };
  // Each round sends exactly one request, so i is both the case and the request to answer.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    subdocOutcome<LookupInResult> o;
    ASSERT_TRUE(crud_.LookupIn({.Key = kKey, .Ops = {path(memd::SubDocOpGet, "a")}}, o.cb()));
    reply(i, c.status, c.value);
    // Malformed replies must reach the callback as well, and once.
    EXPECT_EQ(o.calls, 1);
    ASSERT_EQ(o.result.has_value(), c.ok) << o.err.Message();
    if (!c.ok) {
      EXPECT_TRUE(base::Is(o.err, ErrProtocol)) << o.err.Message();
      continue;
    }
    EXPECT_EQ(o.result->Internal.IsDeleted, c.deleted);
  }
  // Another error status is the operation's error.
  subdocOutcome<LookupInResult> o;
  ASSERT_TRUE(crud_.LookupIn({.Key = kKey, .Ops = {path(memd::SubDocOpGet, "a")}}, o.cb()));
  // The loop used the indexes up to std::size(cases) - 1, so this is the request just sent.
  reply(std::size(cases), memd::StatusKeyNotFound, {});
  EXPECT_TRUE(base::Is(o.err, ErrDocumentNotFound));
  // The status is not one that carries entries, so the error is passed on with its key-value
  // details intact.
  EXPECT_NE(base::As<KeyValueError>(o.err), nullptr);
}

TEST_F(SubDocTest, MutateInReplies) {
  const SubDocOp set{memd::SubDocOpDictSet, memd::SubdocFlagNone, "x", memd::Bytes::Copy(std::string_view("1"))};
  const SubDocOp counter{memd::SubDocOpCounter, memd::SubdocFlagNone, "n", memd::Bytes::Copy(std::string_view("5"))};
  // Both paths are plain, so wire and caller order agree: set is 0 and counter is 1. A successful
  // entry is index, status, length and value, a failed one only index and status. Index 7 is out
  // of range for two paths. The last case is refused at its third entry, which repeats index 1
  // when 2 is the lowest still allowed.
  struct replyCase {
    memd::StatusCode status;
    std::vector<uint8_t> value;
    const char* want;  // "ok", or the error's text start
  } cases[] = {
      {memd::StatusSuccess, {1, 0, 0, 0, 0, 0, 1, '5'}, "ok"},
      {memd::StatusSubDocSuccessDeleted, {}, "ok"},
      {memd::StatusSubDocBadMulti, {1, 0x00, 0xc0}, "sub-document error at index 1: path not found"},
      {memd::StatusSubDocBadMulti, {1, 0x00}, "failed to parse server response"},
      {memd::StatusSubDocBadMulti, {2, 0x00, 0xc0}, "failed to parse server response"},  // no wire index 2
      {memd::StatusSuccess, {7, 0, 0}, "failed to parse server response"},
      {memd::StatusSuccess, {1, 0, 0, 0, 0, 0, 2, '5'}, "failed to parse server response"},  // cut short
      {memd::StatusSuccess, {1, 0}, "failed to parse server response"},
      {memd::StatusSuccess, {0, 0, 0, 0, 0, 0, 0, /**/ 1, 0, 0, 0, 0, 0, 1, '5'}, "ok"},
      {memd::StatusSuccess, {1, 0, 0xc0, /**/ 1, 0, 0xc0}, "failed to parse server response"},  // index twice
      {memd::StatusSuccess, {1, 0, 0xc0, /**/ 0, 0, 0xc0}, "failed to parse server response"},  // descending
      {memd::StatusSubDocSuccessDeleted, {0, 0, 1, /**/ 1, 0, 1, /**/ 1, 0, 1}, "failed to parse server response"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    subdocOutcome<MutateInResult> o;
    ASSERT_TRUE(crud_.MutateIn({.Key = kKey, .Ops = {set, counter}}, o.cb()));
    reply(i, c.status, c.value);
    EXPECT_EQ(o.calls, 1);
    if (std::string(c.want) == "ok") {
      ASSERT_TRUE(o.result) << o.err.Message();
      EXPECT_FALSE(o.result->Ops[0].Err);
      // The set path has no entry in some of these replies and an empty value in another. Both
      // must look the same to the caller.
      EXPECT_TRUE(o.result->Ops[0].Value.empty());
      // The reply without a body is a success too, and then even the counter has no value.
      EXPECT_EQ(o.result->Ops[1].Value.view(), c.value.empty() ? "" : "5");
      continue;
    }
    EXPECT_FALSE(o.result);
    // Compared as a prefix, since the error of a path may go on after this text.
    EXPECT_EQ(o.err.Message().rfind(c.want, 0), 0u) << o.err.Message();
  }
  // An add of a document that is there.
  subdocOutcome<MutateInResult> o;
  ASSERT_TRUE(crud_.MutateIn({.Key = kKey, .Flags = memd::SubdocDocFlagAddDoc, .Ops = {set}}, o.cb()));
  reply(std::size(cases), memd::StatusNotStored, {});
  EXPECT_TRUE(base::Is(o.err, ErrDocumentExists)) << o.err.Message();
  ASSERT_NE(base::As<KeyValueError>(o.err), nullptr);
  // The error matches ErrDocumentExists while the server's own status stays readable in it.
  EXPECT_EQ(base::As<KeyValueError>(o.err)->StatusCode, memd::StatusNotStored);
}

// Sixteen paths answered by one index, failed, over and over, in a JSON reply: refused at the
// repeat, not an error built (and the body decoded) per entry.
TEST_F(SubDocTest, MutateInReplyOfRepeatedFailuresIsRefused) {
  MutateInOptions m{.Key = kKey};
  for (int i = 0; i < 16; ++i) {
    m.Ops.push_back(SubDocOp{memd::SubDocOpDictSet, memd::SubdocFlagNone, "p" + std::to_string(i),
                             memd::Bytes::Copy(std::string_view("1"))});
  }
  std::vector<uint8_t> value;
  // Each entry is index 9 with the non-zero status 0x2020, so it is 3 bytes long. The first is
  // accepted and raises the lowest allowed index to 10, and the second is refused.
  for (int i = 0; i < 4096; ++i) value.insert(value.end(), {0x09, 0x20, 0x20});
  subdocOutcome<MutateInResult> o;
  ASSERT_TRUE(crud_.MutateIn(m, o.cb()));
  reply(0, memd::StatusSuccess, value, 0x77, memd::DatatypeFlagJSON);
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.result);
  EXPECT_EQ(o.err.Message(), "failed to parse server response");
}

TEST_F(SubDocTest, AnyReplica) {
  const LookupInOptions l{.Key = kKey, .Ops = {path(memd::SubDocOpGet, "a")}};
  // A single entry: status 0, length 1, value "v".
  const std::vector<uint8_t> ok = {0, 0, 0, 0, 0, 1, 'v'};
  {
    SCOPED_TRACE("the second copy wins, the others are cancelled");
    subdocOutcome<LookupInResult> o;
    ASSERT_TRUE(crud_.LookupInAnyReplica("", l, o.cb()));
    ASSERT_EQ(disp_.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(disp_.at(i)->ReplicaIdx, static_cast<int>(i));
      // Copy 0 is sent without extras, while the replicas carry the replica-read flag.
      EXPECT_EQ(extrasHex(*disp_.at(i)), i == 0 ? "" : "20");
    }
    reply(1, memd::StatusSuccess, ok);
    // One reply is enough: the winner cancels the other two, their callbacks are counted at once,
    // and the third count delivers.
    EXPECT_EQ(o.calls, 1);
    ASSERT_TRUE(o.result) << o.err.Message();
    EXPECT_EQ(o.result->Ops[0].Value.view(), "v");
    EXPECT_TRUE(disp_.at(0)->Completed() && disp_.at(2)->Completed());
  }
  // Cleared so that the indexes of the next part start at 0 again.
  disp_.reqs.clear();
  {
    SCOPED_TRACE("every copy fails, one of them at the call");
    disp_.refuseIdx = {1};
    subdocOutcome<LookupInResult> o;
    ASSERT_TRUE(crud_.LookupInAnyReplica("", l, o.cb()));
    // Copies 0 and 2 were recorded. The refused copy 1 has already been counted as failed.
    ASSERT_EQ(disp_.size(), 2u);
    reply(0, memd::StatusKeyNotFound, {});
    // Two of three are counted, so nothing may be delivered yet, even though every request but one
    // is finished.
    EXPECT_EQ(o.calls, 0);
    reply(1, memd::StatusKeyNotFound, {});
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(base::Is(o.err, ErrDocumentUnretrievable));
  }
  disp_.reqs.clear();
  {
    SCOPED_TRACE("every call fails");
    disp_.refuseIdx = {0, 1, 2};
    subdocOutcome<LookupInResult> o;
    // The call itself succeeds although no copy could be sent. The failure comes through the
    // callback, which has run by the time the call returns.
    ASSERT_TRUE(crud_.LookupInAnyReplica("", l, o.cb()));
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(base::Is(o.err, ErrDocumentUnretrievable));
  }
  disp_.refuseIdx.clear();
  {
    SCOPED_TRACE("server groups");
    subdocOutcome<LookupInResult> g0;
    auto op = crud_.LookupInAnyReplica("g0", l, g0.cb());
    ASSERT_TRUE(op);
    ASSERT_EQ(disp_.size(), 2u);
    EXPECT_EQ(disp_.at(0)->ReplicaIdx, 0);
    // The second request goes to copy 2, not 1, because server 1 belongs to g1.
    EXPECT_EQ(disp_.at(1)->ReplicaIdx, 2);
    EXPECT_EQ(disp_.at(1)->ServerGroup, "g0");
    (*op)->Cancel();
    // Cancelling completes both copies of the group, and together they make a single callback.
    EXPECT_EQ(g0.calls, 1);
    subdocOutcome<LookupInResult> none;
    // An unknown group is found out only once the snapshot is there, so this too is reported
    // through the callback and not by the call.
    ASSERT_TRUE(crud_.LookupInAnyReplica("g9", l, none.cb()));
    EXPECT_EQ(none.calls, 1);
    EXPECT_EQ(none.err.Message(), "no replicas in server group");
  }
  disp_.reqs.clear();
  {
    SCOPED_TRACE("cancelling the parent reaches every copy");
    subdocOutcome<LookupInResult> o;
    auto op = crud_.LookupInAnyReplica("", l, o.cb());
    ASSERT_TRUE(op);
    (*op)->Cancel();
    EXPECT_EQ(o.calls, 1);
    // The cancelled copies count as failed ones, so the caller sees the common error and not a
    // cancellation.
    EXPECT_TRUE(base::Is(o.err, ErrDocumentUnretrievable));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(disp_.at(i)->Completed());
  }
}

}  // namespace
}  // namespace quillon
