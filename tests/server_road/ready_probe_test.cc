#include "ready_probe/ready_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "test_support.h"

namespace mirevo_web::ready_probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server_road_test::find_free_port;
using server_road_test::find_listening_range;
using server_road_test::listen_on;

TEST(ProbeConnectHostTest, Table) {
  EXPECT_EQ(probe_connect_host("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(probe_connect_host("::"), "127.0.0.1");
  EXPECT_EQ(probe_connect_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(probe_connect_host("localhost"), "localhost");
  EXPECT_EQ(probe_connect_host(" 0.0.0.0"), " 0.0.0.0");
  EXPECT_EQ(probe_connect_host("[::]"), "[::]");
  EXPECT_EQ(probe_connect_host(""), "");
}

TEST(ResolveFirstSocketAddrTest, NumericAddresses) {
  auto v4 = resolve_first_socket_addr("127.0.0.1", 8080);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->storage.ss_family, AF_INET);
  auto* in4 = reinterpret_cast<const sockaddr_in*>(&v4->storage);
  EXPECT_EQ(ntohs(in4->sin_port), 8080);
  EXPECT_EQ(ntohl(in4->sin_addr.s_addr), INADDR_LOOPBACK);

  auto v6 = resolve_first_socket_addr("::1", 65535);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->storage.ss_family, AF_INET6);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&v6->storage)->sin6_port), 65535);
}

TEST(ChooseFreePortTest, AllTwentyCandidatesBusyGivesNone) {
  std::vector<UniqueFd> listeners;
  const uint16_t base = find_listening_range(20, listeners);
  EXPECT_EQ(choose_free_port("127.0.0.1", base, 20), std::nullopt);
}

TEST(ChooseFreePortTest, ListenerOnTheFirstPortGivesTheNext) {
  std::vector<UniqueFd> listeners;
  const uint16_t base = find_listening_range(2, listeners);
  listeners.pop_back();  // base + 1 is free again
  EXPECT_EQ(choose_free_port("127.0.0.1", base, 20), base + 1);
  EXPECT_EQ(choose_free_port("0.0.0.0", base, 20), base + 1);
}

TEST(ChooseFreePortTest, FreeFirstPortIsChosen) {
  const uint16_t port = find_free_port();
  EXPECT_EQ(choose_free_port("127.0.0.1", port, 20), port);
  EXPECT_EQ(choose_free_port("127.0.0.1", port, 0), std::nullopt);
}

TEST(ChooseFreePortTest, BusyLastPortDoesNotWrap) {
  UniqueFd listener = listen_on(65535);
  if (!listener) GTEST_SKIP() << "port 65535 cannot be listened on here";
  const auto start = Clock::now();
  EXPECT_EQ(choose_free_port("127.0.0.1", 65535, 20), std::nullopt);
  EXPECT_LT(Clock::now() - start, 1s);
}

SpawnOptions sleeper(const char* seconds) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {seconds};
  return options;
}

TEST(WaitUntilReadyTest, ExitedChildEndsTheWait) {
  SpawnOptions options;
  options.program = "/bin/true";
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->child.wait());
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", find_free_port(), 60000),
            ReadyOutcome::Exited);
}

TEST(WaitUntilReadyTest, NothingListeningTimesOut) {
  auto spawned = spawn_process(sleeper("10"));
  ASSERT_TRUE(spawned);
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", find_free_port(), 500),
            ReadyOutcome::TimedOut);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 1500ms);
  ::kill(spawned->child.pid(), SIGKILL);
}

// A listener that never accepts still completes handshakes: the probe's read times out in 2 s,
// and the deadline is only tested afterwards.
TEST(WaitUntilReadyTest, SilentListenerFailsAfterTheReadTimeout) {
  std::vector<UniqueFd> listeners;
  const uint16_t port = find_listening_range(1, listeners);
  auto spawned = spawn_process(sleeper("10"));
  ASSERT_TRUE(spawned);
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", port, 100), ReadyOutcome::TimedOut);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3000ms);
  ::kill(spawned->child.pid(), SIGKILL);
}

// Answers every connection with `reply` and closes it. With `listen_after` the port is only
// listened on that long after the construction: until then connections are refused.
class ReplyServer {
 public:
  explicit ReplyServer(std::string reply, std::chrono::milliseconds listen_after = 0ms)
      : reply_(std::move(reply)) {
    if (listen_after == 0ms) {
      std::vector<UniqueFd> listeners;
      port_ = find_listening_range(1, listeners);
      listener_ = std::move(listeners.front());
      listening_at_ = Clock::now();
    } else {
      port_ = find_free_port();
    }
    thread_ = std::thread([this, listen_after] {
      if (listen_after > 0ms) {
        std::this_thread::sleep_for(listen_after);
        std::lock_guard lock(mutex_);
        if (stop_) return;
        listener_ = listen_on(port_);
        listening_at_ = Clock::now();
        if (!listener_) return;
      }
      for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection || stop_) return;
        {
          std::lock_guard lock(mutex_);
          accepted_.push_back(Clock::now());
        }
        char request[512];
        (void)::recv(connection.get(), request, sizeof request, 0);
        ++served_;
        (void)::send(connection.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~ReplyServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    }
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int served() const { return served_; }
  // Empty until the port is listened on.
  std::optional<Clock::time_point> listening_at() const {
    std::lock_guard lock(mutex_);
    if (!listener_) return std::nullopt;
    return listening_at_;
  }
  std::vector<Clock::time_point> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  std::string reply_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  UniqueFd listener_;
  Clock::time_point listening_at_;
  std::vector<Clock::time_point> accepted_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST(WaitUntilReadyTest, AnyHttpStatusLineIsReady) {
  ReplyServer server("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n");
  auto spawned = spawn_process(sleeper("10"));
  ASSERT_TRUE(spawned);
  EXPECT_EQ(wait_until_ready(spawned->child, "0.0.0.0", server.port(), 5000), ReadyOutcome::Ready);
  EXPECT_EQ(server.served(), 1);
  ::kill(spawned->child.pid(), SIGKILL);
}

TEST(WaitUntilReadyTest, OtherRepliesAreNotReady) {
  for (const char* reply : {"HTTP", "HTTX/1.1 200 OK\r\n\r\n", "http/1.1 200 OK\r\n\r\n"}) {
    ReplyServer server(reply);
    auto spawned = spawn_process(sleeper("10"));
    ASSERT_TRUE(spawned);
    const auto start = Clock::now();
    EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", server.port(), 700),
              ReadyOutcome::TimedOut)
        << reply;
    // Probes until the deadline, the later ones 300 ms apart.
    EXPECT_GE(server.served(), 2) << reply;
    EXPECT_LT(Clock::now() - start, 2s);
    ::kill(spawned->child.pid(), SIGKILL);
  }
}

// The first retries follow quickly: a server that starts listening shortly after its spawn is
// seen well before the 300 ms step.
TEST(WaitUntilReadyTest, AServerListeningSoonAfterTheSpawnIsSeenQuickly) {
  for (auto listen_after : {40ms, 90ms}) {
    ReplyServer server("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", listen_after);
    auto spawned = spawn_process(sleeper("10"));
    ASSERT_TRUE(spawned);
    EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", server.port(), 5000),
              ReadyOutcome::Ready);
    const auto ready_at = Clock::now();
    auto listening_at = server.listening_at();
    ASSERT_TRUE(listening_at) << "the port could not be listened on";
    // The retry after listening comes within one back-off step (at most 80 ms here); generous
    // for a loaded machine, and well under the 200 ms and more that one 300 ms step leaves.
    EXPECT_LT(ready_at - *listening_at, 150ms) << listen_after.count() << " ms";
    ::kill(spawned->child.pid(), SIGKILL);
  }
}

// Once the back-off is spent, a server that never answers HTTP is probed every 300 ms.
TEST(WaitUntilReadyTest, AServerThatNeverAnswersIsProbedAtTheSteadyPace) {
  ReplyServer server("nope");
  auto spawned = spawn_process(sleeper("10"));
  ASSERT_TRUE(spawned);
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", server.port(), 1600),
            ReadyOutcome::TimedOut);
  ::kill(spawned->child.pid(), SIGKILL);
  // Retries after 10, 20, 40, 80 and 160 ms, then every 300 ms: ten or eleven in 1.6 s.
  const auto accepted = server.accepted();
  ASSERT_GE(accepted.size(), 8u);
  EXPECT_LE(accepted.size(), 11u);
  EXPECT_LT(accepted[5] - accepted[0], 500ms) << "the first five retries";
  for (size_t i = 6; i < accepted.size(); ++i) {
    const auto gap = accepted[i] - accepted[i - 1];
    EXPECT_GE(gap, 250ms) << "probe " << i;
    EXPECT_LT(gap, 600ms) << "probe " << i;
  }
}

// A notice (the server's "listening" line, in the shell) is followed by a probe at once, not at
// the end of the back-off step.
TEST(WaitUntilReadyTest, ANoticeBringsTheNextProbeForward) {
  // Listening 400 ms after the start: the back-off alone probes at about 310 and 610 ms.
  ReplyServer server("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 400ms);
  auto spawned = spawn_process(sleeper("10"));
  ASSERT_TRUE(spawned);
  ProbeWake wake;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done && !server.listening_at()) std::this_thread::sleep_for(1ms);
    wake.notify();
  });
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", server.port(), 5000, &wake),
            ReadyOutcome::Ready);
  const auto ready_at = Clock::now();
  done = true;
  notifier.join();
  ::kill(spawned->child.pid(), SIGKILL);
  auto listening_at = server.listening_at();
  ASSERT_TRUE(listening_at) << "the port could not be listened on";
  EXPECT_LT(ready_at - *listening_at, 100ms);
  EXPECT_EQ(server.served(), 1);
}

// A server that never stops talking is probed more often, but never more than every 10 ms.
TEST(WaitUntilReadyTest, NoticesNeverProbeMoreOftenThanEveryTenMilliseconds) {
  ReplyServer server("nope");
  auto spawned = spawn_process(sleeper("10"));
  ASSERT_TRUE(spawned);
  ProbeWake wake;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done) {
      wake.notify();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", server.port(), 400, &wake),
            ReadyOutcome::TimedOut);
  const auto elapsed = Clock::now() - start;
  done = true;
  notifier.join();
  ::kill(spawned->child.pid(), SIGKILL);
  // The back-off alone gives six probes in 400 ms.
  const auto probes = server.accepted().size();
  EXPECT_GE(probes, 12u);
  EXPECT_LE(probes, static_cast<size_t>(elapsed / 10ms) + 2);
}

}  // namespace
}  // namespace mirevo_web::ready_probe
