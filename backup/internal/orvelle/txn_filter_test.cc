/*
 * Runs the two attribute filters over one table of documents and compares everything they may
 * change. The helpers build well-formed sections, and some rows then damage single bytes of them.
 * For each row, doc() turns the input half into a document, the filter named in the row runs on
 * it, and the loop checks the flags, value, metadata and log against the expected half. Defaults
 * in the row type stand for a document that comes out unchanged, so a row spells out only its
 * differences.
 */
#include "backup/internal/orvelle/txn_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolshed/testutil/log_capture.h"

namespace backup::orvelle {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends the low 32 bits of n, highest byte first: 258 becomes 0, 0, 1, 2. The shift must be
// signed, as the loop ends when it drops to -8.
void txnPutBE32(std::vector<uint8_t>& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A well-formed value: the section of the pairs, then the body.
std::vector<uint8_t> section(const Pairs& pairs, const std::string& body) {
  // The pairs are collected first because their total length has to be written ahead of them.
  std::vector<uint8_t> inner;
  for (const auto& [k, v] : pairs) {
    // The 2 counts the 0 bytes after key and value; the length field does not count itself. The
    // pair "txn" with value {} gets 3 + 2 + 2 = 7.
    txnPutBE32(inner, k.size() + v.size() + 2);
    inner.insert(inner.end(), k.begin(), k.end());
    inner.push_back(0);
    inner.insert(inner.end(), v.begin(), v.end());
    inner.push_back(0);
  }
  std::vector<uint8_t> out;
  // The total covers each pair with its length field but not these four bytes: for that one pair 4
  // + 7 = 11, which makes 15 bytes in all.
  txnPutBE32(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The metadata every document starts with. It differs from the values in kRollBack, so a rollback
// that did not happen shows up.
constexpr uint64_t kCAS = 0x1111;
constexpr uint32_t kExpiry = 77;
constexpr uint64_t kRev = 5;

// A body long enough to be kept compressed.
const std::string kLongBody(200, 'a');

enum Filter { TXN, HLV };

// One row of the table. Only the flag, value and metadata checks run for every row; the log check
// is optional.
struct Case {
  const char* name;
  Filter filter;
  std::string key;
  std::vector<uint8_t> value;
  bool xattrs = true;    // the attribute bit
  bool compress = false;  // stored compressed
  bool snappyBit = false;  // the compressed bit over a value that is not
  // Expected.
  bool first = false;  // skip (TXN) or removed (HLV)
  bool recompress = false;
  std::optional<std::vector<uint8_t>> after = std::nullopt;  // none: the value as given (inflated)
  bool xattrsAfter = true;
  uint64_t cas = kCAS;
  uint32_t expiry = kExpiry;
  uint64_t rev = kRev;
  // Empty means the log is not checked, not that nothing was logged.
  std::string log = "";
};

value::Document doc(const Case& c) {
  value::Document d;
  d.key = bytes(c.key);
  d.value = c.value;
  d.meta.cas = kCAS;
  d.meta.expiry = kExpiry;
  d.meta.rev_seqno = kRev;
  d.meta.data_type = value::DataTypeJSON;
  if (c.xattrs) d.meta.data_type.Set(value::DataTypeXATTRS);
  // Sets the bit without compressing, which makes inflating fail; compress below produces a really
  // compressed value instead.
  if (c.snappyBit) d.meta.data_type.Set(value::DataTypeCompressed);
  if (c.compress) {
    EXPECT_TRUE(d.Compress());
    // A value that does not shrink may be left uncompressed, and the row would then pass without
    // testing inflation. The long, repetitive body prevents that.
    EXPECT_TRUE(d.meta.data_type.Has(value::DataTypeCompressed)) << "the case's value does not compress";
  }
  return d;
}

// The JSON is 90 characters long. Alone in a section its pair length is 3 + 90 + 2 = 95 and the
// section length 99, so both fit in the lowest byte of their fields.
const std::string kRollBack = R"({"restore":{"CAS":"0x00000000000abcde","exptime":99,"revid":"42"},"op":{"type":"replace"}})";
const std::string kVV = R"({"_skein":{"cvCAS":"0x1"}})";

// Works on its own copy and overwrites one byte. Bytes 0 to 3 are the section length and 4 to 7
// the first pair's length, so 3 and 7 are their lowest bytes.
std::vector<uint8_t> malformed(std::vector<uint8_t> v, std::size_t at, uint8_t b) {
  v[at] = b;
  return v;
}

TEST(TXNFilter, EdgeCases) {
  const std::vector<uint8_t> plain = section({{"user", R"({"a":1})"}}, "{}");
  const std::vector<uint8_t> onlyTXN = section({{"txn", kRollBack}}, "{}");
  // 15 bytes: one pair "txn" (or "_vv") with the value {} and no body.
  const std::vector<uint8_t> fifteen = section({{"txn", "{}"}}, "");
  // One byte short of the 16 that FilterOutTXN asks for, so the "txn" twin is left alone. The HLV
  // filter has no such minimum and removes its pair, leaving an empty value.
  const std::vector<uint8_t> fifteenVV = section({{"_vv", "{}"}}, "");
  const std::vector<uint8_t> userThenTXN = section({{"user", R"({"a":1})"}, {"txn", kRollBack}}, "body");
  // The second pair's length points one byte past the section.
  const std::vector<uint8_t> txnThenBroken = [&] {
    std::vector<uint8_t> v = section({{"txn", kRollBack}, {"user", "{}"}}, "");
    // Offset of the second pair's length field: section length, first pair's length field, then
    // its 95 bytes, which gives 103. Its lowest byte at 106 goes from 8 to 9.
    const std::size_t second = 4 + 4 + (3 + kRollBack.size() + 2);
    ++v[second + 3];
    return v;
  }();

  // Expiry depends on the word "exptime" occurring anywhere in the attribute text: found only in a
  // note, it sets expiry to 0, the default of the missing field. An unusable CAS or revid keeps
  // the old number but the pair is still removed, whereas an exptime of -1 does not decode and
  // leaves the whole pair as a user attribute.
  const std::vector<Case> cases = {
      {.name = "no attribute bit", .filter = TXN, .key = "_txn:atr-1-#f", .value = onlyTXN, .xattrs = false},
      {.name = "no attribute bit (HLV)", .filter = HLV, .key = "k", .value = section({{"_vv", kVV}}, ""), .xattrs = false},
      {.name = "record", .filter = TXN, .key = "_txn:atr-12-#abc19", .value = plain, .first = true,
       .log = "(TXN) ATR '_txn:atr-12-#abc19' skipped"},
      {.name = "record anywhere up to the end", .filter = TXN, .key = "x/_txn:atr-3-#f", .value = plain,
       .first = true},
      {.name = "record name with a 0 in its last group", .filter = TXN, .key = "_txn:atr-12-#a0b", .value = plain},
      {.name = "record name with a character after it", .filter = TXN, .key = "_txn:atr-12-#abcg", .value = plain},
      {.name = "record name with no digits", .filter = TXN, .key = "_txn:atr--#ab", .value = plain},
      {.name = "client record", .filter = TXN, .key = "_txn:client-record", .value = plain, .first = true,
       .log = "(TXN) txn client record skipped"},
      {.name = "staged insert", .filter = TXN, .key = "k", .value = section({{"txn", R"({"op":{"type":"insert"}})"}}, "{}"),
       .first = true, .log = "(TXN) Skip document with key <ud>k</ud> as it is a TXN insert"},
      {.name = "compressed, rolled back", .filter = TXN, .key = "k", .value = section({{"txn", kRollBack}}, kLongBody),
       .compress = true, .recompress = true, .after = bytes(kLongBody), .xattrsAfter = false, .cas = 0xabcde,
       .expiry = 99, .rev = 42},
      {.name = "only pair, two-byte body", .filter = TXN, .key = "k", .value = onlyTXN, .after = bytes("{}"),
       .xattrsAfter = false, .cas = 0xabcde, .expiry = 99, .rev = 42,
       .log = "(TXN) Removing transaction extended attributes: '<ud>" + kRollBack + "</ud>' from doc '<ud>k</ud>'"},
      {.name = "another pair first", .filter = TXN, .key = "k", .value = userThenTXN,
       .after = section({{"user", R"({"a":1})"}}, "body"), .cas = 0xabcde, .expiry = 99, .rev = 42},
      {.name = "no exptime: expiry kept", .filter = TXN, .key = "k",
       .value = section({{"txn", R"({"restore":{"CAS":"0x10"}})"}}, "{}"), .after = bytes("{}"), .xattrsAfter = false,
       .cas = 0x10},
      {.name = "exptime only elsewhere: expiry 0", .filter = TXN, .key = "k",
       .value = section({{"txn", R"({"restore":{"revid":"9"},"note":"exptime"})"}}, "{}"), .after = bytes("{}"),
       .xattrsAfter = false, .expiry = 0, .rev = 9},
      {.name = "unparsable CAS and revid kept", .filter = TXN, .key = "k",
       .value = section({{"txn", R"({"restore":{"CAS":"0xzz","revid":"-1"}})"}}, "{}"), .after = bytes("{}"),
       .xattrsAfter = false},
      {.name = "one-character CAS kept", .filter = TXN, .key = "k",
       .value = section({{"txn", R"({"restore":{"CAS":"7"}})"}}, "{}"), .after = bytes("{}"), .xattrsAfter = false},
      {.name = "txn body not JSON", .filter = TXN, .key = "k", .value = section({{"txn", "{nope"}}, "{}"),
       .log = "(TXN) Invalid txn body so treat as user defined xattr"},
      {.name = "txn body of another shape", .filter = TXN, .key = "k",
       .value = section({{"txn", R"({"restore":{"exptime":-1}})"}}, "{}")},
      {.name = "no txn pair", .filter = TXN, .key = "k", .value = plain},
      {.name = "15 bytes", .filter = TXN, .key = "k", .value = fifteen},
      {.name = "15 bytes (HLV)", .filter = HLV, .key = "k", .value = fifteenVV, .first = true,
       .after = std::vector<uint8_t>{}, .xattrsAfter = false},
      {.name = "section length below 4", .filter = TXN, .key = "k", .value = malformed(onlyTXN, 3, 3)},
      {.name = "section past the value", .filter = TXN, .key = "k",
       .value = malformed(onlyTXN, 2, static_cast<uint8_t>(onlyTXN[2] + 1))},
      {.name = "shorter than a length (HLV)", .filter = HLV, .key = "k", .value = {0, 0, 0}},
      {.name = "corrupt compressed value", .filter = TXN, .key = "k", .value = {0xff, 0xff, 0xff, 0xff, 0x0f, 1},
       .snappyBit = true,       .log = "(TXN) Could not uncompress document <ud>k</ud> due to"},
      // Malformed sections are left alone.
      {.name = "key without its 0 byte", .filter = TXN, .key = "k",
       .value = [&] {
         std::vector<uint8_t> v = section({{"txn", "abcdefghijkl"}}, "");
         // Overwrites everything after the two length fields, so the search for the key's 0 byte
         // runs to the end of the pair. At 25 bytes the value is long enough to get as far as that
         // search.
         for (std::size_t i = 8; i < v.size(); ++i) v[i] = 'x';
         return v;
       }()},
      {.name = "pair length past the section", .filter = TXN, .key = "k",
       .value = malformed(onlyTXN, 7, static_cast<uint8_t>(onlyTXN[7] + 1))},
      {.name = "pair length before the key's end", .filter = TXN, .key = "k", .value = malformed(onlyTXN, 7, 3)},
      {.name = "a length cut by the section's end", .filter = TXN, .key = "k",
       .value = [&] {
         std::vector<uint8_t> v = section({{"user", "{}"}, {"txn", kRollBack}}, "");
         v.resize(4 + 4 + 8 + 2);  // the first pair and two bytes of the next length
         // The first pair takes 4 + 8 = 12 bytes, so a section of 14 leaves two bytes where the
         // next length needs four. The lengths agree with the 18-byte value, so only the walk over
         // the pairs can notice.
         v[3] = 4 + 8 + 2;
         return v;
       }()},
      {.name = "a damaged pair after the txn pair", .filter = TXN, .key = "k", .value = txnThenBroken},
      // HLV.
      {.name = "HLV removed", .filter = HLV, .key = "k", .value = section({{"user", "{}"}, {"_vv", kVV}}, "{}"),
       .first = true, .after = section({{"user", "{}"}}, "{}"),
       .log = "(HLV) Removing HLV extended attributes: '<ud>" + kVV + "</ud>' from doc '<ud>k</ud>'"},
      {.name = "HLV compressed", .filter = HLV, .key = "k", .value = section({{"_vv", kVV}}, kLongBody), .compress = true,
       .first = true, .recompress = true, .after = bytes(kLongBody), .xattrsAfter = false},
      {.name = "HLV not JSON", .filter = HLV, .key = "k", .value = section({{"_vv", "nope"}}, "{}"),
       .log = "(HLV) Invalid HLV so treat as user defined xattr"},
      {.name = "HLV of another shape", .filter = HLV, .key = "k", .value = section({{"_vv", R"({"_skein":5})"}}, "")},
      {.name = "HLV leaves txn", .filter = HLV, .key = "k", .value = onlyTXN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so a log line of an earlier row cannot satisfy this one.
    toolshed::testutil::ConsoleLogCapture log;
    value::Document d = doc(c);
    bool first = false, recompress = false;
    if (c.filter == TXN) {
      const TXNFilterResult r = FilterOutTXN(d);
      first = r.skip;
      recompress = r.recompress;
    } else {
      const HLVFilterResult r = FilterOutHLVXattrs(d);
      first = r.removed;
      recompress = r.recompress;
    }
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(recompress, c.recompress);
    // A compressed value stays compressed only when it could not be inflated.
    EXPECT_EQ(d.meta.data_type.Has(value::DataTypeCompressed), c.snappyBit);
    // Without an expected value the document must match the row's plain input. For the corrupt
    // compressed row this means that a failed inflation left the bytes as they were.
    EXPECT_EQ(d.value, c.after.value_or(c.value));
    EXPECT_EQ(d.meta.data_type.Has(value::DataTypeXATTRS), c.xattrs && c.xattrsAfter);
    // Clearing the attribute bit must not disturb the other type bits.
    EXPECT_TRUE(d.meta.data_type.Has(value::DataTypeJSON));
    EXPECT_EQ(d.meta.cas, c.cas);
    EXPECT_EQ(d.meta.expiry, c.expiry);
    EXPECT_EQ(d.meta.rev_seqno, c.rev);
    if (!c.log.empty()) {
      // Searches for a part of the log, since the row for the corrupt value leaves out the reason
      // that follows "due to".
      EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
    }
  }
}

}  // namespace
}  // namespace backup::orvelle
