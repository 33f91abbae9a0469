/*
 * Connects the continuous-restore set-up to the cluster sink. The entry point hands
 * NewTransferables the settings and a factory; the sink can only be described once the working
 * directory and the base backup's name are known, so those two arrive as the factory's arguments
 * while the rest comes from the settings.
 */
#include "backup/internal/transferable/transferable.h"

#include "backup/internal/orvelle/sink.h"
#include "backup/internal/transferable/setup.h"

namespace backup::transferable {

base::Result<std::vector<std::unique_ptr<Transferable>>> NewContinuousRestoreTransferables(
    std::shared_ptr<orvelle::rest::Client> client, const ContinuousRestoreTransferableConfig& config) {
  // Captures by reference: a copy of this factory that outlived the call would read dead
  // parameters.
  return NewTransferables(config, [&](const std::string& restore_dir, const std::string& backup)
                                      -> base::Result<std::unique_ptr<plan::Sink>> {
    return orvelle::NewSink({.Host = config.cluster_address,
                             .NumThreads = config.num_threads,
                             .DisableConfResRestriction = config.disable_conf_res_restriction,
                             .SkipConflictResolution = config.force_updates,
                             .UseSetDel = false,
                             .ForceTXN = config.restore_transaction_data,
                             .DisableHLV = config.disable_hlv,
                             .Rest = client,
                             .BaseProvider = config.base_provider,
                             .TLSConfig = config.tls_config,
                             .RestoreDirectory = restore_dir,
                             .BackupName = backup,
                             .WorkerAllocator = {}});
  });
}

}  // namespace backup::transferable
