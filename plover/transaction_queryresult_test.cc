// A transactional statement's result: rows held in memory, walked by Next, Row and One.
#include "plover/transaction_queryresult.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json.h"
#include "plover/errors.h"

namespace plover {
namespace {

TEST(TransactionQueryResultTest, NextRowAndOneWalkTheRowsOnceAndThenReportNoResult) {
  QueryMetaData md;
  md.Status = "success";
  TransactionQueryResult r({R"({"n":1})", R"({"n":2})", R"({"n":3})"}, md, "node-1");
  base::RawMessage raw;
  EXPECT_EQ(r.Row(raw), ErrNoResult);  // no current row before Next

  ASSERT_TRUE(r.Next());
  ASSERT_FALSE(r.Row(raw));
  EXPECT_EQ(raw.bytes, R"({"n":1})");
  std::map<std::string, int> v;
  ASSERT_FALSE(r.Row(v));  // the current row stays readable
  EXPECT_EQ(v["n"], 1);

  ASSERT_FALSE(r.One(v));  // One advances
  EXPECT_EQ(v["n"], 2);
  ASSERT_TRUE(r.Next());
  ASSERT_FALSE(r.Row(v));
  EXPECT_EQ(v["n"], 3);

  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.One(v), ErrNoResult);
  EXPECT_EQ(r.MetaData().Status, "success");
  EXPECT_EQ(r.endpoint(), "node-1");
}

TEST(TransactionQueryResultTest, ARowThatDoesNotFitTheTargetIsADecodingError) {
  TransactionQueryResult r({R"("text")"}, {}, "");
  std::map<std::string, int> v;
  base::Error err = r.One(v);
  EXPECT_TRUE(err);
  EXPECT_NE(err, ErrNoResult);
}

}  // namespace
}  // namespace plover
