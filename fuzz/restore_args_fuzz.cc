// The restore command's own arguments as it reads them before touching the archive: the include
// and exclude lists (checked as the command checks them), the remappings and the target time. The
// input's lines are, in order, --include-data, --exclude-data, --map-data and -T.
//
// Every entry of a list that parses is valid and reads back from its text form as itself; a list
// the checks accept has no entry twice; mappings that parse have valid sides and give their
// request texts; a target time that parses formats and reads back as the same instant.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/collections/mappings.h"
#include "base/time.h"
#include "fuzz/fuzz.h"

namespace {

namespace collections = backup::value::collections;

std::vector<std::string_view> Lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  out.push_back(text);
  out.resize(n);
  return out;
}

void List(std::string_view text, bool exclude) {
  base::Result<collections::CollectionStrings> list = collections::ParseCollectionStrings(text);
  if (!list) {
    TW_FUZZ_CHECK(!list.error().Message().empty());
    return;
  }
  for (const collections::CollectionString& cs : *list) {
    TW_FUZZ_CHECK(!cs.Valid());
    base::Result<collections::CollectionString> back = collections::ParseCollectionString(cs.String());
    TW_FUZZ_CHECK(back && *back == cs);
  }
  if (!list->ValidIncludeExclude(exclude)) {
    for (std::size_t i = 0; i < list->size(); ++i)
      for (std::size_t j = i + 1; j < list->size(); ++j) TW_FUZZ_CHECK(!((*list)[i] == (*list)[j]));
  }
  (void)list->ToIncludeExcludeString("", true);
  if (!list->empty()) (void)list->ToIncludeExcludeString(list->front().bucket, false);
}

void Mappings(std::string_view text) {
  base::Result<collections::CollectionMappings> m = collections::ParseCollectionStringMappings(text);
  if (!m) {
    TW_FUZZ_CHECK(!m.error().Message().empty());
    return;
  }
  for (const auto& [source, sink] : *m) {
    TW_FUZZ_CHECK(!source.Valid());
    TW_FUZZ_CHECK(!sink.Valid());
  }
  (void)m->DuplicateDestinationMappings();
  (void)m->PerformingEdgeCaseRestore();
  (void)m->ToRemapString("", true);
  if (!m->empty()) (void)m->ToRemapString(m->begin()->first.bucket, false);
}

void Target(std::string_view text) {
  base::Result<base::Time> t = base::ParseTime(base::kRFC3339, text);
  if (!t) {
    TW_FUZZ_CHECK(!t.error().Message().empty());
    return;
  }
  // Shown in the offset it was given in, the year has the four digits it was read with.
  base::Result<base::Time> back = base::ParseTime(base::kRFC3339Nano, t->Format(base::kRFC3339Nano));
  TW_FUZZ_CHECK(back && back->Equal(*t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> args = Lines(tw_fuzz::Text(data, size), 4);
  List(args[0], false);
  List(args[1], true);
  Mappings(args[2]);
  Target(args[3]);
  return 0;
}
