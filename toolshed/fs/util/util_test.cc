/*
 * Exercises the file-system helpers on real files in a temporary directory of each test's own. The
 * tests set a file up with WriteFile or CreateFile, run the helper, then look at the result
 * through ReadIfProvided, stat or a directory listing, so a fault in those basic helpers shows up
 * in many tests at once. A base::Error is true when it holds a failure, so ASSERT_FALSE around a
 * call means that it must succeed. The permission mask and the kernel-copy refusal count are
 * process-wide, and what changes them also puts them back.
 */
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace toolshed::fs::util {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A fresh directory per test, removed afterwards, under a restrictive permission mask so that
// modes set exactly are told apart from modes the mask let through.
class FsUtil : public ::testing::Test {
 protected:
  // The mask belongs to the whole process, so the old one is kept for TearDown. Under 077 a file
  // asked for with 0660 would come out as 0600 unless its mode is set explicitly afterwards.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    old_mask_ = ::umask(077);
  }
  void TearDown() override { ::umask(old_mask_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Keeps the permission, set-id and sticky bits and drops the file type, so results compare
  // directly with octal modes. If stat fails, st is still all zero and the mode reads as 0 beside
  // the reported failure.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::string Read(const std::string& path) { return ReadIfProvided(path).value(); }
  // Directory iteration has no defined order, so the names are sorted for ElementsAre. Everything
  // in the directory is listed, which is how a leftover temporary file is noticed.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::TempDir tmp_{"fsutil"};
  // Refers into tmp_, so tmp_ has to be declared first: members are initialised in declaration
  // order.
  const std::string& dir_ = tmp_.path();
  mode_t old_mask_ = 0;
};

// Collects what is written to it; has no descriptor, so copies take the read/write path.
struct StringWriter : Writer {
  std::string data;
  base::Error Write(std::string_view d) override {
    data.append(d);
    return {};
  }
};

TEST_F(FsUtil, ExistenceTellsMissingFromWrongKind) {
  ASSERT_FALSE(WriteFile(Path("file"), "x", 0));
  struct Case {
    std::string path;
    bool dir_found;
    // A nil error here means that the call must succeed; the found flag then says with which
    // answer.
    base::Error dir_err;
    bool file_found;
    base::Error file_err;
  };
  const std::vector<Case> cases = {
      {dir_, true, {}, false, ErrNotFile},
      {Path("file"), false, ErrNotDir, true, {}},
      {Path("missing"), false, {}, false, {}},
  };
  for (const Case& c : cases) {
    base::Result<bool> d = DirExists(c.path);
    base::Result<bool> f = FileExists(c.path);
    EXPECT_EQ(d.value_or(false), c.dir_found) << c.path;
    // value_or above turns a failure into false, so a missing entry and one of the wrong kind look
    // the same there. This check separates them: a value requires a nil expected error, a failure
    // requires exactly the expected one.
    EXPECT_TRUE(d ? c.dir_err.IsNil() : d.error() == c.dir_err) << c.path;
    EXPECT_EQ(f.value_or(false), c.file_found) << c.path;
    EXPECT_TRUE(f ? c.file_err.IsNil() : f.error() == c.file_err) << c.path;
  }
  EXPECT_EQ(DirExists(Path("file")).error().Message(), "not a directory");
  EXPECT_EQ(FileExists(dir_).error().Message(), "not a file");

  // A path through a regular file is neither missing nor present: the status query's failure.
  base::Result<bool> through = FileExists(Path("file/child"));
  // The system reports ENOTDIR here, not ENOENT, so the answer must be an error and not a plain
  // false.
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().Message(), "stat " + Path("file/child") + ": not a directory");
}

TEST_F(FsUtil, FileSizeAndOperatingSystemErrors) {
  ASSERT_FALSE(WriteFile(Path("f"), std::string(1234, 'x'), 0));
  EXPECT_EQ(FileSize(Path("f")).value(), 1234);

  base::Error err = FileSize(Path("missing")).error();
  EXPECT_EQ(err.Message(), "stat " + Path("missing") + ": no such file or directory");
  EXPECT_TRUE(base::Is(err, ErrNotExist));
  // As yields a pointer to the PathError in the chain; the fatal assertion keeps the next line
  // from dereferencing null.
  ASSERT_NE(base::As<PathError>(err), nullptr);
  EXPECT_EQ(base::As<PathError>(err)->errnum, ENOENT);
}

TEST_F(FsUtil, MkdirSetsExactModes) {
  // Mode 0 selects 0770, which mask 077 alone would have cut to 0700.
  ASSERT_FALSE(Mkdir(Path("plain"), 0, false, false));
  EXPECT_EQ(Mode(Path("plain")), DefaultDirMode);

  // Only c gets the explicit mode: 0750 under mask 077 would be 0700, the value that a and a/b are
  // left with.
  ASSERT_FALSE(Mkdir(Path("a/b/c"), 0750, true, false));
  EXPECT_EQ(Mode(Path("a/b/c")), 0750u);
  EXPECT_EQ(Mode(Path("a")), 0700u) << "parents keep the mask's mode";
  EXPECT_EQ(Mode(Path("a/b")), 0700u);
  EXPECT_FALSE(Mkdir(Path("a/b/c"), 0755, true, false)) << "parents accept an existing directory";
  EXPECT_EQ(Mode(Path("a/b/c")), 0755u);
}

TEST_F(FsUtil, MkdirOfExistingEntries) {
  ASSERT_FALSE(Mkdir(Path("d"), 0700, false, false));
  EXPECT_FALSE(Mkdir(Path("d"), 0750, false, true));
  EXPECT_EQ(Mode(Path("d")), 0750u) << "the mode is set even when the directory existed";

  base::Error exists = Mkdir(Path("d"), 0750, false, false);
  EXPECT_EQ(exists.Message(), "mkdir " + Path("d") + ": file exists");
  EXPECT_TRUE(base::Is(exists, ErrExist));

  // A regular file in the way is not the directory asked for, and keeps its mode.
  ASSERT_FALSE(WriteFile(Path("file"), "x", 0600));
  // ignore_exists excuses a directory only. The calls that follow add parents, first with the file
  // as the last component and then as a parent; both must fail too, and none may have applied 0750
  // to the file.
  EXPECT_TRUE(base::Is(Mkdir(Path("file"), 0750, false, true), ErrExist));
  EXPECT_TRUE(Mkdir(Path("file"), 0750, true, true));
  EXPECT_TRUE(Mkdir(Path("file/sub"), 0750, true, true));
  EXPECT_EQ(Mode(Path("file")), 0600u);
}

TEST_F(FsUtil, CreateFileModesAndTruncation) {
  ASSERT_FALSE(WriteFile(Path("f"), "old content", 0604));
  EXPECT_EQ(Mode(Path("f")), 0604u);

  // Only the access mode is passed, since CreateFile adds create and truncate itself. Without the
  // truncation, writing "new" over "old content" would leave "new content".
  base::Result<File> f = CreateFile(Path("f"), O_WRONLY, 0);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_FALSE(f->Write("new"));
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(Mode(Path("f")), DefaultFileMode) << "mode 0 under mask 077 still gives 0660";
  EXPECT_EQ(Read(Path("f")), "new");

  base::Result<File> rw = Create(Path("g"));
  ASSERT_TRUE(rw.has_value());
  EXPECT_FALSE(rw->Write("abc"));
  // The write left the offset at 3, so reading without going back would find the end of the file.
  // The read then returns 3 although the buffer holds 8.
  ASSERT_EQ(rw->Seek(0, SEEK_SET).value(), 0);
  char buf[8];
  EXPECT_EQ(rw->Read(buf).value(), 3u);
  EXPECT_EQ(Mode(Path("g")), DefaultFileMode);

  EXPECT_EQ(WriteFile(Path("missing/f"), "x", 0).Message(), "open " + Path("missing/f") + ": no such file or directory");
}

TEST_F(FsUtil, JSONFiles) {
  // The ordered type keeps the insertion order z, a, n, which the exact text below depends on; a
  // sorted object would put a first.
  nlohmann::ordered_json v;
  v["z"] = "<a href=\"x\">&</a>";
  v["a"] = "line\u2028sep";
  v["n"] = 5;
  ASSERT_FALSE(WriteJSONFile(Path("v.json"), v, 0));
  EXPECT_EQ(Read(Path("v.json")),
            "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":\"line\\u2028sep\",\"n\":5}\n");
  EXPECT_EQ(Mode(Path("v.json")), DefaultFileMode);

  nlohmann::ordered_json back;
  ASSERT_FALSE(ReadJSONFile(Path("v.json"), back));
  EXPECT_EQ(back, v);

  ASSERT_FALSE(WriteFile(Path("two"), "{\"first\":1} {\"second\":2} not json", 0));
  nlohmann::json first;
  ASSERT_FALSE(ReadJSONFile(Path("two"), first));
  EXPECT_EQ(first, nlohmann::json({{"first", 1}}));

  // The object stops after its key, so there is a value to read but decoding it must fail.
  ASSERT_FALSE(WriteFile(Path("bad"), "{\"a\":", 0));
  EXPECT_TRUE(ReadJSONFile(Path("bad"), first));
  EXPECT_TRUE(base::Is(ReadJSONFile(Path("missing"), first), ErrNotExist));
}

struct Rec {
  std::string name;
  std::vector<int> list;
  // The keys in the test's input are the lower-case names. The input also has a member "x" that is
  // not listed here, and decoding must pass over it without an error.
  static constexpr auto kFields =
      std::make_tuple(base::F("Name", &Rec::name, "name"), base::F("List", &Rec::list, "list"));
};

TEST_F(FsUtil, JSONFilesIntoValues) {
  // Brackets and quotes inside strings do not end the first value; what follows it is ignored.
  ASSERT_FALSE(WriteFile(Path("rec"), " \n{\"name\":\"a}\\\"]\",\"x\":{\"y\":[{}]},\"list\":[1,2]}{\"name\":\"second\"} junk", 0));
  Rec rec;
  ASSERT_FALSE(ReadJSONFileInto(Path("rec"), rec));
  EXPECT_EQ(rec.name, "a}\"]");
  EXPECT_EQ(rec.list, (std::vector<int>{1, 2}));

  std::map<std::string, std::string> m;
  // The closing brace is missing. The reader hands over the text as far as it goes, so the error
  // comes from the decoder and not from the file access.
  ASSERT_FALSE(WriteFile(Path("cut"), "{\"a\":\"b\"", 0));
  base::Error cut = ReadJSONFileInto(Path("cut"), m);
  EXPECT_EQ(cut.Message(), "unexpected end of JSON input");

  int64_t number = 0;
  // A number has no closing character of its own; here the space ends it, giving "-12e1" and
  // leaving the 7 out.
  ASSERT_FALSE(WriteFile(Path("num"), "-12e1 7", 0));
  EXPECT_EQ(ReadFirstJSONValue(Path("num")).value_or(""), "-12e1");
  ASSERT_FALSE(WriteFile(Path("null"), "null\n", 0));
  EXPECT_FALSE(ReadJSONFileInto(Path("null"), number));
  ASSERT_FALSE(WriteFile(Path("blank"), " \n", 0));
  // White space alone holds no value at all, which is reported as ErrEOF and so can be told from
  // the cut-off object above.
  EXPECT_TRUE(base::Is(ReadJSONFileInto(Path("blank"), number), ErrEOF));
  EXPECT_TRUE(base::Is(ReadJSONFileInto(Path("missing"), number), ErrNotExist));
}

TEST_F(FsUtil, ReadIfProvidedAndSync) {
  base::Result<std::string> none = ReadIfProvided("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_FALSE(WriteFile(Path("f"), "content", 0));
  EXPECT_EQ(Read(Path("f")), "content");
  EXPECT_TRUE(base::Is(ReadIfProvided(Path("missing")).error(), ErrNotExist));

  EXPECT_FALSE(Sync(Path("f")));
  // A directory must be accepted as well, since flushing one is what makes a rename within it
  // durable.
  EXPECT_FALSE(Sync(dir_));
  EXPECT_TRUE(base::Is(Sync(Path("missing")), ErrNotExist));
}

// A file's Sync with a context flushes all of a file larger than a chunk, and ends with the
// context's error once the context is done.
TEST_F(FsUtil, SyncWithAContext) {
  base::Result<File> f = Create(Path("f"));
  ASSERT_TRUE(f.has_value());
  // Three bytes more than a chunk, so waiting for the writeback takes a second, short round.
  const std::string data(static_cast<std::size_t>(kCopyChunkSize) + 3, 'd');
  ASSERT_FALSE(f->Write(data));
  EXPECT_FALSE(f->Sync(base::Context::Background()));
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  // The context is done before Sync is called, so Sync must fail at its first look. The bytes
  // written before it are still in the file, as the final read shows.
  cancel();
  ASSERT_FALSE(f->Write("more"));
  EXPECT_TRUE(base::Is(f->Sync(done), base::Canceled));
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(Read(Path("f")), data + "more");
}

TEST_F(FsUtil, CopyFileRangeTo) {
  std::string source;
  // The characters run from '!' to 'z' and start again after 90, so a copy that begins at a wrong
  // offset gives different text.
  for (int i = 0; i < 100; ++i) source += static_cast<char>('!' + i % 90);
  ASSERT_FALSE(WriteFile(Path("src"), source, 0));
  std::string big(300 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which does not divide a page, so a block copied twice or
  // left out changes the content. The size, 307207 bytes, is 75 pages of 4096 and 7 bytes more.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  ASSERT_FALSE(WriteFile(Path("big"), big, 0));

  struct Case {
    std::string src;
    int64_t offset, length;
    std::string want;
    base::Error want_err;
  };
  // Length 0 and an explicit length differ at the end of the file. From offset 10 of 100 bytes,
  // length 0 gives 90 bytes and no error, while length 200 gives the same 90 bytes and ErrEOF.
  // Ending exactly at the end is no error, and neither is length 0 from offset 100, which copies
  // nothing.
  const std::vector<Case> cases = {
      {"src", 10, 0, source.substr(10), {}},
      {"src", 10, 200, source.substr(10), ErrEOF},
      {"src", 0, 100, source, {}},
      {"src", 99, 1, source.substr(99), {}},
      {"src", 20, 5, source.substr(20, 5), {}},
      {"src", 100, 0, "", {}},
      {"big", 0, 0, big, {}},
      {"big", 5, static_cast<int64_t>(big.size()) - 6, big.substr(5, big.size() - 6), {}},
  };
  // Into memory (read and write), into a file (in the kernel) and into an appending file, which
  // the kernel copy refuses. Each destination already holds a few bytes: the copy goes after them.
  for (int flags : {-1, O_WRONLY, O_WRONLY | O_APPEND}) {
    for (const Case& c : cases) {
      const std::string what = fmt::format("{} offset {} length {} flags {}", c.src, c.offset, c.length, flags);
      base::Error err;
      std::string got;
      // The value -1 is no open flag; it selects the destination in memory.
      if (flags < 0) {
        StringWriter w;
        w.data = "head";
        err = CopyFileRangeTo(Path(c.src), c.offset, c.length, w);
        got = w.data;
      } else {
        base::Result<File> out = CreateFile(Path("dst"), flags, 0);
        ASSERT_TRUE(out.has_value());
        // Moves the descriptor's offset to 4, so a copy that wrote from the start of the file
        // would overwrite these bytes.
        ASSERT_FALSE(out->Write("head"));
        err = CopyFileRangeTo(Path(c.src), c.offset, c.length, *out);
        ASSERT_FALSE(out->Close());
        got = Read(Path("dst"));
      }
      EXPECT_TRUE(err == c.want_err) << what << ": " << err.Message();
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not some 300 KiB of
      // binary data.
      EXPECT_TRUE(got == "head" + c.want) << what << ": " << got.size() << " bytes";
    }
  }

  StringWriter w;
  EXPECT_TRUE(base::Is(CopyFileRangeTo(Path("missing"), 0, 0, w), ErrNotExist));
}

// Where the kernel copy is refused, at once or after its first chunk, the read and write path
// carries on from where it stopped: with or without write-behind, the bytes are the same.
TEST_F(FsUtil, CopiesGiveTheSameBytesWhereTheKernelCopyIsRefused) {
  std::string big(static_cast<std::size_t>(kCopyChunkSize) + 5 * 1024 + 3, '\0');
  // 253 is odd, so bytes that lie a page or a chunk apart always differ and a copy resumed at the
  // wrong place is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 253);
  ASSERT_FALSE(WriteFile(Path("big"), big, 0));
  // Length 0 runs to the end of the file. Of the ranges below, the one of 2 bytes straddles the 8
  // MiB offset, and the one from 4096 needs a second chunk of 5 bytes and ends before the file
  // does.
  struct Range {
    int64_t offset, length;
  };
  // Offsets a whole page in copy in the kernel as far as it lets them; the others through a buffer.
  const Range ranges[] = {{0, 0},
                          {7, static_cast<int64_t>(big.size()) - 7},
                          {kCopyChunkSize - 1, 2},
                          {11, 0},
                          {4096, kCopyChunkSize + 5}};
  // A failed ASSERT returns from the test at once; the destructor then still lifts the refusal,
  // which would otherwise carry over into later tests.
  struct Unrefuse {
    ~Unrefuse() { RefuseKernelCopyAfterForTest(-1); }
  } unrefuse;
  // -1 never refuses, 0 refuses from the start, and 1 lets one kernel copy through. With the range
  // {0, 0} that one copy moves at most 8 MiB, so at least 5123 bytes are left for read and write.
  for (int64_t allowed : {-1, 0, 1}) {
    for (bool write_behind : {false, true}) {
      for (const Range& r : ranges) {
        const std::string what =
            fmt::format("kernel copies allowed {}, write-behind {}, offset {} length {}", allowed, write_behind,
                        r.offset, r.length);
        base::Result<File> out = CreateFile(Path("dst"), O_WRONLY, 0);
        ASSERT_TRUE(out.has_value());
        RefuseKernelCopyAfterForTest(allowed);
        const base::Context ctx = base::Context::Background();
        const base::Error err = write_behind ? CopyFileRangeWriteBehind(ctx, Path("big"), r.offset, r.length, *out)
                                             : CopyFileRangeTo(ctx, Path("big"), r.offset, r.length, *out);
        RefuseKernelCopyAfterForTest(-1);
        EXPECT_FALSE(err) << what << ": " << err.Message();
        ASSERT_FALSE(out->Sync());
        ASSERT_FALSE(out->Close());
        const std::string want = big.substr(static_cast<std::size_t>(r.offset),
                                            r.length == 0 ? std::string::npos : static_cast<std::size_t>(r.length));
        EXPECT_TRUE(Read(Path("dst")) == want) << what;
      }
    }
  }
  // The end of the file comes first: the read path still tells it.
  base::Result<File> out = CreateFile(Path("dst"), O_WRONLY, 0);
  ASSERT_TRUE(out.has_value());
  RefuseKernelCopyAfterForTest(0);
  // Asks for the whole file's length from offset 10, which is 10 bytes more than remain.
  EXPECT_TRUE(CopyFileRangeWriteBehind(base::Context::Background(), Path("big"), 10,
                                       static_cast<int64_t>(big.size()), *out) == ErrEOF);
}

TEST_F(FsUtil, CopyFileRangeToStopsAtTheChunkWhereItsContextEnds) {
  // At 3 MiB the file is smaller than one kCopyChunkSize. The partial copy expected below
  // therefore relies on the buffered path looking at its context in smaller steps.
  const std::string big(std::size_t{3} << 20, 'b');
  ASSERT_FALSE(WriteFile(Path("big"), big, 0));

  // Cancelled before it starts: nothing is opened or written, in either way of copying.
  auto [done, cancel_done] = base::WithCancel(base::Context::Background());
  cancel_done();
  StringWriter mem;
  EXPECT_TRUE(base::Is(CopyFileRangeTo(done, Path("big"), 0, 0, mem), base::Canceled));
  EXPECT_TRUE(mem.data.empty());
  base::Result<File> out = Create(Path("dst"));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(base::Is(CopyFileRangeTo(done, Path("big"), 0, 0, *out), base::Canceled));
  EXPECT_EQ(Read(Path("dst")), "");

  // Cancelled by what the first chunk triggers: the copy ends after that chunk.
  struct CancellingWriter : StringWriter {
    base::CancelFunc cancel;
    // Cancels before storing, yet still accepts the data: the piece in hand must be kept, and the
    // copy has to notice the context before the next one.
    base::Error Write(std::string_view d) override {
      cancel();
      return StringWriter::Write(d);
    }
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  CancellingWriter w;
  w.cancel = cancel;
  EXPECT_TRUE(base::Is(CopyFileRangeTo(ctx, Path("big"), 0, static_cast<int64_t>(big.size()), w), base::Canceled));
  EXPECT_GT(w.data.size(), 0u);
  EXPECT_LT(w.data.size(), big.size());
  // What was copied before the cancellation must be an unbroken prefix of the source.
  EXPECT_EQ(w.data, big.substr(0, w.data.size()));
}

TEST_F(FsUtil, AtomicReplacesThroughASibling) {
  ASSERT_FALSE(WriteFile(Path("target"), "old", 0));
  std::string seen;
  base::Error err = Atomic(Path("target"), [&](const std::string& temp) {
    seen = temp;
    EXPECT_EQ(Read(Path("target")), "old") << "the target is untouched while fn writes";
    EXPECT_EQ(Mode(temp), 0600u);
    // The mode set on the temporary file travels with the rename, so the target ends up with 0640
    // and not with its former 0660.
    return WriteFile(temp, "new content", 0640);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(seen, MatchesRegex(Path("temporary_target_[0-9]+")));
  EXPECT_EQ(Read(Path("target")), "new content");
  EXPECT_EQ(Mode(Path("target")), 0640u);
  EXPECT_THAT(Entries(), ElementsAre("target"));
}

TEST_F(FsUtil, FailedAtomicLeavesTheOldFileAndNoTemporary) {
  ASSERT_FALSE(WriteFile(Path("target"), "old", 0));
  const base::Error failure = base::Error::New("disk on fire");
  base::Error err = Atomic(Path("target"), [&](const std::string& temp) {
    // The write succeeds before fn reports failure, so there is real content to discard.
    EXPECT_FALSE(WriteFile(temp, "half of the new", 0));
    return failure;
  });
  EXPECT_TRUE(err == failure);
  EXPECT_EQ(Read(Path("target")), "old");
  EXPECT_THAT(Entries(), ElementsAre("target"));

  // The rename fails: a non-empty directory stands at the target.
  ASSERT_FALSE(Mkdir(Path("dir/child"), 0, true, false));
  err = Atomic(Path("dir"), [](const std::string& temp) { return WriteFile(temp, "x", 0); });
  ASSERT_NE(base::As<LinkError>(err), nullptr) << err.Message();
  // The reason after the colon is left open; what counts is the operation and both paths in order.
  EXPECT_THAT(err.Message(), MatchesRegex("rename " + Path("temporary_dir_[0-9]+ ") + Path("dir") + ": .*"));
  EXPECT_THAT(Entries(), ElementsAre("dir", "target"));

  // No directory for the temporary file: nothing is called, nothing is made.
  bool called = false;
  err = Atomic(Path("missing/target"), [&](const std::string&) {
    called = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, ErrNotExist));
  EXPECT_FALSE(called);
}

// A reader that keeps reading the target while it is replaced over and over only ever sees one
// whole version.
TEST_F(FsUtil, ReadersNeverSeeAPartialReplacement) {
  // The versions differ in length as well as in content, so a shortened file and a mixture of the
  // two both match neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(192 * 1024, 'b');
  ASSERT_FALSE(WriteFile(Path("target"), a, 0));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // A failed read becomes "missing" and counts as torn, so the target may not vanish for a
      // moment either.
      std::string got = ReadIfProvided(Path("target")).value_or("missing");
      if (got != a && got != b) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Starts with b because a is already in place; each round thus really changes the content.
    const std::string& next = i % 2 ? a : b;
    ASSERT_FALSE(Atomic(Path("target"), [&](const std::string& temp) {
      base::Result<File> f = CreateFile(temp, O_WRONLY, 0);
      if (!f) return f.error();
      // Written in pieces, as a slow writer would.
      for (std::size_t off = 0; off < next.size(); off += 4096)
        if (base::Error err = f->Write(std::string_view(next).substr(off, 4096))) return err;
      // A failed close is passed on, so that Atomic gives up the replacement.
      return f->Close();
    }));
  }
  // The reader loops until it sees this flag, so it has to be set before the join.
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_THAT(Entries(), ElementsAre("target"));
}

}  // namespace
}  // namespace toolshed::fs::util
