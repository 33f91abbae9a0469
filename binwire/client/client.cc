/*
 * Defines the constant table of TAP event names; look up with find() or at(), as operator[] needs
 * a non-const map.
 */
#include "binwire/client/client.h"

namespace binwire::client {

const std::map<uint8_t, std::string> tapOpcodeNames = {
    {0, "BeginBackfill"},      {1, "EndBackfill"},      {2, "Mutation"},  {3, "Deletion"},
    {4, "TapCheckpointStart"}, {5, "TapCheckpointEnd"}, {6, "EndStream"},
};

}  // namespace binwire::client
