/*
 * Runs the collection both in process and as the real program against locations it builds itself,
 * then opens the resulting zips and checks entry names, contents, modes, messages and errors. A
 * fixture holds what the tests share: a scratch location and temporary directory, the captured
 * messages output and a fake runner for system commands. Most tests lay out a location first, run
 * the command, and compare the zip with the record files on disk or with expectations computed
 * from sequence numbers. The real program is started as a child process, so it uses neither the
 * fake runner nor the captured output and is checked through its exit status, its streams and the
 * files it leaves.
 */
#include "backup/cmd/tidewatch/cmd/collect_logs.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "backup/cmd/tidewatch/cmd/testutil.h"
#include "backup/cmd/tidewatch/cmd/ziptest.h"
#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "backup/internal/utils/crash/crash.h"
#include "backup/internal/utils/logging/setup/stderr.h"
#include "backup/internal/utils/messages.h"
#include "backup/internal/value/bucket.h"
#include "base/slog.h"
#include "base/slog_capture.h"
#include "plumelog/plumelog.h"
#include "standin/vorrik/writer/stager.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace fs = std::filesystem;
namespace sw = standin::vorrik::writer;
namespace destinations = continuous::destinations;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ziptest::ReadFile;

// The value counts nanoseconds, so adding a seqno moves the time by that many nanoseconds and each
// seqno keeps a distinct expected time.
constexpr uint64_t kCAS0 = 1'700'000'000'000'000'000;  // CAS of seqno 0: November 2023
const value::BucketUUID kLedger{"ledger-orders", "0f1e2d"};
const value::BucketUUID kShop{"acme-orders", "77aa"};
const value::BucketUUID kZoo{"zoo-sample", "99"};  // listed after the others

// The time expected for the document of this seqno. It holds because BackUp gives document s the
// CAS kCAS0 + s; both must change together.
std::string TimeOf(uint64_t seqno) { return destinations::CASTime(kCAS0 + seqno).Format(base::kRFC3339Nano); }

// Gives 40 lower-case digits for the 20 digest bytes. The zero padding matters: byte 0x0a must
// become "0a", or the text would be shorter than the 40 digits the tests match.
std::string Sha1Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

// The entries below the top folder, which every entry must lie in; the folder's name is checked.
std::vector<ziptest::Entry> BelowTopFolder(std::vector<ziptest::Entry> entries) {
  // Stays empty until the first entry sets it; later entries are compared with that one.
  std::string top;
  for (ziptest::Entry& e : entries) {
    const std::size_t slash = e.name.find('/');
    EXPECT_NE(slash, std::string::npos) << e.name;
    if (top.empty()) top = e.name.substr(0, slash);
    EXPECT_EQ(e.name.substr(0, slash), top) << "one top folder for all";
    // For a name without a slash, npos + 1 wraps to 0 and the name stays whole, so the expectation
    // above reports it and the loop goes on.
    e.name = e.name.substr(slash + 1);
  }
  // An empty zip fails here too, as top is then still empty. The time has '_' where RFC 3339 has
  // ':', in the zone offset as well.
  EXPECT_TRUE(RE2::FullMatch(top, R"(tidewatch-collect-logs-\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d(\.\d{1,9})?(Z|[+-]\d\d_\d\d))"))
      << top;
  return entries;
}

// The pointer refers into entries, so the vector must outlive it. Null comes back after a failure
// has been recorded.
const ziptest::Entry* Find(const std::vector<ziptest::Entry>& entries, std::string_view name) {
  for (const ziptest::Entry& e : entries)
    if (e.name == name) return &e;
  ADD_FAILURE() << "no entry " << name;
  return nullptr;
}
// A missing entry yields an empty string, with the failure already recorded by Find, so a test can
// go on to its other comparisons without a null check.
std::string DataOf(const std::vector<ziptest::Entry>& entries, std::string_view name) {
  const ziptest::Entry* e = Find(entries, name);
  return e ? e->data : "";
}

// A backup location written by the backup engine's own code (ActionBackup over generations staged
// by the storage engine's stand-in), a temporary directory with a restore log, and the
// process-wide settings that a command run changes, restored afterwards.
class CollectLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this mask a file created as 0660 would end up as 0600, so the mode check in the first
    // test can tell whether the mode was set regardless of the mask.
    old_umask_ = ::umask(077);  // the zip's mode must not depend on it
    auto s = sw::ScratchStager::New();
    ASSERT_TRUE(s) << s.error().Message();
    scratch_.emplace(std::move(*s));
    location_ = scratch_->Root() + "/location";
    tmp_ = scratch_->Root() + "/tmp";
    fs::create_directories(location_);
    fs::create_directories(tmp_ + "/logs");
    // The "<ud>" tags mark what redaction must hash. The redaction test looks for the digests of
    // "alice", "ledger-orders" and "bob" in this text, so the two must stay in step.
    std::ofstream(tmp_ + "/logs/restore.log") << "(Cmd) restore -u <ud>alice</ud> -p *****\n"
                                              << "restoring <ud>ledger-orders</ud> and <ud>bob</ud>, done\n";
    utils::SetMessagesOutput([this](std::string_view text) { out_ += text; });
    env_.sysinfo_runner = [this](std::string_view command) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      commands_.emplace_back(command);
      // One command fails so that the tests see how a failure appears in the report; the other
      // commands echo their own text.
      if (command == "uptime") return std::unexpected(base::Error::New("failed to run 'uptime': not here"));
      return fmt::format("ran {}", command);
    };
  }
  void TearDown() override {
    testutil::ResetCommandSettings(saved_default_);
    ::umask(old_umask_);
  }

  // Backs up generation `gen` of (bucket, vb, uuid) holding the documents first..last, as `node`.
  void BackUp(const value::BucketUUID& bucket, uint16_t vb, uint64_t uuid, std::vector<sw::FailoverEntry> failovers,
              uint64_t gen, uint64_t first, uint64_t last, const std::string& node) {
    // Stages the documents as a generation, reads back the metadata of that staged generation and
    // hands both to ActionBackup. A failing ASSERT leaves this helper alone, not the calling test,
    // which then continues with an incomplete location.
    const sw::VBucketUUID at{bucket, vb, uuid};
    std::vector<sw::Document> docs;
    for (uint64_t s = first; s <= last; ++s)
      docs.push_back({.seqno = s, .key = fmt::format("key-{}", s), .cas = kCAS0 + s, .value = "v"});
    ASSERT_FALSE((*scratch_)->AppendDocuments(at, 1, docs));
    const sw::GenerationMetadata meta{.kvstore_uuid = "kv", .failovers = std::move(failovers), .manifest_uid = 1,
                                      .collections = {{.collection_id = 8, .name = "c"}}, .scopes = {{0, "_default"}}};
    const uint64_t tables[] = {1};
    base::Result<std::string> dir = (*scratch_)->StageGeneration(at, gen, meta, tables);
    ASSERT_TRUE(dir) << dir.error().Message();
    base::Result<continuous::vorrik::Metadata> md = continuous::vorrik::ReadMetadata(*dir + "/metadata");
    ASSERT_TRUE(md) << md.error().Message();
    destinations::Backup b{.generation_id = gen, .max_cas = md->max_cas, .failover_table = md->failover_table,
                           .open_collections = md->open_collections, .scopes = md->scopes,
                           .manifest_uid = md->manifest_uid};
    // The files are described from the metadata just read, so their sizes and seqno ranges are
    // those of the staged files and not values repeated by hand.
    for (const continuous::vorrik::FileMetadata& f : md->files)
      b.files.push_back({.our_id = f.id, .path = *dir + "/" + f.Filename(), .size = f.size,
                         .range = {f.low_seqno, f.high_seqno}});
    b.range = {first, last};
    // The info is a fixture member because the backup holds a pointer to it, which must stay valid
    // through ActionBackup. The id starts at 1 again for each call.
    file_ids_.our_id = 1;
    b.file_ids = &file_ids_;
    base::Result<destinations::FilesystemDest> dest = destinations::NewFilesystemDest(std::nullopt, bucket, location_, node);
    ASSERT_TRUE(dest) << dest.error().Message();
    base::Error err = dest->ActionBackup(base::Context::Background(), vb, uuid, b);
    ASSERT_FALSE(err) << err.Message();
  }

  // The on-disk layout is location, bucket, vBucket, vBucket UUID, node; for example
  // "<location>/<bucket>/0/12/node-a/metadata.json".
  std::string RecordPath(const value::BucketUUID& bucket, uint16_t vb, uint64_t uuid, const std::string& node) const {
    return fmt::format("{}/{}/{}/{}/{}/metadata.json", location_, bucket.String(), vb, uuid, node);
  }
  // The entry a vBucket UUID's records become: each node's metadata.json, keyed by node.
  std::string RecordsEntry(const value::BucketUUID& bucket, uint16_t vb, uint64_t uuid,
                           const std::vector<std::string>& nodes) const {
    // Built as text rather than through a JSON library, so the comparison also covers the bytes of
    // each record and the order of the nodes, which is the order given by the caller.
    std::string out = "{";
    for (const std::string& node : nodes) {
      std::string record = ReadFile(RecordPath(bucket, vb, uuid, node));
      // One trailing newline is dropped, since the record sits inside an object in the zip entry.
      if (record.ends_with('\n')) record.pop_back();
      // The size is 1 while out holds just the opening brace, so the first node gets no comma.
      out += fmt::format("{}\"{}\":{}", out.size() > 1 ? "," : "", node, record);
    }
    return out + "}";
  }

  // Two buckets. ledger-orders vBucket 0: UUID 12 on node-a (seqnos 1-20 in two generations), a
  // failover to UUID 7 on node-b (21-30), and UUID 300 on node-c (21-30) with a table of its own,
  // whose point has the same range as 7's failover point; vBucket 1 has no data. acme-orders:
  // UUID 5 on node-a.
  void MakeLocation() {
    // The two generations of UUID 12 adjoin, 1-10 and 11-20, and are expected to come out as one
    // point with the range 1-20.
    BackUp(kLedger, 0, 12, {{12, 0}}, 1, 1, 10, "node-a");
    BackUp(kLedger, 0, 12, {{12, 0}}, 2, 11, 20, "node-a");
    // The failover table lists the newest entry first: UUID 7 starts at seqno 21, right after the
    // 20 where UUID 12 ends. That link is what joins the two into one history.
    BackUp(kLedger, 0, 7, {{7, 21}, {12, 0}}, 3, 21, 30, "node-b");
    BackUp(kLedger, 0, 300, {{300, 0}}, 4, 21, 30, "node-c");
    // A vBucket directory with no UUID in it is valid and must give two empty lists, not an error.
    fs::create_directories(location_ + "/" + kLedger.String() + "/1");
    BackUp(kShop, 0, 5, {{5, 0}}, 1, 1, 5, "node-a");
  }

  std::string ZipPath() const { return tmp_ + "/tidewatch-collect-logs.zip"; }
  CollectLogsOptions Options() const { return {.location = location_, .tmp_dir = tmp_}; }

  mode_t old_umask_ = 0;
  std::optional<sw::ScratchStager> scratch_;
  // Lent by pointer to the backup built in BackUp.
  destinations::FileIDsInfo file_ids_;
  std::string location_, tmp_;
  std::string out_;  // the messages output
  CollectLogsEnvironment env_;
  std::mutex mu_;
  std::vector<std::string> commands_;  // guarded by mu_
  // Initialised when the fixture is constructed, before a test body can replace the default
  // logger, so TearDown has the earlier one to put back.
  const base::slog::Logger saved_default_ = base::slog::Default();
};

TEST_F(CollectLogsTest, ZipsRecordsBranchPointsHistoriesSystemInfoAndLogs) {
  MakeLocation();
  base::Error err = CollectLogs(Options(), env_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out_, fmt::format("Logs collection finished, logs are located in \"{}\"\n", ZipPath()));

  struct stat st{};
  ASSERT_EQ(::stat(ZipPath().c_str(), &st), 0);
  // The mask 07777 keeps the permission bits together with the set-id and sticky bits and drops
  // the file type.
  EXPECT_EQ(st.st_mode & 07777, 0660);
  // An independent reader tests the archive's integrity, so the check does not rest on the library
  // that wrote it.
  EXPECT_EQ(std::system(("unzip -tqq " + ZipPath()).c_str()), 0);
  for (const ziptest::HeaderTimes& t : ziptest::DosTimes(ZipPath())) {
    EXPECT_EQ(t.central, 0u);
    EXPECT_EQ(t.local, 0u);
  }

  const std::vector<ziptest::Entry> entries = BelowTopFolder(ziptest::ReadZip(ZipPath()));
  for (const ziptest::Entry& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  // Buckets in name order; within a bucket the vBuckets' entries may interleave, but each
  // vBucket's come in order: its UUIDs as listed (by name), then the two lists.
  const std::vector<std::string> names = ziptest::Names(entries);
  // Three entries for acme-orders, seven for ledger-orders (five in vBucket 0, two in vBucket 1)
  // and three logs make 13.
  ASSERT_EQ(names.size(), 13u);
  // beer is the prefix of the acme-orders entries, which come first because "acme" sorts before
  // "ledger".
  const std::string beer = kShop.String() + "/0/", t0 = kLedger.String() + "/0/", t1 = kLedger.String() + "/1/";
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 3),
              ElementsAre(beer + "5.json", beer + "branch_points.json", beer + "history_points.json"));
  std::vector<std::string> vb0, vb1;
  // Positions 3 to 9 are the seven ledger-orders entries. Splitting them by vBucket removes the
  // interleaving that depends on thread timing but keeps the order within each vBucket. A stray
  // name lands in vb1 and fails its exact match.
  for (std::size_t i = 3; i < 10; ++i) (names[i].starts_with(t0) ? vb0 : vb1).push_back(names[i]);
  // The UUIDs are sorted as text, which puts "300" between "12" and "7".
  EXPECT_THAT(vb0, ElementsAre(t0 + "12.json", t0 + "300.json", t0 + "7.json", t0 + "branch_points.json",
                               t0 + "history_points.json"));
  EXPECT_THAT(vb1, ElementsAre(t1 + "branch_points.json", t1 + "history_points.json"));
  EXPECT_THAT(std::vector(names.end() - 3, names.end()),
              ElementsAre("system_info.log", "restore.log", "collect-logs.log"));

  EXPECT_EQ(DataOf(entries, beer + "5.json"), RecordsEntry(kShop, 0, 5, {"node-a"}));
  EXPECT_EQ(DataOf(entries, t0 + "12.json"), RecordsEntry(kLedger, 0, 12, {"node-a"}));
  EXPECT_EQ(DataOf(entries, t0 + "7.json"), RecordsEntry(kLedger, 0, 7, {"node-b"}));

  // Largest range first; at equal ranges the failover point last.
  EXPECT_EQ(DataOf(entries, t0 + "branch_points.json"),
            fmt::format(R"([{{"Node":"node-c","UUID":300,"Type":2,"Range":{{"start":21,"end":30}},)"
                        R"("TimeEstimate":{{"Start":"{0}","End":"{0}"}},"FailoverTable":[{{"seqno":0,"uuid":300}}]}},)"
                        R"({{"Node":"node-b","UUID":7,"Type":1,"Range":{{"start":21,"end":30}},)"
                        R"("TimeEstimate":{{"Start":"{0}","End":"{0}"}},)"
                        R"("FailoverTable":[{{"seqno":21,"uuid":7}},{{"seqno":0,"uuid":12}}]}},)"
                        R"({{"Node":"node-a","UUID":12,"Type":2,"Range":{{"start":1,"end":20}},)"
                        R"("TimeEstimate":{{"Start":"{1}","End":"{2}"}},"FailoverTable":[{{"seqno":0,"uuid":12}}]}}])",
                        TimeOf(30), TimeOf(10), TimeOf(20)));
  // Two histories, in no fixed order: 12 then its failover to 7, and 300 alone.
  const nlohmann::json histories = nlohmann::json::parse(DataOf(entries, t0 + "history_points.json"));
  // Dumping parsed objects gives comparable text whatever the key order in the entry, as
  // nlohmann::json keeps object keys sorted. The set removes the dependence on the order of the
  // histories.
  std::set<std::string> got;
  for (const nlohmann::json& h : histories) got.insert(h.dump());
  // The first history spans the failover: 1-20 under UUID 12, then 21-30 under UUID 7, with times
  // from the first generation's seqno 10 to the last one's 30.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(
                       nlohmann::json::parse(fmt::format(
                           R"({{"Points":[{{"UUID":12,"Node":"node-a","Range":{{"start":1,"end":20}}}},)"
                           R"({{"UUID":7,"Node":"node-b","Range":{{"start":21,"end":30}}}}],)"
                           R"("TimeRange":{{"Start":"{}","End":"{}"}}}})",
                           TimeOf(10), TimeOf(30)))
                           .dump(),
                       nlohmann::json::parse(fmt::format(
                           R"({{"Points":[{{"UUID":300,"Node":"node-c","Range":{{"start":21,"end":30}}}}],)"
                           R"("TimeRange":{{"Start":"{0}","End":"{0}"}}}})",
                           TimeOf(30)))
                           .dump()));
  // Having no points must give an empty array, not null or a missing entry.
  EXPECT_EQ(DataOf(entries, t1 + "branch_points.json"), "[]");
  EXPECT_EQ(DataOf(entries, t1 + "history_points.json"), "[]");

  // The report from the given runner, without the archive-directory listing.
  const std::string info = DataOf(entries, "system_info.log");
  EXPECT_THAT(info, StartsWith(std::string(78, '=') + "\nSystem Info\nuname -a\n" + std::string(78, '=') +
                               "\nran uname -a\n"));
  // The error text stands where the command's output would be, and the report goes on after it.
  EXPECT_THAT(info, HasSubstr("\nUptime\nuptime\n" + std::string(78, '=') + "\nfailed to run 'uptime': not here\n"));
  EXPECT_THAT(info, HasSubstr("\nls -lRai\nls -lRai \n" + std::string(78, '=') + "\n<skipped>\n"));
  // The skipped listing must not reach the runner at all; its placeholder in the report alone
  // would not show that.
  for (const std::string& c : commands_) EXPECT_THAT(c, ::testing::Not(StartsWith("ls ")));

  EXPECT_EQ(DataOf(entries, "restore.log"), ReadFile(tmp_ + "/logs/restore.log"));
  // This command's log as it was when copied: the start lines and the gathering so far.
  const std::string log = DataOf(entries, "collect-logs.log");
  EXPECT_THAT(log, HasSubstr("(Cmd) PID is "));
  EXPECT_THAT(log, HasSubstr("msg=\"writing file to zip\""));
  EXPECT_THAT(log, HasSubstr("msg=\"collecting sysinfo\""));
  EXPECT_THAT(log, HasSubstr("msg=\"copying file into zip\""));
  // The file on disk keeps growing after it was copied, so the entry has to be a prefix of it
  // rather than equal.
  EXPECT_THAT(ReadFile(tmp_ + "/logs/collect-logs.log"), StartsWith(log));
}

// SetUp leaves the location existing but without buckets. That is a success, unlike a location
// that does not exist.
TEST_F(CollectLogsTest, AnEmptyLocationGivesTheReportAndTheLogsAlone) {
  ASSERT_FALSE(CollectLogs(Options(), env_));
  EXPECT_THAT(ziptest::Names(BelowTopFolder(ziptest::ReadZip(ZipPath()))),
              ElementsAre("system_info.log", "restore.log", "collect-logs.log"));
}

// Every "<ud>" run of a redacted entry must be a digest.
void ExpectOnlyDigestsTagged(const std::string& name, const std::string& data) {
  // The piece is a view of data that moves past each match. The lazy ".+?" ends a run at the
  // nearest closing tag; a greedy one would swallow everything between the first and last tags on
  // a line.
  re2::StringPiece input(data);
  std::string run;
  while (RE2::FindAndConsume(&input, R"(<ud>(.+?)</ud>)", &run))
    EXPECT_TRUE(RE2::FullMatch(run, "[0-9a-f]{40}")) << name << ": " << run;
}

TEST_F(CollectLogsTest, RedactionHashesUserDataAndNeverWritesTheSalt) {
  MakeLocation();
  struct Case {
    std::string salt;
    std::string warning;
  };
  // Covers a salt given by the user, whose digests can be computed here, and a generated one,
  // where the test can check just the form and consistency of the digests.
  for (const Case& c : {Case{"pepper-8d1f-salt", ""},
                        Case{"", "Warning: Automatically generating salt. This will make it difficult to cross "
                                 "reference logs\n"}}) {
    SCOPED_TRACE(c.salt.empty() ? "generated salt" : "given salt");
    // The output accumulates across runs, so the second case would otherwise also see the first
    // one's messages.
    out_.clear();
    CollectLogsOptions options = Options();
    options.redact = true;
    options.salt = c.salt;
    base::Error err = CollectLogs(options, env_);
    ASSERT_FALSE(err) << err.Message();
    const std::string redacted = tmp_ + "/redacted-tidewatch-collect-logs.zip";
    // With redaction the "Logs collection finished" line is absent: the exact match would fail if
    // it were printed as well.
    EXPECT_EQ(out_, fmt::format("Starting log redaction\n{}Log redaction succeeded, logs are located in \"{}\"\n",
                                c.warning, redacted));

    // The copy's entries lie below a top folder of its own, each the source's entry of that name.
    const std::vector<ziptest::Entry> source = ziptest::ReadZip(ZipPath());
    const std::vector<ziptest::Entry> copy = ziptest::ReadZip(redacted);
    ASSERT_EQ(copy.size(), source.size());
    // Digests are SHA-1 of the salt followed by the value. The salt's own hash follows the same
    // rule with the salt as the value, hence the salt twice. A generated salt is unknown, so its
    // hash is taken from the first entry below.
    std::string hashed_salt = c.salt.empty() ? "" : Sha1Hex(c.salt + c.salt);
    for (std::size_t i = 0; i < copy.size(); ++i) {
      // Comparing by index also requires the copy to keep the source's entry order.
      EXPECT_EQ(copy[i].name, "redacted-tidewatch-collect-logs/" + source[i].name);
      const std::string first_line = copy[i].data.substr(0, copy[i].data.find('\n') + 1);
      ASSERT_TRUE(RE2::FullMatch(first_line, "Hash of the salt used to redact the file: [0-9a-f]{40}\n")) << first_line;
      // The line ends in 40 digits and a newline, 41 characters, so the digest starts at size -
      // 41.
      if (hashed_salt.empty()) hashed_salt = first_line.substr(first_line.size() - 41, 40);
      EXPECT_EQ(first_line, "Hash of the salt used to redact the file: " + hashed_salt + "\n") << "one salt for all";
      ExpectOnlyDigestsTagged(copy[i].name, copy[i].data);
    }

    // Names in the copy carry two folders, the copy's own and then the source's timestamped one,
    // so the prefix is assembled from both.
    const std::string top = "redacted-tidewatch-collect-logs/" + source.front().name.substr(0, source.front().name.find('/') + 1);
    const std::string restore_log = DataOf(copy, top + "restore.log");
    const std::string log = DataOf(copy, top + "collect-logs.log");
    EXPECT_THAT(log, ::testing::Not(HasSubstr("ledger-orders"))) << "bucket names in the log are user data";
    if (!c.salt.empty()) {
      // The tags stay in place around the digest, while the already masked password is left as it
      // was.
      EXPECT_THAT(restore_log, HasSubstr("-u <ud>" + Sha1Hex(c.salt + "alice") + "</ud> -p *****\n"));
      EXPECT_THAT(restore_log, HasSubstr("<ud>" + Sha1Hex(c.salt + "ledger-orders") + "</ud> and <ud>" +
                                         Sha1Hex(c.salt + "bob") + "</ud>, done\n"));
      for (const std::string& zip : {ZipPath(), redacted}) {
        // Raw bytes would show the salt in headers or stored data; the loop below searches the
        // inflated entries, where compression could have hidden it from this search.
        EXPECT_THAT(ReadFile(zip), ::testing::Not(HasSubstr(c.salt))) << zip;
        for (const ziptest::Entry& e : ziptest::ReadZip(zip))
          EXPECT_THAT(e.name + e.data, ::testing::Not(HasSubstr(c.salt))) << zip << ": " << e.name;
      }
    }
  }
}

TEST_F(CollectLogsTest, FailuresAreLoggedPrintedAndReturned) {
  struct Case {
    std::string name;
    // Called after the location, logs and options have been reset, so each case breaks exactly one
    // thing in an otherwise good setup.
    std::function<void(const std::string& location, const std::string& tmp, CollectLogsOptions&)> arrange;
    std::string error;  // the returned error begins so
    bool zip_written;
  };
  const std::vector<Case> cases = {
      {"restore log missing",
       [](const std::string&, const std::string& tmp, CollectLogsOptions&) { fs::remove(tmp + "/logs/restore.log"); },
       "could not generate zip: could not copy restore log into zip: could not open file to copy into zip: open ",
       true},
      {"bucket without vBuckets",
       [](const std::string& location, const std::string&, CollectLogsOptions&) {
         // The bucket directory exists but holds no vBucket directory, so the vBucket count is
         // zero.
         fs::create_directories(location + "/empty-b0");
       },
       "could not generate zip: could not number of vBuckets for bucket \"empty-b0\": found 0 vBucket dirs with a "
       "max number of 0",
       true},
      {"vBucket UUID without a record",
       [](const std::string& location, const std::string&, CollectLogsOptions&) {
         // The directories go down to the node, but there is no metadata.json in the last one.
         fs::create_directories(location + "/b-1/0/9/node-a");
       },
       "could not generate zip: could not collect info for bucket \"b-1\": could not gather info for vBucket 0: could "
       "not get node metadata for UUID 9: ",
       true},
      {"no location",
       [](const std::string& location, const std::string&, CollectLogsOptions& o) { o.location = location + "/nowhere"; },
       "could not generate zip: could not list buckets in location: could not read backup location: ", false},
      {"no temporary directory",
       [](const std::string& location, const std::string&, CollectLogsOptions& o) { o.tmp_dir = location + "/file/tmp"; }, "could not setup logging: ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(location_);
    fs::create_directories(location_);
    // A regular file as a path component makes "<location>/file/tmp" impossible to create. In the
    // other cases it lies beside the buckets, where it must be passed over and not taken for one.
    std::ofstream(location_ + "/file") << "in the way";
    // Without removing the earlier case's zip, the check that no zip was written would find the
    // old one. The log is removed likewise, so that a message found in it comes from this run.
    fs::remove(ZipPath());
    fs::remove(tmp_ + "/logs/collect-logs.log");
    std::ofstream(tmp_ + "/logs/restore.log") << "restore\n";
    out_.clear();
    CollectLogsOptions options = Options();
    c.arrange(location_, tmp_, options);

    base::Error err = CollectLogs(options, env_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(c.error));
    EXPECT_EQ(out_, "could not collect logs: " + err.Message() + "\n");
    if (c.zip_written) {
      // Kept, readable, with what was written before the failure; the failure is in the log.
      ziptest::ReadZip(ZipPath());
      EXPECT_THAT(ReadFile(tmp_ + "/logs/collect-logs.log"), HasSubstr("msg=\"could not collect logs\""));
    } else {
      EXPECT_FALSE(fs::exists(ZipPath()));
    }
    // Each run sets up process-wide logging, so its state is cleared before the next case.
    plumelog::ResetForTesting();
  }
}

TEST_F(CollectLogsTest, AFailingZipWriterStopsTheGatherers) {
  // More vBuckets than gathering threads, all waiting to hand over when the writer gives up: the
  // directories 7 and 07 both read as UUID 7, and the zip refuses its entry name a second time.
  BackUp(kLedger, 0, 7, {{7, 0}}, 1, 1, 10, "node-a");
  const std::string bucket_dir = location_ + "/" + kLedger.String();
  // The two directory names differ on disk but yield the same entry name, "0/7.json". The first is
  // written and the second makes the writer fail.
  fs::copy(bucket_dir + "/0/7", bucket_dir + "/0/07", fs::copy_options::recursive);
  constexpr int kVBuckets = 256;
  // Starts at 1 because vBucket 0 already holds the clashing pair. The others each have one good
  // record, so the writer's is the only failure arranged.
  for (int vb = 1; vb < kVBuckets; ++vb) {
    fs::create_directories(fmt::format("{}/{}", bucket_dir, vb));
    fs::copy(bucket_dir + "/0/7", fmt::format("{}/{}/7", bucket_dir, vb), fs::copy_options::recursive);
  }
  fs::create_directories(location_ + "/" + kZoo.String() + "/0");  // never reached
  base::slog::Capture capture;
  // GenerateZip is called directly, as CollectLogs would install logging of its own in place of
  // this capture.
  base::slog::SetDefault(capture.logger());

  base::Error err = GenerateZip(location_, tmp_, ZipPath(), env_);
  ASSERT_TRUE(err);
  // The full match proves that the writer's error is returned by itself, without the "could not
  // collect info for bucket" wrapping that a gatherer's failure would have.
  EXPECT_TRUE(RE2::FullMatch(err.Message(),
                             R"(error whilst draining write queue: could not create file "tidewatch-collect-logs-[^/"]+/)"
                             R"(ledger-orders-0f1e2d/0/7\.json" in zip: file already exists)"))
      << err.Message();
  EXPECT_THAT(capture.Text(), HasSubstr("level=ERROR msg=\"error whilst draining write queue\""));
  EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr(kZoo.String())));
  // The report is made after the buckets, so an empty command list shows that the collection
  // stopped at the failure.
  EXPECT_TRUE(commands_.empty()) << "no system information after the failure";

  // The zip holds what the writer wrote before it failed, the first record of UUID 7 among it.
  const std::vector<ziptest::Entry> entries = BelowTopFolder(ziptest::ReadZip(ZipPath()));
  // Which other vBuckets were written before the failure depends on thread timing, so just the one
  // certain entry is required.
  EXPECT_THAT(ziptest::Names(entries), ::testing::Contains(kLedger.String() + "/0/7.json"));
}

// The program itself, its system report's network commands pointed at this machine.
const std::vector<std::string> kLoopbackHosts = {
    "OV_SYSINFO_NTP_SERVER=127.0.0.1", "OV_SYSINFO_DAYTIME_SERVER=127.0.0.1", "OV_SYSINFO_DNS_SERVER=127.0.0.1"};
constexpr std::string_view kProgramSalt = "e2e-salt-5c9b71";

// A zip's bytes, and its entries' names and contents.
std::string Everything(const std::string& zip) {
  // The raw bytes come first and the inflated contents after them, so a single search covers text
  // that compression would conceal.
  std::string all = ReadFile(zip);
  for (const ziptest::Entry& e : ziptest::ReadZip(zip)) all += e.name + "\n" + e.data;
  return all;
}

TEST_F(CollectLogsTest, TheProgramRedactsAndEndsWithStatusZero) {
  MakeLocation();
  // The program runs the real system commands here, which is why the hosts they contact are set
  // through its environment.
  testutil::Program p(scratch_->Root(),
                      {"collect-logs", "-l", location_, "-d", tmp_, "--redact", "--salt", std::string(kProgramSalt)},
                      kLoopbackHosts);
  ASSERT_EQ(p.Wait(), 0) << p.Stdout() << p.Stderr();
  const std::string redacted = tmp_ + "/redacted-tidewatch-collect-logs.zip";
  // No salt warning is expected, since a salt is given.
  EXPECT_EQ(p.Stdout(), "Starting log redaction\nLog redaction succeeded, logs are located in \"" + redacted + "\"\n");
  EXPECT_EQ(p.Stderr(), "");
  for (const std::string& zip : {ZipPath(), redacted}) {
    EXPECT_EQ(std::system(("unzip -tqq " + zip).c_str()), 0) << zip;
    EXPECT_THAT(Everything(zip), ::testing::Not(HasSubstr(kProgramSalt))) << zip;
  }

  const std::vector<ziptest::Entry> entries = BelowTopFolder(ziptest::ReadZip(ZipPath()));
  EXPECT_EQ(entries.size(), 13u);
  EXPECT_EQ(DataOf(entries, kLedger.String() + "/0/12.json"), RecordsEntry(kLedger, 0, 12, {"node-a"}));
  // The value is a separate argument here; the failing test below passes it in the "--salt=" form,
  // so both spellings must be masked.
  EXPECT_THAT(DataOf(entries, "collect-logs.log"),
              HasSubstr("(Cmd) collect-logs -l " + location_ + " -d " + tmp_ + " --redact --salt *****\n"));
  const std::string info = DataOf(entries, "system_info.log");
  // The hosts from the environment have to appear in the command text itself, which shows that the
  // variables reached the report.
  EXPECT_THAT(info, HasSubstr("\nntpdate -q 127.0.0.1 || nc 127.0.0.1 13 || netcat 127.0.0.1 13\n"));
  EXPECT_THAT(info, HasSubstr("\ndig @127.0.0.1 '127.0.0.1'\n"));
}

TEST_F(CollectLogsTest, TheProgramFailsWithStatusOne) {
  fs::remove(tmp_ + "/logs/restore.log");
  testutil::Program p(scratch_->Root(),
                      {"collect-logs", "-l", location_, "-d", tmp_, "--salt=" + std::string(kProgramSalt)},
                      kLoopbackHosts);
  EXPECT_EQ(p.Wait(), 1);
  const std::string error =
      "could not generate zip: could not copy restore log into zip: could not open file to copy into zip: open " +
      tmp_ + "/logs/restore.log: no such file or directory";
  // The same error goes to both streams with different prefixes: the command's own message on
  // standard output and the root command's "Error: " on standard error.
  EXPECT_EQ(p.Stdout(), "could not collect logs: " + error + "\n");
  EXPECT_EQ(p.Stderr(), "Error: " + error + "\n");
  const std::string log = ReadFile(tmp_ + "/logs/collect-logs.log");
  EXPECT_THAT(log, HasSubstr("(Cmd) collect-logs -l " + location_ + " -d " + tmp_ + " --salt=*****\n"));
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"could not collect logs\""));
  // The failure leaves a partial zip and a complete log, and the salt must be absent from both.
  EXPECT_THAT(Everything(ZipPath()) + log, ::testing::Not(HasSubstr(kProgramSalt)));
}

TEST(TopFolderName, TheStartTimeWithoutColons) {
  struct Case {
    base::Time started;
    std::string name;
  };
  // The zone cases start from 14:05:09 UTC. One hour east gives 15_05_09, and 120 million
  // nanoseconds shorten to ".12". An offset of -19800 seconds is -05:30 and gives 08_35_09, and a
  // single nanosecond needs all nine digits.
  for (const Case& c : {
           Case{base::Time::Date(2025, 3, 7, 14, 5, 9), "tidewatch-collect-logs-2025-03-07T14_05_09Z"},
           Case{base::Time::Date(2025, 3, 7, 14, 5, 9, 120'000'000).In(3600),
                "tidewatch-collect-logs-2025-03-07T15_05_09.12+01_00"},
           Case{base::Time::Date(2025, 3, 7, 14, 5, 9, 1).In(-5 * 3600 - 1800),
                "tidewatch-collect-logs-2025-03-07T08_35_09.000000001-05_30"},
       }) {
    EXPECT_EQ(TopFolderName(c.started), c.name);
  }
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
