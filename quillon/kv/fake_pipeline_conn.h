// Test fakes of a pipeline's key-value connection (memdPipelineConn).
//
// fakePipelineConn holds what the fakes do alike: its close signal (notify) closes on Close and
// GracefulClose, and then its close hook runs; a failed request completes with its own error (no
// retry); a cancel finds nothing to let go of; telemetry attributes and canonical addresses are
// ignored. A fake says how it takes requests and which features it has, and overrides the rest
// where it behaves otherwise.
//
// refusingConn is a live connection that refuses every request and reports the HELLO features it
// was given (every feature unless given a list).
//
// Every call may come from any thread; notify and hook are the only state, and both are thread-safe.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdpipeline.h"

namespace quillon::testutil {

class fakePipelineConn : public memdPipelineConn {
 public:
  bool CancelRequest(memdQRequest&, const base::Error&) override { return false; }
  base::Error Close() override {
    signalClosed();
    return {};
  }
  void GracefulClose(const base::Error&) override { (void)Close(); }
  const memdClientSignal& CloseNotify() const override { return notify; }
  void OnClose(std::function<void()> handler) override { hook.Set(std::move(handler)); }
  // What a close ends with: the signal, then the hook.
  void signalClosed() {
    notify.Close();
    hook.Fire();
  }
  std::pair<bool, base::Error> HandleFailedRequest(const memdQResponse*, memdQRequest&,
                                                   const base::Error& err) override {
    return {false, err};
  }
  void UpdateTelemetryAttributes(const std::string&, const std::string&) override {}
  void SetCanonicalAddress(std::string) override {}

  memdClientSignal notify = memdClientSignal::New();
  memdCloseHook hook;
};

class refusingConn final : public fakePipelineConn {
 public:
  refusingConn() = default;
  explicit refusingConn(std::vector<memd::HelloFeature> features) : features_(std::move(features)) {}

  base::Error SendRequest(const std::shared_ptr<memdQRequest>&) override { return errMemdClientClosed; }
  bool SupportsFeature(memd::HelloFeature f) const override {
    return !features_ || std::find(features_->begin(), features_->end(), f) != features_->end();
  }

 private:
  const std::optional<std::vector<memd::HelloFeature>> features_;
};

}  // namespace quillon::testutil
