/*
 * Checks the salted hashing of "<ud>" runs at two levels. The stream tests feed text in pieces of
 * several sizes and compare the result with fixed digests and with a regular-expression model, so
 * a mistake at a chunk boundary shows as a difference. The archive tests write real zips into a
 * temporary folder, run the redactor and read its copy back, checking names, contents, times and
 * permissions. Their fixture collects warnings in a vector, so that messages can be asserted like
 * any other result.
 */
#include "backup/internal/keelmaster/redactor/redactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backup/internal/keelmaster/redactor/stream.h"
#include "backup/internal/utils/messages.h"
#include "plumelog/plumelog.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::keelmaster::redactor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The high half of a byte comes first, so 0x3b gives "3b" and a 20-byte SHA-1 gives 40 digits.
std::string Hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out.append({kHex[digest[i] >> 4], kHex[digest[i] & 0xf]});
  return out;
}

// The redaction as the pattern "(<ud>)(.+?)(</ud>)" gives it on each line, through RE2 and
// OpenSSL's one-shot SHA1, independently of the streaming code. Counts the unbalanced lines.
std::pair<std::string, int> Reference(std::string_view salt, std::string_view text) {
  // "+?" takes at least one byte and then stops at the first closing tag. RE2 reads UTF-8 by
  // default, where "." does not match a byte such as 0xff, so this model suits only valid text;
  // the case with arbitrary bytes has a fixed digest instead.
  static const RE2 kRun("(<ud>)(.+?)(</ud>)");
  std::string out;
  int unbalanced = 0;
  auto count = [](std::string_view line, std::string_view tag) {
    int n = 0;
    for (std::size_t at = line.find(tag); at != std::string_view::npos; at = line.find(tag, at + tag.size())) ++n;
    return n;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // The line keeps its "\n", so the end is copied along with the text; a last line without one
    // runs to the end of the text.
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(begin, end - begin);
    if (count(line, "<ud>") != count(line, "</ud>")) ++unbalanced;
    std::size_t pos = 0;
    re2::StringPiece groups[3];
    // The groups point into the line itself, so pointer differences give offsets. For
    // "a<ud>b</ud>" the match starts at 1 and is 10 bytes long: "a" is copied, "b" is hashed, and
    // the search goes on from 11.
    while (kRun.Match(line, pos, line.size(), RE2::UNANCHORED, groups, 3)) {
      const std::size_t start = static_cast<std::size_t>(groups[0].data() - line.data());
      out.append(line.substr(pos, start - pos));
      const std::string data = std::string(salt) + std::string(groups[2]);
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
      out.append("<ud>").append(Hex(digest, sizeof digest)).append("</ud>");
      pos = start + groups[0].size();
    }
    // What follows the last match, or the whole line if there was none.
    out.append(line.substr(pos));
    begin = end;
  }
  return {out, unbalanced};
}

// Runs the stream redactor over text cut into pieces of `piece` bytes (0: one piece).
std::pair<std::string, int> Stream(std::string_view salt, std::string_view text, std::size_t piece) {
  int unbalanced = 0;
  // The callback holds a reference to the local counter, which is declared first and so outlives
  // the stream.
  StreamRedactor stream(salt, [&] { ++unbalanced; });
  std::string out;
  // A step of zero would never advance, so it becomes the text's length, which makes one single
  // write. Empty text gets no write at all, only Finish.
  if (piece == 0) piece = std::max<std::size_t>(text.size(), 1);
  for (std::size_t at = 0; at < text.size(); at += piece) stream.Write(text.substr(at, piece), out);
  // Without this call "tail <ud" would lose its last three bytes, which are held as a possible
  // tag, and an unbalanced last line would not be counted.
  stream.Finish(out);
  return {out, unbalanced};
}

std::string H(std::string_view hex) { return "<ud>" + std::string(hex) + "</ud>"; }

TEST(StreamRedactor, ReplacesEachRunOnItsLine) {
  // Digests of "pepper" followed by the run, computed outside this code base.
  const std::string a = H("3bad5006363a8fccee5dd7f3a8a00d6a7e29d18f");
  const std::string b = H("0b861cf09b9b45c5d90370151d3e7364a0ebdc9c");
  struct Case {
    std::string name;
    std::string in;
    std::string want;
    int unbalanced;
  };
  // The last number counts lines, not tags. "<ud>a\nb</ud>\n" gives 2: the first line has one
  // opening tag and no closing one, the second the reverse. In "<ud></ud>x</ud>" the run is
  // "</ud>x", and one opening tag against two closing ones gives 1.
  const std::vector<Case> cases = {
      {"two runs, text between kept", "user <ud>a</ud> and <ud>b</ud>.\n", "user " + a + " and " + b + ".\n", 0},
      {"empty run stays", "<ud></ud>\n", "<ud></ud>\n", 0},
      {"nested: up to the first closing tag", "<ud>x<ud>y</ud>z</ud>\n",
       H("130a1bd2499b778ac48a470153f4c22020ea5df5") + "z</ud>\n", 0},
      {"a run never crosses a line end", "<ud>a\nb</ud>\n", "<ud>a\nb</ud>\n", 2},
      {"last line without line end", "last <ud>bucket-1</ud>", "last " + H("6a2c1bd9637c26cad15bda91fc43a005fbcf8c17"), 0},
      {"closing tag right after the opening one is data", "<ud></ud>x</ud>\n",
       H("ba8360a2836762cb7d29801cb1a9efa2843d9e81") + "\n", 1},
      {"empty run swallowed by the next", "<ud></ud><ud>a</ud>\n", H("9e75850f7a1d3484e9a26d12931e5ff2a28dca45") + "\n", 0},
      {"partial tags are text", "<u <ud <<ud>a</ud> </u</ud\n", "<u <ud <" + a + " </u</ud\n", 0},
      {"carriage return is data", "<ud>\r</ud>\r\n", H("a296b2c74d375e94cb583ada86f8875a8c4d3163") + "\r\n", 0},
      {"any bytes", std::string("<ud>\0\xff</ud>", 11), H("1cb351e91c2764bcfe9e55f94b867a9ae81e58df"), 0},
      {"unclosed at the end", "tail <ud>abc", "tail <ud>abc", 1},
      {"a cut closing tag does not carry to the next line", "<ud>a</u\n<ud>xd></ud>\n",
       "<ud>a</u\n" + H("10b1eb53abe4a971574c2d6e9dcd111d83e7681a") + "\n", 1},
      {"tag cut at the end", "tail <ud", "tail <ud", 0},
      {"empty", "", "", 0},
  };
  for (const Case& c : cases) {
    // Zero writes the text whole and 1 cuts every tag at every byte; the other sizes cut tags at
    // shifting places. The expected result is the same for all of them.
    for (std::size_t piece : {0u, 1u, 2u, 3u, 5u}) {
      const auto [out, unbalanced] = Stream("pepper", c.in, piece);
      EXPECT_EQ(out, c.want) << c.name << ", pieces of " << piece;
      EXPECT_EQ(unbalanced, c.unbalanced) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(StreamRedactor, AgreesWithThePatternOnRandomText) {
  // The fixed seed lets a failing round be repeated with the same standard library; another
  // library's distributions may draw other texts.
  std::mt19937 random(20240611);
  // Whole and cut tags, so that texts are dense in near-misses.
  const std::vector<std::string> fragments = {"<ud>", "</ud>", "<", "<u", "<ud", "</", "</u", "</ud", "d>", ">", "x", "\n"};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Up to 16 fragments are joined; a draw of 0 tests the empty text.
    for (int n = std::uniform_int_distribution<int>(0, 16)(random); n > 0; --n)
      text += fragments[std::uniform_int_distribution<std::size_t>(0, fragments.size() - 1)(random)];
    const std::size_t piece = std::uniform_int_distribution<std::size_t>(0, 7)(random);
    const auto want = Reference("salt", text);
    const auto got = Stream("salt", text, piece);
    // Comparing the pairs checks the text and the count of unbalanced lines together. The first
    // mismatch ends the test, and its text is printed with line ends escaped so that it can become
    // a fixed case.
    ASSERT_EQ(got, want) << "text: " << ::testing::PrintToString(text) << ", pieces of " << piece;
  }
}

struct Entry {
  std::string name;
  std::string data;  // ignored for a directory entry (a name ending in "/")
};

// A failed assertion returns from this helper only; the calling test goes on, with the failure
// recorded.
void WriteZip(const std::filesystem::path& path, const std::vector<Entry>& entries, zip_int32_t method = ZIP_CM_DEFLATE) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << code;
  for (const Entry& e : entries) {
    if (e.name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, e.name.c_str(), 0), 0);
      continue;
    }
    // libzip keeps a pointer to these bytes, not a copy, and reads them in zip_close, so the
    // entries must stay alive and unchanged until then. The final 0 tells it not to free them.
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, 0);
    ASSERT_GE(i, 0) << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), method, 0);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

struct ReadEntry {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  time_t mtime = 0;
};

std::vector<ReadEntry> ReadZip(const std::filesystem::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  // A fatal assertion needs a function returning void, so a failed open is recorded here and an
  // empty list returned.
  EXPECT_NE(z, nullptr) << code;
  if (z == nullptr) return {};
  std::vector<ReadEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The name belongs to the open archive and is copied here. The data is sized to the
    // uncompressed length in advance, as zip_fread fills an existing buffer.
    ReadEntry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size()));
    char more;
    EXPECT_EQ(zip_fread(f, &more, 1), 0) << e.name;  // also checks the entry's CRC
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(z);
  return out;
}

// A file that cannot be opened gives an empty string, without a failure.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Captures the messages output (warnings) and silences the console log.
class RedactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plumelog::SetOutput([](std::string_view) {});
    // The output is process-wide and this callback captures the fixture, so TearDown must replace
    // it before the fixture is destroyed.
    utils::SetMessagesOutput([this](std::string_view text) { messages_.emplace_back(text); });
    ASSERT_TRUE(tmp_.ok());
  }
  void TearDown() override {
    plumelog::ResetForTesting();
    utils::SetMessagesOutput(utils::WriteStdout);
  }
  std::vector<std::string> messages_;
  toolshed::testutil::TempDir tmp_{"redactor_test"};
  // Declared after tmp_, from which it is initialised.
  const std::filesystem::path dir_{tmp_.path()};
};

TEST_F(RedactorTest, CopiesEveryFileRedactedUnderTheTopFolder) {
  const std::string salt = "s4lt-Secret";
  std::string big;
  // About 3.4 MB in 120000 lines, with 97 user names that recur, so equal runs must give equal
  // digests far apart in one entry.
  for (int i = 0; i < 120000; ++i) big += "line " + std::to_string(i) + " <ud>user-" + std::to_string(i % 97) + "</ud>\n";
  const std::vector<Entry> source = {
      {"top/", ""},
      {"top/a.log", "start <ud>a</ud> mid <ud>b</ud>\nplain\n"},
      {"top/b.log", "<ud>a</ud> again\n<ud>open\n"},
      {"top/c.json", "{\"k\":\"<ud>a</ud>\"}"},
      {"../escape.log", "x\n"},
      {"top/big.log", big},
  };
  const std::filesystem::path zip = dir_ / "tidewatch-collect-logs.zip";
  WriteZip(zip, source);

  base::Result<Redactor> redactor = Redactor::New(zip.string(), salt);
  ASSERT_TRUE(redactor) << redactor.error().Message();
  // Taken before the redaction, as the lower bound for the times of the new entries.
  const std::time_t before = std::time(nullptr);
  base::Result<std::string> path = redactor->Redact();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (dir_ / "redacted-tidewatch-collect-logs.zip").string());

  const std::string first_line = "Hash of the salt used to redact the file: " + redactor->HashedSalt() + "\n";
  const std::vector<ReadEntry> copy = ReadZip(*path);
  std::vector<std::string> names;
  for (const ReadEntry& e : copy) names.push_back(e.name);
  // The copy keeps the order of the source, has no entry for the directory "top/", and places
  // "../escape.log" inside the top folder.
  EXPECT_THAT(names, ElementsAre("redacted-tidewatch-collect-logs/top/a.log", "redacted-tidewatch-collect-logs/top/b.log",
                                 "redacted-tidewatch-collect-logs/top/c.json",
                                 "redacted-tidewatch-collect-logs/escape.log",
                                 "redacted-tidewatch-collect-logs/top/big.log"));
  for (std::size_t i = 0; i < copy.size(); ++i) {
    // The directory at index 0 has no counterpart in the copy, so copy[0] belongs to source[1].
    const std::string& original = source[i + 1].data;
    EXPECT_EQ(copy[i].data, first_line + Reference(salt, original).first) << copy[i].name;
    EXPECT_EQ(copy[i].method, ZIP_CM_DEFLATE) << copy[i].name;
    EXPECT_GE(copy[i].mtime, before - 2) << copy[i].name;  // DOS times have two-second steps
    EXPECT_THAT(copy[i].data, Not(HasSubstr(salt))) << copy[i].name;
  }
  // The raw archive is searched too, because entry names and comments are stored uncompressed
  // outside the entries' data.
  EXPECT_THAT(ReadFile(*path), Not(HasSubstr(salt)));
  // Only the second line of b.log is unbalanced, with one opening tag and no closing one, so
  // exactly one warning is due.
  EXPECT_THAT(messages_, ElementsAre("Warning: Number of opening and closing tags do not match in file 'top/b.log'. "
                                     "Check for data leakage\n"));
}

TEST_F(RedactorTest, SaltAndNames) {
  struct Case {
    std::string source;
    std::string redacted;
    std::string archive;
  };
  // The test creates none of these sources: New and the name methods must work from the path
  // alone. The path is normalised, and only the last extension is dropped from the archive name,
  // so "x.tar.zip" gives "redacted-x.tar".
  const std::vector<Case> cases = {
      {"/tmp/logs/tidewatch-collect-logs.zip", "/tmp/logs/redacted-tidewatch-collect-logs.zip",
       "redacted-tidewatch-collect-logs"},
      {"x.zip", "redacted-x.zip", "redacted-x"},
      {"./a//b/x.tar.zip", "a/b/redacted-x.tar.zip", "redacted-x.tar"},
      {"/noext", "/redacted-noext", "redacted-noext"},
  };
  for (const Case& c : cases) {
    base::Result<Redactor> r = Redactor::New(c.source, "pepper");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HashedSalt(), "1063e86a9e6a0b3ee76a445d4fc792f794d619ab");  // SHA-1 of "pepperpepper"
    EXPECT_EQ(r->RedactedZIP(), c.redacted);
    EXPECT_EQ(r->ArchiveName(), c.archive);
  }
  EXPECT_THAT(messages_, IsEmpty());

  base::Result<Redactor> first = Redactor::New("x.zip", "");
  base::Result<Redactor> second = Redactor::New("x.zip", "");
  ASSERT_TRUE(first && second);
  // An empty salt asks for a generated one, different for each Redactor, and each generation
  // warns.
  EXPECT_NE(first->HashedSalt(), second->HashedSalt());
  const std::string warning =
      "Warning: Automatically generating salt. This will make it difficult to cross reference logs\n";
  EXPECT_THAT(messages_, ElementsAre(warning, warning));
}

TEST_F(RedactorTest, CopyIsCreatedOrEmptiedKeepingItsPermissions) {
  const std::filesystem::path zip = dir_ / "logs.zip";
  const std::filesystem::path copy = dir_ / "redacted-logs.zip";
  WriteZip(zip, {{"a.log", "<ud>a</ud>\n"}});
  base::Result<Redactor> r = Redactor::New(zip.string(), "pepper");
  ASSERT_TRUE(r);

  // A new file's 0666 less the mask 027 leaves 0640. The mask is process-wide, so it is put back
  // before any assertion can leave the test.
  const mode_t old_mask = ::umask(027);
  base::Result<std::string> made = r->Redact();
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(std::filesystem::status(copy).permissions(), std::filesystem::perms(0640));

  // The junk is far longer than the copy, so a file overwritten without being emptied would keep a
  // tail of it.
  std::ofstream(copy, std::ios::trunc) << std::string(100000, 'j');
  std::filesystem::permissions(copy, std::filesystem::perms(0600));
  made = r->Redact();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(std::filesystem::status(copy).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(ReadZip(copy).size(), 1u);

  // A zip of directories only gives a zip without entries (libzip alone would remove the file).
  WriteZip(zip, {{"top/", ""}});
  made = r->Redact();
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_THAT(ReadZip(copy), IsEmpty());
}

TEST_F(RedactorTest, Failures) {
  const std::filesystem::path missing = dir_ / "missing.zip";
  const std::filesystem::path text = dir_ / "text.zip";
  std::ofstream(text) << "not a zip";
  const std::filesystem::path blocked = dir_ / "blocked.zip";
  WriteZip(blocked, {{"a.log", "a\n"}});
  std::filesystem::create_directory(dir_ / "redacted-blocked.zip");
  // A stored entry with one byte of its data changed fails its CRC while the copy is written.
  const std::filesystem::path corrupt = dir_ / "corrupt.zip";
  WriteZip(corrupt, {{"ok.log", "fine\n"}, {"bad.log", "HELLO <ud>WORLD</ud>\n"}}, ZIP_CM_STORE);
  std::string bytes = ReadFile(corrupt);
  // Stored data lies in the file as it is, so the word can be found. Changing one letter keeps the
  // length and the tags, leaving only the checksum wrong.
  bytes[bytes.find("WORLD")] = 'w';
  std::ofstream(corrupt, std::ios::binary | std::ios::trunc) << bytes;

  struct Case {
    std::filesystem::path source;
    std::string want;
  };
  const std::vector<Case> cases = {
      {missing, "could not read un-redacted zip file: open " + missing.string() + ": no such file or directory"},
      {text, "could not read un-redacted zip file: not a zip archive"},
      {blocked, "could not create redacted zip file: open " + (dir_ / "redacted-blocked.zip").string() +
                    ": is a directory"},
      {corrupt, "CRC error"},
  };
  for (const Case& c : cases) {
    // New succeeds even for these sources; the errors come from Redact.
    base::Result<Redactor> r = Redactor::New(c.source.string(), "pepper");
    ASSERT_TRUE(r);
    base::Result<std::string> got = r->Redact();
    ASSERT_FALSE(got) << c.source;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The entry before the corrupt one was readable, yet the failed copy must be left empty rather
  // than partial.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "redacted-corrupt.zip"), 0u);
}

}  // namespace
}  // namespace backup::keelmaster::redactor
