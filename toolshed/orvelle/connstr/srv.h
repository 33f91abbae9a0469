// The pieces of the C library's DNS SRV resolver behind SystemSrvResolver, apart so that each can
// be checked without a name server.
//
// SystemSrvResolver queries the name servers of resolv.conf with its search domains (res_nsearch
// with its own resolver state per call, so calls from several threads do not interfere) and
// blocks the calling thread until they answer or time out. Pure functions otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "toolshed/orvelle/connstr/connstr.h"

namespace toolshed::orvelle::connstr {

// The SRV records of the answer section of a DNS response message, in message order; targets are
// written with a trailing ".". A message that does not parse is an error.
base::Result<std::vector<SrvRecord>> ParseSrvAnswer(std::span<const unsigned char> message);

// RFC 2782 order: ascending priority; within one priority a weighted shuffle in which each record
// is drawn with a chance proportional to its weight (weight 0 records last, in practice).
// intn(n) returns a number in [0, n).
void SortSrv(std::vector<SrvRecord>& records, const std::function<uint32_t(uint32_t n)>& intn);

}  // namespace toolshed::orvelle::connstr
