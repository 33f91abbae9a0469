// The plain line writer under the console logger: each line is written with the writer's prefix
// and, when its flags ask for it, a local date and time header, and ends with a line feed.
//
// Every line reaches the output in exactly one call, made under the writer's lock, so lines from
// many threads never interleave and an output may rely on receiving whole lines. The output is
// called with the lock held: it must not write through the same writer.
//
// Thread safety: every method may be called from any thread. The flags are atomic; the output,
// prefix and clock are guarded by the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace plumelog {

// Header flags.
inline constexpr int Ldate = 1;          // the local date: 2009/01/23
inline constexpr int Ltime = 2;          // the local time: 01:23:23
inline constexpr int Lmicroseconds = 4;  // the local time with microseconds: 01:23:23.123123

// Where lines go: called once per line with the whole line, line feed included. Write failures
// are the output's own business; the writer does not hear of them.
using Writer = std::function<void(std::string_view)>;
// The time of the header; read as local time.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Writes to standard error, one write call per line (repeated only after a partial write).
void WriteStderr(std::string_view line);

class LineWriter {
 public:
  // An empty `out` discards every line.
  LineWriter(Writer out, std::string prefix, int flags);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes prefix, header, line and a line feed unless the line already ends with one.
  void Output(std::string_view line);

  int Flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(int flags) { flags_.store(flags, std::memory_order_relaxed); }
  // Clears the given flag bits in one atomic step.
  void ClearFlags(int bits) { flags_.fetch_and(~bits, std::memory_order_relaxed); }

  // Sends later lines to `out` with `prefix`; the flags and the clock stay.
  void SetOutput(Writer out, std::string prefix);
  // Replaces the header's clock (the system clock by default); tests fix it.
  void SetClock(Clock clock);

 private:
  std::atomic<int> flags_;
  std::mutex mu_;  // guards out_, prefix_ and clock_, and serialises the calls of out_
  Writer out_;
  std::string prefix_;
  Clock clock_;
};

}  // namespace plumelog
