#include "backup/internal/jsondata/jsondata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "base/fields.h"

namespace backup::jsondata {
namespace {

struct Record {
  std::string name;
  int count = 0;
  std::map<std::string, int> seen;
  static constexpr std::string_view kGoName = "jsondata.Record";
  static constexpr auto kFields =
      std::make_tuple(base::F("Name", &Record::name, "name"), base::F("Count", &Record::count, "count,omitempty"),
                      base::F("Seen", &Record::seen, "seen"));
};

// The standard rules where other JSON libraries differ: HTML characters escaped, map keys sorted,
// omitempty honoured; keys matched without regard to case, unknown keys ignored, Go's error texts.
TEST(JSON, BehavesAsTheStandardOne) {
  const Record r{"<a&b>", 0, {{"z", 1}, {"a", 2}}};
  EXPECT_EQ(JSON.Marshal(r).value(), R"({"name":"\u003ca\u0026b\u003e","seen":{"a":2,"z":1}})");

  Record back;
  ASSERT_TRUE(JSON.Unmarshal(R"({"NAME":"x","count":3,"other":true})", back));
  EXPECT_EQ(back.name, "x");
  EXPECT_EQ(back.count, 3);
  base::Result<void> bad = JSON.Unmarshal(R"({"count":"3"})", back);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into Go struct field Record.count of type int");
}

}  // namespace
}  // namespace backup::jsondata
