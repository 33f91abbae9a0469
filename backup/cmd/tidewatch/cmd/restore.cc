#include "backup/cmd/tidewatch/cmd/restore.h"

#include <memory>
#include <optional>
#include <utility>

#include "backup/cmd/tidewatch/cmd/commands.h"
#include "backup/cmd/tidewatch/cmd/logging.h"
#include "backup/internal/archive/archive.h"
#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/orvelle/auth/corvane_cert.h"
#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/utils/messages.h"
#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/collections/mappings.h"
#include "backup/internal/vorrik/reader.h"
#include "base/slog.h"
#include "base/time.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/orvelle/connstr/connstr.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace collections = value::collections;
namespace tls = toolshed::http::tls;

// What the start-up learns for the transfers.
struct Settings {
  base::Time target;
  std::shared_ptr<orvelle::auth::BaseProvider> provider;
  std::shared_ptr<const continuous::destinations::DestLister> lister;
  std::shared_ptr<value::BackupConfig> backup_config;
  collections::CollectionMappings mappings;
};

// The provider asks for "localhost" endpoints under this name, so it must be a host name alone: the
// first host of the address, without brackets. Empty when the address does not parse.
std::string ClusterHostname(std::string_view cluster) {
  base::Result<toolshed::orvelle::connstr::ConnectionString> parsed = toolshed::orvelle::connstr::Parse(cluster);
  if (!parsed || parsed->addresses.empty()) return "";
  std::string host = parsed->addresses.front().host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

base::Result<tls::Config> NewTLSConfig(const RestoreOptions& options) {
  tls::ConfigOptions opts{.password = "", .client_auth_type = tls::ClientAuthType::VerifyClientCertIfGiven};
  // Only a TLS cluster needs the hosted service's authority; without its setting it cannot be
  // reached, and a plain one does not need it.
  if (UsesTLS(options.cluster)) {
    base::Result<std::string> pem = orvelle::auth::CorvaneProdCert();
    if (!pem) return std::unexpected(pem.error());
    opts.root_cas = std::move(*pem);
  }
  return tls::NewConfig(opts);
}

// Steps 10 to 13: the lists and mappings checked, the repository's configuration edited.
base::Error EditBackupConfig(const RestoreOptions& options, const archive::Archive& archive, Settings& s) {
  base::Result<collections::CollectionStrings> include = collections::ParseCollectionStrings(options.include_data);
  if (!include) return include.error();
  if (base::Error err = include->ValidIncludeExclude(false)) return err;
  base::Result<collections::CollectionStrings> exclude = collections::ParseCollectionStrings(options.exclude_data);
  if (!exclude) return exclude.error();
  if (base::Error err = exclude->ValidIncludeExclude(true)) return err;

  base::Result<archive::RepoInfo> info = archive.RepoInfo(options.repo);
  if (!info) return info.error();
  s.backup_config = std::make_shared<value::BackupConfig>(std::move(info->config));
  s.backup_config->include_data = std::move(*include);
  s.backup_config->exclude_data = std::move(*exclude);
  s.backup_config->create_missing_collections = true;
  s.backup_config->auto_resolve_conflicts = options.auto_resolve_conflicts;

  base::Result<collections::CollectionMappings> mappings = collections::ParseCollectionStringMappings(options.map_data);
  if (!mappings) return mappings.error();
  if (mappings->DuplicateDestinationMappings()) {
    utils::WarnfOnce("(Cmd)",
                     "Multiple data sources have been mapped to the same destination; this may lead to some of the "
                     "data not being restored due to conflicting keys\n");
  }
  // A bucket's default collection moved into another bucket: the target's other collections are
  // not the source's to delete.
  if (mappings->PerformingEdgeCaseRestore()) s.backup_config->auto_delete_collections = false;
  s.mappings = std::move(*mappings);
  return {};
}

// Steps 14 to 17, with the client and the archive open. The transfers end here, before either
// is closed.
base::Error RunTransfers(const RestoreOptions& options, const RestoreEnvironment& env,
                         const std::shared_ptr<orvelle::rest::Client>& client, const archive::Archive& archive,
                         Settings& s) {
  // Fields left out keep their zero value: no TLS configuration (the sink's connections take the
  // address's own), no object store, no data filters, no vBucket filter.
  transferable::ContinuousRestoreTransferableConfig config;
  config.cluster_address = options.cluster;
  config.base_provider = s.provider;
  config.repo = options.repo;
  config.start = "start";
  config.end = "end";
  config.archive = &archive;
  config.num_threads = options.threads;
  config.force_updates = options.force_updates;
  config.cs_mappings = s.mappings;
  config.backup_config = s.backup_config;
  config.target = s.target;
  config.tmp_dir = options.tmp_dir;
  config.lister = s.lister;

  base::Result<Transferables> transfers = env.new_transferables(client, config);
  if (!transfers) return base::Wrap("could not create transferables", transfers.error());

  // A terminal bar: no JSON lines, no name until the transfer's.
  plan::ProgressReporterOptions progress;
  progress.total_transfers = static_cast<int>(transfers->size());
  progress.prefix = "Restoring continuous backup";
  const std::unique_ptr<plan::ProgressReporter> reporter = plan::NewProgressReporter(progress, env.progress);
  for (std::size_t i = 0; i < transfers->size(); ++i) {
    transferable::Transferable& t = *(*transfers)[i];
    reporter->SetCurrentTransfer(static_cast<int>(i));
    reporter->SetName(t.Name());
    if (base::Error err = t.Execute(reporter.get())) return base::Wrap("could not execute transferable", err);
    utils::Printf("\n");
    utils::Printf("{}\n", t.Stats()->String());
  }
  return {};
}

// Steps 3 to 17, once the log file is set up.
base::Error RunRestore(const RestoreOptions& options, const RestoreEnvironment& env) {
  if (options.threads < 0) return base::Errorf("invalid number of threads {}: it must not be negative", options.threads);
  backup::vorrik::InitExecutionEnvironment();

  Settings s;
  base::Result<base::Time> target = base::ParseTime(base::kRFC3339, options.target);
  if (!target) return base::Wrap("could not parse target time", target.error());
  s.target = *target;

  base::Result<tls::Config> tls_config = NewTLSConfig(options);
  if (!tls_config) return base::Wrap("could not create TLS config", tls_config.error());

  auto provider =
      orvelle::auth::NewBaseProvider(options.username, options.password, ClusterHostname(options.cluster), &*tls_config);
  if (!provider) return base::Wrap("could not create auth provider", provider.error());
  s.provider = std::move(*provider);

  base::Result<std::unique_ptr<orvelle::rest::Client>> made =
      orvelle::rest::NewClient(options.cluster, s.provider, std::move(*tls_config));
  if (!made) return base::Wrap("could not create REST client", made.error());
  const std::shared_ptr<orvelle::rest::Client> client = std::move(*made);

  base::Result<std::unique_ptr<archive::Archive>> mounted =
      archive::MountArchive(options.archive, nullptr, {.repo = options.repo, .read_only = true});
  base::Error err;
  if (!mounted) {
    err = base::Wrap("could not mount archive", mounted.error());
  } else {
    s.lister = std::make_shared<continuous::destinations::FilesystemDestLister>(
        continuous::destinations::NewFilesystemDestLister(options.location));
    err = EditBackupConfig(options, **mounted, s);
    if (!err) err = RunTransfers(options, env, client, **mounted, s);
    // The mount took no lock, so closing releases nothing a later run would need.
    if (base::Error closed = (*mounted)->Close()) base::slog::Default().Warn("could not close archive", "err", closed);
  }
  client->Close();
  return err;
}

}  // namespace

bool UsesTLS(std::string_view cluster) {
  base::Result<toolshed::orvelle::connstr::ConnectionString> parsed = toolshed::orvelle::connstr::Parse(cluster);
  return parsed && (parsed->scheme == "https" || parsed->scheme == "orvelles");
}

base::Error Restore(const RestoreOptions& options, const RestoreEnvironment& env) {
  base::Result<std::shared_ptr<utils::logging::setup::Interceptor>> interceptor =
      SetupLogging(options.tmp_dir, "restore.log");
  base::Error err = interceptor ? RunRestore(options, env) : base::Wrap("could not setup logging", interceptor.error());
  if (err) {
    base::slog::Default().Error("could not restore", "err", err);
    utils::Printf("Error: {}\n", err);
  }
  if (interceptor) CloseLogging(**interceptor);
  return MarkReported(err);
}

base::Error RestoreRun(const RestoreOptions& options) {
  RestoreEnvironment env;
  env.new_transferables = transferable::NewContinuousRestoreTransferables;
  return Restore(options, env);
}

}  // namespace backup::cmd::tidewatch::cmd
