/*
 * Builds the JSON that opens a range scan, sends the create through the shared crud path, and runs
 * continues and cancels on the connection that answered it. The create's reply yields the scan
 * UUID and connection id that the handle keeps; prepare then makes a request from them, and send
 * looks the connection up, sends and arms the deadline. A continue's responses go through
 * parseRangeScanItems to the data callback, sharing one continueState with the lock, the finished
 * flag and the item allowance left. A cancel or time-out reaches the same request callback as an
 * error, so these endings too go through continueState::finish.
 */
#include "quillon/ops/crud_rangescan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/kv/snappy_value.h"
#include "quillon/ops/crud_internal.h"

namespace quillon {

using namespace crudimpl;

using Clock = std::chrono::steady_clock;

// Fractions are dropped: a deadline 1500.9 ms away gives 1500, one 0.4 ms away is cut to 0 and
// raised to 1, and one 5 s in the past also gives 1.
uint32_t rangeScanMillisUntil(OpDeadline deadline, Clock::time_point now) {
  if (deadline == OpDeadline{}) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // A deadline already passed (or closer than a millisecond) still sends a limit, never 0 (no
  // limit) nor a wrapped negative number; the operation's own timer ends it.
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, std::numeric_limits<uint32_t>::max()));
}

// Checks and writing are interleaved, so a failed check can return after part of the object was
// written; that text is dropped with the writer and the caller sees the error alone.
base::Result<std::string> rangeScanCreateBody(const RangeScanCreateOptions& o, Clock::time_point now) {
  auto invalid = [](const char* message) { return std::unexpected(wrapError(errInvalidArgument, message)); };
  if (o.Range && o.Sampling) return invalid("only one of range and sampling can be set");
  if (!o.Range && !o.Sampling) return invalid("one of range and sampling must set");
  base::JsonWriter w;
  w.BeginObject();
  // The id is a lower-case hex string without a prefix: 26 is sent as "1a". An id of 0 counts as
  // unset and leaves the key out.
  if (o.CollectionID != 0) w.Key("collection").String(fmt::format("{:x}", o.CollectionID));
  if (o.KeysOnly) w.Key("key_only").Bool(true);
  if (const auto& r = o.Range) {
    if (!r->Start.empty() && !r->ExclusiveStart.empty()) {
      return invalid("only one of start and exclusive start within range can be set");
    }
    if (!r->End.empty() && !r->ExclusiveEnd.empty()) {
      return invalid("only one of end and exclusive end within range can be set");
    }
    if (r->Start.empty() && r->ExclusiveStart.empty()) {
      return invalid("one of start and exclusive start within range must both be set");
    }
    if (r->End.empty() && r->ExclusiveEnd.empty()) {
      return invalid("one of end and exclusive end within range must both be set");
    }
    w.Key("range").BeginObject();
    // The checks above leave exactly one start and one end bound set, so this writes two of the
    // four keys. Bounds are raw key bytes, which need not be valid JSON text, hence the base64.
    for (const auto& [name, bound] : {std::pair{"start", &r->Start}, std::pair{"end", &r->End},
                                      std::pair{"excl_start", &r->ExclusiveStart}, std::pair{"excl_end", &r->ExclusiveEnd}}) {
      if (!bound->empty()) w.Key(name).String(base::Base64Encode(bound->span()));
    }
    w.EndObject();
  }
  if (const auto& s = o.Sampling) {
    if (s->Samples == 0) return invalid("samples within sampling must be set");
    w.Key("sampling").BeginObject();
    // A seed of 0 counts as unset and is not sent.
    if (s->Seed != 0) w.Key("seed").Uint(s->Seed);
    w.Key("samples").Uint(s->Samples);
    w.EndObject();
  }
  if (const auto& snap = o.Snapshot) {
    if (snap->VbUUID == 0) return invalid("vbuuid within snapshot must be set");
    if (snap->SeqNo == 0) return invalid("seqno within snapshot must be set");
    w.Key("snapshot_requirements").BeginObject();
    // The UUID goes out as a decimal string, while the sequence number below is a JSON number.
    w.Key("vb_uuid").String(std::to_string(snap->VbUUID));
    w.Key("seqno").Uint(snap->SeqNo);
    if (snap->SeqNoExists) w.Key("seqno_exists").Bool(true);
    // The time limit belongs to the snapshot requirements: without a Snapshot the body carries no
    // limit, even when the options have a deadline.
    if (const uint32_t ms = rangeScanMillisUntil(o.Deadline, now); ms != 0) w.Key("timeout_ms").Uint(ms);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

namespace {

base::Error malformed(const char* what) { return wrapError(errProtocol, fmt::format("range scan item {}", what)); }

// Reads the data of one response value in order; every read stops at the end of the value.
class itemReader {
 public:
  explicit itemReader(const memd::Bytes& b) : b_(b) {}
  bool done() const { return off_ == b_.size(); }
  std::size_t left() const { return b_.size() - off_; }
  template <class T>
  T fixed() {  // the caller checked left()
    // Nothing is checked here: parseRangeScanItems tests for all 25 fixed bytes once, before its
    // five reads.
    T v = readBE<T>(b_, off_);
    off_ += sizeof(T);
    return v;
  }
  // An unsigned LEB128 length (at most 10 bytes, fitting 64 bits), then that many bytes.
  base::Error lengthPrefixed(memd::Bytes& out) {
    // Seven bits per byte, lowest group first, with the top bit saying that another byte follows.
    // The bytes 0xAC 0x02 give 0x2C | (2 << 7) = 44 + 256 = 300.
    uint64_t len = 0;
    for (int i = 0;; ++i) {
      if (i == 10) return malformed("length longer than 10 bytes");
      if (off_ == b_.size()) return malformed("length runs past the data");
      const uint8_t byte = b_.data()[off_++];
      // The tenth byte is shifted by 63, so only its lowest bit still fits. Anything above 1,
      // which includes a byte with the continuation bit set, is refused before the shift could
      // drop bits.
      if (i == 9 && byte > 1) return malformed("length beyond 64 bits");
      len |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    // Comparing with what is left, not adding len to the offset, keeps a length near 2^64 from
    // wrapping past the check. It also makes the casts to size_t below lossless.
    if (len > left()) return malformed("longer than the data left");
    out = b_.Sub(off_, static_cast<std::size_t>(len));
    off_ += static_cast<std::size_t>(len);
    return {};
  }

 private:
  // Borrowed: the Bytes object must outlive the reader.
  const memd::Bytes& b_;
  std::size_t off_ = 0;
};

// Flags 4 + expiry 4 + sequence number 8 + CAS 8 + datatype 1 = 25, the sum of the fixed reads in
// parseRangeScanItems; change them together.
constexpr std::size_t kItemFixedBytes = 25;

}  // namespace

// All or nothing: on an error the items already read from this value are dropped with the vector.
// An empty value gives an empty list, even when maxItems is 0.
base::Result<std::vector<RangeScanItem>> parseRangeScanItems(const memd::Bytes& value, bool keysOnly,
                                                             bool disableDecompression, std::size_t maxItems) {
  std::vector<RangeScanItem> items;
  itemReader in(value);
  while (!in.done()) {
    // Checked only while data is left, so a value with exactly maxItems items passes and the first
    // byte after them is refused.
    if (items.size() == maxItems) return std::unexpected(malformed("beyond the continue's item limit"));
    RangeScanItem item;
    if (!keysOnly) {
      if (in.left() < kItemFixedBytes) return std::unexpected(malformed("shorter than 25 bytes"));
      item.Flags = in.fixed<uint32_t>();
      item.Expiry = in.fixed<uint32_t>();
      item.SeqNo = in.fixed<uint64_t>();
      item.Cas = in.fixed<uint64_t>();
      item.Datatype = in.fixed<uint8_t>();
    }
    if (auto err = in.lengthPrefixed(item.Key)) return std::unexpected(err);
    // A key is never empty: a zero byte is no item.
    if (item.Key.empty()) return std::unexpected(malformed("with an empty key"));
    if (!keysOnly) {
      if (auto err = in.lengthPrefixed(item.Value)) return std::unexpected(err);
      // The flag is cleared along with the decompression so that Datatype keeps describing the
      // bytes in Value. With decompression disabled both stay as received, and the caller has to
      // look at the flag.
      if ((item.Datatype & memd::DatatypeFlagCompressed) != 0 && !disableDecompression) {
        std::optional<memd::Bytes> plain = snappyDecode(item.Value);
        if (!plain) {
          return std::unexpected(wrapError(errDecodingFailure, "could not decompress a range scan item's value"));
        }
        item.Value = std::move(*plain);
        item.Datatype = static_cast<uint8_t>(item.Datatype & ~memd::DatatypeFlagCompressed);
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

// ---- The scan handle

class rangeScanCreateResult final : public RangeScanCreateResult {
 public:
  rangeScanCreateResult(memd::Bytes scanUUID, bool keysOnly, uint16_t vbID, std::string connID,
                        const crudComponent* parent)
      : scanUUID_(std::move(scanUUID)), keysOnly_(keysOnly), vbID_(vbID), connID_(std::move(connID)), parent_(parent) {}

  bool KeysOnly() const override { return keysOnly_; }
  memd::Bytes ScanUUID() const override { return scanUUID_; }
  OpResult RangeScanContinue(RangeScanContinueOptions opts, RangeScanContinueDataCallback dataCb,
                             RangeScanContinueActionCallback actionCb) const override;
  OpResult RangeScanCancel(RangeScanCancelOptions opts, RangeScanCancelCallback cb) const override;

 private:
  // The checks and the request common to continue and cancel; an error means nothing was sent.
  struct started {
    std::shared_ptr<memdQRequest> req;
    std::shared_ptr<telemetry> tel;
    std::shared_ptr<memdPipelineConn> conn;
  };
  base::Result<started> prepare(std::string_view name, const std::string& user, const RequestSpanContext& trace) const;
  // Sends on the scan's connection and arms the deadline; the request, or the send's error.
  OpResult send(const started& s, std::string_view name, OpDeadline deadline) const;

  const memd::Bytes scanUUID_;
  // Reported by KeysOnly() only; a continue takes the item format from the extras of each
  // response.
  const bool keysOnly_;
  const uint16_t vbID_;
  const std::string connID_;
  const crudComponent* const parent_;
};

base::Result<rangeScanCreateResult::started> rangeScanCreateResult::prepare(std::string_view name,
                                                                            const std::string& user,
                                                                            const RequestSpanContext& trace) const {
  // Without a verifier the check is skipped, and only a status of unsupported refuses the call;
  // any other status lets it go to the server.
  const bucketCapabilityVerifier* fv = parent_->featureVerifier_;
  if (fv && fv->HasBucketCapabilityStatus(BucketCapabilityRangeScan, CapabilityStatusUnsupported)) {
    return std::unexpected(errFeatureNotAvailable);
  }
  started s;
  // From here on a path that fails has to finish the telemetry itself, because the request
  // callback that would otherwise do so will not run.
  s.tel = std::make_shared<telemetry>(parent_->tracer_->StartTelemeteryHandler("kv", name, trace));
  // The continue's 28 bytes of extras count on a UUID of exactly this size.
  if (scanUUID_.size() != 16) {
    s.tel->finish();
    return std::unexpected(
        wrapError(errInvalidArgument, fmt::format("scanUUID must be 16 bytes, was {}", scanUUID_.size())));
  }
  s.req = std::make_shared<memdQRequest>();
  if (!user.empty()) s.req->user_impersonation_frame = memd::UserImpersonationFrame{memd::Bytes::Copy(user)};
  RequestSpanContext root = s.tel->h.RootContext();
  // Without a root context from the telemetry handler, the caller's own trace context is the
  // parent.
  s.req->RootTraceContext = root.has_value() ? std::move(root) : trace;
  s.req->vbucket = vbID_;
  return s;
}

OpResult rangeScanCreateResult::send(const started& s, std::string_view name, OpDeadline deadline) const {
  const clientProvider* clients = parent_->providers_.clients;
  if (clients == nullptr) {
    s.tel->finish();
    return std::unexpected(errConnectionIDInvalid);
  }
  parent_->tracer_->StartCmdTrace(*s.req);
  // Looked up anew for every send, since the connection may have gone since the create or the last
  // continue.
  base::Result<std::shared_ptr<memdPipelineConn>> conn = clients->GetByConnID(connID_);
  if (!conn) {
    s.req->internalCancel(conn.error());
    s.tel->finish();
    return std::unexpected(conn.error());
  }
  if (base::Error err = (*conn)->SendRequest(s.req)) {
    // A request whose write failed may still be registered: let go of it, with no callback.
    s.req->internalCancel(err);
    s.tel->finish();
    return std::unexpected(err);
  }
  if (deadline != OpDeadline{}) {
    // The elapsed time in the time-out error counts from here, after the send, not from the start
    // of the call.
    const auto start = Clock::now();
    // The request holds the timer, so a strong pointer in the timer's function would keep the
    // request alive through itself. If the request is already gone when the timer fires, nothing
    // happens.
    std::weak_ptr<memdQRequest> weak = s.req;
    s.req->SetTimer(base::Timer::At(deadline, [weak, start, op = std::string(name)]() {
      if (auto r = weak.lock()) {
        // This runs the request's own Callback with the time-out error, so telemetry and the
        // user's callback are handled there as for other errors.
        r->cancelWithCallback(MakeError(makeTimeoutError(start, op, errUnambiguousTimeout, *r)));
      }
    }));
  }
  return s.req;
}

namespace {

// One continue's callbacks: they never overlap, and none runs after the action callback. The
// lock is recursive so that a cancel from inside the data callback can end the continue there.
struct continueState {
  std::recursive_mutex mu;  // guards finished and itemsLeft; held while either callback runs
  bool finished = false;
  std::size_t itemsLeft = 0;  // of the continue's item limit; SIZE_MAX without one
  RangeScanContinueDataCallback data;
  RangeScanContinueActionCallback action;
  std::shared_ptr<telemetry> tel;

  // Called with mu held.
  void finish(const RangeScanContinueResult* result, const base::Error& err) {
    // Set before the action callback runs: a call that re-enters from inside it on the same thread
    // passes the recursive lock, and this flag is what stops it.
    finished = true;
    tel->finish();
    action(result, err);
  }
};

}  // namespace

OpResult rangeScanCreateResult::RangeScanContinue(RangeScanContinueOptions opts, RangeScanContinueDataCallback dataCb,
                                                  RangeScanContinueActionCallback actionCb) const {
  auto s = prepare("RangeScanContinue", opts.User, opts.TraceContext);
  if (!s) return std::unexpected(s.error());
  memdQRequest& req = *s->req;
  req.command = memd::CmdRangeScanContinue;
  // One continue can be answered by several responses, so the request has to outlive the first;
  // the end lambda below is what lets go of it.
  req.Persistent = true;
  // The layout is scan UUID 16, item limit 4, time limit in ms 4, byte limit 4, which makes 28
  // bytes. The order is part of the wire format.
  req.extras = extrasWriter(28)
                   .put(scanUUID_)
                   .put(opts.MaxCount)
                   .put(rangeScanMillisUntil(opts.Deadline, Clock::now()))
                   .put(opts.MaxBytes)
                   .bytes();
  auto state = std::make_shared<continueState>();
  state->data = std::move(dataCb);
  state->action = std::move(actionCb);
  state->tel = s->tel;
  state->itemsLeft = opts.MaxCount == 0 ? std::numeric_limits<std::size_t>::max() : opts.MaxCount;
  const bool disableDecompression = parent_->providers_.disableDecompression;
  // Captures the shared state and not the handle, so the handle may be released while a continue
  // is running.
  req.Callback = [state, disableDecompression](const memdQResponse* resp, memdQRequest& r, const base::Error& err) {
    std::lock_guard g(state->mu);
    if (state->finished) return;
    // An error means that the request has already been completed elsewhere, so finish is called
    // directly; going through internalCancel as end does is for responses that leave it open.
    if (err) {
      state->finish(nullptr, err);
      return;
    }
    // Ends the continue here: the request lets go of its connection without a further callback;
    // when a cancel or the deadline completed it first, that path delivers instead.
    auto end = [&](const RangeScanContinueResult* result, const base::Error& e) {
      if (r.internalCancel(e)) state->finish(result, e);
    };
    // The extras are one 32-bit number, where 0 marks keys only and any other value whole
    // documents.
    if (!resp || !resp->packet || resp->packet->extras.size() != 4) {
      end(nullptr, errProtocol);
      return;
    }
    const memd::Packet& p = *resp->packet;
    const bool keysOnly = readBE<uint32_t>(p.extras, 0) == 0;
    // The item limit holds for the whole continue, over all its responses.
    auto items = parseRangeScanItems(p.value, keysOnly, disableDecompression, state->itemsLeft);
    if (!items) {
      end(nullptr, items.error());
      return;
    }
    // Must come before the items are moved out below. With MaxCount 10, a first response of 6
    // items leaves 4; a second one of 5 is then refused whole, and the 6 stay delivered. The
    // SIZE_MAX marker for no limit is left untouched.
    if (state->itemsLeft != std::numeric_limits<std::size_t>::max()) state->itemsLeft -= items->size();
    if (!p.value.empty()) state->data(std::move(*items));
    if (state->finished) return;  // the data callback cancelled the continue
    // A response with neither status leaves the request open for the next one.
    if (p.status == memd::StatusRangeScanMore || p.status == memd::StatusRangeScanComplete) {
      const RangeScanContinueResult result{.More = p.status == memd::StatusRangeScanMore,
                                           .Complete = p.status == memd::StatusRangeScanComplete};
      // The result lives on this stack frame, so the action callback must copy what it wants to
      // keep.
      end(&result, {});
    }
  };
  return send(*s, "RangeScanContinue", opts.Deadline);
}

OpResult rangeScanCreateResult::RangeScanCancel(RangeScanCancelOptions opts, RangeScanCancelCallback cb) const {
  auto s = prepare("RangeScanCancel", opts.User, opts.TraceContext);
  if (!s) return std::unexpected(s.error());
  s->req->command = memd::CmdRangeScanCancel;
  // The UUID alone is the whole of the extras; a cancel has no limits to send.
  s->req->extras = scanUUID_;
  s->req->Callback = [tel = s->tel, cb = std::move(cb)](const memdQResponse*, memdQRequest&, const base::Error& err) {
    tel->finish();
    if (err) {
      cb(nullptr, err);
      return;
    }
    const RangeScanCancelResult result;
    cb(&result, {});
  };
  return send(*s, "RangeScanCancel", opts.Deadline);
}

// ---- Create

namespace {

// What the create's reply gives the handle.
struct createReply {
  memd::Bytes scanUUID;
  std::string connID;
  ResultInternal Internal;
};

}  // namespace

OpResult crudComponent::RangeScanCreate(uint16_t vbID, RangeScanCreateOptions opts, RangeScanCreateCallback cb) const {
  if (featureVerifier_ && featureVerifier_->HasBucketCapabilityStatus(BucketCapabilityRangeScan,
                                                                        CapabilityStatusUnsupported)) {
    return std::unexpected(errFeatureNotAvailable);
  }
  // The names and the user are moved out of opts here, yet build still reads opts afterwards. That
  // works because rangeScanCreateBody uses none of the moved members; a new use of them there
  // would see moved-from strings.
  commonFields c{{}, {std::move(opts.CollectionName), std::move(opts.ScopeName), 0, nullptr, opts.Deadline,
                     std::move(opts.User), opts.TraceContext}};
  // Holds opts by reference, so it must run before this function returns.
  auto build = [&opts, vbID](opRequest& op) -> base::Error {
    op.name = "RangeScanCreate";
    op.command = memd::CmdRangeScanCreate;
    op.timeoutErr = &errUnambiguousTimeout;
    op.datatype = memd::DatatypeFlagJSON;
    op.vbucket = vbID;
    auto body = rangeScanCreateBody(opts, Clock::now());
    // A failed check of the options surfaces here, as build's error.
    if (!body) return body.error();
    op.value = memd::Bytes::Copy(*body);
    return {};
  };
  replyFn<createReply> reply = [](const memdQResponse* resp, memdQRequest&,
                                  const base::Error& err) -> base::Result<createReply> {
    if (err) return std::unexpected(err);
    if (!resp || !resp->packet) return std::unexpected(errProtocol);
    // The id of the connection that answered is kept because later requests for this scan have to
    // go back to it.
    return createReply{resp->packet->value, resp->sourceConnID, {}};
  };
  // Captures this, and the handle made below keeps the pointer too, so the component must outlive
  // both the pending create and the handle.
  crudCallback<createReply> done = [this, vbID, keysOnly = opts.KeysOnly, cb = std::move(cb)](const createReply* r,
                                                                                           const base::Error& err) {
    if (err) {
      cb(nullptr, err);
      return;
    }
    cb(std::make_shared<const rangeScanCreateResult>(r->scanUUID, keysOnly, vbID, r->connID, this), {});
  };
  // No retry strategy: only the reasons that always retry lead to a retry.
  return runOpWith<createReply>(cidMgr_, nullptr, tracer_, std::move(c), build, std::move(reply), std::move(done));
}

}  // namespace quillon
