// vorrik-stage: stages one generation of a vBucket UUID the way the storage engine does, for
// demos and manual tests of the backup. Optionally appends synthetic documents to a table of the
// vBucket UUID first; the generation lists every table the vBucket UUID has. Prints the
// generation directory.
//
//   vorrik-stage --staging DIR --bucket NAME-UUID --vbucket-uuid U --generation G
//                [--work DIR] [--vbucket N] [--table ID] [--docs N] [--first-seqno S]
//                [--collection C] [--key-prefix P] [--value-size B] [--cas-start NS]
//                [--kvstore-uuid X] [--manifest-uid M] [--failover UUID:SEQNO,...]
//                [--keys-from K] [--deletions]
//
// Keys are the prefix and the sequence number, or, with --keys-from, the prefix and K, K+1, ...,
// so that a generation can update or (--deletions) delete documents staged before.
#include <getopt.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vorrikdefs/bucket.h"
#include "base/error.h"
#include "standin/vorrik/writer/stager.h"

namespace {

namespace w = standin::vorrik::writer;

// The command line as Parse leaves it. Numbers are held as uint64_t, even the narrower vBucket and
// collection ids, so that Parse can refuse a value that is too large before Run narrows it. An
// optional field tells a flag that was not given from one given as 0.
struct Options {
  std::string staging;
  // Empty until Parse derives a sibling of the staging directory.
  std::string work;
  std::string bucket;
  uint64_t vbucket = 0;
  std::optional<uint64_t> vbucket_uuid;
  std::optional<uint64_t> generation;
  uint64_t table = 1;
  uint64_t docs = 0;
  // When unset, Run continues after the highest sequence number in the table.
  std::optional<uint64_t> first_seqno;
  uint64_t collection = 0;
  std::string key_prefix = "doc-";
  // Length of the padding inside each JSON value, not of the whole value.
  uint64_t value_size = 64;
  std::optional<uint64_t> cas_start;
  std::string kvstore_uuid = "standin-kvstore";
  uint64_t manifest_uid = 0;
  // Raw text; Failovers splits it and reports its errors, so a bad list is found in Run and not in
  // Parse.
  std::string failover;
  std::optional<uint64_t> keys_from;
  bool deletions = false;
};

constexpr std::string_view kUsage =
    "usage: vorrik-stage --staging DIR --bucket NAME-UUID --vbucket-uuid U --generation G\n"
    "                    [--work DIR] [--vbucket N] [--table ID] [--docs N] [--first-seqno S]\n"
    "                    [--collection C] [--key-prefix P] [--value-size B] [--cas-start NS]\n"
    "                    [--kvstore-uuid X] [--manifest-uid M] [--failover UUID:SEQNO,...]\n"
    "                    [--keys-from K] [--deletions]\n";

// Parses the whole of `text` as a decimal uint64_t. from_chars takes no sign or leading space for
// an unsigned type and reports overflow through `ec`; comparing `p` with the end rejects trailing
// characters, so "12x" fails instead of giving 12. `flag` is used in the error text only.
base::Result<uint64_t> Number(std::string_view text, std::string_view flag) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return std::unexpected(base::Error::New(fmt::format("--{}: not an unsigned number: {}", flag, text)));
  return v;
}

// Turns argv into Options, or the first error met. On success the four required options are set
// and vbucket and collection fit 16 and 32 bits, which Run and Failovers rely on when they
// dereference and cast without checking.
base::Result<Options> Parse(int argc, char** argv) {
  // With a null flag pointer and value 0, getopt_long returns 0 for every option listed here and
  // reports which one through `index`. A new option needs an entry here and a branch in the chain
  // below.
  static const option kLong[] = {
      {"staging", required_argument, nullptr, 0},      {"work", required_argument, nullptr, 0},
      {"bucket", required_argument, nullptr, 0},       {"vbucket", required_argument, nullptr, 0},
      {"vbucket-uuid", required_argument, nullptr, 0}, {"generation", required_argument, nullptr, 0},
      {"table", required_argument, nullptr, 0},        {"docs", required_argument, nullptr, 0},
      {"first-seqno", required_argument, nullptr, 0},  {"collection", required_argument, nullptr, 0},
      {"key-prefix", required_argument, nullptr, 0},   {"value-size", required_argument, nullptr, 0},
      {"cas-start", required_argument, nullptr, 0},    {"kvstore-uuid", required_argument, nullptr, 0},
      {"manifest-uid", required_argument, nullptr, 0}, {"failover", required_argument, nullptr, 0},
      {"keys-from", required_argument, nullptr, 0},    {"deletions", no_argument, nullptr, 0},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  int index = 0;
  for (int c; (c = getopt_long(argc, argv, "", kLong, &index)) != -1;) {
    // An unknown option or a missing argument makes getopt_long return '?', not 0.
    if (c != 0) return std::unexpected(base::Error::New("unknown option"));
    // The name comes from kLong, not from argv, so an abbreviation that getopt_long accepts still
    // matches the full names below. optarg is null for --deletions.
    const std::string_view name = kLong[index].name, arg = optarg != nullptr ? optarg : "";
    // Writes `out` only on success; a default-constructed Error means no error.
    auto number = [&](uint64_t& out) -> base::Error {
      base::Result<uint64_t> n = Number(arg, name);
      if (!n) return n.error();
      out = *n;
      return {};
    };
    auto optional_number = [&](std::optional<uint64_t>& out) -> base::Error {
      uint64_t v = 0;
      if (base::Error err = number(v)) return err;
      out = v;
      return {};
    };
    base::Error err;
    if (name == "staging") o.staging = arg;
    else if (name == "work") o.work = arg;
    else if (name == "bucket") o.bucket = arg;
    else if (name == "vbucket") err = number(o.vbucket);
    else if (name == "vbucket-uuid") err = optional_number(o.vbucket_uuid);
    else if (name == "generation") err = optional_number(o.generation);
    else if (name == "table") err = number(o.table);
    else if (name == "docs") err = number(o.docs);
    else if (name == "first-seqno") err = optional_number(o.first_seqno);
    else if (name == "collection") err = number(o.collection);
    else if (name == "key-prefix") o.key_prefix = arg;
    else if (name == "value-size") err = number(o.value_size);
    else if (name == "cas-start") err = optional_number(o.cas_start);
    else if (name == "kvstore-uuid") o.kvstore_uuid = arg;
    else if (name == "manifest-uid") err = number(o.manifest_uid);
    else if (name == "failover") o.failover = arg;
    else if (name == "keys-from") err = optional_number(o.keys_from);
    else if (name == "deletions") o.deletions = true;
    if (err) return std::unexpected(err);
  }
  // getopt_long stops with optind at the first argument that is not an option, so anything left
  // over is refused.
  if (optind != argc) return std::unexpected(base::Error::New(fmt::format("unexpected argument {}", argv[optind])));
  if (o.staging.empty() || o.bucket.empty() || !o.vbucket_uuid || !o.generation)
    return std::unexpected(base::Error::New("--staging, --bucket, --vbucket-uuid and --generation are required"));
  if (o.vbucket > UINT16_MAX) return std::unexpected(base::Error::New("--vbucket: above 65535"));
  if (o.collection > UINT32_MAX) return std::unexpected(base::Error::New("--collection: above 4294967295"));
  // The trailing slashes go first so that the default lands beside the staging directory and not
  // inside it: "/data/st/" gives "/data/st.vorrik-work". A lone "/" is kept.
  if (o.work.empty()) {
    std::string base = o.staging;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    o.work = base + ".vorrik-work";
  }
  return o;
}

// "UUID:SEQNO,..." newest first; empty means one entry: the vBucket UUID from 0.
base::Result<std::vector<w::FailoverEntry>> Failovers(const Options& o) {
  // Dereferences vbucket_uuid, which Parse has made sure is set.
  if (o.failover.empty()) return std::vector<w::FailoverEntry>{{*o.vbucket_uuid, 0}};
  std::vector<w::FailoverEntry> out;
  std::string_view rest = o.failover;
  while (!rest.empty()) {
    // Without a comma, find gives npos and substr takes the whole rest. For "7:100,5:0" the first
    // entry is "7:100" and 6 characters are removed, leaving "5:0"; the min then keeps the last
    // removal at 3, since no comma follows. A trailing comma is accepted, but an empty entry
    // between two commas fails for want of a colon.
    const std::string_view entry = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected(base::Error::New(fmt::format("--failover: no ':' in {}", entry)));
    base::Result<uint64_t> uuid = Number(entry.substr(0, colon), "failover");
    if (!uuid) return std::unexpected(uuid.error());
    base::Result<uint64_t> seqno = Number(entry.substr(colon + 1), "failover");
    if (!seqno) return std::unexpected(seqno.error());
    // Entries keep the order in which they were typed; the order is not checked.
    out.push_back({*uuid, *seqno});
  }
  return out;
}

// Appends the synthetic documents, if any, then stages the generation and returns its directory.
// The bucket name and failover list are parsed before the stager is opened, so malformed text ends
// the run first.
base::Result<std::string> Run(const Options& o) {
  base::Result<vorrikdefs::BucketUUID> bucket = vorrikdefs::ParseBucketUUID(o.bucket);
  if (!bucket) return std::unexpected(bucket.error());
  base::Result<std::vector<w::FailoverEntry>> failovers = Failovers(o);
  if (!failovers) return std::unexpected(failovers.error());
  base::Result<w::Stager> stager = w::Stager::Open(o.staging, o.work);
  if (!stager) return std::unexpected(stager.error());
  const w::VBucketUUID at{*bucket, static_cast<uint16_t>(o.vbucket), *o.vbucket_uuid};

  if (o.docs > 0) {
    base::Result<w::TableState> table = stager->Table(at, o.table);
    if (!table) return std::unexpected(table.error());
    // A table with records up to 10 continues at 11; one without records starts at 1, whatever its
    // high_seqno says.
    const uint64_t first = o.first_seqno.value_or(table->records ? table->high_seqno + 1 : 1);
    // Defaults to the wall clock in nanoseconds since the epoch.
    const uint64_t cas = o.cas_start.value_or(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    std::vector<w::Document> docs;
    docs.reserve(o.docs);
    for (uint64_t i = 0; i < o.docs; ++i) {
      w::Document d;
      d.seqno = first + i;
      d.collection_id = static_cast<uint32_t>(o.collection);
      // With --docs 3, --keys-from 1 and a first sequence number of 11, the keys are doc-1 to
      // doc-3 while the sequence numbers are 11 to 13; without --keys-from they are doc-11 to
      // doc-13.
      d.key = fmt::format("{}{}", o.key_prefix, o.keys_from ? *o.keys_from + i : d.seqno);
      d.cas = cas + i;
      d.rev_seqno = 1;
      d.deletion = o.deletions;
      // A deletion keeps the default datatype and value of Document.
      if (!d.deletion) {
        d.datatype = 1;  // JSON
        // Doubled braces are literal ones in fmt. With sequence number 5 and the default padding
        // of 64 the value is 84 bytes long.
        d.value = fmt::format(R"({{"seqno":{},"pad":"{}"}})", d.seqno, std::string(o.value_size, 'x'));
      }
      docs.push_back(std::move(d));
    }
    if (base::Error err = stager->AppendDocuments(at, o.table, docs)) return std::unexpected(err);
  }

  // Listed after the append, so that a table written to just now is among them.
  base::Result<std::vector<uint64_t>> tables = stager->TableIDs(at);
  if (!tables) return std::unexpected(tables.error());
  w::GenerationMetadata meta;
  meta.kvstore_uuid = o.kvstore_uuid;
  meta.failovers = *failovers;
  meta.manifest_uid = o.manifest_uid;
  meta.scopes = {{0, "_default"}};
  meta.collections = {{.scope_id = 0, .collection_id = 0, .name = "_default", .metered = true}};
  // Collection 0 is already listed as _default; adding it again would duplicate the id.
  if (o.collection != 0)
    meta.collections.push_back({.scope_id = 0,
                                .collection_id = static_cast<uint32_t>(o.collection),
                                .name = fmt::format("collection-{}", o.collection),
                                .metered = true});
  return stager->StageGeneration(at, *o.generation, meta, *tables);
}

}  // namespace

// Exits with 2 and the usage text when the command line is wrong, and with 1 when staging fails.
// Errors go to stderr, so stdout carries nothing but the directory and a script can capture it.
int main(int argc, char** argv) {
  base::Result<Options> options = Parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "vorrik-stage: {}\n{}", options.error().Message(), kUsage);
    return 2;
  }
  base::Result<std::string> dir = Run(*options);
  if (!dir) {
    fmt::print(stderr, "vorrik-stage: {}\n", dir.error().Message());
    return 1;
  }
  fmt::print("{}\n", *dir);
  return 0;
}
