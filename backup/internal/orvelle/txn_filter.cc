#include "backup/internal/orvelle/txn_filter.h"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "base/strconv.h"
#include "plumelog/plumelog.h"

namespace backup::orvelle {
namespace {

// The attribute values these filters read; every field optional, others ignored.
struct restoreTxn {
  std::string cas;
  uint32_t exptime = 0;
  std::string revid;

  static constexpr std::string_view kGoName = "orvelle.restoreTxn";
  static constexpr auto kFields =
      std::make_tuple(base::F("CAS", &restoreTxn::cas, "CAS"), base::F("Exptime", &restoreTxn::exptime, "exptime"),
                      base::F("Revid", &restoreTxn::revid, "revid"));
};

struct opTxn {
  std::string type;

  static constexpr std::string_view kGoName = "orvelle.opTxn";
  static constexpr auto kFields = std::make_tuple(base::F("Type", &opTxn::type, "type"));
};

struct tnxOverlay {
  restoreTxn restore;
  opTxn op;

  static constexpr std::string_view kGoName = "orvelle.tnxOverlay";
  static constexpr auto kFields =
      std::make_tuple(base::F("Restore", &tnxOverlay::restore, "restore"), base::F("Op", &tnxOverlay::op, "op"));
};

struct hlvValues {
  std::string cvCAS;

  static constexpr std::string_view kGoName = "orvelle.hlvValues";
  static constexpr auto kFields = std::make_tuple(base::F("CvCAS", &hlvValues::cvCAS, "cvCAS"));
};

struct hlvOverlay {
  hlvValues skein;

  static constexpr std::string_view kGoName = "orvelle.hlvOverlay";
  static constexpr auto kFields = std::make_tuple(base::F("Skein", &hlvOverlay::skein, "_skein"));
};

constexpr char kClientRecordKey[] = "_txn:client-record";
constexpr std::size_t kMinTXNValueLength = 16;

const re2::RE2& atrRegex() {
  // The last group leaves out 0 on purpose: that is how the records are named.
  static const re2::RE2 re(R"(_txn:atr-([\d]+)-#([a-f1-9]+)$)");
  return re;
}

std::string_view text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string userData(std::string_view s) { return plumelog::Tag(plumelog::UserData, s); }

uint32_t readBE32(const std::vector<uint8_t>& v, std::size_t at) {
  return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
         static_cast<uint32_t>(v[at + 2]) << 8 | static_cast<uint32_t>(v[at + 3]);
}

// One pair of the section: where it starts, its length field, and where its value text lies.
struct xattrPair {
  std::size_t start = 0;
  uint32_t length = 0;
  std::string_view key;
  std::string_view value;
};

// The pair named key, when the section holds one and every pair of it is well formed; nothing
// otherwise, so that a damaged section is never half rewritten.
std::optional<xattrPair> findPair(const std::vector<uint8_t>& v, std::string_view key) {
  const std::size_t end = 4 + std::size_t{readBE32(v, 0)};
  std::optional<xattrPair> found;
  for (std::size_t at = 4; at < end;) {
    if (end - at < 4) return std::nullopt;
    const uint32_t length = readBE32(v, at);
    const std::size_t body = at + 4;
    if (length > end - body) return std::nullopt;
    const std::size_t next = body + length;
    std::size_t zero = body;
    while (zero < next && v[zero] != 0) ++zero;
    // The key's 0 byte, and after it room for at least the value's own 0 byte.
    if (zero + 1 >= next) return std::nullopt;
    xattrPair p{at, length, text(v).substr(body, zero - body), text(v).substr(zero + 1, next - 1 - (zero + 1))};
    if (!found && p.key == key) found = p;
    at = next;
  }
  return found;
}

// Drops the pair; the last pair clears the attribute bit and leaves the body alone.
void removePair(value::Document& doc, const xattrPair& p) {
  std::vector<uint8_t>& v = doc.value;
  const uint32_t total = readBE32(v, 0);
  const uint32_t left = total - (4 + p.length);
  if (left == 0) {
    doc.meta.data_type.Clear(value::DataTypeXATTRS);
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(4 + std::size_t{total}));
    return;
  }
  const auto from = v.begin() + static_cast<std::ptrdiff_t>(p.start);
  v.erase(from, from + static_cast<std::ptrdiff_t>(4 + std::size_t{p.length}));
  v[0] = static_cast<uint8_t>(left >> 24);
  v[1] = static_cast<uint8_t>(left >> 16);
  v[2] = static_cast<uint8_t>(left >> 8);
  v[3] = static_cast<uint8_t>(left);
}

// Inflates a compressed value: nothing when it cannot be (logged under prefix), else whether the
// caller must compress again.
std::optional<bool> inflate(value::Document& doc, std::string_view prefix) {
  if (!doc.meta.data_type.Has(value::DataTypeCompressed)) return false;
  if (base::Result<void> r = doc.Inflate(); !r) {
    plumelog::Warnf("{} Could not uncompress document {} due to {}", prefix, userData(text(doc.key)),
                    r.error().Message());
    return std::nullopt;
  }
  return true;
}

// A section whose length field and pairs fit in the value.
bool sectionFits(const value::Document& doc) {
  if (doc.value.size() < 4) return false;
  const uint32_t total = readBE32(doc.value, 0);
  return total >= 4 && doc.value.size() - 4 >= total;
}

// The CAS text carries a two-character prefix ("0x"); a text too short for it, or not hexadecimal
// after it, leaves the CAS as it is.
void rollBackCAS(value::Document& doc, std::string_view cas) {
  if (cas.size() < 2) return;
  if (base::Result<uint64_t> v = base::ParseUint(cas.substr(2), 16, 64)) doc.meta.cas = *v;
}

}  // namespace

TXNFilterResult FilterOutTXN(value::Document& document) {
  if (!document.meta.data_type.Has(value::DataTypeXATTRS)) return {};
  const std::string_view key = text(document.key);
  if (re2::RE2::PartialMatch(key, atrRegex())) {
    plumelog::Log("(TXN) ATR '{}' skipped", key);
    return {.skip = true};
  }
  if (key == kClientRecordKey) {
    plumelog::Log("(TXN) txn client record skipped");
    return {.skip = true};
  }
  const std::optional<bool> recompress = inflate(document, "(TXN)");
  if (!recompress) return {};
  const TXNFilterResult unchanged{.recompress = *recompress};
  if (document.value.size() < kMinTXNValueLength || !sectionFits(document)) return unchanged;
  const std::optional<xattrPair> pair = findPair(document.value, "txn");
  if (!pair) return unchanged;

  tnxOverlay overlay;
  if (!base::Unmarshal(pair->value, overlay)) {
    plumelog::Warnf("(TXN) Invalid txn body so treat as user defined xattr");
    return unchanged;
  }
  if (overlay.op.type == "insert") {
    plumelog::Log("(TXN) Skip document with key {} as it is a TXN insert", userData(key));
    return {.skip = true, .recompress = *recompress};
  }
  if (!overlay.restore.cas.empty()) rollBackCAS(document, overlay.restore.cas);
  if (pair->value.find("exptime") != std::string_view::npos) document.meta.expiry = overlay.restore.exptime;
  if (!overlay.restore.revid.empty()) {
    if (base::Result<uint64_t> v = base::ParseUint(overlay.restore.revid, 10, 64)) document.meta.rev_seqno = *v;
  }
  plumelog::Log("(TXN) Removing transaction extended attributes: '{}' from doc '{}'", userData(pair->value),
                userData(key));
  removePair(document, *pair);
  return unchanged;
}

HLVFilterResult FilterOutHLVXattrs(value::Document& document) {
  if (!document.meta.data_type.Has(value::DataTypeXATTRS)) return {};
  const std::optional<bool> recompress = inflate(document, "(HLV)");
  if (!recompress) return {};
  const HLVFilterResult unchanged{.recompress = *recompress};
  if (!sectionFits(document)) return unchanged;
  const std::optional<xattrPair> pair = findPair(document.value, "_vv");
  if (!pair) return unchanged;
  hlvOverlay overlay;
  if (!base::Unmarshal(pair->value, overlay)) {
    plumelog::Warnf("(HLV) Invalid HLV so treat as user defined xattr");
    return unchanged;
  }
  plumelog::Log("(HLV) Removing HLV extended attributes: '{}' from doc '{}'", userData(pair->value),
                userData(text(document.key)));
  removePair(document, *pair);
  return {.removed = true, .recompress = *recompress};
}

}  // namespace backup::orvelle
