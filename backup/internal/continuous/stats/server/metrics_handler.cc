/*
 * Answers a request with the registry's metrics as Prometheus text. A detached thread collects and
 * serialises them, then passes the text or an error to the request's thread through a shared
 * Gathering. The request's thread waits for that up to the timeout and picks the status from the
 * outcome. Only a successful reply is considered for compression.
 */
#include "backup/internal/continuous/stats/server/metrics_handler.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "toolshed/utils/gzip/gzip.h"

namespace backup::continuous::stats::server {

namespace {

using toolshed::brisk::rest::util::Request;
using toolshed::brisk::rest::util::ResponseWriter;

constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Owned jointly by the request's thread and the gathering thread. Whichever ends last frees it, so
// a request that timed out can return while the gathering still has to store its result here.
struct Gathering {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;
  std::string text;
  std::string error;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The parameters are unsigned char because std::tolower is undefined for negative char values.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Whether "Accept-Encoding" offers gzip (or anything, "*") with a quality above zero.
bool AcceptsGzip(const Request& r) {
  // For "deflate, gzip;q=0.5" the first item is skipped as another coding; the second has q "0.5",
  // which is not all zeros, so gzip is accepted. For "gzip;q=0" it is refused.
  for (const std::string& field : r.header.Values("Accept-Encoding")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // Without a comma the rest must become empty: npos + 1 wraps to 0, and substr(0) would yield
      // the same item for ever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const std::size_t semi = item.find(';');
      const std::string_view coding = Trim(item.substr(0, semi));
      if (!EqualFold(coding, "gzip") && coding != "*") continue;
      bool refused = false;
      if (semi != std::string_view::npos) {
        std::string_view params = Trim(item.substr(semi + 1));
        if (params.size() > 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
          const std::string_view q = Trim(params.substr(2));
          // A quality of zero may be written "0", "0." or "0.000", so the text is checked for
          // zeros and dots instead of being parsed. An empty value does not refuse.
          refused = !q.empty() && std::ranges::all_of(q, [](char c) { return c == '0' || c == '.'; });
        }
      }
      if (!refused) return true;
    }
  }
  return false;
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace

toolshed::http::server::Handler MetricsHandler(std::shared_ptr<prometheus::Collectable> registry,
                                               base::Duration timeout) {
  return [registry = std::move(registry), timeout](ResponseWriter& w, const Request& r) {
    auto g = std::make_shared<Gathering>();
    // The thread holds its own reference to the registry, so the registry outlives a handler
    // destroyed during an overrunning gathering.
    std::thread([g, registry] {
      std::string text, error;
      // An exception that left the thread's function would end the process, so everything thrown
      // is turned into an error text.
      try {
        text = prometheus::TextSerializer().Serialize(registry->Collect());
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown failure";
      }
      // Taken only after the slow work. wait_for needs this mutex back before it can return, so
      // collecting under the lock would defeat the timeout.
      std::lock_guard lock(g->mu);
      g->text = std::move(text);
      g->error = std::move(error);
      g->done = true;
      g->cv.notify_all();
    }).detach();

    std::unique_lock lock(g->mu);
    // The predicate covers spurious wake-ups and a gathering that finished before the wait began.
    if (!g->cv.wait_for(lock, timeout, [&] { return g->done; })) {
      // Lets a late gathering store its result while this reply is still being written.
      lock.unlock();
      PlainError(w, 503, "Exceeded configured timeout of " + base::FormatDuration(timeout) + ".\n");
      return;
    }
    if (!g->error.empty()) {
      PlainError(w, 500, "An error has occurred while serving metrics:\n\nerror gathering metrics: " + g->error + "\n");
      return;
    }
    // The text is moved out so that compressing and writing happen without the lock.
    std::string body = std::move(g->text);
    lock.unlock();

    w.header().Set("Content-Type", std::string(kTextContentType));
    if (AcceptsGzip(r)) {
      // If compression fails, the plain body is sent without a Content-Encoding, so header and
      // body agree either way.
      if (base::Result<std::string> gz = toolshed::utils::gzip::Compress(body)) {
        w.header().Set("Content-Encoding", "gzip");
        body = std::move(*gz);
      }
    }
    w.WriteHeader(200);
    (void)w.Write(body);
  };
}

}  // namespace backup::continuous::stats::server
