/*
 * Checks the listeners against real loopback sockets and the warnings against a captured logger.
 * The main test finds a port free on both families, occupies it for one of them where a case asks
 * for that, and compares the listeners, the error text and the log with a table. The other tests
 * cover the address text, port 0 and the errors of Listener::Listen itself.
 */
#include "toolshed/orvelle/rest/server/listeners.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/slog.h"
#include "base/slog_capture.h"

namespace toolshed::orvelle::rest::server {
namespace {

// Routes the default logger into a capture for the life of the fixture.
class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override { base::slog::SetDefault(capture_.logger()); }
  void TearDown() override { base::slog::SetDefault(saved_); }

  base::slog::Capture capture_;
  // Initialized when the fixture is constructed, which happens before SetUp, so it holds the
  // logger that was the default before the swap.
  base::slog::Logger saved_ = base::slog::Default();
};

// A port that both loopback families can bind at the moment.
uint16_t PortFreeOnBothFamilies() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Port 0 lets the kernel pick a free IPv4 port; the same number is then tried for IPv6, and a
    // clash leads to another attempt.
    base::Result<Listener> v4 = Listener::Listen("tcp4", "127.0.0.1:0");
    if (!v4) continue;
    const uint16_t port = v4->Port();
    // Both listeners are destroyed on return, so the caller gets a port number that this function
    // no longer holds.
    if (base::Result<Listener> v6 = Listener::Listen("tcp6", "[::1]:" + std::to_string(port)); v6) return port;
  }
  // ASSERT macros need a function returning void, so the failure is recorded here and the caller
  // stops on the 0.
  ADD_FAILURE() << "no port free on both loopback families";
  return 0;
}

TEST(ListenAddress, LoopbackOrAllInterfaces) {
  struct Case {
    std::string network;
    uint16_t port;
    bool local_only;
    std::string want;
  };
  // The last two rows show that the network does not matter once local_only is false.
  const std::vector<Case> cases = {
      {"tcp4", 8091, true, "localhost:8091"},
      {"tcp6", 8091, true, "[::1]:8091"},
      {"tcp4", 8091, false, ":8091"},
      {"tcp6", 0, false, ":0"},
  };
  for (const Case& c : cases) EXPECT_EQ(ListenAddress(c.network, c.port, c.local_only), c.want) << c.network;
}

TEST_F(ListenersTest, ModesAndFailures) {
  const uint16_t port = PortFreeOnBothFamilies();
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  enum Busy { kNone, kV4, kV6 };
  struct Case {
    std::string name;
    ListenerMode v4, v6;
    Busy busy;  // which family's port another socket holds
    bool want_v4, want_v6;
    std::string want_error;  // empty: success
    bool want_warning;
  };
  const std::vector<Case> cases = {
      {"both skip", ListenerModeSkip, ListenerModeSkip, kNone, false, false, "", false},
      {"both must", ListenerModeMust, ListenerModeMust, kNone, true, true, "", false},
      {"ipv6 only", ListenerModeSkip, ListenerModeMust, kNone, false, true, "", false},
      {"ipv6 try fails", ListenerModeMust, ListenerModeTry, kV6, true, false, "", true},
      {"ipv4 try fails", ListenerModeTry, ListenerModeMust, kV4, false, true, "", true},
      {"ipv4 must fails", ListenerModeMust, ListenerModeMust, kV4, false, false,
       "could not start IPv4 listener: could not start listener: listen tcp4 127.0.0.1:" + p +
           ": bind: address already in use",
       true},
      {"ipv6 must fails after ipv4", ListenerModeMust, ListenerModeMust, kV6, false, false,
       "could not start IPv6 listener: could not start listener: listen tcp6 [::1]:" + p +
           ": bind: address already in use",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by all rows, so a warning left from an earlier row could satisfy the
    // check below.
    capture_.Clear();
    std::optional<Listener> holder;
    // The holder is already listening, so on Linux a second bind to its address and port fails
    // even though both sockets set SO_REUSEADDR.
    if (c.busy == kV4) holder = *Listener::Listen("tcp4", "127.0.0.1:" + p);
    if (c.busy == kV6) holder = *Listener::Listen("tcp6", "[::1]:" + p);

    // LocalOnly makes GetListeners use the same loopback addresses as the holder, and the prefix
    // without a blank checks that one is added.
    base::Result<Listeners> got =
        GetListeners({.IPv4Mode = c.v4, .IPv6Mode = c.v6, .Port = port, .LocalOnly = true, .LogPrefix = "(Stats)"});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ipv4.has_value(), c.want_v4);
      EXPECT_EQ(got->ipv6.has_value(), c.want_v6);
      if (got->ipv4) {
        EXPECT_EQ(got->ipv4->Addr(), "127.0.0.1:" + p);
      }
      if (got->ipv6) {
        EXPECT_EQ(got->ipv6->Addr(), "[::1]:" + p);
      }
    }
    // The warning names the family whose port was busy.
    EXPECT_EQ(capture_.Has("(Stats) Could not start listener", {{"family", c.busy == kV4 ? "tcp4" : "tcp6"}}),
              c.want_warning)
        << capture_.Text();
    // The holder has to let go first, or the check below would find the port taken by the test
    // itself.
    holder.reset();
    // Nothing stays bound after a failure or once the listeners are gone.
    got = base::Result<Listeners>();
    // In the row where IPv6 fails after IPv4, this shows that GetListeners gave up the IPv4 socket
    // it had opened. The temporary listener closes at the end of the statement, leaving the port
    // free for the next row.
    EXPECT_TRUE(Listener::Listen("tcp4", "127.0.0.1:" + p)) << "IPv4 port still held";
  }
}

// The two ports are not compared, since each family gets its own choice from the kernel.
TEST_F(ListenersTest, PortZeroChoosesPerFamily) {
  base::Result<Listeners> got =
      GetListeners({.IPv4Mode = ListenerModeMust, .IPv6Mode = ListenerModeMust, .Port = 0, .LocalOnly = true});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->ipv4 && got->ipv6);
  EXPECT_NE(got->ipv4->Port(), 0);
  EXPECT_NE(got->ipv6->Port(), 0);
  EXPECT_EQ(got->ipv4->network(), "tcp4");
  EXPECT_EQ(got->ipv6->network(), "tcp6");
}

// Needs no fixture because Listen returns its errors without logging. "tcp5" is refused before the
// address is parsed, so its message has no address; "example.invalid" fails as a literal, without
// a lookup.
TEST(Listener, ErrorsNameTheOperation) {
  base::Result<Listener> bad = Listener::Listen("tcp5", "localhost:0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "listen tcp5: unknown network tcp5");
  base::Result<Listener> named = Listener::Listen("tcp4", "example.invalid:0");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "listen tcp4 example.invalid:0: no suitable address for example.invalid");
}

}  // namespace
}  // namespace toolshed::orvelle::rest::server
