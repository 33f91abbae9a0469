/*
 * Keeps the pattern in a function-local static, whose initialisation C++ makes thread-safe.
 */
#include "toolshed/cloud/objstore/objaws/scheme.h"

#include <re2/re2.h>

namespace toolshed::cloud::objstore::objaws {

const re2::RE2& SchemeRE() {
  static const re2::RE2 re("^([^:]+)://");
  return re;
}

}  // namespace toolshed::cloud::objstore::objaws
