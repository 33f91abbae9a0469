// A response as a key-value connection's read loop hands it on: the packet read and where it came
// from.
//
// This first form holds what the orphaned-response logger and the tracer read; the connection
// client fills it for every packet it reads.
//
// Thread safety: a plain value for one owner (the read loop, then the callback it hands it to).
#pragma once

#include <memory>
#include <string>

#include "quillon/memd/packet.h"

namespace quillon {

struct memdQResponse {
  // From the connection's packet pool; its byte buffers may outlive the record.
  std::unique_ptr<memd::Packet> packet;
  // The connection's LOCAL address, whatever the name says: tracing takes it as the local side.
  std::string remoteAddr;
  std::string canonicalRemoteAddr;  // the connection's canonical address
  std::string sourceAddr;           // the server address the connection dialled
  std::string sourceConnID;         // the connection's id
};

}  // namespace quillon
