// The key-value sink as a process of its own, for benchmarks that drive the program itself: prints
// its port, serves until SIGTERM or SIGINT, then prints what it was written ("writes: N",
// "seconds: S" from the first write to the last, "docs/s: R" when there were writes) and ends.
// Every GET is answered with the same JSON string of --value-size bytes.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "bench/kv_sink/sink.h"

int main(int argc, char** argv) {
  CLI::App app{"key-value sink on 127.0.0.1"};
  uint16_t vbuckets = 1024;
  std::string bucket = "default";
  std::size_t valueSize = 256;
  app.add_option("--vbuckets", vbuckets, "of the bucket's cluster map")->check(CLI::Range(1, 1024));
  app.add_option("--bucket", bucket, "the bucket name of the cluster map");
  app.add_option("--value-size", valueSize, "bytes of the JSON string every GET answers with")
      ->check(CLI::Range(std::size_t{2}, std::size_t{20} << 20));
  CLI11_PARSE(app, argc, argv);

  // Blocked before the sink's threads start, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto sink = bench::kvsink::Sink::Start(vbuckets, bucket, valueSize);
  if (!sink) {
    std::fprintf(stderr, "sink: %s\n", sink.error().Message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*sink)->Port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);

  const bench::kvsink::Counts n = (*sink)->Count();
  const double seconds = std::chrono::duration<double>(n.last - n.first).count();
  std::printf("writes: %llu\nseconds: %.3f\n", static_cast<unsigned long long>(n.writes), seconds);
  if (n.writes > 0 && seconds > 0) std::printf("docs/s: %.0f\n", static_cast<double>(n.writes) / seconds);
  return 0;
}
