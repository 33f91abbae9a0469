// The tidewatch program run as a child process: what reaches standard output and standard error,
// and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/cmd/tidewatch/cmd/testutil.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Program;
using testutil::TempDir;

// Runs the program with chosen arguments, each time in a fresh temporary directory, waits for it
// to exit and checks the status and the captured output. The cases reach steadily deeper into
// start-up: help text, refused flags, a cluster that cannot be reached, then a simulated cluster
// that answers the node lookup. Only the last test needs the simulator.
TEST(ProgramTest, HelpOnStandardOutputWithStatusZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"backup", "-h"}}) {
    TempDir dir;
    Program p(dir.path(), args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), 0);
    // The empty list is tested first, so args[0] is never read from it. Both {} and {"--help"}
    // expect the program's own help, {"backup", "-h"} the subcommand's.
    EXPECT_THAT(p.Stdout(), HasSubstr(args.empty() || args[0] != "backup" ? "Continuous backup backup agent/restore worker"
                                                                          : "The path to the backup directory"));
    EXPECT_EQ(p.Stderr(), "");
  }
}

TEST(ProgramTest, RefusalsPrintErrorOnStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  // The port case supplies -b, so the missing required flag cannot be what is refused. The last
  // case passes the short -t, yet the message names the long flag.
  for (const Case& c : std::vector<Case>{
           {{"backup"}, "Error: required flag(s) \"backup-path\" not set\n"},
           {{"backup", "-b", "/s", "--stats-port", "x"}, "Error: Could not convert: --stats-port = x\n"},
           {{"restore", "-t", "x"}, "Error: Could not convert: --threads = x\n"},
       }) {
    TempDir dir;
    Program p(dir.path(), c.args);
    EXPECT_EQ(p.Wait(), 1) << c.stderr_text;
    EXPECT_EQ(p.Stderr(), c.stderr_text);
    EXPECT_EQ(p.Stdout(), "") << "no usage text and nothing logged: " << c.stderr_text;
  }
}

TEST(ProgramTest, NoClusterFailsWithStatusOneAndNoSecretInTheLog) {
  TempDir dir;
  const std::string address = "127.0.0.1:" + std::to_string(toolshed::testutil::ClosedPort());
  // The password appears in three spellings: a separate argument, joined with "=", and attached to
  // the short flag. Masking has to recognise each one.
  Program p(dir.path(), {"backup", "-b", dir.Path("staging"), "-l", address, "-u", "admin", "-p", "hunter2",
                         "--password=hunter2", "-phunter2"},
            {"OV_REST_CLIENT_NUM_RETRIES=1"});
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.Stdout(), err = p.Stderr();
  EXPECT_THAT(err, HasSubstr("(Cmd) backup -b " + dir.Path("staging") + " -l " + address +
                             " -u <ud>admin</ud> -p ***** --password=***** -p*****\n"));
  EXPECT_THAT(err, HasSubstr("(Cmd) PID is "));
  EXPECT_THAT(err, EndsWith("\nError: failed to create client: failed to bootstrap client: failed to connect to any "
                            "host(s) from the connection string, check the logs for more details\n"));
  // Structured records go to standard output as text lines.
  EXPECT_THAT(out, HasSubstr("level=WARN msg=\"failed to bootstrap client, will retry\""));
  // The command line is logged to standard error and the structured records to standard output, so
  // both are searched.
  EXPECT_THAT(out + err, Not(HasSubstr("hunter2")));
}

TEST(ProgramTest, ListenerModesAreCheckedAfterTheNodeUUID) {
  toolshed::testutil::ClusterSim sim;
  ASSERT_TRUE(sim.ok());
  struct Case {
    std::vector<std::string> modes;
    std::string error;
  };
  // Matching is case-sensitive, an omitted mode arrives as an empty string, and two values valid
  // alone are refused together.
  for (const Case& c : std::vector<Case>{
           {{"--ipv4", "Off", "--ipv6", "off"},
            "Error: invalid option for 'ipv4': 'Off' expected values [required, optional, off]\n"},
           {{"--ipv4", "optional"}, "Error: invalid option for 'ipv6': '' expected values [required, optional, off]\n"},
           {{"--ipv4", "off", "--ipv6", "off"}, "Error: both --ipv4 and --ipv6 cannot be set to off\n"},
       }) {
    TempDir dir;
    std::vector<std::string> args{"backup", "-b", dir.path(), "-l", sim.ConnStr()};
    args.insert(args.end(), c.modes.begin(), c.modes.end());
    Program p(dir.path(), args);
    EXPECT_EQ(p.Wait(), 1) << c.error;
    EXPECT_THAT(p.Stderr(), EndsWith("\n" + c.error));
  }
  // One lookup per case shows that the modes were judged after it. Count before the run below adds
  // another.
  EXPECT_EQ(sim.Requests("/pools/default").size(), 3u);

  TempDir dir;
  // The only node listed is not this one; the modes passed are valid, leaving the lookup as the
  // failure.
  sim.Script("/pools/default", {{{"status", 200}, {"body", R"({"nodes":[{"thisNode":false,"nodeUUID":"a"}]})"}}});
  Program p(dir.path(), {"backup", "-b", dir.path(), "-l", sim.ConnStr(), "--ipv4", "optional", "--ipv6", "off"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Stderr(), EndsWith("\nError: could not get this node's UUID: could not find this node\n"));
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
