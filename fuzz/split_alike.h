// The harness of the streaming splitters' targets: a body that arrives in reads of any size must
// split as the whole body at once does. The input's first byte sets the read size (1 to 16
// bytes); the rest is the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"

namespace tw_fuzz {

// What one pass made of the body: its items in order, and whether it ended on the splitter's
// over-long error.
struct Split {
  std::vector<std::string> items;
  bool too_long = false;
};

// Splits the body twice, whole and in reads, each time with a new splitter from make();
// feed(splitter, read, out) hands one read on, appends what came of it to out.items and, on the
// over-long error, sets out.too_long, which ends the pass. Both passes must end alike, with the
// same items; where a splitter drops the items of the read that failed, itemsAgreeOnError false
// compares them only when neither pass failed. Returns the whole body's pass (empty without input).
template <class Make, class Feed>
Split SplitAlike(const uint8_t* data, std::size_t size, Make make, Feed feed, bool itemsAgreeOnError = true) {
  if (size == 0) return {};
  const std::string_view body = Text(data + 1, size - 1);
  auto pass = [&](std::size_t piece) {
    auto s = make();
    Split out;
    for (std::size_t at = 0; at < body.size() && !out.too_long; at += piece) feed(s, body.substr(at, piece), out);
    return out;
  };
  Split whole = pass(body.size() + 1);
  const Split pieces = pass(data[0] % 16 + 1);
  TW_FUZZ_CHECK(whole.too_long == pieces.too_long);
  if (itemsAgreeOnError || !whole.too_long) TW_FUZZ_CHECK(whole.items == pieces.items);
  return whole;
}

}  // namespace tw_fuzz
