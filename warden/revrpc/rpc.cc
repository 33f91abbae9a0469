#include "warden/revrpc/rpc.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/sync.h"

namespace warden::revrpc {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the value that starts at i, in text already known to be valid JSON.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        if (depth < 0) return i;
        break;
      case ',':
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ':':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return i;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

base::Error DecodeError(const base::Error& cause) {
  return base::Errorf("rpc: server cannot decode request: {}", cause);
}

// The members "method", "params" and "id" of a valid JSON object, matched as Go matches record
// fields (ignoring ASCII case; the last one wins).
base::Result<RPCRequest> ParseRequest(std::string_view obj) {
  RPCRequest req;
  std::size_t i = SkipSpace(obj, 1);
  while (i < obj.size() && obj[i] != '}') {
    std::size_t key_end = SkipValue(obj, i);
    std::string key;
    if (auto k = base::Unmarshal(obj.substr(i, key_end - i), key); !k) return std::unexpected(DecodeError(k.error()));
    i = SkipSpace(obj, SkipSpace(obj, key_end) + 1);  // past the colon
    std::size_t value_end = SkipValue(obj, i);
    std::string_view value = obj.substr(i, value_end - i);
    if (EqualFold(key, "method")) {
      if (auto m = base::Unmarshal(value, req.method); !m) return std::unexpected(DecodeError(m.error()));
    } else if (EqualFold(key, "params")) {
      req.params = value == "null" ? std::nullopt : std::optional<std::string>(value);
    } else if (EqualFold(key, "id")) {
      req.id = value;
    }
    i = SkipSpace(obj, value_end);
    if (i < obj.size() && obj[i] == ',') i = SkipSpace(obj, i + 1);
  }
  return req;
}

// The one argument inside a params list ("" for an empty list), as Go decodes params into a
// one-element array.
base::Result<std::string> FirstParam(std::string_view params) {
  std::size_t i = SkipSpace(params, 0);
  if (i >= params.size() || params[i] != '[') {
    const char* kind = "number";
    if (i < params.size()) {
      switch (params[i]) {
        case '{': kind = "object"; break;
        case '"': kind = "string"; break;
        case 't':
        case 'f': kind = "bool"; break;
        default: break;
      }
    }
    return std::unexpected(
        base::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type [1]interface {{}}", kind)));
  }
  i = SkipSpace(params, i + 1);
  if (i < params.size() && params[i] == ']') return std::string();
  return std::string(params.substr(i, SkipValue(params, i) - i));
}

const base::Error ErrMissingParams = base::Error::New("jsonrpc: request body missing params");

}  // namespace

namespace detail {

void ReplyEncodeFailed(const base::Error& err, std::string_view reply_text) {
  std::string msg = fmt::format("Failed to encode revrpc response: {}\nResponse:\n{}\n", err.Message(), reply_text);
  std::fputs(msg.c_str(), stderr);
  std::abort();
}

}  // namespace detail

const RPCMethods::Handler* RPCMethods::Find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

base::Result<RPCRequest> RequestReader::Next() {
  // Scanning state of the value being read, kept across reads so that a large request arriving
  // in many pieces is scanned once.
  std::size_t scan = 0;
  int depth = 0;
  bool in_string = false, escape = false, started = false, eof = false;
  for (;;) {
    if (!started) {
      pos_ = SkipSpace(buf_, pos_);
      if (pos_ < buf_.size()) {
        if (buf_[pos_] != '{') {
          return std::unexpected(DecodeError(base::Error::New(
              fmt::format("invalid character {} looking for beginning of object", base::Quote(buf_.substr(pos_, 1))))));
        }
        buf_.erase(0, pos_);
        pos_ = 0;
        scan = 0;
        started = true;
      }
    }
    if (started) {
      for (; scan < buf_.size(); ++scan) {
        char c = buf_[scan];
        if (in_string) {
          if (escape) {
            escape = false;
          } else if (c == '\\') {
            escape = true;
          } else if (c == '"') {
            in_string = false;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) break;
        }
      }
      if (scan < buf_.size()) {
        std::string_view obj(buf_.data(), scan + 1);
        pos_ = scan + 1;
        if (!base::JsonValid(obj)) {
          auto compact = base::JsonCompact(obj);
          return std::unexpected(DecodeError(compact ? base::Error::New("invalid JSON") : compact.error()));
        }
        return ParseRequest(obj);
      }
    }
    if (eof) {
      if (started) return std::unexpected(base::ErrUnexpectedEOF);
      return std::unexpected(base::ErrEOF);
    }
    std::array<char, 4096> chunk;
    base::ReadResult r = in_.Read(chunk);
    buf_.append(chunk.data(), r.n);
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) return std::unexpected(r.err);
      eof = true;
    }
  }
}

std::string EncodeResponse(std::string_view id, const base::Result<std::string>& result) {
  base::JsonWriter w;
  w.BeginObject().Key("id").Raw(id).Key("result");
  if (result) {
    w.Raw(*result);
  } else {
    w.Null();
  }
  w.Key("error");
  if (result) {
    w.Null();
  } else {
    w.String(result.error().Message());
  }
  w.EndObject();
  auto text = w.Finish();
  if (!text) detail::ReplyEncodeFailed(text.error(), result ? *result : result.error().Message());
  return *std::move(text) + "\n";
}

base::Error RPCServer::RegisterName(std::string name, RPCMethods methods) {
  if (name.empty()) return base::Error::New("rpc.Register: no service name");
  if (methods.empty()) return base::Error::New(fmt::format("rpc.Register: service {} has no methods", name));
  if (services_.contains(name)) return base::Error::New("rpc: service already defined: " + name);
  services_.emplace(std::move(name), std::move(methods));
  return {};
}

RPCServer::Resolved RPCServer::Resolve(std::string_view service_method) const {
  std::size_t dot = service_method.rfind('.');
  if (dot == std::string_view::npos) {
    return {.err = base::Error::New(fmt::format("rpc: service/method request ill-formed: {}", service_method))};
  }
  auto svc = services_.find(service_method.substr(0, dot));
  if (svc == services_.end()) {
    return {.err = base::Error::New(fmt::format("rpc: can't find service {}", service_method))};
  }
  const RPCMethods::Handler* h = svc->second.Find(service_method.substr(dot + 1));
  if (!h) return {.err = base::Error::New(fmt::format("rpc: can't find method {}", service_method))};
  return {.handler = h};
}

base::Result<std::string> RPCServer::Call(const RPCRequest& req) const {
  Resolved r = Resolve(req.method);
  if (r.err) return std::unexpected(r.err);
  if (!req.params) return std::unexpected(ErrMissingParams);
  auto arg = FirstParam(*req.params);
  if (!arg) return std::unexpected(arg.error());
  return (*r.handler)(*arg);
}

void RPCServer::Serve(base::Reader& in, const std::function<base::Error(std::string_view)>& write) const {
  std::mutex sending;  // one response on the stream at a time
  base::WaitGroup calls;
  RequestReader reader(in);
  for (;;) {
    auto req = reader.Next();
    if (!req) break;
    calls.Go([this, &sending, &write, req = *std::move(req)] {
      std::string response = EncodeResponse(req.id, Call(req));
      std::lock_guard lock(sending);
      (void)write(response);
    });
  }
  calls.Wait();
}

}  // namespace warden::revrpc
