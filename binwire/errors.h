// The error values of the protocol library. Sentinels: compare with base::Is.
#pragma once

#include "base/error.h"

namespace binwire {

inline const base::Error ErrorInvalidOp = base::Error::New("Specified method is not applicable");
inline const base::Error ErrorObjLenNotMatch = base::Error::New("Object length does not match data");

}  // namespace binwire
