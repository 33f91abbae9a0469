/*
 * Tests the tidewatch command line and the helpers of the backup command. Parse drives the root
 * command with recording runners, so option values, refusals and help texts are checked without
 * starting an agent. RunBackupTasks runs on real threads with FakeTasks, whose tasks end only on a
 * failure, a cancellation or a stop call, so a missed shutdown step shows up as a hang.
 * GetNodeUUID talks through a REST client to a simulated cluster whose replies can be scripted.
 */
#include "backup/cmd/tidewatch/cmd/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "backup/cmd/tidewatch/cmd/root.h"
#include "backup/cmd/tidewatch/cmd/testutil.h"
#include "base/slog_capture.h"
#include "toolshed/testutil/cluster_sim.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace rest = toolshed::orvelle::rest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The command line parsed in-process, the backup body replaced by one that records its options.
struct Parsed {
  base::Error err;
  // Set only by its runner, so an empty optional means that the command body was not called; the
  // two below work the same way.
  std::optional<BackupOptions> backup;
  std::optional<RestoreOptions> restore;
  std::optional<CollectLogsOptions> collect_logs;
  std::string out;
};

// Runs one command line and returns what came of it. The runners return no error, so err comes
// from the root command itself. They write through a reference to p, which is why they must not be
// used after this function returns.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tidewatch");
  Parsed p;
  Runners runners{
      .backup = [&](const BackupOptions& o) { p.backup = o; return base::Error(); },
      .restore = [&](const RestoreOptions& o) { p.restore = o; return base::Error(); },
      .collect_logs = [&](const CollectLogsOptions& o) { p.collect_logs = o; return base::Error(); },
  };
  std::ostringstream out;
  p.err = RunRootCommand(args, runners, out);
  p.out = out.str();
  return p;
}

// The defaults come from a line with just the required flag; the loop then checks that three
// spellings of one command line give the same options.
TEST(RootCommandTest, BackupOptionsLongShortAndDefaults) {
  Parsed defaults = Parse({"backup", "-b", "/staging"});
  ASSERT_FALSE(defaults.err) << defaults.err.Message();
  ASSERT_TRUE(defaults.backup);
  EXPECT_EQ(defaults.backup->local_host, "127.0.0.1:8091");
  EXPECT_EQ(defaults.backup->backup_path, "/staging");
  EXPECT_EQ(defaults.backup->stats_port, 0);
  EXPECT_EQ(defaults.backup->username, "");
  // Empty and not "off": parsing accepts absent interface flags, and GetListenerMode is where an
  // empty value is refused.
  EXPECT_EQ(defaults.backup->ipv4, "");
  EXPECT_EQ(defaults.backup->ipv6, "");

  // Short flags with separate values, long flags with and without "=", and short flags with the
  // value attached. The trailing words of the second line must be ignored.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"backup", "-l", "10.0.0.1:9000", "-u", "admin", "-p", "pw", "-b", "/s", "-s", "9124", "--ipv4", "required",
            "--ipv6", "off"},
           {"backup", "--local-host=10.0.0.1:9000", "--username", "admin", "--password=pw", "--backup-path", "/s",
            "--stats-port", "9124", "--ipv4=required", "--ipv6=off", "ignored", "positional"},
           // A flag given twice keeps its last value.
           {"backup", "-l", "other:1", "-l", "10.0.0.1:9000", "-uadmin", "-ppw", "-b/s", "-s9124", "--ipv4",
            "required", "--ipv6", "off"},
       }) {
    Parsed p = Parse(args);
    ASSERT_FALSE(p.err) << p.err.Message();
    ASSERT_TRUE(p.backup);
    EXPECT_EQ(p.backup->local_host, "10.0.0.1:9000");
    EXPECT_EQ(p.backup->username, "admin");
    EXPECT_EQ(p.backup->password, "pw");
    EXPECT_EQ(p.backup->backup_path, "/s");
    EXPECT_EQ(p.backup->stats_port, 9124);
    EXPECT_EQ(p.backup->ipv4, "required");
    EXPECT_EQ(p.backup->ipv6, "off");
  }
}

// A refused line has to give an error that names the cause, leave the runner uncalled and print
// nothing.
TEST(RootCommandTest, RefusedCommandLinesDoNotRunTheBackup) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The stats port is a uint16_t: 65536 is one above its maximum of 65535 and -1 is below zero, so
  // neither may wrap round to a valid port. The line that ends in "-b" lacks the flag's value.
  for (const Case& c : std::vector<Case>{
           {{"backup"}, R"(required flag(s) "backup-path" not set)"},
           {{"backup", "-l", "x:1", "-s", "1"}, R"(required flag(s) "backup-path" not set)"},
           {{"backup", "-b", "/s", "-s", "65536"}, "--stats-port"},
           {{"backup", "-b", "/s", "-s", "-1"}, "--stats-port"},
           {{"backup", "-b", "/s", "--no-such-flag"}, "--no-such-flag"},
           {{"backup", "-b"}, "--backup-path"},
           {{"no-such-command"}, "no-such-command"},
       }) {
    Parsed p = Parse(c.args);
    EXPECT_FALSE(p.backup) << c.args.back();
    ASSERT_TRUE(p.err) << c.args.back();
    EXPECT_THAT(p.err.Message(), HasSubstr(c.error));
    EXPECT_EQ(p.out, "") << "no usage text on errors";
  }
  // The loop matched part of the message; here it is compared whole, so nothing may be added
  // around it.
  EXPECT_EQ(Parse({"backup"}).err.Message(), R"(required flag(s) "backup-path" not set)");
}

// A line without arguments counts as a request for help: no error, and the same text as --help.
TEST(RootCommandTest, HelpTexts) {
  Parsed root = Parse({});
  EXPECT_FALSE(root.err);
  EXPECT_THAT(root.out, StartsWith("Continuous backup backup agent/restore worker\n"));
  EXPECT_THAT(root.out, HasSubstr("Run the backup agent"));
  EXPECT_THAT(root.out, HasSubstr("Run a continuous backup restore"));
  EXPECT_THAT(root.out, HasSubstr("collect-logs"));
  EXPECT_EQ(Parse({"--help"}).out, root.out);

  Parsed backup = Parse({"backup", "--help"});
  EXPECT_FALSE(backup.err);
  // Help takes precedence over the missing --backup-path, and the runner is not called.
  EXPECT_FALSE(backup.backup);
  for (const char* text : {"-l,--local-host TEXT=127.0.0.1:8091", "The address of the local cluster",
                           "The username to authenticate to the cluster with",
                           "The password to authenticate to the cluster with",
                           "Sets whether the service should use the IPv4 interface. Valid options are [required, "
                           "optional, off]",
                           "Sets whether the service should use the IPv6 interface. Valid options are [required, "
                           "optional, off]",
                           "The path to the backup directory", "-s,--stats-port UINT=0", "The port to expose stats on"}) {
    EXPECT_THAT(backup.out, HasSubstr(text));
  }
}

// A bare "restore" parses without error, so no restore flag is required at this level; the
// defaults are one thread, empty strings and both switches off.
TEST(RootCommandTest, RestoreOptionsLongShortAndDefaults) {
  Parsed defaults = Parse({"restore"});
  ASSERT_FALSE(defaults.err) << defaults.err.Message();
  ASSERT_TRUE(defaults.restore);
  const RestoreOptions& d = *defaults.restore;
  EXPECT_EQ(d.threads, 1);
  for (const std::string* text : {&d.archive, &d.repo, &d.cluster, &d.username, &d.password, &d.location, &d.target,
                                  &d.tmp_dir, &d.exclude_data, &d.include_data, &d.map_data}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_FALSE(d.auto_resolve_conflicts);
  EXPECT_FALSE(d.force_updates);

  // The value of --map-data itself contains "=": only the first "=" of "--map-data=b=c" separates
  // flag and value, which gives "b=c". The two switches come in opposite order, which must not
  // matter.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"restore", "-a", "/arch", "-r", "repo", "-t", "4", "-c", "http://h:8091", "-u", "admin", "-p", "pw", "-l",
            "/loc", "-T", "2025-01-01T00:00:00Z", "-d", "/tmp/r", "--exclude-data", "b.s", "--include-data", "b",
            "--map-data", "b=c", "--auto-resolve-conflicts", "--force-updates", "ignored"},
           {"restore", "--archive=/arch", "--repo", "repo", "--threads=4", "--cluster", "http://h:8091",
            "--username=admin", "--password", "pw", "--location=/loc", "--target", "2025-01-01T00:00:00Z",
            "--tmp-dir=/tmp/r", "--exclude-data=b.s", "--include-data=b", "--map-data=b=c", "--force-updates",
            "--auto-resolve-conflicts"},
       }) {
    Parsed p = Parse(args);
    ASSERT_FALSE(p.err) << p.err.Message();
    ASSERT_TRUE(p.restore);
    const RestoreOptions& o = *p.restore;
    EXPECT_EQ(o.archive, "/arch");
    EXPECT_EQ(o.repo, "repo");
    EXPECT_EQ(o.threads, 4);
    EXPECT_EQ(o.cluster, "http://h:8091");
    EXPECT_EQ(o.username, "admin");
    EXPECT_EQ(o.password, "pw");
    EXPECT_EQ(o.location, "/loc");
    EXPECT_EQ(o.target, "2025-01-01T00:00:00Z");
    EXPECT_EQ(o.tmp_dir, "/tmp/r");
    EXPECT_EQ(o.exclude_data, "b.s");
    EXPECT_EQ(o.include_data, "b");
    EXPECT_EQ(o.map_data, "b=c");
    EXPECT_TRUE(o.auto_resolve_conflicts);
    EXPECT_TRUE(o.force_updates);
  }
  // A negative count reaches the command, which refuses it with its own words.
  Parsed negative = Parse({"restore", "-t", "-3"});
  // The "-3" has to be taken as the value of -t, though it begins like a flag.
  ASSERT_TRUE(negative.restore) << negative.err.Message();
  EXPECT_EQ(negative.restore->threads, -3);
}

TEST(RootCommandTest, RestoreRefusalsAndHelp) {
  // Thread counts must be whole numbers, so "x" and "1.5" fail conversion. The last two cases give
  // a restore flag to another command, which must not know it.
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"restore", "-t", "x"}, "Could not convert: --threads = x"},
           {{"restore", "--threads=1.5"}, "Could not convert: --threads = 1.5"},
           {{"restore", "--no-such-flag"}, "--no-such-flag"},
           // The options are the restore's own.
           {{"backup", "-b", "/s", "--archive", "/a"}, "--archive"},
           {{"collect-logs", "--force-updates"}, "--force-updates"},
       }) {
    Parsed p = Parse(args);
    EXPECT_FALSE(p.restore) << error;
    ASSERT_TRUE(p.err) << error;
    EXPECT_THAT(p.err.Message(), HasSubstr(error));
  }

  // Every option with its type and default, in the order of registration.
  Parsed help = Parse({"restore", "--help"});
  EXPECT_FALSE(help.restore);
  // Offset of the last match. Searching from it makes the test fail when an option moves ahead of
  // the one listed before it.
  std::size_t at = 0;
  for (const char* text : {
           "-a,--archive TEXT", "Path to the backup archive", "-r,--repo TEXT", "Repository name",
           "-t,--threads INT=1", "Number of threads to use for restore", "-c,--cluster TEXT", "Cluster to restore to",
           "-u,--username TEXT", "Username to use for the restore", "-p,--password TEXT",
           "Password to use for the restore", "-l,--location TEXT", "Path to continuous backup location",
           "-T,--target TEXT", "Target time to restore to", "-d,--tmp-dir TEXT",
           "Temporary directory to use for restore", "--exclude-data TEXT", "A collection string to exclude",
           "--include-data TEXT", "A collection string to include", "--map-data TEXT",
           "Allows remapping scopes/collections", "--auto-resolve-conflicts",
           "All collection/scope conflicts will be ignored and everything will be mapped by name. Use only if "
           "certain that all buckets/scopes/collections to be restored serve the same purpose as in the cluster.",
           "--force-updates",
           "By default conflict resolution is used so that backup data does not overwrite more recent data. Specify "
           "this option to force backup data to overwrite newer data."}) {
    const std::size_t found = help.out.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << " after offset " << at << " in\n" << help.out;
    at = found;
  }
}

// One spelling puts --redact before the salt and one after it, since a switch must not swallow the
// argument behind it.
TEST(RootCommandTest, CollectLogsOptions) {
  Parsed defaults = Parse({"collect-logs"});
  ASSERT_FALSE(defaults.err) << defaults.err.Message();
  ASSERT_TRUE(defaults.collect_logs);
  EXPECT_EQ(defaults.collect_logs->location, "");
  EXPECT_EQ(defaults.collect_logs->tmp_dir, "");
  EXPECT_FALSE(defaults.collect_logs->redact);
  EXPECT_EQ(defaults.collect_logs->salt, "");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"collect-logs", "-l", "/loc", "-d", "/tmp/x", "--redact", "--salt", "s4lt"},
           {"collect-logs", "--location=/loc", "--tmp-dir", "/tmp/x", "--salt=s4lt", "--redact"},
       }) {
    Parsed p = Parse(args);
    ASSERT_FALSE(p.err) << p.err.Message();
    ASSERT_TRUE(p.collect_logs);
    EXPECT_EQ(p.collect_logs->location, "/loc");
    EXPECT_EQ(p.collect_logs->tmp_dir, "/tmp/x");
    EXPECT_TRUE(p.collect_logs->redact);
    EXPECT_EQ(p.collect_logs->salt, "s4lt");
  }

  Parsed help = Parse({"collect-logs", "--help"});
  EXPECT_FALSE(help.collect_logs);
  for (const char* text : {"-l,--location TEXT", "Path to continuous backup location", "-d,--tmp-dir TEXT",
                           "Temporary directory that was used for a restore. Also used as temporary space of "
                           "collecting the logs",
                           "--redact", "Produces a redacted copy of the logs", "--salt TEXT",
                           "Provide salt to be used for redaction. If none provided it will be automatically "
                           "generated"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  EXPECT_THAT(Parse({"collect-logs", "--no-such-flag"}).err.Message(), HasSubstr("--no-such-flag"));
}

// Near misses are refused: a capital letter, an empty string, a trailing space and another word.
TEST(ListenerModeTest, OnlyTheThreeExactValues) {
  EXPECT_EQ(GetListenerMode("ipv4", "off"), rest::server::ListenerModeSkip);
  EXPECT_EQ(GetListenerMode("ipv4", "optional"), rest::server::ListenerModeTry);
  EXPECT_EQ(GetListenerMode("ipv6", "required"), rest::server::ListenerModeMust);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ipv4", "Off"}, {"ipv6", ""}, {"ipv4", "required "}, {"ipv6", "must"}}) {
    auto mode = GetListenerMode(name, value);
    ASSERT_FALSE(mode) << value;
    // The value is quoted unchanged, so the trailing space of "required " is visible in the
    // message.
    EXPECT_EQ(mode.error().Message(),
              "invalid option for '" + name + "': '" + value + "' expected values [required, optional, off]");
  }
}

// The port and the scheme must be dropped, and so must the brackets of an IPv6 literal:
// "[::1]:8091" gives "::1". A text with a scheme other than http is parsed as it is, without a
// second prefix.
TEST(LocalHostTest, HostNameWithAndWithoutScheme) {
  for (const auto& [text, host] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:8091", "127.0.0.1"},
           {"localhost:8091", "localhost"},
           {"node1.example", "node1.example"},
           {"[::1]:8091", "::1"},
           {"http://10.1.2.3:8091", "10.1.2.3"},
           {"orvelle://h:8091", "h"},
       }) {
    auto url = ParseLocalHost(text);
    ASSERT_TRUE(url) << text << ": " << url.error().Message();
    EXPECT_EQ(url->Hostname(), host) << text;
  }
  // A port must consist of digits, and "%zz" is not a valid percent escape, so both texts have to
  // be refused.
  EXPECT_FALSE(ParseLocalHost("h:99999x"));
  EXPECT_FALSE(ParseLocalHost("http://%zz"));
}

// Fake tasks: the watcher and the manager wait for their context unless told to fail; the server
// serves until stopped, unless told to fail.
struct FakeTasks {
  // Set these before calling Tasks(): the watcher and manager errors are copied there, while the
  // other two are read when the server or the stop call runs.
  base::Error watcher_err, manager_err, server_err, stop_err;
  // Atomic because the watcher's and the manager's threads can both stop the server in one run.
  std::atomic<int> stops{0};
  // Separate from the run's context: the fake server reacts to stop_server and not to
  // cancellation, so a run that forgets to stop it would not return.
  std::pair<base::Context, base::CancelFunc> stopped = base::WithCancel(base::Context::Background());

  BackupTasks Tasks() {
    const auto loop = [](base::Error err) {
      return [err](const base::Context& ctx) {
        if (err) return err;
        ctx.Wait();
        return ctx.Err();
      };
    };
    return {
        .watcher = loop(watcher_err),
        .manager = loop(manager_err),
        .server = [this] {
          if (server_err) return server_err;
          stopped.first.Wait();
          return base::Error();
        },
        .stop_server = [this](const base::Context&) {
          ++stops;
          // Releases the server even when stop_err is set, so the case with a failing stop can
          // still end.
          stopped.second();
          return stop_err;
        },
    };
  }
};

TEST(BackupTasksTest, AFailingTaskEndsTheRunWithItsError) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    std::function<void(FakeTasks&)> setup;
    std::string error;
    std::vector<std::string> logged;
    // Expected calls of stop_server. When the manager fails it stops the server and cancels; the
    // watcher then returns "context canceled" and stops it again, which makes 2. When the server
    // fails it makes no stop call itself, but the cancelled watcher and manager make one each,
    // again 2.
    int stops;
  };
  // The first failure is certain in each case, because the other tasks wait until it has been
  // recorded and the server stopped or the context cancelled.
  for (const Case& c : std::vector<Case>{
           {"manager", [&](FakeTasks& t) { t.manager_err = boom; }, "manager failed: boom",
            {R"(level=ERROR msg="manager failed" err=boom)",
             R"(level=ERROR msg="bucket watcher failed" err="context canceled")"},
            2},
           {"watcher", [&](FakeTasks& t) { t.watcher_err = boom; }, "bucket watcher failed: boom",
            {R"(level=ERROR msg="bucket watcher failed" err=boom)",
             R"(level=ERROR msg="manager failed" err="context canceled")"},
            2},
           {"server", [&](FakeTasks& t) { t.server_err = boom; }, "stats server failed: boom",
            {R"(level=ERROR msg="stats server failed" err=boom)",
             R"(level=ERROR msg="manager failed" err="context canceled")",
             R"(level=ERROR msg="bucket watcher failed" err="context canceled")"},
            2},
           {"stop fails", [&](FakeTasks& t) { t.manager_err = boom; t.stop_err = base::Error::New("stuck"); },
            "manager failed: boom", {R"(level=ERROR msg="could not stop stats server" err=stuck)"}, 2},
       }) {
    FakeTasks fake;
    c.setup(fake);
    base::slog::Capture log;
    // The task threads have ended when this returns, so the log and the counter no longer change
    // below.
    base::Error err = RunBackupTasks(fake.Tasks(), log.logger());
    EXPECT_EQ(err.Message(), c.error) << c.name;
    // The wrapping must keep the original error reachable and not just its text.
    EXPECT_TRUE(base::Is(err, boom)) << c.name;
    for (const std::string& line : c.logged) EXPECT_THAT(log.Text(), HasSubstr(line + "\n")) << c.name;
    EXPECT_EQ(fake.stops, c.stops) << c.name;
  }
}

// Gives each test its own simulated cluster and a loopback client connected to it. The client is
// declared last, so it is destroyed before the simulator and the log it was built with.
class NodeUUIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // client_ without a check.
    ASSERT_TRUE(sim_.ok());
    auto client = rest::NewClient({.connection_string = sim_.ConnStr(),
                                   .provider = std::make_shared<FixedProvider>(),
                                   .connection_mode = rest::ConnectionModeLoopback,
                                   .logger = log_.logger()});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }

  class FixedProvider : public rest::Provider {
   public:
    base::Result<rest::Credentials> GetCredentials(std::string_view) override { return rest::Credentials{"a", "b"}; }
    std::string GetUserAgent() override { return "tidewatch-test"; }
  };

  toolshed::testutil::ClusterSim sim_;
  base::slog::Capture log_;
  std::unique_ptr<rest::Client> client_;
};

TEST_F(NodeUUIDTest, TheNodeMarkedThisNode) {
  auto uuid = GetNodeUUID(*client_);
  ASSERT_TRUE(uuid) << uuid.error().Message();
  EXPECT_EQ(*uuid, testutil::SimNodeUUID(sim_.port()));
  auto requests = sim_.Requests("/pools/default");
  // One call must cost one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");

  // Node "a" is not marked and is passed over; "b" and "c" both are, and the first of them wins.
  // The unknown key "other" must not upset the decoding.
  sim_.Script("/pools/default", {{{"status", 200},
                                  {"body", R"({"nodes":[{"thisNode":false,"nodeUUID":"a"},{"thisNode":true,)"
                                           R"("nodeUUID":"b","other":1},{"thisNode":true,"nodeUUID":"c"}]})"}}});
  EXPECT_EQ(GetNodeUUID(*client_), "b");
}

TEST_F(NodeUUIDTest, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The object without "nodes" and the bare null both decode without error to an empty list. A
  // marked node without "nodeUUID" keeps the empty string, which is refused as a name, and so are
  // ".." and "../x", which would lead out of the directory they are joined to.
  for (const Case& c : std::vector<Case>{
           {200, R"({"nodes":[{"thisNode":false,"nodeUUID":"a"}]})", "could not find this node"},
           {200, R"({"nodes":[]})", "could not find this node"},
           {200, R"({})", "could not find this node"},
           {200, "null", "could not find this node"},
           {200, "{not json", "failed to unmarshal response: invalid character"},
           {200, R"({"nodes":[{"thisNode":true}]})", R"(this node's UUID "" cannot name a directory)"},
           {200, R"({"nodes":[{"thisNode":true,"nodeUUID":"../x"}]})", R"(this node's UUID "../x" cannot name)"},
           {200, R"({"nodes":[{"thisNode":true,"nodeUUID":".."}]})", R"(this node's UUID ".." cannot name)"},
           {404, "no", "failed to execute request to /pools/default: "},
       }) {
    sim_.Script("/pools/default", {{{"status", c.status}, {"body", c.body}}});
    auto uuid = GetNodeUUID(*client_);
    ASSERT_FALSE(uuid) << c.body;
    // Only the start is compared, since in some cases the rest of the text comes from the decoder
    // or the REST client.
    EXPECT_THAT(uuid.error().Message(), StartsWith(c.error)) << c.body;
  }
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
