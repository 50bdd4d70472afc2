#include "ready_probe/ready_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ready_probe/testing.h"
#include "test_support.h"

namespace mirevo_web::ready_probe {

// A failing row names the outcome, not its bytes.
static void PrintTo(ReadyOutcome outcome, std::ostream* out) {
  switch (outcome) {
    case ReadyOutcome::Ready:
      *out << "Ready";
      return;
    case ReadyOutcome::Exited:
      *out << "Exited";
      return;
    case ReadyOutcome::TimedOut:
      *out << "TimedOut";
      return;
  }
  *out << "ReadyOutcome " << static_cast<int>(outcome);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server_road_test::find_listening_range;
using server_road_test::free_port;
using server_road_test::kFixtureDir;
using server_road_test::kNodeBin;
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
  const uint16_t port = free_port();
  EXPECT_EQ(choose_free_port("127.0.0.1", port, 20), port);
  EXPECT_EQ(choose_free_port("127.0.0.1", port, 0), std::nullopt);
}

// Port 0 after it would count as free (a connect to it always fails).
TEST(ChooseFreePortTest, BusyLastPortDoesNotWrap) {
  UniqueFd listener = listen_on(65535);
  if (!listener) GTEST_SKIP() << "port 65535 cannot be listened on here";
  EXPECT_EQ(choose_free_port("127.0.0.1", 65535, 20), std::nullopt);
}

TEST(RetryDelayTest, BackOffFromTheFirstRetryToTheCeiling) {
  struct Case {
    ProbeSchedule schedule;
    size_t retry;
    std::chrono::milliseconds delay;
  };
  const ProbeSchedule product;
  const ProbeSchedule slow{100ms, 250ms, 10ms};
  const std::vector<Case> cases = {
      {product, 0, 10ms},         {product, 1, 20ms},  {product, 2, 40ms},  {product, 3, 80ms},
      {product, 4, 160ms},        {product, 5, 300ms}, {product, 6, 300ms}, {product, 1000, 300ms},
      {product, SIZE_MAX, 300ms}, {slow, 0, 100ms},    {slow, 1, 200ms},    {slow, 2, 250ms},
      {slow, 70, 250ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay(c.schedule, c.retry), c.delay)
        << "retry " << c.retry << " from " << c.schedule.first_retry.count() << " ms";
  }
}

// A listening socket of this process on `host` (any free port); invalid when it cannot be made.
UniqueFd listen_anywhere(const char* host) {
  auto address = resolve_first_socket_addr(host, 0);
  return address ? mirevo_test::listen_at(*address, {.backlog = 4}) : UniqueFd();
}

// Both ways of asking the kernel (its socket diagnostics, and /proc/net/tcp where those are
// missing) find the socket that takes the connection, and only that one.
TEST(ListenersForTest, TheKernelNamesTheSocketThatTakesTheConnection) {
  struct Case {
    const char* bound;
    const char* probed;
    bool found;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.0.0", "127.0.0.1", true},
      {"::", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::", "::1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.1", "::1", false},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    UniqueFd listener = listen_anywhere(c.bound);
    if (!listener) {
      ADD_FAILURE() << "cannot listen on " << c.bound;
      continue;
    }
    struct stat status {};
    ASSERT_EQ(::fstat(listener.get(), &status), 0);
    const uint16_t port = mirevo_test::local_port(listener);
    auto probed = resolve_first_socket_addr(c.probed, port);
    ASSERT_TRUE(probed) << c.probed;
    std::vector<std::pair<const char*, std::vector<ListeningSocket>>> sources = {
        {"/proc", read_listening_sockets()}};
    // A kernel without them leaves the probe on /proc alone.
    if (auto queried = query_listening_sockets(port)) sources.emplace_back("diagnostics", *queried);
    for (const auto& [source, sockets] : sources) {
      const auto inodes = listeners_for(sockets, *probed);
      const bool found = std::find(inodes.begin(), inodes.end(), status.st_ino) != inodes.end();
      EXPECT_EQ(found, c.found) << c.bound << " probed as " << c.probed << " by " << source;
    }
  }
}

SpawnOptions sleeper(const char* seconds) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {seconds};
  return options;
}

const std::string kOk = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";

TEST(WaitUntilReadyTest, ExitedChildEndsTheWait) {
  SpawnOptions options;
  options.program = "/bin/true";
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->child.wait());
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", free_port(), 60000),
            ReadyOutcome::Exited);
}

// The deadline is a floor; the ceilings below only catch a wait that hangs.
TEST(WaitUntilReadyTest, NothingListeningTimesOut) {
  auto spawned = spawn_process(sleeper("30"));
  ASSERT_TRUE(spawned);
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", free_port(), 500),
            ReadyOutcome::TimedOut);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 20s);
  ::kill(spawned->child.pid(), SIGKILL);
}

// A listener that never accepts still completes handshakes: the probe's read times out in 2 s,
// and the deadline is only tested afterwards.
TEST(WaitUntilReadyTest, SilentListenerFailsAfterTheReadTimeout) {
  std::vector<UniqueFd> listeners;
  const uint16_t port = find_listening_range(1, listeners);
  auto spawned = spawn_process(sleeper("30"));
  ASSERT_TRUE(spawned);
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(spawned->child, "127.0.0.1", port, 100), ReadyOutcome::TimedOut);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 20s);
  ::kill(spawned->child.pid(), SIGKILL);
}

// A listener in this test process: for the probed child, another program that took its port.
// Answers every connection with `reply` and closes it.
class ForeignServer {
 public:
  explicit ForeignServer(std::string reply) : reply_(std::move(reply)) {
    std::vector<UniqueFd> listeners;
    port_ = find_listening_range(1, listeners);
    listener_ = std::move(listeners.front());
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection || stop_) return;
        char request[512];
        (void)::recv(connection.get(), request, sizeof request, 0);
        ++served_;
        (void)::send(connection.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~ForeignServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int served() const { return served_; }

 private:
  std::string reply_;
  uint16_t port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// tests/fixtures/server_road/probe_server.mjs as the probed child, leading a group of its own
// as the server does. Connection i gets replies[i] (the last one repeats; none never answers).
// Each line of its output is a notice on `wake`, as the server's output is in the shell.
class ProbeServer {
 public:
  explicit ProbeServer(const std::vector<std::optional<std::string>>& replies,
                       const std::string& listener = "self", ProbeWake* wake = nullptr)
      : wake_(wake), detached_(listener == "detached") {
    nlohmann::json texts = nlohmann::json::array();
    for (const auto& reply : replies) texts.push_back(reply ? nlohmann::json(*reply) : nullptr);
    SpawnOptions options;
    options.program = kNodeBin;
    options.args = {(kFixtureDir / "probe_server.mjs").string()};
    options.env_set = {{"PROBE_REPLIES", texts.dump()}, {"PROBE_LISTENER", listener}};
    options.stdout_mode = StdioMode::Pipe;
    options.new_process_group = true;
    auto spawned = spawn_process(options);
    if (!spawned) {
      ADD_FAILURE() << spawned.error();
      return;
    }
    child_ = std::move(spawned->child);
    reader_ = std::thread([this, pipe = std::move(spawned->stdout_pipe)] { read_lines(pipe); });
  }
  ~ProbeServer() { stop(); }

  ChildProcess& child() { return child_; }
  // The port it listens on, once it says so; 0 when it never does.
  uint16_t port() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return port_ != 0 || ended_; });
    return port_;
  }
  // Ends it and answers how many connections it took: all its output read, none is missed.
  int served() {
    stop();
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  void stop() {
    if (child_.valid()) {
      ::killpg(child_.pid(), SIGKILL);
      (void)child_.wait();
    }
    pid_t helper = 0;
    {
      // The helper of its own group holds the output pipe too.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 20s, [&] { return !detached_ || helper_ != 0 || ended_; });
      helper = std::exchange(helper_, 0);
    }
    if (helper > 0) ::kill(helper, SIGKILL);
    if (reader_.joinable()) reader_.join();
  }

  void read_lines(const UniqueFd& pipe) {
    std::string pending;
    char buffer[512];
    for (;;) {
      auto got = read_fd(pipe.get(), buffer, sizeof buffer);
      if (!got || *got == 0) break;
      pending.append(buffer, *got);
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::istringstream line(pending.substr(0, end));
        std::string word;
        long value = 0;
        line >> word >> value;
        std::lock_guard lock(mutex_);
        if (word == "port") port_ = static_cast<uint16_t>(value);
        if (word == "served") served_ = static_cast<int>(value);
        if (word == "helper") helper_ = static_cast<pid_t>(value);
      }
      changed_.notify_all();
      if (wake_ != nullptr) wake_->notify();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  ProbeWake* wake_;
  ChildProcess child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint16_t port_ = 0;
  int served_ = 0;
  pid_t helper_ = 0;
  bool detached_;
  bool ended_ = false;
};

TEST(WaitUntilReadyTest, AnyHttpStatusLineIsReady) {
  ProbeServer server({"HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n"});
  const uint16_t port = server.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(wait_until_ready(server.child(), "0.0.0.0", port, 20000), ReadyOutcome::Ready);
  EXPECT_EQ(server.served(), 1);
}

TEST(WaitUntilReadyTest, OtherRepliesAreNotReady) {
  for (const char* reply : {"HTTP", "HTTX/1.1 200 OK\r\n\r\n", "http/1.1 200 OK\r\n\r\n"}) {
    ProbeServer server({reply});
    const uint16_t port = server.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(wait_until_ready(server.child(), "127.0.0.1", port, 1000), ReadyOutcome::TimedOut)
        << reply;
    // Probed again until the deadline.
    EXPECT_GE(server.served(), 2) << reply;
  }
}

// An HTTP answer counts only from a listener of the server's own process group: another program
// on the port (by chance or on purpose) would otherwise become the product's UI.
struct ListenerCase {
  const char* name;
  const char*
      listener;  // who listens: probe_server.mjs's PROBE_LISTENER, or "test" for this process
  bool ready;
};

void PrintTo(const ListenerCase& c, std::ostream* out) { *out << c.name; }

class WhoListens : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(WhoListens, DecidesWhetherAnAnswerMeansReady) {
  const ListenerCase& c = GetParam();
  const uint64_t timeout_ms = c.ready ? 20000 : 1000;
  int served = 0;
  ReadyOutcome outcome;
  if (std::string(c.listener) == "test") {
    ForeignServer foreign(kOk);
    auto spawned = spawn_process(sleeper("30"));
    ASSERT_TRUE(spawned);
    outcome = wait_until_ready(spawned->child, "127.0.0.1", foreign.port(), timeout_ms);
    ::kill(spawned->child.pid(), SIGKILL);
    served = foreign.served();
  } else {
    ProbeServer server({kOk}, c.listener);
    const uint16_t port = server.port();
    ASSERT_NE(port, 0);
    outcome = wait_until_ready(server.child(), "127.0.0.1", port, timeout_ms);
    served = server.served();
  }
  EXPECT_EQ(outcome, c.ready ? ReadyOutcome::Ready : ReadyOutcome::TimedOut);
  // It did answer: the owner alone decided.
  EXPECT_GE(served, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, WhoListens,
                         ::testing::Values(ListenerCase{"the_server_itself", "self", true},
                                           ListenerCase{"a_helper_in_its_group", "group", true},
                                           ListenerCase{"a_process_of_another_group", "detached",
                                                        false},
                                           ListenerCase{"another_program", "test", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The number of probes a wait of `elapsed` can hold when every retry waits out its delay.
size_t most_probes_within(const ProbeSchedule& schedule, Clock::duration elapsed) {
  size_t probes = 1;
  Clock::duration waited{};
  for (size_t retry = 0;; ++retry) {
    waited += retry_delay(schedule, retry);
    if (waited > elapsed) return probes;
    ++probes;
  }
}

// Without notices the retries keep to the back-off: never more probes than its delays allow.
TEST(WaitUntilReadyTest, AServerThatNeverAnswersIsProbedNoMoreOftenThanTheSchedule) {
  ProbeServer server({"nope"});
  const uint16_t port = server.port();
  ASSERT_NE(port, 0);
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(server.child(), "127.0.0.1", port, 1600), ReadyOutcome::TimedOut);
  const auto elapsed = Clock::now() - start;
  const int probes = server.served();
  EXPECT_GE(probes, 2);
  EXPECT_LE(static_cast<size_t>(probes), most_probes_within(ProbeSchedule{}, elapsed));
}

// With retries a whole 20 s apart, only a notice can bring the second probe within the ceiling.
const ProbeSchedule kRetriesFarApart{20s, 20s, 10ms};

// The server's words (here: that it took the first probe) make the next probe follow at once.
TEST(WaitUntilReadyTest, ANoticeBringsTheNextProbeForward) {
  ProbeWake wake;
  ProbeServer server({"not yet", kOk}, "self", &wake);
  const uint16_t port = server.port();
  ASSERT_NE(port, 0);
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(server.child(), "127.0.0.1", port, 60000, &wake, kRetriesFarApart),
            ReadyOutcome::Ready);
  EXPECT_LT(Clock::now() - start, 10s) << "the second probe waited out its back-off";
  EXPECT_EQ(server.served(), 2);
}

// A server that never stops talking is probed more often, but never closer than the spacing.
TEST(WaitUntilReadyTest, NoticesNeverProbeMoreOftenThanTheSpacing) {
  ProbeServer server({"nope"});
  const uint16_t port = server.port();
  ASSERT_NE(port, 0);
  ProbeWake wake;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done) {
      wake.notify();
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(wait_until_ready(server.child(), "127.0.0.1", port, 400, &wake, kRetriesFarApart),
            ReadyOutcome::TimedOut);
  const auto elapsed = Clock::now() - start;
  done = true;
  notifier.join();
  const int probes = server.served();
  EXPECT_LT(elapsed, 10s) << "the notices did not bring the retries forward";
  EXPECT_GE(probes, 2);
  EXPECT_LE(probes, elapsed / kRetriesFarApart.min_spacing + 1);
}

}  // namespace
}  // namespace mirevo_web::ready_probe
