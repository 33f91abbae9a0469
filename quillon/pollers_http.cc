// The HTTP poller's adapters over the HTTP component and the HTTP mux.
#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "quillon/httpcomponent.h"
#include "quillon/httpmux.h"
#include "quillon/pollers.h"

namespace quillon {

namespace {

// A random (version 4) UUID in its 36-character text form.
base::Result<std::string> newUUID() {
  std::array<uint8_t, 16> b{};
  // RAND_bytes gives 1 only on success; on any other result the buffer can't be used as random, so
  // no id is built from it.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return std::unexpected(base::Error::New("could not generate a request id"));
  }
  // The high four bits of byte 6 become the version, 4, and the low four stay random: 0xff turns
  // into 0x4f.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10, the variant, so its first hex digit is 8, 9, a or
  // b: 0xff turns into 0xbf.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 groups the 32 digits as 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Closing the body first cancels the request's context, so that nothing of the call outlives it.
class cancellingBody final : public base::ReadCloser {
 public:
  cancellingBody(std::unique_ptr<base::ReadCloser> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  // A body dropped without Close still cancels its request and closes the inner body.
  ~cancellingBody() override { (void)Close(); }

  base::ReadResult Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Error Close() override {
    if (cancel_) cancel_();
    // The exchange empties inner_, so a second Close, such as the destructor's after an explicit
    // one, gives a nil error and doesn't close the inner body again. Read uses inner_ unchecked
    // and must not follow Close.
    return inner_ ? std::exchange(inner_, nullptr)->Close() : base::Error{};
  }

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  base::CancelFunc cancel_;
};

// Holds the component by reference, so the component must outlive the opener.
class componentStreamOpener final : public configStreamOpener {
 public:
  explicit componentStreamOpener(httpComponentInterface& component) : component_(component) {}

  base::Result<configStreamResponse> OpenConfigStream(const std::string& endpoint, const std::string& path,
                                                      base::Timer::Clock::time_point deadline) override {
    base::Result<std::string> id = newUUID();
    if (!id) return std::unexpected(id.error());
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
      // No body will exist to cancel the context on this path, so it is cancelled here.
      cancel();
      return std::unexpected(resp.error());
    }
    configStreamResponse out;
    out.StatusCode = resp->StatusCode;
    // Without a body in the response, out.Body stays null and out.Abort is the remaining way to
    // cancel.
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
    // Holding the shared pointer keeps this state alive while its addresses are copied. No state
    // gives nullopt, whereas a state with no management endpoints gives an empty list.
    std::shared_ptr<const httpClientMux> state = mux_.Get();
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
