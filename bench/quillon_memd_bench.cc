// The key-value codec on the restore's hot path: encoding a SET request and decoding a GET
// response, next to a memcpy of the same packet bytes as the baseline. Arg: the value's size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillon/memd/conn.h"

namespace quillon::memd {
namespace {

// Takes every write whole and keeps nothing.
class DiscardStream : public Stream {
 public:
  IoResult Read(std::span<uint8_t>) override { return {0, base::ErrEOF}; }
  IoResult Write(std::span<const uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    return {data.size(), {}};
  }
};

// Hands out the same packet bytes over and over, as a buffered reader would.
class RepeatStream : public Stream {
 public:
  explicit RepeatStream(std::vector<uint8_t> packet) : packet_(std::move(packet)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), packet_.size() - pos_);
    std::memcpy(buf.data(), packet_.data() + pos_, n);
    pos_ = (pos_ + n) % packet_.size();
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }

 private:
  std::vector<uint8_t> packet_;
  std::size_t pos_ = 0;
};

const std::string kKey = "airline_10:route-4711";
const std::vector<uint8_t> kSetExtras = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // flags, expiry

Packet SetRequest(const std::string& value) {
  Packet p;
  p.magic = CmdMagicReq;
  p.command = CmdSet;
  p.datatype = DatatypeFlagJSON;
  p.vbucket = 731;
  p.opaque = 0x1234;
  p.collection_id = 8;
  p.key = Bytes::Borrow(kKey);
  p.extras = Bytes::Borrow(kSetExtras);
  p.value = Bytes::Borrow(value);
  return p;
}

// A GET response with 4 bytes of flags and the value, as the writer makes it.
std::vector<uint8_t> GetResponseBytes(const std::string& value) {
  class Capture : public Stream {
   public:
    IoResult Read(std::span<uint8_t>) override { return {0, base::ErrEOF}; }
    IoResult Write(std::span<const uint8_t> data) override {
      bytes.assign(data.begin(), data.end());
      return {data.size(), {}};
    }
    std::vector<uint8_t> bytes;
  };
  auto cap = std::make_shared<Capture>();
  Conn c(cap);
  Packet p;
  p.magic = CmdMagicRes;
  p.command = CmdGet;
  p.datatype = DatatypeFlagJSON;
  p.opaque = 0x1234;
  p.cas = 0x17a3b2c1d0e0f000;
  const uint8_t flags[4] = {0x02, 0, 0, 0};
  p.extras = Bytes::Borrow(flags);
  p.value = Bytes::Borrow(value);
  if (c.WritePacket(p)) return {};
  return cap->bytes;
}

std::string Value(benchmark::State& state) { return std::string(static_cast<std::size_t>(state.range(0)), 'v'); }

void BM_EncodeSetRequest(benchmark::State& state) {
  const std::string value = Value(state);
  Conn c(std::make_shared<DiscardStream>());
  c.EnableFeature(FeatureCollections);
  const Packet p = SetRequest(value);
  for (auto _ : state) {
    base::Error err = c.WritePacket(p);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(HeaderLength + 1 + kKey.size() + 8 + value.size()));
}

void BM_DecodeGetResponse(benchmark::State& state) {
  const std::vector<uint8_t> bytes = GetResponseBytes(Value(state));
  Conn c(std::make_shared<RepeatStream>(bytes));
  for (auto _ : state) {
    auto got = c.ReadPacket();
    if (!got) return state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got->packet->value.data());
    c.ReleasePacket(std::move(got->packet));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The baseline: copying the packet's bytes once.
void BM_MemcpyBaseline(benchmark::State& state) {
  const std::vector<uint8_t> src = GetResponseBytes(Value(state));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

BENCHMARK(BM_EncodeSetRequest)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_DecodeGetResponse)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MemcpyBaseline)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace
}  // namespace quillon::memd
