// A span of the core client's own, with the attribute naming conventions its tracer component
// chose: every setter names its attribute under the legacy names, the stable names, or both, as
// the component's switches say (tracer_component.h).
//
// Thread safety: a value; its setters call the span, which the tracer must make safe for
// concurrent use. A request's spans are changed under its processing lock (memdqrequest.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/duration.h"
#include "quillon/core/tracing.h"

namespace quillon {

// A span and the conventions its attributes are named under. A default-made one is no span:
// every call on it does nothing.
class spanWrapper {
 public:
  // The value of the system-name attributes.
  static constexpr std::string_view kSystemName = "orvelle";

  spanWrapper() = default;
  spanWrapper(std::shared_ptr<RequestSpan> span, bool includeLegacyConventions, bool includeStableConventions);

  explicit operator bool() const { return span_ != nullptr; }
  // False for no span and for the no-op tracer's span: their attributes are never built, which
  // keeps an untraced request free of the texts and parses they cost.
  bool Recording() const { return recording_; }
  const std::shared_ptr<RequestSpan>& span() const { return span_; }

  void End() const;
  RequestSpanContext Context() const;

  void SetSystemName() const;
  void SetClusterName(std::string_view name) const;
  void SetClusterUUID(std::string_view uuid) const;
  void SetNetworkTransportTCP() const;
  void SetOperationID(std::string_view id) const;
  void SetLocalID(std::string_view id) const;
  // Ports as text under the legacy names; under the stable names as integers, and only when the
  // text is a decimal integer.
  void SetHostAddress(std::string_view host, std::string_view port) const;
  void SetPeerAddress(std::string_view host, std::string_view port) const;
  void SetServerAddress(std::string_view host, std::string_view port) const;
  void SetServerDuration(base::Duration d) const;
  void SetNumRetries(uint32_t n) const;

 private:
  void Set(std::string_view legacy, std::string_view stable, const SpanAttributeValue& v) const;

  std::shared_ptr<RequestSpan> span_;
  bool includeLegacyConventions_ = false;
  bool includeStableConventions_ = false;
  bool recording_ = false;
};

}  // namespace quillon
