/*
 * Runs FilterBackups over a table of ranges against a fixed list of five backups, or a list that
 * the case supplies. Each case gives the bounds, the flags and either the expected names or the
 * expected error. One loop checks them all, matching the error text by its beginning and, where a
 * case names one, the error value through base::Is.
 */
#include "backup/internal/utils/backups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace backup::utils {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// The list must be oldest first by instant, since keywords and positions rely on its order. B2 and
// B3 differ only in their zone, yet lie an hour apart: 23:30 UTC on 7 March and 00:30 UTC on 8
// March.
const std::string B0 = "2025-03-05T10_00_00Z";
const std::string B1 = "2025-03-07T12_00_00.5Z";
const std::string B2 = "2025-03-08T00_30_00+01_00";  // 23:30 on 7 March in UTC
const std::string B3 = "2025-03-08T00_30_00Z";
const std::string B4 = "2025-03-09T12_00_00Z";
const std::vector<std::string> kBackups = {B0, B1, B2, B3, B4};

// The defaults are the strictest setting, so a case written with {} refuses empty and single
// results and checks that named backups exist.
struct Flags {
  bool allow_empty = false;
  bool allow_single = false;
  bool no_exact_check = false;
};

struct FilterCase {
  std::string name;
  std::string start, end;
  Flags flags;
  std::vector<std::string> want;
  base::Error want_err;        // nil: success
  // The loop goes by this field: empty means success is expected, so a failing case must give a
  // text or it is checked as a success.
  std::string want_text = {};  // the error's text, or its beginning
  // Last, so that most cases can leave it out. A closing {} replaces the default with an empty
  // list.
  std::vector<std::string> backups = kBackups;
};

constexpr Flags kSingle{.allow_single = true};
// These prefixes also pin down which reading of the bounds was chosen, not just that the call
// failed.
const std::string kIndex = "failed to filter backups: failed to filter by index: ";
const std::string kShort = "failed to filter backups: failed to filter by short date: ";
const std::string kLong = "failed to filter backups: failed to filter by long date: ";

TEST(FilterBackups, Ranges) {
  // Dates are worked out against the list above: 06-03-2025 to 08-03-2025 runs from midnight on
  // the 6th to the last nanosecond of the 8th, which drops B0 and B4. Parse failures leave the
  // error value nil and are matched by text alone.
  const FilterCase cases[] = {
      {"keywords select all", "start", "end", {}, kBackups, {}},
      {"positions", "2", "3", {}, {B1, B2}, {}},
      {"equal keywords, single allowed", "end", "end", kSingle, {B4}, {}},
      {"equal keywords, single refused", "end", "end", {}, {}, ErrSingleBackupInRange,
       "backup range resulted in a single backup"},
      {"end keyword as start", "end", "latest", {}, {}, ErrInvalidKeywordUsage,
       kIndex + "invalid keyword usage start/oldest must come before end/latest"},
      {"end past the list", "2", "5", {}, {}, ErrInvalidEndIndex, kIndex + "invalid end backup index", {B0, B1, B2}},
      {"start below 1", "0", "2", {}, {}, ErrInvalidStartIndex, kIndex + "invalid start backup index"},
      {"end before start", "3", "2", {}, {}, ErrInvalidStartIndex, kIndex + "invalid start backup index"},
      {"index that does not fit", "99999999999999999999", "end", {}, {}, {}, kIndex + "failed to parse start index: "},
      {"index and date mixed", "3", "07-03-2025", {}, {}, ErrInvalidRangeFormat,
       "failed to filter backups: invalid range format"},
      {"empty bound", "", "end", {}, {}, ErrInvalidRangeFormat,
       "invalid range format, expected two indexes or two dates; the keywords [start, oldest, end, latest] are also "
       "valid"},
      // The end date covers its whole day in UTC; B2 is on it by its instant, not by its name.
      {"oldest to a short date", "oldest", "07-03-2025", {}, {B0, B1, B2}, {}},
      {"short dates", "06-03-2025", "08-03-2025", {}, {B1, B2, B3}, {}},
      {"short date that is no date", "32-01-2025", "end", {}, {}, {}, kShort + "failed to parse start time: "},
      {"short dates reversed", "08-03-2025", "07-03-2025", {}, {}, ErrStartBeforeEnd,
       kShort + "invalid range start cannot be before end"},
      {"nothing in range", "01-01-2020", "02-01-2020", {}, {}, ErrEmptyBackupRange,
       "backup range resulted in an empty list of backups"},
      {"nothing in range, empty allowed", "01-01-2020", "02-01-2020", {.allow_empty = true}, {}, {}},
      {"unreadable backup name", "oldest", "07-03-2025", {}, {}, {},
       kShort + "failed to parse existing backup time 'garbage': ", {B0, "garbage"}},
      {"backup names", B1, B3, {}, {B1, B2, B3}, {}},
      {"backup name written with colons", "2025-03-07T12:00:00.5Z", B3, {}, {B1, B2, B3}, {}},
      {"long date of no backup", "2025-03-06T00_00_00Z", B3, {}, {}, ErrInvalidLongDateBackupRange,
       kLong + "failed to confirm start/end are in existing backups: backup names provided do not exist in the list "
               "of current backups"},
      {"long date of no backup, check off", "2025-03-06T00_00_00Z", B3, {.no_exact_check = true}, {B1, B2, B3}, {}},
      {"one backup by name", B2, B2, kSingle, {B2}, {}},
      {"one backup by name, single refused", B2, B2, {}, {}, ErrSingleBackupInRange,
       "backup range resulted in a single backup"},
      // Names compare byte for byte.
      {"one backup by its time with colons", "2025-03-08T00:30:00+01:00", "2025-03-08T00:30:00+01:00", kSingle, {},
       ErrInvalidStaticBackup,
       "failed to filter backups: backup name provided is not one of the backups in this repository"},
      {"empty list", "start", "end", {}, {}, ErrEmptyBackupRange, "backup range resulted in an empty list of backups",
       {}},
      {"empty list, empty allowed", "start", "end", {.allow_empty = true}, {}, {}, {}, {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<std::string>> got = FilterBackups(
        c.backups, c.start, c.end, c.flags.allow_empty, c.flags.allow_single, c.flags.no_exact_check);
    if (c.want_text.empty()) {
      // An ASSERT leaves the whole test, so the first case to fail here hides those after it. The
      // message is read only on failure, when an error is present.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_THAT(*got, ElementsAreArray(c.want));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Only the beginning is compared, because parse errors end in text from the underlying parser
    // that the table does not spell out.
    EXPECT_THAT(got.error().Message(), StartsWith(c.want_text));
    // Checks that the named error can still be found beneath the added prefixes, as callers depend
    // on it.
    if (c.want_err) {
      EXPECT_TRUE(base::Is(got.error(), c.want_err));
    }
  }
}

}  // namespace
}  // namespace backup::utils
