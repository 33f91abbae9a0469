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
#include "backup/internal/utils/crash/crash.h"
#include "backup/internal/utils/logging/setup/stderr.h"
#include "backup/internal/utils/messages.h"
#include "base/slog.h"
#include "plumelog/plumelog.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::ReadFile;

// Sets an environment variable (or unsets it with nullopt) for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An archive with one repository, the simulated cluster, and the process-wide settings a run
// changes, restored afterwards.
class RestoreStartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    out_ = "\n";
    ASSERT_TRUE(dir_.ok());
    Write(archive_ + "/.backup", R"({"version": 1})");
    Write(archive_ + "/repo/backup-meta.json", "{}");
    fs::create_directories(location_);
    utils::SetMessagesOutput([this](std::string_view text) { out_ += text; });
  }
  void TearDown() override {
    testutil::ResetCommandSettings(saved_default_);
  }

  static void Write(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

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

  std::string Log() const { return ReadFile(tmp_ + "/logs/restore.log"); }

  toolshed::testutil::ClusterSim sim_;
  testutil::TempDir dir_;
  const std::string archive_ = dir_.Path("arch");
  const std::string location_ = dir_.Path("location");
  const std::string tmp_ = dir_.Path("tmp");
  std::string out_;  // the messages output
  const base::slog::Logger saved_default_ = base::slog::Default();
};

TEST_F(RestoreStartUpTest, EachStepFailsWithItsOwnText) {
  const ScopedEnv no_ca(std::string(orvelle::auth::kCorvaneProdCertEnv), std::nullopt);
  const ScopedEnv quick("OV_REST_CLIENT_NUM_RETRIES", "1");
  struct Case {
    std::string name;
    std::function<void(RestoreOptions&)> change;
    std::string error;  // exact, or the start of it when it ends with "..."
  };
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
    out_ = "\n";
    const base::Error err = Restore(options);
    ASSERT_TRUE(err);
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

// The program itself: the failure on standard output only, status 1, the password masked.
TEST_F(RestoreStartUpTest, TheProgramFailsWithStatusOneAndMasksThePassword) {
  testutil::Program p(dir_.path(), {"restore", "-d", tmp_, "-c", sim_.Base(), "-u", "admin", "-p", "hunter2",
                                    "--password=hunter2", "-t", "2"});
  EXPECT_EQ(p.Wait(), 1);
  const std::string error =
      R"(could not parse target time: parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")";
  EXPECT_EQ(p.Stdout(), "Error: " + error + "\n");
  EXPECT_EQ(p.Stderr(), "") << "printed once";
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("(Cmd) restore -d " + tmp_ + " -c " + sim_.Base() +
                             " -u <ud>admin</ud> -p ***** --password=***** -t 2\n"));
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"could not restore\" err=\"could not parse target time: "));
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
