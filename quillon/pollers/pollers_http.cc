// The HTTP poller's adapters over the HTTP component and the HTTP mux.
#include <array>

#include <fmt/format.h>

#include "base/uuid.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/httpmux.h"
#include "quillon/pollers/pollers.h"

namespace quillon {

namespace {

// Closing the body first cancels the request's context, so that nothing of the call outlives it.
class cancellingBody final : public base::ReadCloser {
 public:
  cancellingBody(std::unique_ptr<base::ReadCloser> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  // A body dropped without a Close still cancels its request. After an explicit Close, inner_ is
  // empty and just the cancel is repeated.
  ~cancellingBody() override { (void)Close(); }

  // Valid only before Close, which takes inner_ away.
  base::ReadResult Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Error Close() override {
    if (cancel_) cancel_();
    // The exchange empties inner_ first, so the inner body is closed once and a second Close
    // returns no error.
    return inner_ ? std::exchange(inner_, nullptr)->Close() : base::Error{};
  }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  base::CancelFunc cancel_;
};

class componentStreamOpener final : public configStreamOpener {
 public:
  explicit componentStreamOpener(httpComponentInterface& component) : component_(component) {}

  base::Result<configStreamResponse> OpenConfigStream(const std::string& endpoint, const std::string& path,
                                                      base::Timer::Clock::time_point deadline) override {
    base::Result<std::string> id = base::NewUUID();
    // Without an id no request is built, and the caller sees a plain failure to open.
    if (!id) return std::unexpected(base::Errorf("could not generate a request id: {}", id.error()));
    auto req = std::make_shared<httpRequest>();
    req->Service = MgmtService;
    req->Method = "GET";
    req->Endpoint = endpoint;
    req->Path = path;
    req->UniqueID = std::move(*id);
    req->Deadline = deadline;
    // The context outlives the call for the body; cancelling it ends a read in progress.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    req->Context = ctx;
    req->CancelFunc = cancel;
    base::Result<HTTPResponse> resp = component_.DoInternalHTTPRequest(req, true);
    if (!resp) {
      // No body exists to cancel the context later, so it is done here.
      cancel();
      return std::unexpected(resp.error());
    }
    configStreamResponse out;
    out.StatusCode = resp->StatusCode;
    // The body and Abort share one cancel: the loop's thread ends the request by closing the body,
    // while the redial thread can end a blocked Read without touching the body object.
    if (resp->Body) out.Body = std::make_unique<cancellingBody>(std::move(resp->Body), cancel);
    out.Abort = cancel;
    return out;
  }

 private:
  httpComponentInterface& component_;
};

class muxEndpointSource final : public mgmtEndpointSource {
 public:
  explicit muxEndpointSource(httpMux& mux) : mux_(mux) {}

  std::optional<std::vector<std::string>> MgmtEndpointAddresses() const override {
    // Holding the shared pointer keeps this state alive while its list is copied, even if the mux
    // moves to another one meanwhile.
    std::shared_ptr<const httpClientMux> state = mux_.Get();
    // No state is kept apart from a state with an empty list, though CanPoll answers false to
    // both.
    if (!state) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(state->eps.mgmtEpList.size());
    for (const routeEndpoint& ep : state->eps.mgmtEpList) out.push_back(ep.Address);
    return out;
  }

 private:
  httpMux& mux_;
};

}  // namespace

std::shared_ptr<configStreamOpener> configStreamOpenerOf(httpComponentInterface& component) {
  return std::make_shared<componentStreamOpener>(component);
}

std::shared_ptr<mgmtEndpointSource> mgmtEndpointSourceOf(httpMux& mux) {
  return std::make_shared<muxEndpointSource>(mux);
}

}  // namespace quillon
