#include "backup/internal/keelmaster/redactor/stream.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace backup::keelmaster::redactor {
namespace {

constexpr std::string_view kOpen = "<ud>";
constexpr std::string_view kClose = "</ud>";

// SHA-1, fetched from the provider once: an implicit fetch on every digest costs more than the
// digest of a short run.
const EVP_MD* Sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (md == nullptr) std::abort();  // SHA-1 is always in the default provider
  return md;
}

EVP_MD_CTX* NewContext() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) std::abort();  // out of memory
  return ctx;
}

// Appends the digest of what ctx has taken in, as lower-case hexadecimal.
void AppendFinalHex(EVP_MD_CTX* ctx, std::string& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) std::abort();
  constexpr char kHex[] = "0123456789abcdef";
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned int i = 0; i < size; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  out.append(hex, 2 * size);
}

void Update(EVP_MD_CTX* ctx, std::string_view data) {
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) std::abort();
}

}  // namespace

std::string Sha1Hex(std::string_view a, std::string_view b) {
  EVP_MD_CTX* ctx = NewContext();
  if (EVP_DigestInit_ex2(ctx, Sha1(), nullptr) != 1) std::abort();
  Update(ctx, a);
  Update(ctx, b);
  std::string hex;
  AppendFinalHex(ctx, hex);
  EVP_MD_CTX_free(ctx);
  return hex;
}

bool StreamRedactor::TagMatcher::Feed(char c) {
  if (c == tag[matched]) {
    if (++matched < tag.size()) return false;
    matched = 0;
    return true;
  }
  matched = c == tag[0] ? 1 : 0;
  return false;
}

StreamRedactor::StreamRedactor(std::string_view salt, UnbalancedLine on_unbalanced)
    : on_unbalanced_(std::move(on_unbalanced)), salted_(NewContext()), run_digest_(NewContext()) {
  if (EVP_DigestInit_ex2(salted_, Sha1(), nullptr) != 1) std::abort();
  Update(salted_, salt);
}

StreamRedactor::~StreamRedactor() {
  EVP_MD_CTX_free(salted_);
  EVP_MD_CTX_free(run_digest_);
}

void StreamRedactor::Write(std::string_view chunk, std::string& out) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    // Nothing is partly matched: bytes up to the next "<" or line end change no state but the
    // held run's (or pass straight through outside one).
    if (open_.matched == 0 && close_.matched == 0 && count_open_.matched == 0 && count_close_.matched == 0 &&
        (!inside_ || !run_.empty())) {
      std::size_t end = i;
      while (end < chunk.size() && chunk[end] != '<' && chunk[end] != '\n') ++end;
      if (end > i) {
        (inside_ ? run_ : out).append(chunk.substr(i, end - i));
        i = end;
        continue;
      }
    }
    Step(chunk[i++], out);
  }
}

void StreamRedactor::Step(char c, std::string& out) {
  if (count_open_.Feed(c)) ++opens_;
  if (count_close_.Feed(c)) ++closes_;
  if (c == '\n') {
    EndLine(out);
    out.push_back('\n');
    return;
  }

  if (inside_) {
    run_.push_back(c);
    // The run's first byte is never part of the closing tag: a run is at least one byte long.
    if (run_.size() == 1 || !close_.Feed(c)) return;
    const std::string_view data = std::string_view(run_).substr(0, run_.size() - kClose.size());
    if (EVP_MD_CTX_copy_ex(run_digest_, salted_) != 1) std::abort();
    Update(run_digest_, data);
    AppendFinalHex(run_digest_, out.append(kOpen));
    out.append(kClose);
    run_.clear();
    inside_ = false;
    return;
  }

  const std::size_t held = open_.matched;
  if (open_.Feed(c)) {
    inside_ = true;
    return;
  }
  // Of the held bytes and c, all but the new partial match can no longer begin a tag.
  const std::size_t release = held + 1 - open_.matched;
  if (release <= held) {
    out.append(kOpen.substr(0, release));
  } else {
    out.append(kOpen.substr(0, held)).push_back(c);
  }
}

void StreamRedactor::Flush(std::string& out) {
  if (inside_) {
    // No closing tag on this line: neither this run nor anything after it on the line matches.
    out.append(kOpen).append(run_);
    run_.clear();
    inside_ = false;
  } else {
    out.append(kOpen.substr(0, open_.matched));
  }
  open_.matched = 0;
  close_.matched = 0;
}

void StreamRedactor::EndLine(std::string& out) {
  Flush(out);
  if (opens_ != closes_ && on_unbalanced_) on_unbalanced_();
  opens_ = closes_ = 0;
  count_open_.matched = count_close_.matched = 0;
}

void StreamRedactor::Finish(std::string& out) { EndLine(out); }

}  // namespace backup::keelmaster::redactor
