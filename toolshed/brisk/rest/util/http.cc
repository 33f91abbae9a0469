/*
 * Keeps header fields in a plain list searched from the front, and records a reply in memory. The
 * lookups and Del compare names through EqualFold, and Set is built from Del and Add.
 */
#include "toolshed/brisk/rest/util/http.h"

#include <algorithm>
#include <cctype>

namespace toolshed::brisk::rest::util {

namespace {

// Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// The field moves to the end: setting A to 3 in A:1, B:2 gives B:2, A:3.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string_view Request::Path() const {
  std::string_view t = target;
  // Without a '?', find gives npos and substr returns the whole target. The view points into
  // target and must not outlive it.
  return t.substr(0, t.find('?'));
}

void ResponseRecorder::WriteHeader(int status) {
  if (status_) return;
  status_ = status;
  // The copy freezes the fields, so later changes to header_ do not show in the sent header.
  sent_header_ = header_;
}

base::Error ResponseRecorder::Write(std::string_view body) {
  if (!status_) WriteHeader(200);
  body_.append(body);
  return {};
}

}  // namespace toolshed::brisk::rest::util
