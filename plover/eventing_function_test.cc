/*
 * Checks the JSON form of eventing functions and status documents against literal text. Writes are
 * compared as whole strings, which fixes key order, omitted members and truncation. Reads cover
 * key case, dropped secrets, duration limits and the promise that a failed read changes nothing.
 * The scope filters of decodeFunctions and decodeStatus are not exercised here.
 */
#include "plover/eventing_function.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "plover/errors.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// The expected text is the minimum form: two objects and the keys without omitempty. 999 ms
// truncates to 0 seconds, so "execution_timeout" must be absent, not written as 0.
TEST(EventingFunctionJSON, AnEmptyFunctionWritesOnlyTheAlwaysKeys) {
  EventingFunction f;
  f.Name = "f";
  f.Settings.ExecutionTimeout = 999ms;  // under a second: left out
  f.Settings.QueryConsistency = QueryScanConsistency{};
  base::Result<std::string> got = f.MarshalJSON();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            R"({"appname":"f","appcode":"","version":"","settings":{"deployment_status":false,)"
            R"("processing_status":false},"depcfg":{"metadata_bucket":"","source_bucket":""}})");
}

// Sets nearly every member to a distinct value, so that a swapped pair of copy lines or table
// entries shows up as a difference in the text.
TEST(EventingFunctionJSON, EveryMemberInTheServicesOrder) {
  EventingFunction f;
  f.Name = "f";
  f.Code = "function OnUpdate(doc, meta) {}";
  f.Version = "evt-7.0.0";
  f.EnforceSchema = true;
  // A negative value shows that the number is signed and that omitempty drops zero, not everything
  // below one.
  f.HandlerUUID = -5;
  f.FunctionInstanceID = "iid";
  f.MetadataKeyspace = {"meta", "ms", "mc"};
  // The empty scope and collection must leave no keys in "depcfg", next to the metadata keyspace,
  // which has all three.
  f.SourceKeyspace = {"src", "", ""};
  f.BucketBindings = {{"b1", {"bk", "s", "c"}, "rw"}, {"b2", {"bk2", "", ""}, "r"}};
  // Three kinds, each with different credentials: the first must write user and password, the
  // second its key, the third none of them. The flags differ between the first two to catch an
  // exchange of the two booleans.
  f.UrlBindings = {
      {"http://h1", "basic1", std::make_shared<EventingFunctionUrlAuthBasic>("u", "pw"), true, false},
      {"http://h2", "bearer1", std::make_shared<EventingFunctionUrlAuthBearer>("key"), false, true},
      {"http://h3", "none1", std::make_shared<EventingFunctionUrlNoAuth>(), false, false},
  };
  f.ConstantBindings = {{"k", "1"}};
  EventingFunctionSettings& s = f.Settings;
  s.CPPWorkerThreadCount = 2;
  s.DCPStreamBoundary = "from_now";
  s.Description = "d";
  // ProcessingStatus stays false on purpose: the expected text still contains it.
  s.DeploymentStatus = true;
  s.LanguageCompatibility = "6.6.2";
  s.LogLevel = "INFO";
  s.ExecutionTimeout = 61500ms;
  s.VESKInstCapacity = 3;
  s.VESKRetryCount = 4;
  // 1900 ms is expected as 1; rounding to the nearest second would give 2.
  s.VESKTimeout = 1900ms;
  s.QueryConsistency = QueryScanConsistencyRequestPlus;
  s.NumTimerPartitions = 5;
  s.SockBatchSize = 6;
  // 1500 us is 1.5 ms and is expected as 1, in milliseconds where the timeouts above use seconds.
  s.TickDuration = 1500us;
  s.TimerContextSize = 7;
  s.UserPrefix = "up";
  s.BucketCacheSize = 8;
  s.BucketCacheAge = 9;
  s.CurlMaxAllowedRespSize = 10;
  s.QueryPrepareAll = true;
  s.WorkerCount = 11;
  s.HandlerHeaders = {"h"};
  s.HandlerFooters = {"f1", "f2"};
  s.EnableAppLogRotation = true;
  s.AppLogDir = "/logs";
  s.AppLogMaxSize = 12;
  s.AppLogMaxFiles = 13;
  s.CheckpointInterval = 60s;
  base::Result<std::string> got = f.MarshalJSON();
  ASSERT_TRUE(got) << got.error().Message();
  // An exact comparison, so moving an entry in a kFields table breaks this test even though the
  // JSON would mean the same.
  EXPECT_EQ(*got,
            R"({"appname":"f","appcode":"function OnUpdate(doc, meta) {}","version":"evt-7.0.0",)"
            R"("enforce_schema":true,"handleruuid":-5,"function_instance_id":"iid","settings":{)"
            R"("cpp_worker_thread_count":2,"dcp_stream_boundary":"from_now","description":"d",)"
            R"("deployment_status":true,"processing_status":false,"language_compatibility":"6.6.2",)"
            R"("log_level":"INFO","execution_timeout":61,"vesk_inst_capacity":3,"vesk_retry_count":4,)"
            R"("vesk_timeout":1,"qerva_consistency":2,"num_timer_partitions":5,"sock_batch_size":6,)"
            R"("tick_duration":1,"timer_context_size":7,"user_prefix":"up","bucket_cache_size":8,)"
            R"("bucket_cache_age":9,"curl_max_allowed_resp_size":10,"qerva_prepare_all":true,"worker_count":11,)"
            R"("handler_headers":["h"],"handler_footers":["f1","f2"],"enable_applog_rotation":true,)"
            R"("app_log_dir":"/logs","app_log_max_size":12,"app_log_max_files":13,"checkpoint_interval":60},)"
            R"("depcfg":{"metadata_bucket":"meta","metadata_scope":"ms","metadata_collection":"mc",)"
            R"("source_bucket":"src","buckets":[{"alias":"b1","bucket_name":"bk","scope_name":"s",)"
            R"("collection_name":"c","access":"rw"},{"alias":"b2","bucket_name":"bk2","access":"r"}],)"
            R"("curl":[{"hostname":"http://h1","value":"basic1","auth_type":"basic","allow_cookies":true,)"
            R"("validate_ssl_certificate":false,"username":"u","password":"pw"},{"hostname":"http://h2",)"
            R"("value":"bearer1","auth_type":"bearer","allow_cookies":false,"validate_ssl_certificate":true,)"
            R"("bearer_key":"key"},{"hostname":"http://h3","value":"none1","auth_type":"no-auth",)"
            R"("allow_cookies":false,"validate_ssl_certificate":false}],"constants":[{"value":"k","literal":"1"}]}})");
}

// Keys in any case; secrets dropped; units multiplied back; the record stored again sends no secret.
TEST(EventingFunctionJSON, ReadingBackAndStoringAgain) {
  // Mixes "APPNAME" and "Settings" in unusual case, an unknown setting, and five URL bindings: the
  // four known kinds, then "Basic" with a capital letter. The "function_scope" at the end must be
  // accepted, although the record has no place for it.
  const std::string reply =
      R"({"APPNAME":"f","appcode":"c","Settings":{"execution_timeout":61,"tick_duration":1,"vesk_timeout":2,)"
      R"("checkpoint_interval":3,"qerva_consistency":1,"unknown":true},"depcfg":{"source_bucket":"src",)"
      R"("curl":[{"hostname":"h","value":"a","auth_type":"basic","username":"u","password":"pw"},)"
      R"({"hostname":"h","value":"d","auth_type":"digest","username":"u","password":"pw"},)"
      R"({"hostname":"h","value":"b","auth_type":"bearer","bearer_key":"key"},)"
      R"({"hostname":"h","value":"n","auth_type":"no-auth"},{"hostname":"h","value":"x","auth_type":"Basic"}]},)"
      R"("function_scope":{"bucket":"b","scope":"s"}})";
  EventingFunction f;
  ASSERT_TRUE(f.UnmarshalJSON(reply));
  EXPECT_EQ(f.Name, "f");
  EXPECT_EQ(f.Settings.ExecutionTimeout, 61s);
  EXPECT_EQ(f.Settings.TickDuration, 1ms);
  EXPECT_EQ(f.Settings.VESKTimeout, 2s);
  EXPECT_EQ(f.Settings.CheckpointInterval, 3s);
  EXPECT_EQ(f.Settings.QueryConsistency, QueryScanConsistencyNotBounded);
  EXPECT_EQ(f.SourceKeyspace.Bucket, "src");
  ASSERT_EQ(f.UrlBindings.size(), 5u);
  // Stops at the fourth binding because the fifth has a null Auth. The ASSERT comes first in the
  // loop so that a null pointer ends the test before it is dereferenced.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(f.UrlBindings[i].Auth) << i;
    EXPECT_EQ(f.UrlBindings[i].Auth->Password(), "") << i;
    EXPECT_EQ(f.UrlBindings[i].Auth->Key(), "") << i;
  }
  EXPECT_EQ(f.UrlBindings[0].Auth->Method(), "basic");
  // The user name does survive the read, unlike the password.
  EXPECT_EQ(f.UrlBindings[0].Auth->Username(), "u");
  EXPECT_EQ(f.UrlBindings[1].Auth->Method(), "digest");
  EXPECT_EQ(f.UrlBindings[2].Auth->Method(), "bearer");
  EXPECT_EQ(f.UrlBindings[3].Auth->Method(), "no-auth");
  EXPECT_FALSE(f.UrlBindings[4].Auth);  // the kind compares byte for byte

  // Stored again (without the binding that has no authentication): no password, no key.
  f.UrlBindings.pop_back();
  // With the fifth binding still in place this write would fail with an invalid-argument error.
  base::Result<std::string> again = f.MarshalJSON();
  ASSERT_TRUE(again) << again.error().Message();
  // Plain substring searches suffice, since "pw" occurs in the reply just as a password. The
  // search for "key" covers more than the value: it also rules out the name "bearer_key".
  EXPECT_EQ(again->find("pw"), std::string::npos) << *again;
  EXPECT_EQ(again->find("key"), std::string::npos) << *again;
  EXPECT_EQ(again->find("function_scope"), std::string::npos) << *again;
  // The closing brace right after the user name proves that no password follows. The two flags
  // were missing from the reply and are written as false.
  EXPECT_NE(again->find(R"("auth_type":"basic","allow_cookies":false,"validate_ssl_certificate":false,)"
                        R"("username":"u"})"),
            std::string::npos)
      << *again;
}

TEST(EventingFunctionJSON, AFailedReadLeavesTheRecordUnchanged) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The numbers sit one step past the limits: 9223372036 is the largest count of seconds and
  // -9223372036854 the lowest of milliseconds. Each duration key has a case, so a row missing from
  // the conversion table would be noticed. The last body is cut short and fails in the parser,
  // before any conversion.
  const Case cases[] = {
      {R"({"appname":"g","settings":{"execution_timeout":9223372037}})", "execution_timeout 9223372037 does not fit"},
      {R"({"appname":"g","settings":{"tick_duration":-9223372036855}})", "tick_duration -9223372036855 does not fit"},
      {R"({"appname":"g","settings":{"checkpoint_interval":9223372037}})", "checkpoint_interval"},
      {R"({"appname":"g","settings":{"vesk_timeout":9223372037}})", "vesk_timeout"},
      {R"({"appname":"g",)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    // A fresh record per case, named differently from the "g" in every body; a partial write would
    // therefore show in the name check below.
    EventingFunction f;
    f.Name = "kept";
    base::Result<void> r = f.UnmarshalJSON(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_EQ(f.Name, "kept") << c.body;
  }
  // The largest whole seconds that fit still read.
  EventingFunction f;
  // One second less than the refused value above, which pins the limit from both sides.
  ASSERT_TRUE(f.UnmarshalJSON(R"({"settings":{"execution_timeout":9223372036}})"));
  EXPECT_EQ(f.Settings.ExecutionTimeout, 9223372036s);
}

// The write must fail and not fall back to "no-auth". The alias in the message tells the caller
// which of several bindings is meant.
TEST(EventingFunctionJSON, AUrlBindingWithoutAuthenticationIsRefused) {
  EventingFunction f;
  f.Name = "f";
  f.UrlBindings = {{"http://h", "myAlias", nullptr, false, false}};
  base::Result<std::string> got = f.MarshalJSON();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidArgument));
  EXPECT_NE(got.error().Message().find("myAlias"), std::string::npos) << got.error().Message();
}

// Calls encodeFunction directly, since MarshalJSON passes no scope.
TEST(EventingFunctionJSON, ScopeMemberOnlyWhenAsked) {
  EventingFunction f;
  f.Name = "f";
  eventing_detail::functionScope scope{"b1", "s1"};
  base::Result<std::string> got = eventing_detail::encodeFunction(f, &scope);
  ASSERT_TRUE(got);
  // The leading brace closes "depcfg" and the trailing one closes the function, so the match also
  // proves that the scope is the last member.
  EXPECT_NE(got->find(R"(},"function_scope":{"bucket":"b1","scope":"s1"}})"), std::string::npos) << *got;
}

// The same object is read twice, so the second part also shows that old contents are replaced: the
// count goes from 3 to 1.
TEST(EventingStatusJSON, EveryAppKeptAndTheNodeCount) {
  EventingStatus st;
  ASSERT_TRUE(st.UnmarshalJSON(R"({"apps":[],"num_eventing_nodes":3})"));
  EXPECT_EQ(st.NumEventingNodes, 3);
  EXPECT_TRUE(st.Functions.empty());

  // The first app has a scope of its own and is kept all the same. The second uses "Name" and
  // lacks the counts and flags, which must come out as zero and false.
  ASSERT_TRUE(st.UnmarshalJSON(
      R"({"apps":[{"composite_status":"deployed","name":"a","num_bootstrapping_nodes":1,"num_deployed_nodes":2,)"
      R"("deployment_status":true,"processing_status":true,"function_scope":{"bucket":"b","scope":"s"}},)"
      R"({"Name":"b","composite_status":"undeployed"}],"num_eventing_nodes":1})"));
  EXPECT_EQ(st.NumEventingNodes, 1);
  ASSERT_EQ(st.Functions.size(), 2u);
  // Compares all six members at once, including the change of order between name and status.
  EXPECT_EQ(st.Functions[0], (EventingFunctionState{"a", "deployed", 1, 2, true, true}));
  EXPECT_EQ(st.Functions[1], (EventingFunctionState{"b", "undeployed", 0, 0, false, false}));
}

}  // namespace
}  // namespace plover
