// Test helpers: a zip read back through libzip, and the DOS times of its headers read from the
// bytes themselves (libzip hands them out only converted to a time_t).
#pragma once

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace backup::cmd::tidewatch::cmd::ziptest {

struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry in archive order; an unreadable zip fails the calling test.
inline std::vector<Entry> ReadZip(const std::string& path) {
  std::vector<Entry> out;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  EXPECT_NE(z, nullptr) << path << ": libzip error " << code;
  if (z == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr) << st.name;
    if (f != nullptr) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size())) << st.name;
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(z);
  return out;
}

inline std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

inline uint32_t Le(const std::string& b, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// The (time, date) fields of every entry's central header and of the local header it points at,
// for a zip without zip64 records or archive comment.
struct HeaderTimes {
  uint32_t central = 0;
  uint32_t local = 0;
};
inline std::vector<HeaderTimes> DosTimes(const std::string& path) {
  const std::string b = ReadFile(path);
  std::vector<HeaderTimes> out;
  if (b.size() < 22) {
    ADD_FAILURE() << path << " is too short";
    return out;
  }
  const std::size_t end = b.size() - 22;
  EXPECT_EQ(Le(b, end, 4), 0x06054b50u) << "end of central directory";
  std::size_t pos = Le(b, end + 16, 4);
  for (uint32_t i = 0, n = Le(b, end + 10, 2); i < n; ++i) {
    EXPECT_EQ(Le(b, pos, 4), 0x02014b50u) << "central header " << i;
    const std::size_t local = Le(b, pos + 42, 4);
    EXPECT_EQ(Le(b, local, 4), 0x04034b50u) << "local header " << i;
    out.push_back({Le(b, pos + 12, 4), Le(b, local + 10, 4)});
    pos += 46 + Le(b, pos + 28, 2) + Le(b, pos + 30, 2) + Le(b, pos + 32, 2);
  }
  return out;
}

}  // namespace backup::cmd::tidewatch::cmd::ziptest
