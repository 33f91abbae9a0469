/*
 * Turns a connection string into the agent's settings and prepares the TLS configuration and
 * log-safe copies of those settings. FromConnStr parses the string, resolves it into hosts and
 * options, and passes the resolved form through the fromSpec of each settings group in a fixed
 * order. Each fromSpec is const: it starts from a copy of the current values, overwrites what the
 * string provides and returns the copy or an error, so options that are absent keep what the
 * caller had set. Small readers at the top do the lookup and text conversion for the scalar
 * options. Values are checked for form rather than for sense, as zero and negative numbers mostly
 * pass through to be replaced by defaults when the agent is built.
 */
#include "quillon/agent/agent_config.h"

#include <charconv>

#include <fmt/format.h>

#include "base/strconv.h"
#include "quillon/core/corvane_root.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/http/tls/tls.h"

namespace quillon {
namespace {

using connstr::ResolvedConnSpec;

base::Error Plain(std::string_view text) { return base::Error::New(std::string(text)); }

// The last value of an option written at least once.
std::optional<std::string> Last(const ResolvedConnSpec& cs, std::string_view name) {
  if (!cs.Options) return std::nullopt;
  const std::vector<std::string>* all = cs.Options->All(name);
  if (all == nullptr || all->empty()) return std::nullopt;
  // An option written several times counts once, with its final value: kv_pool_size=2 followed by
  // kv_pool_size=4 yields 4.
  return all->back();
}

// Accepts exactly these spellings. Other casings such as "tRUE", words such as "yes" and an empty
// value give nullopt, which ReadBool turns into an error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Each reader leaves the field alone when the option is absent and fails with the option's own
// text, never the reader's, when its value is malformed.
base::Error ReadBool(const ResolvedConnSpec& cs, std::string_view name, std::string_view err, bool& field) {
  std::optional<std::string> v = Last(cs, name);
  if (!v) return {};
  std::optional<bool> b = ParseBool(*v);
  if (!b) return Plain(err);
  field = *b;
  return {};
}

// Negative numbers and zero are accepted and stored. A caller whose field cannot hold them must
// check the range itself, as the kv_buffer_size reader does.
base::Error ReadInt(const ResolvedConnSpec& cs, std::string_view name, std::string_view err, int64_t& field) {
  std::optional<std::string> v = Last(cs, name);
  if (!v) return {};
  base::Result<int64_t> n = base::ParseInt(*v, 10, 64);
  if (!n) return Plain(err);
  field = *n;
  return {};
}

// Takes both forms that parseDurationOrInt knows, a duration text or a bare count of milliseconds.
base::Error ReadDuration(const ResolvedConnSpec& cs, std::string_view name, std::string_view err,
                         base::Duration& field) {
  std::optional<std::string> v = Last(cs, name);
  if (!v) return {};
  base::Result<base::Duration> d = parseDurationOrInt(*v);
  if (!d) return Plain(err);
  field = *d;
  return {};
}

base::Result<base::Duration> Milliseconds(std::string_view text) {
  base::Result<int64_t> ms = base::ParseInt(text, 10, 64);
  if (!ms) return std::unexpected(ms.error());
  // The largest count that can still be multiplied by a million, milliseconds to nanoseconds,
  // within 64 bits: 9223372036854. Without the check on both signs a larger number would overflow
  // in the conversion instead of being reported.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (*ms > kLimit || *ms < -kLimit) return std::unexpected(base::Errorf("{} milliseconds is out of range", *ms));
  return std::chrono::milliseconds(*ms);
}

// Runs the checks in order and stops at the first error.
template <class... Checks>
base::Error First(Checks&&... checks) {
  // The fold runs left to right, and the conditional keeps an error once it is set, so later
  // checks are not even called and their fields stay untouched.
  base::Error err;
  ((err = err ? err : checks()), ...);
  return err;
}

// Puts the value between an opening and a closing tag only when the global redaction level is
// RedactFull or above; below that the text comes back unchanged. The level is read at each call,
// so a copy made earlier does not follow a later change of level.
std::string Wrap(std::string_view tag, std::string_view v) {
  if (log_detail::global_redaction_level.load(std::memory_order_relaxed) < RedactFull) return std::string(v);
  return fmt::format("<{}>{}</{}>", tag, v, tag);
}

std::vector<std::string> HostPorts(const std::vector<connstr::Address>& as) {
  std::vector<std::string> out;
  out.reserve(as.size());
  for (const connstr::Address& a : as) out.push_back(fmt::format("{}:{}", a.Host, a.Port));
  return out;
}

}  // namespace

// The duration reading is tried first and the integer reading is the fallback, so a text such as
// 1500 that the duration parser refuses becomes 1.5 seconds. When both fail, the caller sees the
// error of the integer reading.
base::Result<base::Duration> parseDurationOrInt(std::string_view text) {
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (d) return d;
  return Milliseconds(text);
}

// Only the host is wrapped; protocol and scheme stay readable at every redaction level.
std::string SRVRecord::redacted() const { return fmt::format("{} {} {}", Proto, Scheme, Wrap("sd", Host)); }

// Works on a copy, so the addresses used for connecting are never altered. The result is for
// display: at full redaction its entries carry tags and no longer parse as host and port.
SeedConfig SeedConfig::redacted() const {
  SeedConfig out = *this;
  for (std::string& a : out.HTTPAddrs) a = Wrap("sd", a);
  for (std::string& a : out.MemdAddrs) a = Wrap("sd", a);
  if (out.SRVRecord) out.SRVRecord->Host = Wrap("sd", out.SRVRecord->Host);
  return out;
}

// Wraps the bucket name and the seed addresses; every other field is copied as it stands. A new
// field that holds user or system data needs its own line here to be redacted.
AgentConfig AgentConfig::redacted() const {
  AgentConfig out = *this;
  out.BucketName = Wrap("md", BucketName);
  out.SeedConfig = SeedConfig.redacted();
  return out;
}

// Both address lists are replaced by those of the connection string, even when these are empty,
// unlike the scalar options, which keep their old value when absent. The bootstrap_on option may
// then drop one of the two lists.
base::Result<SeedConfig> SeedConfig::fromSpec(const ResolvedConnSpec& cs) const {
  SeedConfig out = *this;
  out.HTTPAddrs = HostPorts(cs.HttpHosts);
  out.MemdAddrs = HostPorts(cs.MemdHosts);
  if (cs.PalisadeHost) {
    // Must run before the next assignment, which would overwrite the HTTP hosts and hide the
    // conflict. Past this point a palisade host means exactly one HTTP address and no memd
    // address.
    if (!out.HTTPAddrs.empty() || !out.MemdAddrs.empty())
      return std::unexpected(Plain("palisade host cannot be used alongside http or memd hosts"));
    out.HTTPAddrs = {fmt::format("{}:{}", cs.PalisadeHost->Host, cs.PalisadeHost->Port)};
  }
  // An empty value counts as absent. Then, as with "both", the two lists stay as they are.
  if (std::optional<std::string> on = Last(cs, "bootstrap_on"); on && !on->empty()) {
    if (*on == "both") {
      if (cs.PalisadeHost) return std::unexpected(Plain("bootstrap_on=both but palisade host in connection string"));
    } else if (*on == "cccp") {
      // The check comes before the other list is cleared, so an accepted choice leaves at least
      // one seed. With a palisade host the memd list is empty and "cccp" fails here, while "http"
      // succeeds because the palisade address sits in the HTTP list.
      if (out.MemdAddrs.empty())
        return std::unexpected(Plain("bootstrap_on=cccp but no CCCP/Memcached hosts in connection string"));
      out.HTTPAddrs.clear();
    } else if (*on == "http") {
      if (out.HTTPAddrs.empty()) return std::unexpected(Plain("bootstrap_on=http but no HTTP hosts in connection string"));
      out.MemdAddrs.clear();
    } else {
      return std::unexpected(Plain("bootstrap_on={http,cccp,both}"));
    }
  }
  // Without a record in the connection string the previous one is kept. The type is written with
  // its namespace because the member of the same name hides it inside this class.
  if (cs.SrvRecord) out.SRVRecord = quillon::SRVRecord{cs.SrvRecord->Proto, cs.SrvRecord->Scheme, cs.SrvRecord->Host};
  return out;
}

// Can switch TLS on but not off: a connection string without it leaves UseTLS as the caller set
// it, and ca_cert_path is then not looked at.
base::Result<SecurityConfig> SecurityConfig::fromSpec(const ResolvedConnSpec& cs) const {
  SecurityConfig out = *this;
  if (cs.UseSsl) {
    // Reads every occurrence of the option rather than the last one, so several certificate files
    // can be given and all end up in one pool.
    const std::vector<std::string>* paths = cs.Options ? cs.Options->All("ca_cert_path") : nullptr;
    if (paths != nullptr && !paths->empty()) {
      std::shared_ptr<toolshed::http::tls::CertPool> pool = toolshed::http::tls::CertPool::New(false);
      for (const std::string& path : *paths) {
        base::Result<std::string> pem = toolshed::fs::util::ReadIfProvided(path);
        if (!pem) return std::unexpected(pem.error());
        // One file that yields no certificate fails the whole configuration, even if the other
        // files are fine.
        if (!pool->AppendCertsFromPEM(*pem)) return std::unexpected(ErrInvalidCertificate);
      }
      // The provider holds shared ownership of the pool, so the pool lives as long as any copy of
      // this configuration does. It is made const because those copies share it.
      std::shared_ptr<const toolshed::http::tls::CertPool> roots = std::move(pool);
      out.TLSRootCAProvider = [roots] { return roots; };
    }
    out.UseTLS = true;
  }
  // Independent of UseSsl. This mode requires the seed to be a single loopback address;
  // SeedConfig's fromSpec supplies the single address, and the loopback test is left to
  // createAgent.
  if (cs.PalisadeHost) out.NoTLSSeedNode = true;
  return out;
}

base::Result<OrphanReporterConfig> OrphanReporterConfig::fromSpec(const ResolvedConnSpec& cs) const {
  OrphanReporterConfig out = *this;
  base::Error err = First(
      [&] {
        return ReadBool(cs, "orphaned_response_logging", "orphaned_response_logging option must be a boolean",
                        out.Enabled);
      },
      [&] {
        return ReadDuration(cs, "orphaned_response_logging_interval",
                            "orphaned_response_logging_interval option must be a number", out.ReportInterval);
      },
      [&] {
        return ReadInt(cs, "orphaned_response_logging_sample_size",
                       "orphaned_response_logging_sample_size option must be a number", out.SampleSize);
      });
  if (err) return std::unexpected(err);
  return out;
}

base::Result<CompressionConfig> CompressionConfig::fromSpec(const ResolvedConnSpec& cs) const {
  CompressionConfig out = *this;
  base::Error err = First(
      [&] { return ReadBool(cs, "compression", "compression option must be a boolean", out.Enabled); },
      [&] { return ReadInt(cs, "compression_min_size", "compression_min_size option must be an int", out.MinSize); },
      [&] {
        std::optional<std::string> v = Last(cs, "compression_min_ratio");
        if (!v) return base::Error{};
        // from_chars takes no "+", which a decimal float may carry.
        std::string_view text = *v;
        // The view points into v, which lives until the lambda returns. "+0.85" is parsed as 0.85,
        // and a lone "+" leaves an empty text, which is rejected below.
        if (text.starts_with('+')) text.remove_prefix(1);
        double ratio = 0;
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data(), end, ratio);
        // Requires the number to use up the whole text: "0.8x" stops at the x, so ptr differs from
        // end and the option is malformed. Values out of the range of a double fail through ec.
        if (text.empty() || ec != std::errc() || ptr != end) return Plain("compression_min_ratio option must be a number");
        out.MinRatio = ratio;
        return base::Error{};
      });
  if (err) return std::unexpected(err);
  return out;
}

// All five options are durations or bare milliseconds. Zero and negative values are stored as
// given, and resolveAgentSettings replaces them by the defaults.
base::Result<ConfigPollerConfig> ConfigPollerConfig::fromSpec(const ResolvedConnSpec& cs) const {
  ConfigPollerConfig out = *this;
  base::Error err = First(
      [&] {
        return ReadDuration(cs, "config_poll_timeout", "config poll timeout option must be a duration or a number",
                            out.CccpMaxWait);
      },
      [&] {
        return ReadDuration(cs, "config_poll_interval", "config pool interval option must be duration or a number",
                            out.CccpPollPeriod);
      },
      [&] {
        return ReadDuration(cs, "http_redial_period", "http redial period option must be a duration or a number",
                            out.HTTPRedialPeriod);
      },
      [&] {
        return ReadDuration(cs, "http_retry_delay", "http retry delay option must be a duration or a number",
                            out.HTTPRetryDelay);
      },
      [&] {
        return ReadDuration(cs, "http_config_poll_timeout",
                            "http_config_poll_timeout option must be a duration or a number", out.HTTPMaxWait);
      });
  if (err) return std::unexpected(err);
  return out;
}

base::Result<IoConfig> IoConfig::fromSpec(const ResolvedConnSpec& cs) const {
  IoConfig out = *this;
  // Taken without a check, an empty value included, so it cannot fail and needs no place among the
  // checks below.
  if (std::optional<std::string> network = Last(cs, "network")) out.NetworkType = *network;
  base::Error err = First(
      [&] {
        return ReadBool(cs, "enable_mutation_tokens", "enable_mutation_tokens option must be a boolean",
                        out.UseMutationTokens);
      },
      [&] {
        return ReadBool(cs, "enable_server_durations", "server_duration option must be a boolean", out.UseDurations);
      },
      [&] {
        return ReadBool(cs, "unordered_execution_enabled", "unordered_execution_enabled option must be a boolean",
                        out.UseOutOfOrderResponses);
      },
      [&] {
        return ReadBool(cs, "enable_cluster_config_notifications",
                        "enable_cluster_config_notifications option must be a boolean", out.UseClusterMapNotifications);
      });
  if (err) return std::unexpected(err);
  return out;
}

// The per-host connection limit is stored for any agent, but httpClientPropsFor applies it only
// when asked to limit per host, which the cluster agent does not do.
base::Result<HTTPConfig> HTTPConfig::fromSpec(const ResolvedConnSpec& cs) const {
  HTTPConfig out = *this;
  base::Error err = First(
      [&] {
        return ReadInt(cs, "max_idle_http_connections", "http max idle connections option must be a number",
                       out.MaxIdleConns);
      },
      [&] {
        return ReadInt(cs, "max_perhost_idle_http_connections",
                       "max_perhost_idle_http_connections option must be a number", out.MaxIdleConnsPerHost);
      },
      [&] {
        return ReadInt(cs, "max_perhost_http_connections", "max_perhost_http_connections option must be a number",
                       out.MaxConnsPerHost);
      },
      [&] {
        return ReadDuration(cs, "idle_http_connection_timeout",
                            "idle_http_connection_timeout option must be a duration or a number",
                            out.IdleConnectionTimeout);
      },
      [&] {
        return ReadDuration(cs, "http_connect_timeout", "http_connect_timeout option must be a duration or a number",
                            out.ConnectTimeout);
      });
  if (err) return std::unexpected(err);
  return out;
}

base::Result<KVConfig> KVConfig::fromSpec(const ResolvedConnSpec& cs) const {
  KVConfig out = *this;
  base::Error err = First(
      [&] {
        return ReadDuration(cs, "kv_connect_timeout", "kv_connect_timeout option must be a duration or a number",
                            out.ConnectTimeout);
      },
      [&] { return ReadInt(cs, "kv_pool_size", "kv pool size option must be a number", out.PoolSize); },
      [&] { return ReadInt(cs, "max_queue_size", "max queue size option must be a number", out.MaxQueueSize); },
      [&] {
        // The field is unsigned: a negative size is as malformed as text.
        int64_t size = 0;
        // Needed because ReadInt reports an absent option as success and leaves size at 0, which
        // would then overwrite a buffer size set by the caller.
        if (!Last(cs, "kv_buffer_size")) return base::Error{};
        if (base::Error e = ReadInt(cs, "kv_buffer_size", "kv buffer size option must be a number", size)) return e;
        // Must precede the cast, which would turn -1 into 18446744073709551615.
        if (size < 0) return Plain("kv buffer size option must be a number");
        out.ConnectionBufferSize = static_cast<uint64_t>(size);
        return base::Error{};
      },
      [&] {
        // Whole milliseconds only: a duration text is malformed here.
        std::optional<std::string> v = Last(cs, "server_wait_backoff");
        if (!v) return base::Error{};
        // Calls Milliseconds directly instead of parseDurationOrInt, so 250 is accepted and 250ms
        // is not, although kv_connect_timeout takes both.
        base::Result<base::Duration> d = Milliseconds(*v);
        if (!d) return Plain("server wait backoff must be a number");
        out.ServerWaitBackoff = *d;
        return base::Error{};
      });
  if (err) return std::unexpected(err);
  return out;
}

base::Result<InternalConfig> InternalConfig::fromSpec(const ResolvedConnSpec& cs) const {
  InternalConfig out = *this;
  base::Error err = First(
      [&] {
        return ReadBool(cs, "enable_resource_units", "enable_resource_units option must be a boolean",
                        out.EnableResourceUnitsTrackingHello);
      },
      [&] { return ReadBool(cs, "allow_brennic", "allow_brennic option must be a boolean", out.AllowBrennic); });
  if (err) return std::unexpected(err);
  return out;
}

base::Error AgentConfig::FromConnStr(std::string_view connStr) {
  return FromConnStr(connStr, toolshed::orvelle::connstr::SystemSrvResolver());
}

// Not all or nothing. A failure to parse or resolve leaves the object unchanged, but a malformed
// option found later leaves the bucket name and the groups before it updated, the failing group
// reset, and the groups after it as they were. With a bad kv_pool_size, KVConfig is reset and
// InternalConfig is not touched. A caller that needs the old values after an error must keep a
// copy.
base::Error AgentConfig::FromConnStr(std::string_view connStr, const toolshed::orvelle::connstr::SrvResolver& resolver) {
  base::Result<connstr::ConnSpec> parsed = connstr::Parse(connStr);
  if (!parsed) return parsed.error();
  base::Result<ResolvedConnSpec> cs = connstr::Resolve(*parsed, resolver);
  if (!cs) return cs.error();
  // A string that names no bucket keeps the name already set.
  if (!cs->Bucket.empty()) BucketName = cs->Bucket;

  // Each sub-record is stored before the next is read; a failing one is left at zero values.
  auto apply = [&](auto& field) -> base::Error {
    // Reads the current field as the base for the new one, so settings made before FromConnStr
    // survive where the string is silent. The field is written only once the result is known.
    auto next = field.fromSpec(*cs);
    if (!next) {
      field = {};
      return next.error();
    }
    field = std::move(*next);
    return {};
  };
  // The order decides which error is reported when several options are malformed: with both
  // compression and kv_pool_size wrong, the caller sees the compression text.
  return First([&] { return apply(SeedConfig); }, [&] { return apply(SecurityConfig); },
               [&] { return apply(OrphanReporterConfig); }, [&] { return apply(CompressionConfig); },
               [&] { return apply(ConfigPollerConfig); }, [&] { return apply(IoConfig); },
               [&] { return apply(HTTPConfig); }, [&] { return apply(KVConfig); },
               [&] { return apply(InternalConfig); });
}

// An empty optional means TLS is off and is not an error. The one failure is the loading of the
// hosted service's root certificate, which is attempted only when no root-CA function is
// configured.
base::Result<std::optional<dynTLSConfig>> setupTLSConfig(const SecurityConfig& config) {
  if (!config.UseTLS) return std::optional<dynTLSConfig>();
  RootCAProvider roots = config.TLSRootCAProvider;
  // A configured function replaces the default roots entirely: neither the system's roots nor the
  // hosted service's certificate is added to what it returns.
  if (!roots) {
    // The system's roots are looked up lazily by OpenSSL, so loading them cannot fail here.
    std::shared_ptr<toolshed::http::tls::CertPool> pool = toolshed::http::tls::CertPool::New(true);
    base::Result<std::optional<std::string>> hosted = CorvaneProdCertIfSet();
    if (!hosted) return std::unexpected(base::Errorf("failed to load the hosted service's root certificate: {}", hosted.error()));
    if (*hosted) pool->AppendCertsFromPEM(**hosted);
    // The function hands out the same pool at every call; the capture keeps it alive for as long
    // as the TLS configuration holds the function.
    roots = [shared = std::shared_ptr<const toolshed::http::tls::CertPool>(std::move(pool))] { return shared; };
  }
  return std::optional<dynTLSConfig>(createTLSConfig(config.Auth, {}, std::move(roots)));
}

}  // namespace quillon
