// The HTTP server's view of one exchange, free of any server library: the request as received
// and the writer through which a handler answers. Handlers (the request guard, the statistics
// endpoint) and the cluster-authentication library's reply senders are written against these, so
// that the server's own headers stay out of every file that includes them.
//
// ResponseWriter follows the usual server contract: headers are set before the status; the first
// WriteHeader fixes the status, later ones are ignored; a Write before any WriteHeader sends
// status 200. A handler that writes nothing leaves the server's default reply: 200, empty body.
//
// Thread safety: a Request and a ResponseWriter belong to the one task that handles the exchange.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace toolshed::brisk::rest::util {

// Header fields in arrival order; names match without regard to ASCII case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method{};       // "GET"
  std::string target{};       // the request target as sent: path and query
  std::string host{};         // the "Host" field
  std::string remote_addr{};  // the peer, "127.0.0.1:53012"
  Header header{};

  // The target up to its query.
  std::string_view Path() const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The fields sent with the status; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual base::Error Write(std::string_view body) = 0;
};

// A ResponseWriter that keeps the reply in memory: the server sends it once the handler returns,
// and tests read it back.
class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view body) override;

  // 0 while nothing has been written.
  int status() const { return status_; }
  // The fields as they were when the status was written.
  const Header& sent_header() const { return status_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace toolshed::brisk::rest::util
