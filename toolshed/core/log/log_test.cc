#include "toolshed/core/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace toolshed::core::log {
namespace {

using Args = std::vector<std::string>;

TEST(MaskAndUserTagDROMELArguments, CommandLines) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--username", "bob", "-p", "pw"}, "--username <ud>bob</ud> -p *****"},
      {{"restore", "--archive", "/data", "-u", "bob", "--password", "pw", "-k", "key1"},
       "restore --archive /data -u <ud>bob</ud> --password ***** -k <ud>key1</ud>"},
      // A user-data flag in the last place tags nothing.
      {{"backup", "--username"}, "backup --username"},
      // The value after a user-data flag is tagged whatever it looks like.
      {{"-u", "-p", "x"}, "-u <ud>-p</ud> x"},
      // Long flags match only when equal; short ones by prefix, and then tag the next element.
      {{"--usernames", "bob"}, "--usernames bob"},
      {{"-ufoo", "bar"}, "-ufoo <ud>bar</ud>"},
      {{"--filter-keys", "^a", "--filter-values", "v", "--km-key-url", "awskms://k"},
       "--filter-keys <ud>^a</ud> --filter-values <ud>v</ud> --km-key-url <ud>awskms://k</ud>"},
      // Attached values of secret flags.
      {{"--password=pw", "--obj-secret-access-key=a=b"}, "--password=***** --obj-secret-access-key=*****"},
      {{"-ppw", "-p=pw"}, "-p***** -p*****"},
      {{"--p", "pw", "--passphrase", "pp", "--km-secret-access-key", "s"},
       "--p ***** --passphrase ***** --km-secret-access-key *****"},
      {{"--passwordx", "pw"}, "--passwordx pw"},
      // A secret flag in the last place masks nothing.
      {{"collect-logs", "-p"}, "collect-logs -p"},
      // Our own rules: a secret that begins with "-" is still masked and not read as a flag, and
      // the redaction salt of collect-logs is a secret.
      {{"-p", "-secret", "-u", "bob"}, "-p ***** -u <ud>bob</ud>"},
      {{"--password", "--p", "pw"}, "--password ***** pw"},
      {{"collect-logs", "--redact", "--salt", "s3cr3t"}, "collect-logs --redact --salt *****"},
      {{"collect-logs", "--salt=s3cr3t"}, "collect-logs --salt=*****"},
      // Outer white space of the joined text goes, inner stays.
      {{" \tbackup", "a b ", "\xc2\xa0"}, "backup a b"},
  };
  for (const Case& c : cases) {
    const Args before = c.args;
    EXPECT_EQ(MaskAndUserTagDROMELArguments(c.args), c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(c.args, before);
  }
}

TEST(ArgumentLists, TagAndMaskSeparately) {
  const std::vector<std::string_view> tag = {"--name"}, mask = {"-s"};
  const Args args = {"--name", "x", "-s", "--name", "-sy"};
  EXPECT_EQ(UserTagArguments(args, tag), (Args{"--name", "<ud>x</ud>", "-s", "--name", "<ud>-sy</ud>"}));
  EXPECT_EQ(MaskArguments(args, mask), (Args{"--name", "x", "-s", "*****", "-s*****"}));
  EXPECT_EQ(MaskAndUserTagArguments(args, tag, mask), "--name <ud>x</ud> -s ***** <ud>-sy</ud>");
}

}  // namespace
}  // namespace toolshed::core::log
