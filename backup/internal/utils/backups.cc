/*
 * Resolves a textual range of backups into the matching slice of the list. FilterBackups guards
 * the input, then SelectRange picks one reading of both bounds, trying positions, then short
 * dates, then backup names. Positions are cut straight from the list, while both date forms become
 * two instants against which each backup's parsed time is tested. A failure travels back as an
 * error that gains a prefix at the levels it passes, so its text shows which reading was chosen.
 * No state is kept between calls.
 */
#include "backup/internal/utils/backups.h"

#include <algorithm>
#include <cstdint>

#include "base/strconv.h"

namespace backup::utils {
namespace {

constexpr std::string_view kShortDateLayout = "02-01-2006";

bool IsStartKeyword(std::string_view s) { return s == "start" || s == "oldest"; }
bool IsEndKeyword(std::string_view s) { return s == "end" || s == "latest"; }
bool IsKeyword(std::string_view s) { return IsStartKeyword(s) || IsEndKeyword(s); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The emptiness test is needed because all_of is true for an empty range. A sign is not a digit,
// so "-1" is no index, while "0" is one and is turned down later by the range check.
bool IsIndex(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// dd-mm-yyyy by its shape; the calendar is checked when the date is parsed.
bool IsShortDate(std::string_view s) {
  // The length is tested first, which makes the fixed subscripts here and in the loop valid.
  if (s.size() != 10 || s[2] != '-' || s[5] != '-') return false;
  for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 8u, 9u})
    if (!IsDigit(s[i])) return false;
  return true;
}

base::Result<std::vector<std::string>> FilterByIndex(const std::vector<std::string>& backups, std::string_view start,
                                                     std::string_view end) {
  // The same keyword twice is let through, so "end" to "end" picks the last backup. Two different
  // words for one position, such as "end" and "latest", are refused, as is "3" to "start".
  if (start != end && (IsStartKeyword(end) || IsEndKeyword(start))) return std::unexpected(ErrInvalidKeywordUsage);
  const int64_t n = static_cast<int64_t>(backups.size());
  auto position = [n](std::string_view bound) -> base::Result<int64_t> {
    if (IsStartKeyword(bound)) return 1;
    if (IsEndKeyword(bound)) return n;
    // Digits only by now: it fails only when it does not fit.
    return base::Atoi(bound);
  };
  const base::Result<int64_t> first = position(start);
  if (!first) return std::unexpected(base::Errorf("failed to parse start index: {}", first.error()));
  const base::Result<int64_t> last = position(end);
  if (!last) return std::unexpected(base::Errorf("failed to parse end index: {}", last.error()));
  // A start past the list is reported here, before the end is looked at: with 5 backups, "7" to
  // "9" is a start error and "2" to "9" an end error. A reversed range also counts as a start
  // error.
  if (*first < 1 || *last < *first || *first > n) return std::unexpected(ErrInvalidStartIndex);
  if (*last > n) return std::unexpected(ErrInvalidEndIndex);
  // Positions are 1-based and inclusive, iterators 0-based and half-open, so only the start is
  // shifted: 2 to 3 copies offsets 1 and 2.
  return std::vector<std::string>(backups.begin() + (*first - 1), backups.begin() + *last);
}

enum class DateForm { kShort, kLong };

base::Result<base::Time> ParseBound(std::string_view bound, DateForm form) {
  return form == DateForm::kShort ? base::ParseTime(kShortDateLayout, bound) : ConvertBackupNameToTime(bound);
}

// The time of a range bound: for a keyword the time of its backup (the first or the last), else
// the bound itself read in the form of the range.
base::Result<base::Time> BoundTime(std::string_view bound, bool keyword, const std::string& backup,
                                   std::string_view backup_word, std::string_view bound_word, DateForm form) {
  if (keyword) {
    base::Result<base::Time> t = ConvertBackupNameToTime(backup);
    if (!t) return std::unexpected(base::Errorf("failed to parse time for {} backup: {}", backup_word, t.error()));
    return t;
  }
  base::Result<base::Time> t = ParseBound(bound, form);
  if (!t) return std::unexpected(base::Errorf("failed to parse {} time: {}", bound_word, t.error()));
  return t;
}

base::Result<base::Time> ExistingBackupTime(const std::string& name) {
  base::Result<base::Time> t = ConvertBackupNameToTime(name);
  if (!t) return std::unexpected(base::Errorf("failed to parse existing backup time '{}': {}", name, t.error()));
  return t;
}

// Both times must be the times of existing backups.
base::Error ConfirmExisting(const std::vector<std::string>& backups, const base::Time& start, const base::Time& end) {
  bool found_start = false;
  bool found_end = false;
  for (const std::string& name : backups) {
    const base::Result<base::Time> t = ExistingBackupTime(name);
    if (!t) return t.error();
    found_start = found_start || *t == start;
    found_end = found_end || *t == end;
    if (found_start && found_end) return {};
  }
  return ErrInvalidLongDateBackupRange;
}

base::Result<std::vector<std::string>> FilterByDate(const std::vector<std::string>& backups, std::string_view start,
                                                    std::string_view end, DateForm form, bool exact_check) {
  // front() and back() need a non-empty list, which FilterBackups ensures. A keyword counts only
  // on its own side: "end" as the start is parsed as a date and fails.
  base::Result<base::Time> from = BoundTime(start, IsStartKeyword(start), backups.front(), "first", "start", form);
  if (!from) return std::unexpected(from.error());
  base::Result<base::Time> to = BoundTime(end, IsEndKeyword(end), backups.back(), "last", "end", form);
  if (!to) return std::unexpected(to.error());
  // A short end date is the whole of that day.
  if (form == DateForm::kShort && !IsEndKeyword(end)) to = to->Add(base::kHour * 24 - base::kNanosecond);

  if (*from > *to) return std::unexpected(ErrStartBeforeEnd);
  if (form == DateForm::kLong && exact_check) {
    if (base::Error err = ConfirmExisting(backups, *from, *to))
      return std::unexpected(base::Errorf("failed to confirm start/end are in existing backups: {}", err));
  }

  std::vector<std::string> selected;
  // Every name is parsed, even one outside the range, so a single unreadable name fails the whole
  // date selection.
  for (const std::string& name : backups) {
    const base::Result<base::Time> t = ExistingBackupTime(name);
    if (!t) return std::unexpected(t.error());
    if (*from <= *t && *t <= *to) selected.push_back(name);
  }
  return selected;
}

base::Result<std::vector<std::string>> Wrapped(base::Result<std::vector<std::string>> r, std::string_view context) {
  if (!r) return std::unexpected(base::Wrap(context, r.error()));
  return r;
}

// The order of the attempts matters, since keywords fit all three. Two keywords are settled by
// position, without parsing a name. Bounds of different kinds, such as "3" and "07-03-2025", fit
// none and end in ErrInvalidRangeFormat.
base::Result<std::vector<std::string>> SelectRange(const std::vector<std::string>& backups, std::string_view start,
                                                   std::string_view end, bool exact_check) {
  auto by_index = [](std::string_view b) { return IsIndex(b) || IsKeyword(b); };
  if (by_index(start) && by_index(end)) return Wrapped(FilterByIndex(backups, start, end), "failed to filter by index");

  auto by_short_date = [](std::string_view b) { return IsShortDate(b) || IsKeyword(b); };
  if (by_short_date(start) && by_short_date(end))
    return Wrapped(FilterByDate(backups, start, end, DateForm::kShort, false), "failed to filter by short date");

  auto by_long_date = [](std::string_view b) { return IsKeyword(b) || ConvertBackupNameToTime(b).has_value(); };
  if (!by_long_date(start) || !by_long_date(end)) return std::unexpected(ErrInvalidRangeFormat);

  // Equal keywords were handled by position, so this is one name given twice. It is looked up as
  // text, and exact_check has no say.
  if (start == end) {
    if (std::find(backups.begin(), backups.end(), start) == backups.end())
      return std::unexpected(ErrInvalidStaticBackup);
    return std::vector<std::string>{std::string(start)};
  }
  return Wrapped(FilterByDate(backups, start, end, DateForm::kLong, exact_check), "failed to filter by long date");
}

}  // namespace

base::Result<base::Time> ConvertBackupNameToTime(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '_', ':');
  return base::ParseTime(base::kRFC3339Nano, text);
}

base::Result<std::vector<std::string>> FilterBackups(const std::vector<std::string>& backups, std::string_view start,
                                                     std::string_view end, bool allowEmpty, bool allowSingle,
                                                     bool disableExactBackupCheck) {
  // Comes before the empty-list case, so an empty bound fails even when allowEmpty is set.
  if (start.empty() || end.empty()) return std::unexpected(ErrInvalidRangeFormat);
  if (backups.empty()) {
    // With no backups the bounds are not examined further, so even a malformed range succeeds
    // here.
    if (allowEmpty) return backups;
    return std::unexpected(ErrEmptyBackupRange);
  }

  base::Result<std::vector<std::string>> selected = SelectRange(backups, start, end, !disableExactBackupCheck);
  if (!selected) return std::unexpected(base::Wrap("failed to filter backups", selected.error()));
  // These two limits apply to the result of any reading, and their errors carry no "failed to
  // filter backups" prefix.
  if (selected->empty() && !allowEmpty) return std::unexpected(ErrEmptyBackupRange);
  if (selected->size() == 1 && !allowSingle) return std::unexpected(ErrSingleBackupInRange);
  return selected;
}

}  // namespace backup::utils
