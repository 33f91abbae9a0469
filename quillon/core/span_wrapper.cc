/*
 * Forwards attributes, the end call and the context request to a tracer's span. Whether attributes
 * are wanted is settled once, at construction, and the setters check that result before they build
 * any text. They all go through Set, which picks the legacy name, the stable name or both. Where
 * the two conventions differ in value or type, a setter calls Set once per convention and leaves
 * the other name empty.
 */
#include "quillon/core/span_wrapper.h"

#include <optional>
#include <string>
#include <utility>

#include "base/strconv.h"

namespace quillon {

// recording_ must read the member span_, since the parameter has been moved from by then; this
// relies on span_ being declared first in the class.
spanWrapper::spanWrapper(std::shared_ptr<RequestSpan> span, bool includeLegacyConventions,
                         bool includeStableConventions)
    : span_(std::move(span)),
      includeLegacyConventions_(includeLegacyConventions),
      includeStableConventions_(includeStableConventions),
      recording_(span_ != nullptr && dynamic_cast<const NoopSpan*>(span_.get()) == nullptr) {}

void spanWrapper::End() const {
  // Tests span_ and not recording_, so a NoopSpan is ended too.
  if (span_) span_->End();
}

// Without a span the context is empty, meaning no parent; a NoopSpan's context holds a value and
// so counts as one.
RequestSpanContext spanWrapper::Context() const { return span_ ? span_->Context() : RequestSpanContext(); }

// An empty name: no attribute under that convention.
void spanWrapper::Set(std::string_view legacy, std::string_view stable, const SpanAttributeValue& v) const {
  // recording_ implies a non-null span_, so the calls below need no null check.
  if (!recording_) return;
  if (includeLegacyConventions_ && !legacy.empty()) span_->SetAttribute(legacy, v);
  if (includeStableConventions_ && !stable.empty()) span_->SetAttribute(stable, v);
}

void spanWrapper::SetSystemName() const {
  if (!recording_) return;
  Set("db.system", "db.system.name", std::string(kSystemName));
}

void spanWrapper::SetClusterName(std::string_view name) const {
  if (!recording_) return;
  Set("db.orvelle.cluster_name", "orvelle.cluster.name", std::string(name));
}

void spanWrapper::SetClusterUUID(std::string_view uuid) const {
  if (!recording_) return;
  Set("db.orvelle.cluster_uuid", "orvelle.cluster.uuid", std::string(uuid));
}

void spanWrapper::SetNetworkTransportTCP() const {
  if (!recording_) return;
  // One Set call gives both names the same value, so the differing texts need two calls.
  Set("net.transport", "", std::string("IP.TCP"));
  Set("", "network.transport", std::string("tcp"));
}

void spanWrapper::SetOperationID(std::string_view id) const {
  if (!recording_) return;
  Set("db.orvelle.operation_id", "orvelle.operation_id", std::string(id));
}

void spanWrapper::SetLocalID(std::string_view id) const {
  if (!recording_) return;
  Set("db.orvelle.local_id", "orvelle.local_id", std::string(id));
}

namespace {

// A decimal port as the stable names carry it, or none.
std::optional<int64_t> numericPort(std::string_view port) {
  base::Result<int64_t> n = base::Atoi(port);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

void spanWrapper::SetHostAddress(std::string_view host, std::string_view port) const {
  if (!recording_) return;
  Set("net.host.name", "", std::string(host));
  Set("net.host.port", "", std::string(port));
}

void spanWrapper::SetPeerAddress(std::string_view host, std::string_view port) const {
  if (!recording_) return;
  Set("net.peer.name", "network.peer.address", std::string(host));
  Set("net.peer.port", "", std::string(port));
  // With both conventions on, port "11210" becomes the text "11210" above and the integer 11210
  // here; "http" yields only the text.
  if (std::optional<int64_t> p = numericPort(port)) Set("", "network.peer.port", *p);
}

void spanWrapper::SetServerAddress(std::string_view host, std::string_view port) const {
  if (!recording_) return;
  Set("", "server.address", std::string(host));
  if (std::optional<int64_t> p = numericPort(port)) Set("", "server.port", *p);
}

void spanWrapper::SetServerDuration(base::Duration d) const {
  // Needs no check of its own: a duration costs no text to build, and Set returns early when not
  // recording.
  Set("db.orvelle.server_duration", "orvelle.server_duration", d);
}

void spanWrapper::SetNumRetries(uint32_t n) const { Set("db.orvelle.retries", "orvelle.retries", n); }

}  // namespace quillon
