/*
 * Turns log records into lines of text or JSON and writes them through a write function.
 * Logger::Emit builds a Record and passes it to a handler; CommonHandler lays the line out with a
 * State, which tracks the separator, the prefix and the open groups. DefaultHandler writes its own
 * line start and borrows a CommonHandler for the attributes. Adding attributes or groups copies
 * the handler, so the parent stays as it was, while the mutex is shared. The default logger is
 * reached under a mutex of its own.
 */
#include "base/slog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/hex_digits.h"
#include "base/utf8.h"

namespace base::slog {

// A level between two names is written as the lower name plus an offset: 2 gives "INFO+2" and -1
// gives "DEBUG+3". Below -4 the offset turns negative, so -6 gives "DEBUG-2".
std::string LevelString(Level l) {
  int n = LevelNumber(l);
  auto with = [](const char* name, int offset) {
    return offset == 0 ? std::string(name) : fmt::format("{}{:+d}", name, offset);
  };
  if (n < 0) return with("DEBUG", n + 4);
  if (n < 4) return with("INFO", n);
  if (n < 8) return with("WARN", n - 4);
  return with("ERROR", n - 8);
}

// The other factories all end up here, so clearing nil_ in this one place marks their values as
// set.
Value Value::OfKind(Kind kind) {
  Value v;
  v.kind_ = kind;
  v.nil_ = false;
  return v;
}
Value Value::OfNumber(Kind kind, std::variant<int64_t, uint64_t, double> num) {
  Value v = OfKind(kind);
  v.num_ = num;
  return v;
}
Value Value::OfString(std::string s) {
  Value v = OfKind(Kind::String);
  v.str_ = std::move(s);
  return v;
}
Value Value::OfInt64(int64_t n) { return OfNumber(Kind::Int64, n); }
Value Value::OfUint64(uint64_t n) { return OfNumber(Kind::Uint64, n); }
Value Value::OfFloat64(double f) { return OfNumber(Kind::Float64, f); }
// Bool and Duration are both stored as int64_t, so only kind_ tells them from an Int64.
Value Value::OfBool(bool b) { return OfNumber(Kind::Bool, int64_t{b ? 1 : 0}); }
Value Value::OfDuration(Duration d) { return OfNumber(Kind::Duration, int64_t{d.count()}); }
Value Value::OfTime(Time t) {
  Value v = OfKind(Kind::Time);
  v.time_ = std::move(t);
  return v;
}
Value Value::OfGroup(std::vector<Attr> attrs) {
  Value v = OfKind(Kind::Group);
  // Copies of a group value share this one list, which is const so that no copy can change
  // another's attributes.
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}
// Both forms are made at once, plain text for the text handler and a JSON string for the JSON one,
// so the error need not outlive the call.
Value Value::OfError(const base::Error& e) {
  std::string text = e.Message();
  JsonWriter w;
  w.String(text);
  return OfAny(std::move(text), std::string(w.Output()));
}
Value Value::OfAny(std::string text, std::string json) {
  Value v = OfKind(Kind::Any);
  v.str_ = std::move(text);
  v.json_ = std::move(json);
  return v;
}

// A value without a group gives a static empty list, so the returned reference is valid in that
// case too.
const std::vector<Attr>& Value::group() const {
  static const std::vector<Attr> kEmpty;
  return group_ ? *group_ : kEmpty;
}

namespace {


bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Characters that may stand unescaped inside a JSON string (printable ASCII but '"' and '\\').
bool JsonSafe(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

// Go's rule for the text handler: quote empty text and text with blanks, '=', '"', control
// characters or runes that are not printable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // JsonSafe rejects the backslash, but here it does not force quotes: a\b stays bare.
      if (b != '\\' && (b == ' ' || b == '=' || !JsonSafe(b))) return true;
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s.substr(i));
    // The size is not looked at, so a correctly encoded U+FFFD is quoted just as an invalid byte
    // is.
    if (r == kRuneError || IsUnicodeSpace(r) || !IsPrint(r)) return true;
    i += size;
  }
  return false;
}

// The JSON handler's string escaping: like encoding/json but without HTML escaping.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (JsonSafe(b)) {
        out += static_cast<char>(b);
      } else {
        out += '\\';
        switch (b) {
          case '\\':
          case '"': out += static_cast<char>(b); break;
          case '\n': out += 'n'; break;
          case '\r': out += 'r'; break;
          case '\t': out += 't'; break;
          default:
            // The two nibbles give the last two hex digits: 0x1F splits into 1 and 15. DEL, 0x7F,
            // also comes this way because JsonSafe stops below it.
            out += "u00";
            out += base::detail::kHexDigits[b >> 4];
            out += base::detail::kHexDigits[b & 0xF];
        }
      }
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s.substr(i));
    // Size 1 means an invalid byte, and each such byte becomes one escape. A real U+FFFD takes
    // three bytes and is copied unchanged below.
    if (r == kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += "\\u202";
      out += base::detail::kHexDigits[r & 0xF];
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

// In this Go layout .000 keeps trailing zeros, so times have three decimals, and Z07:00 prints Z
// for UTC and an offset otherwise.
constexpr std::string_view kRFC3339Millis = "2006-01-02T15:04:05.000Z07:00";

// One level of attributes added by WithAttrs while `depth` groups were open.
struct Segment {
  size_t depth;
  std::vector<Attr> attrs;
};

struct State;

class CommonHandler : public Handler {
 public:
  CommonHandler(bool json, WriteFunc w, HandlerOptions opts)
      : json_(json), opts_(std::move(opts)), w_(std::move(w)), mu_(std::make_shared<std::mutex>()) {}

  bool Enabled(const Context&, Level level) const override {
    return LevelNumber(level) >= LevelNumber(opts_.level);
  }

  Error Handle(const Context&, const Record& r) override;

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<CommonHandler>(*this);
    // The depth fixes which groups these attributes belong to, whatever is opened later: after
    // WithGroup("a"), WithAttrs(x), WithGroup("b"), x has depth 1. Groups are only ever added, so
    // segments_ stays sorted by depth, as AppendNonBuiltins needs.
    if (!attrs.empty()) h->segments_.push_back(Segment{groups_.size(), std::move(attrs)});
    return h;
  }

  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    auto h = std::make_shared<CommonHandler>(*this);
    if (!name.empty()) h->groups_.push_back(std::move(name));
    return h;
  }

  // The record's attributes and those of WithAttrs, nested under the open groups. Used by the
  // default logger too, which prints them after its own prefix.
  void AppendNonBuiltins(State& s, const std::vector<Attr>& record_attrs) const;

  bool json() const { return json_; }
  const HandlerOptions& opts() const { return opts_; }

 private:
  friend struct State;
  bool json_;
  HandlerOptions opts_;
  WriteFunc w_;
  std::shared_ptr<std::mutex> mu_;  // serialises writes of this handler and those derived from it
  std::vector<std::string> groups_;
  std::vector<Segment> segments_;
};

// Writing position within one line. It holds plain pointers to the handler and the buffer, so both
// must outlive it.
struct State {
  State(const CommonHandler* handler, std::string* out, std::string first_sep = {})
      : h(handler), buf(out), sep(std::move(first_sep)) {}

  const CommonHandler* h;
  std::string* buf;
  std::string sep;               // what goes before the next key
  std::string prefix;            // text handler: "g1.g2." of the open groups
  std::vector<std::string> groups;  // names of the open groups, for replace_attr

  // Writes one attribute, descending into groups, and returns whether it counted as output.
  // replace_attr runs before the nil test, so it can drop an attribute by returning an empty key
  // with a nil value. It is not called for a group itself, only for the members inside.
  bool AppendAttr(Attr a) {
    if (a.value.kind() != Value::Kind::Group && h->opts().replace_attr) {
      a = h->opts().replace_attr(groups, std::move(a));
    }
    if (a.key.empty() && a.value.IsNil()) return false;
    if (a.value.kind() == Value::Kind::Group) {
      const auto& attrs = a.value.group();
      if (attrs.empty()) return false;
      if (a.key.empty()) {  // inline the group's attributes
        bool any = false;
        // The |= does not short-circuit, so the members after the first visible one are written
        // too.
        for (const Attr& g : attrs) any |= AppendAttr(g);
        return any;
      }
      // Asked before OpenGroup, because text already in the buffer is not taken back.
      if (!HasVisible(attrs)) return false;
      OpenGroup(a.key);
      for (const Attr& g : attrs) AppendAttr(g);
      CloseGroup();
      return true;
    }
    AppendKey(a.key);
    AppendValue(a.value);
    return true;
  }

  // A group counts only if something visible lies inside it at some depth, so a group of empty
  // groups is not visible.
  static bool HasVisible(const std::vector<Attr>& attrs) {
    for (const Attr& a : attrs) {
      if (a.value.kind() == Value::Kind::Group) {
        if (HasVisible(a.value.group())) return true;
      } else if (!(a.key.empty() && a.value.IsNil())) {
        return true;
      }
    }
    return false;
  }

  // JSON writes the key and a brace, and clears sep so that the first member gets no comma. Text
  // writes nothing yet and only lengthens the prefix that later keys will carry.
  void OpenGroup(const std::string& name) {
    if (h->json()) {
      AppendKey(name);
      *buf += '{';
      sep.clear();
    } else {
      prefix += name;
      prefix += '.';
    }
    groups.push_back(name);
  }

  void CloseGroup() {
    if (h->json()) {
      *buf += '}';
      // The closed object is itself a member, so whatever follows it needs a comma.
      sep = ",";
    } else {
      // Needs the name still on groups, so the pop comes last. Closing "g2" cuts its 2 characters
      // and the dot, turning "g1.g2." into "g1.".
      prefix.resize(prefix.size() - groups.back().size() - 1);
    }
    groups.pop_back();
  }

  // The separator is written before a key and not after a value, so a line never ends in one.
  void AppendKey(std::string_view key) {
    *buf += sep;
    if (!prefix.empty()) {
      // Joined before quoting, so that the dotted key is quoted as a whole: group "a b" and key
      // "c" give "a b.c" in one pair of quotes. For JSON the prefix stays empty.
      AppendString(prefix + std::string(key));
    } else {
      AppendString(key);
    }
    *buf += h->json() ? ':' : '=';
    sep = h->json() ? "," : " ";
  }

  void AppendString(std::string_view s) {
    if (h->json()) {
      AppendJSONString(*buf, s);
    } else if (NeedsQuoting(s)) {
      *buf += Quote(s);
    } else {
      *buf += s;
    }
  }

  void AppendValue(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::String: AppendString(v.str()); return;
      case Value::Kind::Int64: *buf += fmt::format("{}", v.int64()); return;
      case Value::Kind::Uint64: *buf += fmt::format("{}", v.uint64()); return;
      case Value::Kind::Bool: *buf += v.boolean() ? "true" : "false"; return;
      case Value::Kind::Float64:
        if (h->json()) {
          // JSON has no form for NaN or infinity. On failure the error text goes in as a string,
          // which keeps the line valid JSON.
          auto j = Marshal(v.float64());
          if (j) {
            *buf += *j;
          } else {
            AppendJSONString(*buf, "!ERROR:" + j.error().Message());
          }
        } else {
          *buf += FormatFloat(v.float64(), 'g', -1, 64);
        }
        return;
      case Value::Kind::Duration:
        if (h->json()) {
          *buf += fmt::format("{}", v.duration().count());
        } else {
          *buf += FormatDuration(v.duration());
        }
        return;
      case Value::Kind::Time:
        if (h->json()) {
          *buf += v.time().MarshalJSON();
        } else {
          *buf += v.time().Format(kRFC3339Millis);
        }
        return;
      // The stored JSON is copied in without escaping, so it must already be one complete JSON
      // value.
      case Value::Kind::Any:
        if (v.IsNil()) {
          *buf += h->json() ? "null" : "<nil>";
        } else if (h->json()) {
          *buf += v.json();
        } else {
          AppendString(v.str());
        }
        return;
      case Value::Kind::Group: return;  // handled by AppendAttr
    }
  }
};

Error CommonHandler::Handle(const Context&, const Record& r) {
  std::string buf;
  buf.reserve(256);
  State s{this, &buf};
  if (json_) buf += '{';
  // A zero time leaves the field out. The three built-in fields are written before any group
  // opens, so they stay at the top level and replace_attr sees them with an empty group list.
  if (!r.time.IsZero()) s.AppendAttr(Attr{"time", Value::OfTime(r.time)});
  s.AppendAttr(Attr{"level", Value::OfString(LevelString(r.level))});
  s.AppendAttr(Attr{"msg", Value::OfString(r.message)});
  AppendNonBuiltins(s, r.attrs);
  if (json_) buf += '}';
  buf += '\n';
  // The line is complete before the lock is taken, so threads wait for each other only during the
  // write itself.
  std::lock_guard lock(*mu_);
  return w_(buf);
}

// Example: WithGroup("g"), WithAttrs(a=1), WithGroup("h") and a record without attributes give
// g.a=1 in text and "g":{"a":1} in JSON, with no trace of h.
void CommonHandler::AppendNonBuiltins(State& s, const std::vector<Attr>& record_attrs) const {
  // Segments come in order of depth, so a group is opened only once something visible is
  // written inside it, and groups with nothing in them are left out.
  size_t open = 0;
  // Only opens the groups still missing and never closes one, which works because the depths asked
  // for never fall.
  auto open_to = [&](size_t depth) {
    for (; open < depth; ++open) s.OpenGroup(groups_[open]);
  };
  for (const Segment& seg : segments_) {
    if (!State::HasVisible(seg.attrs)) continue;
    open_to(seg.depth);
    for (const Attr& a : seg.attrs) s.AppendAttr(a);
  }
  if (State::HasVisible(record_attrs)) {
    open_to(groups_.size());
    for (const Attr& a : record_attrs) s.AppendAttr(a);
  }
  for (; open > 0; --open) s.CloseGroup();
}

// Go's handler before SetDefault: the log package's "2006/01/02 15:04:05 " prefix, the level,
// the message, then the attributes in text form.
class DefaultHandler : public Handler {
 public:
  DefaultHandler() : text_(std::make_shared<CommonHandler>(false, FdWriter(2), HandlerOptions{})) {}
  explicit DefaultHandler(std::shared_ptr<CommonHandler> text) : text_(std::move(text)) {}

  bool Enabled(const Context& ctx, Level level) const override { return text_->Enabled(ctx, level); }

  Error Handle(const Context&, const Record& r) override {
    // The prefix shows the time of writing, not the record's own time.
    std::string buf = Time::Now().Format("2006/01/02 15:04:05 ");
    buf += LevelString(r.level);
    buf += ' ';
    buf += r.message;
    // Starting with a blank as separator sets the first attribute off from the message.
    State s{text_.get(), &buf, " "};
    text_->AppendNonBuiltins(s, r.attrs);
    buf += '\n';
    // One mutex serves all handlers of this class, derived or not, since they all write to
    // descriptor 2.
    std::lock_guard lock(Mutex());
    return FdWriter(2)(buf);
  }

  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // The cast holds because CommonHandler's WithAttrs and WithGroup always create a
    // CommonHandler.
    return std::make_shared<DefaultHandler>(std::static_pointer_cast<CommonHandler>(text_->WithAttrs(std::move(attrs))));
  }
  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    return std::make_shared<DefaultHandler>(std::static_pointer_cast<CommonHandler>(text_->WithGroup(std::move(name))));
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  std::shared_ptr<CommonHandler> text_;
};

std::mutex& DefaultMutex() {
  static std::mutex mu;
  return mu;
}

Logger& DefaultLogger() {
  // Never deleted, so logging still works from destructors that run at exit. Callers must hold
  // DefaultMutex while they use the reference.
  static Logger* l = new Logger(std::make_shared<DefaultHandler>());
  return *l;
}

}  // namespace

WriteFunc FdWriter(int fd) {
  return [fd](std::string_view data) -> Error {
    // write may take fewer bytes than offered, so the loop goes on with the rest. After an error,
    // part of the data may already be out.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        // A signal came before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return Error::New(std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

std::shared_ptr<Handler> NewTextHandler(WriteFunc w, HandlerOptions opts) {
  return std::make_shared<CommonHandler>(false, std::move(w), std::move(opts));
}

std::shared_ptr<Handler> NewJSONHandler(WriteFunc w, HandlerOptions opts) {
  return std::make_shared<CommonHandler>(true, std::move(w), std::move(opts));
}

// The level is not checked here, and a handler's error is dropped, so a failed write does not
// reach the code that logs.
void Logger::Emit(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  Record r{Time::Now(), std::string(msg), level, std::move(attrs)};
  (void)handler_->Handle(Context::Background(), r);
}

Logger Default() {
  std::lock_guard lock(DefaultMutex());
  // The copy is made under the lock, so the caller can log without holding it, and a later
  // SetDefault does not change a logger already handed out.
  return DefaultLogger();
}

void SetDefault(Logger l) {
  std::lock_guard lock(DefaultMutex());
  DefaultLogger() = std::move(l);
}

}  // namespace base::slog
