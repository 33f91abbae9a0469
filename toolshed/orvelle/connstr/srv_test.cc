#include "toolshed/orvelle/connstr/srv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolshed::orvelle::connstr {
namespace {

// A DNS response message, written byte by byte.
class Message {
 public:
  Message& U16(uint16_t v) {
    bytes_.push_back(static_cast<unsigned char>(v >> 8));
    bytes_.push_back(static_cast<unsigned char>(v & 0xff));
    return *this;
  }
  Message& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
  // "a.example" as length-prefixed labels and the root.
  Message& Name(const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      bytes_.push_back(static_cast<unsigned char>(dot - start));
      bytes_.insert(bytes_.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                    name.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    bytes_.push_back(0);
    return *this;
  }
  // A compressed name: a pointer to an earlier offset.
  Message& Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xc000 | offset)); }
  std::size_t size() const { return bytes_.size(); }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kQuestionName = 12;  // right after the header

Message Response(uint16_t answers) {
  Message m;
  m.U16(0x1234).U16(0x8180).U16(1).U16(answers).U16(0).U16(0);
  m.Name("_orvelle._tcp.cluster.example").U16(kTypeSRV).U16(kClassIN);
  return m;
}

void SRV(Message& m, uint16_t priority, uint16_t weight, uint16_t port, const std::string& target) {
  m.Pointer(kQuestionName).U16(kTypeSRV).U16(kClassIN).U32(60);
  m.U16(static_cast<uint16_t>(6 + target.size() + 2)).U16(priority).U16(weight).U16(port).Name(target);
}

TEST(ParseSrvAnswerTest, ReadsTheSrvRecordsOfTheAnswer) {
  Message m = Response(3);
  SRV(m, 10, 5, 8091, "a.cluster.example");
  // A CNAME among the answers is no SRV record.
  m.Pointer(kQuestionName).U16(kTypeCNAME).U16(kClassIN).U32(60).U16(2).Pointer(kQuestionName);
  // A target compressed against the question name.
  m.Pointer(kQuestionName).U16(kTypeSRV).U16(kClassIN).U32(60).U16(6 + 2 + 2);
  m.U16(20).U16(0).U16(18091).U16(0x0162).Pointer(kQuestionName + 14);  // "b" then "cluster.example"

  base::Result<std::vector<SrvRecord>> got = ParseSrvAnswer(m.bytes());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<SrvRecord>{
                      {.target = "a.cluster.example.", .port = 8091, .priority = 10, .weight = 5},
                      {.target = "b.cluster.example.", .port = 18091, .priority = 20, .weight = 0},
                  }));
}

TEST(ParseSrvAnswerTest, MalformedMessages) {
  Message whole = Response(1);
  SRV(whole, 1, 1, 8091, "a.example");
  const std::vector<unsigned char>& bytes = whole.bytes();
  // Cut inside the answer, and inside the header.
  EXPECT_FALSE(ParseSrvAnswer(std::span(bytes).first(bytes.size() - 4)).has_value());
  EXPECT_FALSE(ParseSrvAnswer(std::span(bytes).first(5)).has_value());

  // SRV data too short to hold a target.
  Message short_rdata = Response(1);
  short_rdata.Pointer(kQuestionName).U16(kTypeSRV).U16(kClassIN).U32(60).U16(4).U16(1).U16(1);
  EXPECT_FALSE(ParseSrvAnswer(short_rdata.bytes()).has_value());

  // A target pointing past the end of the message.
  Message bad_pointer = Response(1);
  bad_pointer.Pointer(kQuestionName).U16(kTypeSRV).U16(kClassIN).U32(60).U16(8).U16(1).U16(1).U16(1).Pointer(0x3fff);
  EXPECT_FALSE(ParseSrvAnswer(bad_pointer.bytes()).has_value());

  EXPECT_TRUE(ParseSrvAnswer(Response(0).bytes())->empty());
}

std::vector<std::string> Targets(const std::vector<SrvRecord>& records) {
  std::vector<std::string> out;
  for (const SrvRecord& r : records) out.push_back(r.target);
  return out;
}

TEST(SortSrvTest, ByPriorityThenWeightedDraw) {
  const std::vector<SrvRecord> records = {
      {.target = "late", .priority = 20, .weight = 50},
      {.target = "heavy", .priority = 10, .weight = 30},
      {.target = "zero", .priority = 10, .weight = 0},
      {.target = "light", .priority = 10, .weight = 10},
  };
  // Draws at the top of the range pick the heaviest remaining record first.
  std::vector<SrvRecord> high = records;
  SortSrv(high, [](uint32_t n) { return n - 1; });
  EXPECT_EQ(Targets(high), (std::vector<std::string>{"heavy", "light", "zero", "late"}));

  // Draws of 0 keep the ascending-weight order.
  std::vector<SrvRecord> low = records;
  SortSrv(low, [](uint32_t) { return 0u; });
  EXPECT_EQ(Targets(low), (std::vector<std::string>{"zero", "light", "heavy", "late"}));

  // Every draw lies in [0, sum of the remaining weights].
  std::vector<SrvRecord> checked = records;
  std::vector<uint32_t> ranges;
  SortSrv(checked, [&](uint32_t n) {
    ranges.push_back(n);
    return n / 2;
  });
  EXPECT_EQ(ranges, (std::vector<uint32_t>{41, 11}));
}

}  // namespace
}  // namespace toolshed::orvelle::connstr
