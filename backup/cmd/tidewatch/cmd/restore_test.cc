// The restore command's start-up in-process, against the simulated cluster manager and small
// archives on disk: the order of its steps, their failure texts and what reaches the user and the
// log file.
#include "backup/cmd/tidewatch/cmd/restore.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/cmd/tidewatch/cmd/commands.h"
#include "backup/cmd/tidewatch/cmd/testutil.h"
#include "backup/internal/orvelle/auth/corvane_cert.h"
#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/collections/mappings.h"
#include "backup/internal/value/stats.h"
#include "base/slog.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"
#include "toolshed/testutil/test_certs.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace fs = std::filesystem;
namespace collections = value::collections;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sets an environment variable (or unsets it with nullopt) for the test's lifetime.
class ScopedEnv {
 public:
  // The old value is copied into old_ before the variable changes, because the pointer getenv
  // returns may not survive setenv or unsetenv. An empty string is set as an empty value; nullopt
  // is what removes the variable.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  // Puts back the saved value, or unsets the variable if it did not exist before. Two guards on
  // one name unwind in reverse order of declaration: the later one restores the earlier one's
  // value, then the earlier one restores the original.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  // A copy would write the saved value back a second time, possibly over a newer setting, so each
  // change has exactly one owner.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // nullopt records that the variable was unset, which differs from set but empty.
  std::optional<std::string> old_;
};

// Statistics of a transfer that started at the epoch, so that their report is the same each time.
std::shared_ptr<value::ClusterStats> FixedStats() {
  // The clock answers 0 on each call, so two separately created objects print the same text. The
  // tests rely on this when they compare the output with the report of a fresh object.
  return value::NewClusterStats([] { return int64_t{0}; });
}

// A transfer that records its runs; it fails when told to.
class FakeTransfer : public transferable::Transferable {
 public:
  // The default fail is an empty base::Error, which counts as success.
  FakeTransfer(std::string name, std::vector<std::string>& runs, base::Error fail = {})
      : name_(std::move(name)), runs_(runs), fail_(std::move(fail)) {}
  base::Error Execute(plan::ProgressReporter* reporter) override {
    // The run is recorded before the result is returned, so a transfer that fails still appears in
    // the list. The suffix tells whether the caller passed a null reporter.
    runs_.push_back(name_ + (reporter ? " with a reporter" : " without a reporter"));
    return fail_;
  }
  std::string Name() const override { return name_; }
  std::shared_ptr<value::ClusterStats> Stats() override { return stats_; }

 private:
  std::string name_;
  // Refers to the list in TransferSetUp, which must therefore outlive the transfer.
  std::vector<std::string>& runs_;
  base::Error fail_;
  std::shared_ptr<value::ClusterStats> stats_ = FixedStats();
};

// What reached the transfers' set-up, and the transfers it answers with.
struct TransferSetUp {
  // Stays empty until the transfers' set-up is called, so a test can tell from it whether Restore
  // got that far.
  std::optional<transferable::ContinuousRestoreTransferableConfig> config;
  std::vector<std::string> runs;
  // The default answer is an empty list, with which Restore succeeds without running a transfer.
  // The function receives the TransferSetUp itself so that a replacement can hand its runs list to
  // the fakes.
  std::function<base::Result<Transferables>(TransferSetUp&)> answer = [](TransferSetUp&) { return Transferables(); };

  // The returned callback holds a pointer to this object, so the TransferSetUp must stay in place,
  // neither moved nor destroyed, while the environment is in use.
  RestoreEnvironment Env() {
    RestoreEnvironment env;
    env.new_transferables = [this](std::shared_ptr<orvelle::rest::Client> client,
                                   const transferable::ContinuousRestoreTransferableConfig& c) {
      EXPECT_TRUE(client);
      // Copied before answer runs, so the configuration is kept even when answer returns an error.
      config = c;
      return answer(*this);
    };
    // The bar draws into nothing; its text is the progress bar's own tests'.
    env.progress.write = [](std::string_view) { return base::Error(); };
    env.progress.tick = base::Duration(0);
    return env;
  }
};

// An archive with one repository, the simulated cluster, and the process-wide settings a run
// changes, restored afterwards.
class RestoreStartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    // The leading newline lets a check for "\nError: ..." match a whole line even when the error
    // is the first thing printed.
    out_ = "\n";
    ASSERT_TRUE(dir_.ok());
    Write(archive_ + "/.backup", R"({"version": 1})");
    Write(archive_ + "/repo/backup-meta.json", "{}");
    fs::create_directories(location_);
    // The callback writes into this fixture's out_, so it must not be called once the fixture is
    // gone.
    utils::SetMessagesOutput([this](std::string_view text) { out_ += text; });
  }
  void TearDown() override {
    testutil::ResetCommandSettings(saved_default_);
  }

  // Creates the parent directories first, since ofstream does not, and replaces a file that
  // already exists. A test can therefore overwrite the repository's settings after SetUp has
  // written "{}".
  static void Write(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  // Options with which a run succeeds against the fixture's archive and cluster. A failure case
  // then needs to spoil just the setting it is about.
  RestoreOptions Options() const {
    RestoreOptions o;
    o.archive = archive_;
    o.repo = "repo";
    o.cluster = sim_.Base();
    o.username = "admin";
    o.password = "hunter2";
    o.location = location_;
    o.target = "2025-03-07T14:05:09Z";
    o.tmp_dir = tmp_;
    return o;
  }

  std::string Log() const { return testutil::ReadFile(tmp_ + "/logs/restore.log"); }

  toolshed::testutil::ClusterSim sim_;
  // Must be declared before the three paths below: members are initialised in declaration order,
  // and their initialisers call dir_.Path.
  testutil::TempDir dir_;
  const std::string archive_ = dir_.Path("arch");
  const std::string location_ = dir_.Path("location");
  const std::string tmp_ = dir_.Path("tmp");
  std::string out_;  // the messages output
  // Taken when the fixture is constructed, before a run can install its own logger, so TearDown
  // has the earlier one to put back.
  const base::slog::Logger saved_default_ = base::slog::Default();
};

TEST_F(RestoreStartUpTest, EachStepFailsWithItsOwnText) {
  // Keeps the result of the TLS case independent of the environment the tests are run in.
  const ScopedEnv no_ca(std::string(orvelle::auth::kCorvaneProdCertEnv), std::nullopt);
  const ScopedEnv quick("OV_REST_CLIENT_NUM_RETRIES", "1");
  struct Case {
    std::string name;
    std::function<void(RestoreOptions&)> change;
    std::string error;  // exact, or the start of it when it ends with "..."
  };
  // Nothing listens on this port, so connecting to it fails without leaving the machine.
  const std::string closed = "http://127.0.0.1:" + std::to_string(toolshed::testutil::ClosedPort());
  for (const Case& c : std::vector<Case>{
           {"negative threads", [](RestoreOptions& o) { o.threads = -2; },
            "invalid number of threads -2: it must not be negative"},
           {"no target", [](RestoreOptions& o) { o.target = ""; },
            R"(could not parse target time: parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
           {"TLS without the root certificate", [](RestoreOptions& o) { o.cluster = "https://127.0.0.1:1"; },
            "could not create TLS config: the hosted service's root certificate is not configured: set "
            "OV_CORVANE_PROD_CA_FILE to its PEM file"},
           // A plain cluster address does not need the certificate: the run gets as far as the client.
           {"no cluster", [&](RestoreOptions& o) { o.cluster = closed; }, "could not create REST client: ..."},
           {"no archive", [&](RestoreOptions& o) { o.archive = dir_.Path("none"); }, "could not mount archive: ..."},
           // Both lists are checked before the repository is read.
           {"include", [](RestoreOptions& o) { o.include_data = "b,b.s"; o.repo = "none"; },
            "invalid include string, scope 'b.s' or parent is already included"},
           {"exclude", [](RestoreOptions& o) { o.exclude_data = "b.s.c,b.s"; o.repo = "none"; },
            "invalid exclude string, scope 'b.s' or parent is already excluded"},
           {"include syntax", [](RestoreOptions& o) { o.include_data = "b.s.c.d"; }, "invalid collection string ..."},
           {"repository", [](RestoreOptions& o) { o.repo = "none"; }, "..."},
           {"map-data", [](RestoreOptions& o) { o.map_data = "b.s"; }, "..."},
       }) {
    SCOPED_TRACE(c.name);
    RestoreOptions options = Options();
    c.change(options);
    // Drops the previous case's output, so that the check below cannot match an older error line.
    out_ = "\n";
    // Its config must still be empty after the run, which shows that the failure came before the
    // transfers' set-up.
    TransferSetUp never_reached;
    const base::Error err = Restore(options, never_reached.Env());
    EXPECT_FALSE(never_reached.config);
    ASSERT_TRUE(err);
    // "could not mount archive: ..." has 28 characters; dropping the last 3 leaves the
    // 25-character prefix to compare. A bare "..." leaves an empty prefix, which matches whatever
    // the message is, so those cases check that the run fails and reports it, not the wording.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(err.Message(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_TRUE(ErrorReported(err));
    // The simulator's version is newer than ours, which the client warns about once.
    EXPECT_THAT(out_, EndsWith("\nError: " + err.Message() + "\n")) << out_;
    EXPECT_THAT(Log(), HasSubstr("level=ERROR msg=\"could not restore\""));
  }
  EXPECT_THAT(Log(), Not(HasSubstr("hunter2")));
  // Mounted read-only, without the lock.
  EXPECT_FALSE(fs::exists(archive_ + "/lock.lk"));
}

TEST_F(RestoreStartUpTest, TheTransferGetsTheRunsConfiguration) {
  // The repository's own lists and switches, which the run overrides.
  Write(archive_ + "/repo/backup-meta.json",
        R"({"include_data": [{"bucket": "old"}], "exclude_data": [{"bucket": "old", "scope": "s"}],
            "auto_delete_collections": true, "auto_resolve_conflicts": false, "disable_eventing": true})");
  struct Case {
    std::string name;
    std::function<void(RestoreOptions&)> change;
    // The expected setting. The repository file says true, so false means that the mapping made
    // the run switch it off.
    bool auto_delete;
    bool duplicate_warning;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", [](RestoreOptions&) {}, true, false},
           // A bucket's default collection moved into another bucket keeps the target's collections.
           {"default collection into another bucket",
            [](RestoreOptions& o) { o.map_data = "b._default._default=c.s.c"; }, false, false},
           {"within a bucket", [](RestoreOptions& o) { o.map_data = "b.s1.c=b.s2.c"; }, true, false},
           {"two sources to one destination", [](RestoreOptions& o) { o.map_data = "b.s1=b.t,b.s2=b.t"; }, true, true},
       }) {
    SCOPED_TRACE(c.name);
    RestoreOptions options = Options();
    options.threads = 6;
    options.include_data = "b,c.s";
    // Opposes the repository's false, so the check below can tell which of the two won.
    options.auto_resolve_conflicts = true;
    options.force_updates = true;
    c.change(options);
    TransferSetUp setup;
    out_.clear();
    const base::Error err = Restore(options, setup.Env());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(setup.config);
    const transferable::ContinuousRestoreTransferableConfig& got = *setup.config;
    EXPECT_EQ(got.cluster_address, sim_.Base());
    EXPECT_TRUE(got.base_provider);
    EXPECT_EQ(got.repo, "repo");
    // The options set no range here, and the configuration carries these literal words.
    EXPECT_EQ(got.start, "start");
    EXPECT_EQ(got.end, "end");
    EXPECT_TRUE(got.archive);
    EXPECT_FALSE(got.tls_config);
    EXPECT_EQ(got.num_threads, 6);
    EXPECT_FALSE(got.obs_client);
    EXPECT_TRUE(got.force_updates);
    EXPECT_EQ(got.cs_mappings, collections::ParseCollectionStringMappings(options.map_data).value());
    EXPECT_FALSE(got.vbucket_filter);
    EXPECT_FALSE(got.regex_filter || got.ttl_filter || got.tombstone_filter || got.expired_filter);
    EXPECT_EQ(got.target, base::Time::Date(2025, 3, 7, 14, 5, 9));
    EXPECT_EQ(got.tmp_dir, tmp_);
    EXPECT_TRUE(got.lister);
    ASSERT_TRUE(got.backup_config);
    const value::BackupConfig& config = *got.backup_config;
    EXPECT_EQ(config.include_data, collections::ParseCollectionStrings("b,c.s").value());
    // Had the repository's list survived, scope "s" of bucket "old" would still be excluded.
    EXPECT_TRUE(config.exclude_data.empty()) << "replaced also when empty";
    // Neither the repository file nor this test asks for this.
    EXPECT_TRUE(config.create_missing_collections);
    EXPECT_TRUE(config.auto_resolve_conflicts);
    EXPECT_EQ(config.auto_delete_collections, c.auto_delete);
    EXPECT_TRUE(config.disable_eventing) << "the rest is the repository's";
    const std::string warning =
        "Warning: Multiple data sources have been mapped to the same destination; this may lead to some of the data "
        "not being restored due to conflicting keys\n";
    EXPECT_EQ(out_.find(warning) != std::string::npos, c.duplicate_warning) << out_;
    // The first and last positions are equal when the warning occurs once, and also when it is
    // absent, as both are then npos. The check therefore holds for the cases without a warning
    // too.
    EXPECT_EQ(out_.find(warning), out_.rfind(warning)) << "once";
  }
}

TEST_F(RestoreStartUpTest, TransfersRunInOrderEachFollowedByItsStatistics) {
  TransferSetUp setup;
  setup.answer = [](TransferSetUp& self) {
    Transferables t;
    t.push_back(std::make_unique<FakeTransfer>("first", self.runs));
    t.push_back(std::make_unique<FakeTransfer>("second", self.runs));
    return t;
  };
  ASSERT_FALSE(Restore(Options(), setup.Env()));
  EXPECT_EQ(setup.runs, (std::vector<std::string>{"first with a reporter", "second with a reporter"}));
  // Made from a new object, yet equal to what the fakes print, because of the fixed clock.
  const std::string report = FixedStats()->String();
  // Each report is printed between two newlines, so two in a row have an empty line between them.
  EXPECT_THAT(out_, EndsWith("\n" + report + "\n\n" + report + "\n"));

  // An empty list prints nothing.
  TransferSetUp none;
  // Clears the two reports above, which would otherwise make the last check fail.
  out_ = "\n";
  ASSERT_FALSE(Restore(Options(), none.Env()));
  EXPECT_THAT(out_, Not(HasSubstr(report)));
}

TEST_F(RestoreStartUpTest, AFailingTransferEndsTheLoopWithoutItsStatistics) {
  TransferSetUp setup;
  setup.answer = [](TransferSetUp& self) {
    Transferables t;
    t.push_back(std::make_unique<FakeTransfer>("first", self.runs, base::Error::New("boom")));
    // This one would succeed, so its absence from runs shows that the loop stopped at the first
    // error.
    t.push_back(std::make_unique<FakeTransfer>("second", self.runs));
    return t;
  };
  const base::Error err = Restore(Options(), setup.Env());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "could not execute transferable: boom");
  EXPECT_EQ(setup.runs, std::vector<std::string>{"first with a reporter"});
  EXPECT_THAT(out_, EndsWith("\nError: could not execute transferable: boom\n"));
  EXPECT_THAT(out_, Not(HasSubstr(FixedStats()->String())));

  // Here the set-up itself returns the error, which gets a different prefix from that of a failing
  // transfer.
  TransferSetUp refused;
  refused.answer = [](TransferSetUp&) -> base::Result<Transferables> {
    return std::unexpected(base::Error::New("no plan"));
  };
  EXPECT_EQ(Restore(Options(), refused.Env()).Message(), "could not create transferables: no plan");
}

// With the hosted service's authority configured, a TLS address gets past the TLS configuration;
// a plain one never reads the setting.
TEST_F(RestoreStartUpTest, ATLSAddressTakesTheConfiguredAuthority) {
  toolshed::testutil::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  const ScopedEnv ca(std::string(orvelle::auth::kCorvaneProdCertEnv), certs.Path("ca.pem"));
  const ScopedEnv quick("OV_REST_CLIENT_NUM_RETRIES", "1");
  RestoreOptions options = Options();
  // With a readable authority the TLS configuration succeeds, and the closed port moves the
  // failure on to the next step, the client.
  options.cluster = "https://127.0.0.1:" + std::to_string(toolshed::testutil::ClosedPort());
  TransferSetUp never_reached;
  const base::Error err = Restore(options, never_reached.Env());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("could not create REST client: "));

  // A file that is not there fails with the setting's own words, over TLS only.
  const ScopedEnv missing(std::string(orvelle::auth::kCorvaneProdCertEnv), dir_.Path("no-such.pem"));
  EXPECT_THAT(Restore(options, never_reached.Env()).Message(), StartsWith("could not create TLS config: "));
  options.cluster = "http://127.0.0.1:" + std::to_string(toolshed::testutil::ClosedPort());
  // The setting still names the missing file, yet the failure is the client's, so the plain
  // address did not touch it.
  EXPECT_THAT(Restore(options, never_reached.Env()).Message(), StartsWith("could not create REST client: "));
}

TEST(UsesTLSTest, OnlyTheTLSSchemes) {
  for (const auto& [address, tls] : std::vector<std::pair<std::string, bool>>{
           {"https://h:18091", true}, {"orvelles://h1,h2", true}, {"http://h:8091", false}, {"orvelle://h", false},
           {"h:8091", false}, {"", false}, {"HTTPS://h", false}, {"ftp://h", false}}) {
    EXPECT_EQ(UsesTLS(address), tls) << address;
  }
}

// The program itself: the failure on standard output only, status 1, the password masked.
TEST_F(RestoreStartUpTest, TheProgramFailsWithStatusOneAndMasksThePassword) {
  // No target is given, so the run stops at parsing it. The password appears both as a separate
  // argument and joined by "=", since each form has to be masked.
  testutil::Program p(dir_.path(), {"restore", "-d", tmp_, "-c", sim_.Base(), "-u", "admin", "-p", "hunter2",
                                    "--password=hunter2", "-t", "2"});
  EXPECT_EQ(p.Wait(), 1);
  const std::string error =
      R"(could not parse target time: parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")";
  // The whole output can be compared here: the run ends before a client exists that could print
  // its version warning.
  EXPECT_EQ(p.Stdout(), "Error: " + error + "\n");
  EXPECT_EQ(p.Stderr(), "") << "printed once";
  const std::string log = Log();
  // The mask has five asterisks for a seven-letter password, so it does not give away the length.
  // The user name stays readable between its tags.
  EXPECT_THAT(log, HasSubstr("(Cmd) restore -d " + tmp_ + " -c " + sim_.Base() +
                             " -u <ud>admin</ud> -p ***** --password=***** -t 2\n"));
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"could not restore\" err=\"could not parse target time: "));
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
