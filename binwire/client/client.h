// The error values of the protocol library's client module and the names of its TAP event kinds.
// Sentinels: compare with base::Is. Constant after start-up; safe from any thread.
//
// Four of the errors were made with the call stack of start-up attached, which says nothing about
// where they are returned; here they are plain sentinels.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace binwire::client {

inline const base::Error ErrorInvalidOp = base::Error::New("Invalid Operation");
inline const base::Error ErrorInvalidVersion = base::Error::New("Invalid version for parsing");
inline const base::Error ErrorValueTooShort = base::Error::New("Value length is too short");
inline const base::Error ErrorNoMaxTTL = base::Error::New("This event has no max TTL");
inline const base::Error ErrorUnsuccessfulHello = base::Error::New("Unsuccessful HELLO exchange");
inline const base::Error ErrorInvalidHelloResponse = base::Error::New("Invalid HELLO response");
inline const base::Error ErrorPreserveExpiryNotSupported = base::Error::New("PreserveExpiry is not supported");
inline const base::Error ErrorDurabilityNotSupported = base::Error::New("Durability is not supported");

// The names of the TAP event kinds 0 to 6.
extern const std::map<uint8_t, std::string> tapOpcodeNames;

}  // namespace binwire::client
