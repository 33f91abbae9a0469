/*
 * Tests that an error is present before reading its text, and peels off single-cause wrappers in a
 * loop.
 */
#include "toolshed/errors/util/util.h"

namespace toolshed::errors::util {

bool Contains(const base::Error& err, std::string_view substr) {
  return err && err.Message().find(substr) != std::string::npos;
}

base::Error Unwrap(base::Error err) {
  while (err && err.Causes().size() == 1) err = err.Causes().front();
  return err;
}

}  // namespace toolshed::errors::util
