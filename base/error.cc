/*
 * Builds, joins and searches error chains. Every non-nil error gets its node from Wrapping, which
 * drops nil causes, so a stored cause is never nil. Wrap and Join compose the full text up front,
 * and Is recurses through Causes.
 */
#include "base/error.h"

namespace base {

namespace {
// Message and Causes return references, so a nil error needs these long-lived objects to refer to.
const std::string kNilText = "<nil>";
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) { return Wrapping(std::move(message), {}); }
Error Error::New(const char* message) { return Wrapping(message, {}); }

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->message = std::move(message);
  for (Error& c : causes)
    if (c) e.node_->causes.push_back(std::move(c));
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->message : kNilText; }

Error Error::Unwrap() const {
  if (!node_ || node_->causes.empty()) return {};
  return node_->causes.front();
}

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error::New(std::string(context));
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error::Wrapping(std::move(msg), {cause});
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string msg;
  for (Error& e : errs) {
    if (!e) continue;
    // Tests kept rather than msg, so that a first error with an empty text still gets its
    // separator.
    if (!kept.empty()) msg += '\n';
    msg += e.Message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error::Wrapping(std::move(msg), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // With nil on either side nothing is searched: only nil matches nil.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const Error& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

}  // namespace base
