/*
 * Converts a failover log to and from its packed and JSON forms and answers which UUID was in
 * force at a sequence number. The lookups walk the entries assuming that sequence numbers never go
 * down; UnpackFailoverLog enforces that order while reading, whereas the JSON path takes entries
 * as they come.
 */
#include "backup/internal/value/failover.h"

#include "backup/internal/value/bigendian.h"
#include "backup/internal/value/json_list.h"

namespace backup::value {

using detail::GetBigEndian;
using detail::PutBigEndian;

std::vector<uint8_t> FailoverLog::Pack() const {
  std::vector<uint8_t> out(size() * FailoverLogEntryBytes);
  uint8_t* p = out.data();
  for (const FailoverEntry& e : *this) {
    PutBigEndian(p, e.seq_no);
    PutBigEndian(p + 8, e.uuid);
    p += FailoverLogEntryBytes;
  }
  return out;
}

FailoverEntry FailoverLog::GetLatestEntry() const { return empty() ? FailoverEntry{} : back(); }

uint64_t FailoverLog::GetUUID(uint64_t seq_no) const {
  // Searching from the back lets the later of two entries with equal sequence numbers win.
  for (auto it = rbegin(); it != rend(); ++it)
    if (it->seq_no <= seq_no) return it->uuid;
  return 0;
}

bool FailoverLog::ValidRevision(uint64_t seq_no, uint64_t uuid) const {
  if (seq_no == 0 && uuid == 0) return true;
  for (std::size_t i = 0; i < size(); ++i) {
    const FailoverEntry& e = (*this)[i];
    // Both ends of an entry's range count. With entries (0, A) and (100, B), position (100, A) is
    // valid as the point where A ended, although GetUUID(100) returns B.
    if (e.uuid == uuid && e.seq_no <= seq_no && (i + 1 == size() || seq_no <= (*this)[i + 1].seq_no)) return true;
  }
  return false;
}

void FailoverLog::MarshalJSON(base::JsonWriter& w) const { detail::MarshalList(w, *this); }

base::Result<void> FailoverLog::UnmarshalJSON(std::string_view raw) { return detail::UnmarshalList(raw, *this); }

namespace {

struct FailoverLogBCJSON {
  std::vector<FailoverEntry> log;

  static constexpr std::string_view kGoName = "value.failoverLogBCJSON";
  static constexpr auto kFields = std::make_tuple(base::F("Log", &FailoverLogBCJSON::log, "log,omitempty"));
};

}  // namespace

void FailoverLogBC::MarshalJSON(base::JsonWriter& w) const { base::MarshalTo(w, FailoverLogBCJSON{*this}); }

base::Result<void> FailoverLogBC::UnmarshalJSON(std::string_view raw) {
  FailoverLogBCJSON got;
  if (auto r = base::Unmarshal(raw, got); !r) return r;
  // Assigned after parsing has succeeded, so a failed read leaves the log unchanged.
  static_cast<std::vector<FailoverEntry>&>(*this) = std::move(got.log);
  return {};
}

base::Result<FailoverLog> UnpackFailoverLog(std::span<const uint8_t> packed) {
  FailoverLog log;
  log.reserve(packed.size() / FailoverLogEntryBytes);
  // The offset never passes the size, so the unsigned subtraction cannot wrap: 40 bytes leave 40,
  // 24, then 8, giving two entries.
  for (std::size_t off = 0; packed.size() - off >= FailoverLogEntryBytes; off += FailoverLogEntryBytes) {
    const FailoverEntry e{GetBigEndian<uint64_t>(packed.data() + off), GetBigEndian<uint64_t>(packed.data() + off + 8)};
    if (!log.empty() && e.seq_no < log.back().seq_no) return std::unexpected(ErrFailoverLogOrder);
    log.push_back(e);
  }
  return log;
}

}  // namespace backup::value
