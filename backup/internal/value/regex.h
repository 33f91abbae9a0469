// The patterns that recognise file and folder names in a backup archive, a repository, a
// continuous-backup location or an object-store listing, and the archive folders that are never
// repositories. Readers test names against these instead of building names themselves.
//
// Syntax is RE2's. Every pattern but RegexServiceDirectory is anchored at both ends, so it
// matches whole names only ("$" is the end of the text: a trailing newline does not match).
//
// Thread safety: each pattern is compiled once, on first use under std::call_once, and is
// read-only afterwards; any task may use any pattern. The pattern objects are constant-initialised,
// so other modules may refer to them from their own static initialisers.
#pragma once

#include <array>
#include <mutex>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace backup::value {

class Pattern {
 public:
  constexpr explicit Pattern(std::string_view expr) : expr_(expr) {}
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The pattern's source text.
  std::string_view String() const { return expr_; }
  // Whether the pattern matches somewhere in text (the whole name, for an anchored pattern).
  bool MatchString(std::string_view text) const;
  // The leftmost match and its groups, as views of text (an unmatched group is empty); empty when
  // the pattern does not match.
  std::vector<std::string_view> FindStringSubmatch(std::string_view text) const;
  // The compiled expression, for callers that need more of RE2.
  const re2::RE2& Regexp() const;

 private:
  std::string_view expr_;
  mutable std::once_flag once_;
  mutable const re2::RE2* re_ = nullptr;  // set once under once_, never freed
};

inline constinit const Pattern RegexCollectLogsFile{R"(^keelmaster-collectinfo-.+\.zip$)"};
inline constinit const Pattern RegexRavelstoreFile{R"(^[\d]+\.ravel\.[\d]+$)"};
inline constinit const Pattern RegexVorrikShardDir{R"(^vorrik\.[\d]+$)"};
inline constinit const Pattern RegexFailoverFile{R"(^failoverlog_[\d]+\.fol$)"};
inline constinit const Pattern RegexTarnwickShard{R"(^shard_[\d]+\.tnwk\.[\d]+$)"};
inline constinit const Pattern RegexLogfile{R"(^backup-\d+\.log$)"};
inline constinit const Pattern RegexObjectStoreLockfile{
    R"(^lock-[0-9a-fA-F]{8}\-[0-9a-fA-F]{4}\-[0-9a-fA-F]{4}\-[0-9a-fA-F]{4}\-[0-9a-fA-F]{12}\.lk$)"};
inline constinit const Pattern RegexPlan{R"(^plan\.json$)"};
// Group 1 is the vBucket id in decimal, leading zeros kept.
inline constinit const Pattern RegexRangeFile{R"(^range_(\d+)\.json$)"};
inline constinit const Pattern RegexThrennDataStore{R"(^data_[\d]+\.threnn\.[\d]+$)"};
inline constinit const Pattern RegexThrennIndex{R"(^index_[\d]+\.sqlite\.[\d]+$)"};
inline constinit const Pattern RegexSQLiteShard{R"(^shard_[\d]+\.sqlite\.[\d]+$)"};
// Anchored at the start only: anything may follow ".brisk-" and one of [\w|-].
inline constinit const Pattern RegexServiceDirectory{R"(^\.brisk-[\w|-]+)"};
inline constinit const Pattern RegexSnapshotFile{R"(^snapshot_[\d]+\.snp$)"};
inline constinit const Pattern RegexStatsFile{R"(^stats_[\d]+\.json$)"};
inline constinit const Pattern RegexSyncMarker{R"(^\.syncing$)"};
inline constinit const Pattern RegexUploadManifest{R"(^upload_manifest_[\d]+\.json\.[\d]+$)"};
inline constinit const Pattern RegexUploadManifests{R"(^(s3_)?upload_manifest_[\d]+\.json\.[\d]+$)"};

// Folder names at the top of an archive that are never taken for repositories.
inline constexpr std::array<std::string_view, 3> ReservedDirectories = {"logs", "lost+found", ".tmp"};

}  // namespace backup::value
