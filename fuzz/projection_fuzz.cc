// The rebuilding of a projected document: the input's lines are a document's bytes and then the
// projected paths. Each path gets a lookup part holding the document bytes (every other one
// failed); both rebuilding paths never crash and, when they succeed, write one valid JSON value.
// The parts of a path are pieces of it.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "plover/errors.h"
#include "plover/results.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (lines.size() < 16) {
    const std::size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const std::string& doc = lines.front();
  const std::vector<std::string> paths(lines.begin() + 1, lines.end());

  std::vector<plover::LookupInSpec> ops;
  plover::LookupInResult sub;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t pieces = 0;
    for (const plover::subdocProjectionPathPart& p : plover::pathParts(paths[i])) pieces += p.path.size();
    TW_FUZZ_CHECK(pieces <= paths[i].size());
    ops.push_back(plover::GetSpec(paths[i]));
    plover::lookupInPartial part;
    part.data = doc;
    if (i % 2 == 1) part.err = plover::ErrPathNotFound;
    sub.contents.push_back(part);
  }
  if (base::Result<std::string> got = plover::fromSubDoc(ops, sub)) TW_FUZZ_CHECK(base::JsonValid(*got));

  plover::LookupInResult whole;
  whole.contents.push_back(plover::lookupInPartial{doc, {}, quillon::memd::SubDocOpGetDoc});
  if (base::Result<std::string> got = plover::fromFullProjection({}, whole, paths)) {
    TW_FUZZ_CHECK(paths.empty() ? *got == doc : base::JsonValid(*got));
  }
  return 0;
}
