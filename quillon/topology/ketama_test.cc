#include "quillon/topology/ketama.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/topology/route_config.h"

namespace quillon {
namespace {

// The values below were computed independently with Python's hashlib from the ring's rule: for
// each address, for h in 0..39, md5(f"{address}-{h}") split into four little-endian u32 points,
// each naming the address's position in the list; a key goes to the first point at or above
// struct.unpack_from("<I", md5(key).digest())[0], wrapping to the lowest point.
// B is listed first, although A sorts first. B's lowest point is the ring's lowest, A's highest
// point the ring's highest.
const std::string kB = "orvelles://10.0.0.2:11207";
const std::string kA = "orvelles://10.0.0.1:11207";
constexpr int kPosB = 0, kPosA = 1;

ketamaContinuum ring() {
  std::vector<routeEndpoint> eps(2);
  eps[0].Address = kB;
  eps[1].Address = kA;
  return newKetamaContinuum(eps);
}

TEST(KetamaContinuum, PointsNameTheListPosition) {
  const ketamaContinuum c = ring();
  ASSERT_TRUE(c.IsValid());
  const auto& e = c.Entries();
  ASSERT_EQ(e.size(), 320u);
  EXPECT_TRUE(std::is_sorted(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.point < b.point; }));
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const auto& p) { return p.index == kPosA; }), 160);

  auto indexOf = [&](uint32_t point) {
    auto it = std::find_if(e.begin(), e.end(), [&](const auto& p) { return p.point == point; });
    return it == e.end() ? -1 : static_cast<int>(it->index);
  };
  // md5("orvelles://10.0.0.1:11207-0") and md5("orvelles://10.0.0.2:11207-39").
  for (uint32_t p : {953277673u, 456084728u, 1077152149u, 2029125210u}) EXPECT_EQ(indexOf(p), kPosA) << p;
  for (uint32_t p : {1929812198u, 2455888699u, 1203188980u, 2572371762u}) EXPECT_EQ(indexOf(p), kPosB) << p;
  EXPECT_EQ(e.front(), (routeKetamaContinuum{kPosB, 9035705u}));
  EXPECT_EQ(e.back(), (routeKetamaContinuum{kPosA, 4288864504u}));
}

TEST(KetamaContinuum, NodeByKey) {
  const ketamaContinuum c = ring();
  struct Case {
    std::string key;
    int want;
  };
  for (const Case& k : std::vector<Case>{
           {"foo", kPosB},
           {"doc-1", kPosA},
           {"user::1001", kPosB},
           {"hello", kPosB},
           // hash 2797698080: just below A's point 2799789066, whose neighbours are both B's.
           {"n57", kPosA},
           // hash 4290750130: above the highest point (A's), so the ring wraps to B's lowest.
           {"k3473", kPosB},
       }) {
    base::Result<int> got = c.NodeByKey(k.key);
    ASSERT_TRUE(got) << k.key << ": " << got.error().Message();
    EXPECT_EQ(*got, k.want) << k.key;
  }
}

TEST(KetamaContinuum, EmptyRingFails) {
  for (const ketamaContinuum& c : {ketamaContinuum(), newKetamaContinuum({})}) {
    EXPECT_FALSE(c.IsValid());
    base::Result<int> got = c.NodeByKey("foo");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrCliInternalError));
    EXPECT_NE(got.error(), ErrCliInternalError);
  }
}

}  // namespace
}  // namespace quillon
