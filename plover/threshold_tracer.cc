/*
 * Times operations as a tree of spans and periodically logs the slowest of each service as JSON. A
 * span that ends adds its encode, dispatch and server times to its parent; if it carries a service
 * name, it is also offered to that service's group, which keeps a bounded sample. A background
 * task, started by the first AddRef and joined when the count returns to zero, empties the groups
 * at each interval and once more on stopping. Spans share the core with the tracer, so they can
 * outlive it. The group map is filled in the constructor and then only looked up, hence without a
 * lock.
 */
#include "plover/threshold_tracer.h"

#include <algorithm>
#include <any>
#include <utility>
#include <variant>

#include "base/json.h"
#include "plover/logging.h"

namespace plover {

namespace {

using namespace std::chrono_literals;

// Works on the caller's struct when one is given, so the defaults are written back and the caller
// can read the values in use; null gives a set of plain defaults. Zero means "not set": a
// KVThreshold of 0 becomes 500ms and cannot be used to log everything.
ThresholdLoggingOptions withDefaults(ThresholdLoggingOptions* given) {
  ThresholdLoggingOptions local;
  ThresholdLoggingOptions& o = given ? *given : local;
  auto orDefault = [](base::Duration& d, base::Duration def) {
    if (d == base::Duration::zero()) d = def;
  };
  // A negative interval too: the schedule would fall behind by itself and report without pause.
  if (o.Interval <= base::Duration::zero()) o.Interval = 10s;
  if (o.SampleSize == 0) o.SampleSize = 10;
  orDefault(o.KVThreshold, 500ms);
  orDefault(o.KVScanThreshold, 1s);
  orDefault(o.ViewsThreshold, 1s);
  orDefault(o.QueryThreshold, 1s);
  orDefault(o.SearchThreshold, 1s);
  orDefault(o.AnalyticsThreshold, 1s);
  orDefault(o.ManagementThreshold, 1s);
  return o;
}

// Fills in only the functions that are empty, so a test can replace the time, the sleep or both.
thresholdLoggingClock withDefaults(thresholdLoggingClock clock) {
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.sleepUntil) {
    // The wait also ends when the context is cancelled. run does not rely on a result and asks the
    // context itself which of the two happened.
    clock.sleepUntil = [](const base::Context& ctx, thresholdLoggingClock::time_point at) { (void)ctx.WaitUntil(at); };
  }
  return clock;
}

std::string joinSocket(const std::string& host, const std::string& port) {
  // A port without a host gives an empty string, which writeItem then leaves out; a host without a
  // port stands alone.
  return !host.empty() && !port.empty() ? host + ":" + port : host;
}

uint64_t micros(base::Duration d) {
  // Rounds down, so 1999 becomes 1 and 999 becomes 0. Negative durations become 0 too, instead of
  // wrapping to a huge unsigned number.
  return d > base::Duration::zero() ? static_cast<uint64_t>(d.count() / 1000) : 0;
}

class thresholdLogSpan;

// The parent context of a span's children.
struct thresholdLogSpanContext {
  // An owning pointer, so a parent stays alive until its children have ended and rolled up.
  // Parents hold no pointer to their children, so this forms no cycle.
  std::shared_ptr<thresholdLogSpan> span;
};

// What a span's children add to it, and what it hands its own parent when it ends.
struct spanTotals {
  base::Duration server{};
  base::Duration dispatch{};
  base::Duration encode{};
  std::string lastDispatchPeer;
  std::string lastDispatchLocal;
  std::string lastDispatchPeerPort;
  std::string lastDispatchLocalPort;
  base::Duration lastDispatchDuration{};
  base::Duration lastServerDuration{};
  std::string lastOperationID;
  std::string lastLocalID;
};

class thresholdLogSpan final : public RequestSpan, public std::enable_shared_from_this<thresholdLogSpan> {
 public:
  thresholdLogSpan(std::shared_ptr<thresholdLogCore> core, std::shared_ptr<thresholdLogSpan> parent,
                   std::string opName)
      : tracer_(std::move(core)), parent_(std::move(parent)), opName_(std::move(opName)),
        startTime_(tracer_->clock.now()) {}

  void AddEvent(std::string_view, base::Time) override {}

  // shared_from_this needs the span to be owned by a shared_ptr already, which is how RequestSpan
  // makes it.
  RequestSpanContext Context() override { return thresholdLogSpanContext{shared_from_this()}; }

  void SetAttribute(std::string_view key, SpanAttributeValue value) override {
    // Taken for the span's own attributes as well, since the two ids are written straight into t_,
    // which a child ending on another thread may be updating.
    std::lock_guard lock(lock_);
    if (key == "db.orvelle.service") {
      setText(serviceName_, value, "Failed to cast span db.orvelle.service tag");
    } else if (key == "net.peer.name") {
      setText(peerAddress_, value, "Failed to cast span net.peer.name tag");
    } else if (key == "net.peer.port") {
      setText(peerPort_, value, "Failed to cast span net.peer.port tag");
    } else if (key == "net.host.name") {
      setText(localAddress_, value, "Failed to cast span net.host.local tag");
    } else if (key == "net.host.port") {
      setText(localPort_, value, "Failed to cast span net.host.port tag");
    } else if (key == "db.orvelle.local_id") {
      setText(t_.lastLocalID, value, "Failed to cast span db.orvelle.local_id tag");
    } else if (key == "db.orvelle.operation_id") {
      setText(t_.lastOperationID, value, "Failed to cast span db.orvelle.operation_id tag");
    } else if (key == "db.orvelle.server_duration") {
      if (const auto* d = std::get_if<base::Duration>(&value)) {
        // Only remembered here. End adds it to the total, so setting it twice counts the later
        // value alone.
        serverDuration_ = *d;
      } else {
        serverDuration_ = {};
        logDebugf("Failed to cast span db.orvelle.server_duration tag");
      }
    }
  }

  // Meant to be called once per span, after its children have ended: what a child rolls up later
  // no longer reaches the item or the parent. For example, a dispatch span of 30ms with a server
  // duration of 20ms hands up dispatch 30ms and server 20ms. Its parent, with service "kv" and
  // 600ms in all, passes the 500ms default and is recorded with those figures.
  void End() override {
    const auto now = tracer_->clock.now();
    thresholdLogItem item;
    spanTotals up;
    std::string service;
    {
      std::lock_guard lock(lock_);
      duration_ = std::chrono::duration_cast<base::Duration>(now - startTime_);
      t_.server += serverDuration_;
      // Only a dispatch span turns its own addresses and times into the "last dispatch" details;
      // other spans pass on what their children left there.
      if (opName_ == "dispatch_to_server") {
        t_.dispatch += duration_;
        t_.lastDispatchPeer = peerAddress_;
        t_.lastDispatchLocal = localAddress_;
        t_.lastDispatchPeerPort = peerPort_;
        t_.lastDispatchLocalPort = localPort_;
        t_.lastDispatchDuration = duration_;
        t_.lastServerDuration = serverDuration_;
      }
      if (opName_ == "request_encoding") t_.encode += duration_;
      // Copies are taken under the lock and used after it, so rollUp takes the parent's lock with
      // this one released and no two span locks are held together.
      up = t_;
      service = serviceName_;
      if (!service.empty()) {
        item = {opName_,
                duration_,
                t_.encode,
                t_.dispatch,
                t_.server,
                joinSocket(t_.lastDispatchPeer, t_.lastDispatchPeerPort),
                joinSocket(t_.lastDispatchLocal, t_.lastDispatchLocalPort),
                t_.lastDispatchDuration,
                t_.lastServerDuration,
                t_.lastOperationID,
                t_.lastLocalID};
      }
    }
    if (parent_) parent_->rollUp(up);
    // A span without a service, such as one that only measures a part of an operation, has done
    // its work by rolling up. A service with no group is dropped as quietly below.
    if (service.empty()) return;
    auto group = tracer_->groups.find(service);
    if (group != tracer_->groups.end()) group->second->recordOp(std::move(item));
  }

 private:
  void setText(std::string& field, const SpanAttributeValue& value, const char* failure) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      // A value of another type clears the field instead of leaving the earlier one, so that a
      // stale address is not reported.
      field = *s;
    } else {
      field.clear();
      logDebugf("{}", failure);
    }
  }

  // Called by a child from its End. Times are summed, while the "last" details are replaced, so
  // they belong to the child that ended last: two dispatches of 30ms and then 50ms give a total of
  // 80ms and a last dispatch of 50ms.
  void rollUp(const spanTotals& c) {
    std::lock_guard lock(lock_);
    t_.server += c.server;
    t_.dispatch += c.dispatch;
    t_.encode += c.encode;
    // A child that saw no dispatch, such as an encoding span, has neither a peer nor a duration
    // here and must not wipe the details of an earlier dispatch.
    if (!c.lastDispatchPeer.empty() || c.lastDispatchDuration > base::Duration::zero()) {
      t_.lastDispatchPeer = c.lastDispatchPeer;
      t_.lastDispatchDuration = c.lastDispatchDuration;
    }
    // The peer counts as well as the duration: a dispatch that reported no server time sets this
    // to zero, so the figure of an earlier dispatch is not shown beside the new one.
    if (!c.lastDispatchPeer.empty() || c.lastServerDuration > base::Duration::zero())
      t_.lastServerDuration = c.lastServerDuration;
    auto copyIfSet = [](std::string& to, const std::string& from) {
      if (!from.empty()) to = from;
    };
    copyIfSet(t_.lastDispatchLocal, c.lastDispatchLocal);
    copyIfSet(t_.lastOperationID, c.lastOperationID);
    copyIfSet(t_.lastLocalID, c.lastLocalID);
    copyIfSet(t_.lastDispatchLocalPort, c.lastDispatchLocalPort);
    copyIfSet(t_.lastDispatchPeerPort, c.lastDispatchPeerPort);
  }

  const std::shared_ptr<thresholdLogCore> tracer_;
  const std::shared_ptr<thresholdLogSpan> parent_;  // may be null
  const std::string opName_;
  const thresholdLoggingClock::time_point startTime_;
  std::mutex lock_;  // guards the fields below: the owner sets them, children roll up into them
  std::string serviceName_;
  std::string peerAddress_;
  std::string localAddress_;
  std::string peerPort_;
  std::string localPort_;
  base::Duration serverDuration_{};
  base::Duration duration_{};
  spanTotals t_;  // the totals and the last dispatch's details
};

// Leaves out empty texts and durations below one microsecond, so a missing key means "none or not
// known".
void writeItem(base::JsonWriter& w, const thresholdLogItem& item) {
  w.BeginObject();
  auto text = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto us = [&w](std::string_view key, base::Duration d) {
    if (uint64_t v = micros(d)) w.Key(key).Uint(v);
  };
  text("operation_name", item.operationName);
  us("total_duration_us", item.totalDuration);
  us("encode_duration_us", item.encodeDuration);
  us("total_dispatch_duration_us", item.totalDispatchDuration);
  us("total_server_duration_us", item.totalServerDuration);
  text("last_remote_socket", item.lastRemoteSocket);
  text("last_local_socket", item.lastLocalSocket);
  us("last_dispatch_duration_us", item.lastDispatchDuration);
  us("last_server_duration_us", item.lastServerDuration);
  text("operation_id", item.operationID);
  text("last_local_id", item.lastLocalID);
  w.EndObject();
}

}  // namespace

// Reserves the full sample at once; recordOp never lets the list grow past it.
thresholdLogGroup::thresholdLogGroup(std::string name, base::Duration floor, uint32_t sampleSize)
    : name_(std::move(name)), floor_(floor), sampleSize_(sampleSize) {
  ops_.reserve(sampleSize_);
}

// Keeps the sampleSize_ longest operations in ascending order, so the front is the one to beat. A
// duration equal to the floor counts as slow.
void thresholdLogGroup::recordOp(thresholdLogItem item) {
  if (item.totalDuration < floor_) return;
  auto rejected = [&] { return ops_.size() >= sampleSize_ && item.totalDuration < ops_.front().totalDuration; };
  {
    std::shared_lock lock(lock_);
    // Once the sample is full, most quick rejections need only the shared lock, so ending spans do
    // not hold each other up.
    if (rejected()) return;
  }
  std::unique_lock lock(lock_);
  // Asked again because another thread may have changed the list between the two locks.
  if (rejected()) return;
  // After every kept one of the same duration.
  auto pos = std::upper_bound(ops_.begin(), ops_.end(), item.totalDuration,
                              [](base::Duration d, const thresholdLogItem& op) { return d < op.totalDuration; });
  if (ops_.size() < sampleSize_) {
    ops_.insert(pos, std::move(item));
    return;
  }
  // Full: the shortest goes, those before the position move down one, the new one goes just
  // before the position.
  auto index = pos - ops_.begin();
  // Not rejected means at least as long as the front, so upper_bound lies past the front and index
  // is 1 or more. Example with a size of 3: kept 1, 2, 3 and a new 2 give index 2; the erase
  // leaves 2, 3 and the new one goes to position 1, giving 2, 2, 3.
  ops_.erase(ops_.begin());
  ops_.insert(ops_.begin() + (index - 1), std::move(item));
}

// Empties the group in the same locked step, so an operation is handed out once and one recorded
// during a report waits for the next.
std::vector<thresholdLogItem> thresholdLogGroup::take() {
  std::unique_lock lock(lock_);
  std::vector<thresholdLogItem> out = std::move(ops_);
  // A vector that was moved from is valid but unspecified; clear makes it surely empty, and its
  // storage has gone to out, so it is reserved anew.
  ops_.clear();
  ops_.reserve(sampleSize_);
  return out;
}

// Gives, for one slow operation, {"kv":{"total_count":1,"top_requests":[{...}]}}, or nothing when
// no group kept any. The groups are emptied on the way, so each report covers the time since the
// one before.
std::optional<std::string> thresholdLogReport(thresholdLogCore& core) {
  base::JsonWriter w;
  bool any = false;
  w.BeginObject();
  for (auto& [name, group] : core.groups) {
    std::vector<thresholdLogItem> ops = group->take();
    if (ops.empty()) continue;
    any = true;
    // Counts the kept operations, so it is at most the sample size.
    w.Key(name).BeginObject().Key("total_count").Uint(ops.size()).Key("top_requests").BeginArray();
    // The group is sorted shortest first; walking it backwards puts the slowest at the top.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) writeItem(w, *it);
    w.EndArray().EndObject();
  }
  w.EndObject();
  if (!any) return std::nullopt;
  base::Result<std::string> text = w.Finish();
  if (!text) {
    logDebugf("Failed to generate threshold logging service JSON: {}", text.error().Message());
    return std::nullopt;
  }
  return std::move(*text);
}

ThresholdLoggingTracer::ThresholdLoggingTracer(ThresholdLoggingOptions* opts, thresholdLoggingClock clock)
    : ThresholdLoggingTracer(withDefaults(opts), std::move(clock)) {}

ThresholdLoggingTracer::ThresholdLoggingTracer(const ThresholdLoggingOptions& o, thresholdLoggingClock clock)
    : Interval(o.Interval),
      SampleSize(o.SampleSize),
      KVThreshold(o.KVThreshold),
      KVScanThreshold(o.KVScanThreshold),
      ViewsThreshold(o.ViewsThreshold),
      QueryThreshold(o.QueryThreshold),
      SearchThreshold(o.SearchThreshold),
      AnalyticsThreshold(o.AnalyticsThreshold),
      ManagementThreshold(o.ManagementThreshold),
      core_(std::make_shared<thresholdLogCore>()) {
  // Must come before nextTick_ is computed, which already reads the clock.
  core_->clock = withDefaults(std::move(clock));
  for (const auto& [name, floor] : {std::pair<const char*, base::Duration>{"kv", KVThreshold},
                                    {"kv_scan", KVScanThreshold},
                                    {"views", ViewsThreshold},
                                    {"query", QueryThreshold},
                                    {"search", SearchThreshold},
                                    {"analytics", AnalyticsThreshold},
                                    {"management", ManagementThreshold}}) {
    core_->groups.emplace(name, std::make_unique<thresholdLogGroup>(name, floor, SampleSize));
  }
  // The schedule runs from construction, not from the first AddRef.
  nextTick_ = core_->clock.now() + Interval;
}

ThresholdLoggingTracer::~ThresholdLoggingTracer() {
  // Covers a tracer dropped with references still counted: the task uses this and has to be joined
  // before the members go.
  std::lock_guard lock(lifecycleMu_);
  stopTask();
}

uint32_t ThresholdLoggingTracer::AddRef() {
  std::lock_guard lock(lifecycleMu_);
  const int32_t was = refCount_.fetch_add(1);
  // Only the step from 0 to 1 starts the task. Count and thread change under one lock, so two
  // first callers cannot start two, and an AddRef after the last DecRef starts a fresh one.
  if (was == 0) {
    auto [killed, kill] = base::WithCancel(base::Context::Background());
    kill_ = std::move(kill);
    task_ = std::thread([this, ctx = killed] { run(ctx); });
  }
  return static_cast<uint32_t>(was + 1);
}

uint32_t ThresholdLoggingTracer::DecRef() {
  std::lock_guard lock(lifecycleMu_);
  const int32_t was = refCount_.fetch_sub(1);
  // The last reference waits here for the final report, with lifecycleMu_ held. The task must
  // therefore never take that lock.
  if (was == 1) stopTask();
  return static_cast<uint32_t>(was - 1);
}

void ThresholdLoggingTracer::stopTask() {
  // Nothing to stop when no AddRef came or the last DecRef has already joined; destroying or
  // replacing a joinable std::thread would end the program.
  if (!task_.joinable()) return;
  kill_();
  // Returns once the final report is written, so a following AddRef starts the only task.
  task_.join();
  kill_ = nullptr;
}

// nextTick_ is touched without a lock: the constructor sets it before a task exists, and each task
// is joined before another starts.
void ThresholdLoggingTracer::run(base::Context killed) {
  for (;;) {
    core_->clock.sleepUntil(killed, nextTick_);
    if (killed.IsDone()) {
      // The last report, with what was recorded since the previous tick, so a stop between two
      // ticks loses nothing recorded so far.
      logReport();
      return;
    }
    // Moves on from the planned time and not from now, so delays do not add up: with 10s, a report
    // that runs late by 1s is still followed by one at the next multiple of 10s.
    nextTick_ += Interval;
    logReport();
  }
}

void ThresholdLoggingTracer::logReport() {
  if (std::optional<std::string> text = thresholdLogReport(*core_)) logInfof("Threshold Log: {}", *text);
}

std::shared_ptr<plover::RequestSpan> ThresholdLoggingTracer::RequestSpan(const RequestSpanContext& parent,
                                                                        std::string_view name) {
  std::shared_ptr<thresholdLogSpan> parentSpan;
  // The pointer form of any_cast gives null for an empty context or another tracer's; the span
  // then becomes a root without a parent.
  if (const auto* c = std::any_cast<thresholdLogSpanContext>(&parent)) parentSpan = c->span;
  return std::make_shared<thresholdLogSpan>(core_, std::move(parentSpan), std::string(name));
}

std::shared_ptr<ThresholdLoggingTracer> NewThresholdLoggingTracer(ThresholdLoggingOptions* opts,
                                                                  thresholdLoggingClock clock) {
  return std::make_shared<ThresholdLoggingTracer>(opts, std::move(clock));
}

}  // namespace plover
