/*
 * Looks up DNS SRV records through the C library and puts them in the order to try them. LookupSRV
 * sends the query, ParseSrvAnswer turns the raw reply into records, and SortSrv has
 * ShuffleByWeight reorder each priority group in place. Random numbers come in through intn, so
 * given draws give a repeatable order.
 */
#include "toolshed/orvelle/connstr/srv.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <random>
#include <string>

namespace toolshed::orvelle::connstr {

namespace {

// Weighted shuffle of records of one priority, sorted by weight.
void ShuffleByWeight(std::span<SrvRecord> records, const std::function<uint32_t(uint32_t)>& intn) {
  uint32_t sum = 0;
  for (const SrvRecord& r : records) sum += r.weight;
  while (sum > 0 && records.size() > 1) {
    // The draw covers 0 to sum inclusive, so the loop below finds a record for every n. With
    // weights 0, 10 and 30, n = 0 picks the first, 1 to 10 the second and 11 to 40 the third.
    const uint32_t n = intn(sum + 1);
    uint32_t s = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      s += records[i].weight;
      if (s >= n) {
        if (i > 0) std::swap(records[0], records[i]);
        break;
      }
    }
    sum -= records[0].weight;
    records = records.subspan(1);
  }
}

class System : public SrvResolver {
 public:
  base::Result<std::vector<SrvRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                                 std::string_view name) const override {
    const std::string query = "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
    struct __res_state state {};
    if (res_ninit(&state) != 0) return std::unexpected(base::Error::New("lookup " + query + ": resolver unavailable"));
    std::vector<unsigned char> answer(NS_MAXMSG);
    const int len = res_nsearch(&state, query.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
    // Read before res_nclose, as the code lives in the state being closed.
    const int h_errno_value = state.res_h_errno;
    res_nclose(&state);
    if (len < 0) return std::unexpected(base::Error::New("lookup " + query + ": " + hstrerror(h_errno_value)));
    // The reported length can exceed the buffer, so the span is limited to the bytes held.
    base::Result<std::vector<SrvRecord>> records =
        ParseSrvAnswer(std::span<const unsigned char>(answer.data(), std::min(static_cast<std::size_t>(len), answer.size())));
    if (!records) return std::unexpected(base::Wrap("lookup " + query, records.error()));
    thread_local std::mt19937 rng{std::random_device{}()};
    // Both bounds of the distribution are inclusive, hence n - 1; n is at least 2 here because
    // ShuffleByWeight draws only while sum is positive.
    SortSrv(*records, [](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); });
    return records;
  }
};

}  // namespace

const SrvResolver& SystemSrvResolver() {
  static const System resolver;
  return resolver;
}

base::Result<std::vector<SrvRecord>> ParseSrvAnswer(std::span<const unsigned char> message) {
  const base::Error malformed = base::Error::New("cannot unmarshal DNS message");
  ns_msg handle;
  if (ns_initparse(message.data(), static_cast<int>(message.size()), &handle) != 0) return std::unexpected(malformed);
  std::vector<SrvRecord> out;
  const int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return std::unexpected(malformed);
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
    const unsigned char* rdata = ns_rr_rdata(rr);
    // Priority, weight and port (two bytes each), then the target name.
    if (ns_rr_rdlen(rr) < 7) return std::unexpected(malformed);
    char target[NS_MAXDNAME];
    // A compressed name may point to an earlier part of the message, so dn_expand gets the bounds
    // of the whole message, not of this record.
    if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), rdata + 6, target, sizeof target) < 0)
      return std::unexpected(malformed);
    out.push_back(SrvRecord{.target = std::string(target) + ".",
                            .port = static_cast<uint16_t>(ns_get16(rdata + 4)),
                            .priority = static_cast<uint16_t>(ns_get16(rdata)),
                            .weight = static_cast<uint16_t>(ns_get16(rdata + 2))});
  }
  return out;
}

void SortSrv(std::vector<SrvRecord>& records, const std::function<uint32_t(uint32_t n)>& intn) {
  // Ascending weight puts zero weights first in their group, where only a draw of 0 can pick them.
  std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
    return a.priority < b.priority || (a.priority == b.priority && a.weight < b.weight);
  });
  std::span<SrvRecord> all(records);
  std::size_t start = 0;
  // j runs one past the last record to close the final group; the size test comes first so that
  // all[j] is not read there. Priorities 10, 10, 10, 20 give the groups [0, 3) at j = 3 and [3, 4)
  // at j = 4.
  for (std::size_t j = 1; j <= all.size(); ++j) {
    if (j == all.size() || all[j].priority != all[start].priority) {
      ShuffleByWeight(all.subspan(start, j - start), intn);
      start = j;
    }
  }
}

}  // namespace toolshed::orvelle::connstr
