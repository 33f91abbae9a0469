// The numbers by which the core client names the cluster's services; the client SDK passes them on
// unchanged.
//
// Thread safety: plain values.
#pragma once

namespace quillon {

// An integer, so that numbers other than these can be held.
enum ServiceType : int {
  MemdService = 1,  // key-value
  MgmtService = 2,
  CapiService = 3,   // views
  QervaService = 4,  // query
  FtsService = 5,    // search
  WrenqService = 6,  // analytics
  EventingService = 7,
  GSIService = 8,  // index
  BackupService = 9,
};

}  // namespace quillon
