// The loopback exchanges' socket helper: addresses, a whole exchange, and which limit ends a wait.
#include "base/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace mirevo_web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only numeric hosts are used here. The IPv4 result must carry the port and the loopback address
// in network order, the IPv6 one must carry the largest port, and text that is no address must
// give no result.
TEST(ResolveFirstSocketAddr, NumericAddresses) {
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

  EXPECT_FALSE(resolve_first_socket_addr("not an address at all", 1));
}

TEST(LoopbackSocketAddr, IsTheIpv4LoopbackOnThePort) {
  const SocketAddr address = loopback_socket_addr(31415);
  ASSERT_EQ(address.storage.ss_family, AF_INET);
  EXPECT_EQ(address.length, sizeof(sockaddr_in));
  auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
  EXPECT_EQ(ntohs(in4->sin_port), 31415);
  EXPECT_EQ(ntohl(in4->sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(ConnectStream, APortNobodyListensOnIsRefusedNotWaitedOut) {
  // The step limit is an hour, so a wait would show up as a hang. A refused connect must instead
  // fail at once with Failed, since nothing listens on the port free_port returns.
  auto connected = connect_stream(loopback_socket_addr(mirevo_test::free_port()), {1h});
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), SocketFailure::Failed);
}

// Far more than a socket buffer each way, so both sides wait for room and for bytes.
TEST(SocketExchange, EveryByteArrivesBothWaysAndThePeersEndReadsAsZero) {
  mirevo_web::UniqueFd listener = mirevo_test::listen_on(0);
  ASSERT_TRUE(listener);
  // 8 << 20 is 8 MiB in each direction, which is far beyond what loopback socket buffers hold.
  const std::string request(8 << 20, 'q');
  const std::string reply(8 << 20, 'r');
  std::string heard;
  std::thread peer([&] {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[65536];
    // The peer reads the whole request before replying, so the client's send_all must complete
    // before any reply arrives. An error or a zero-byte read ends this loop early, and the size
    // check below then reports it.
    while (heard.size() < request.size()) {
      auto got = receive_some(connection.get(), buffer, sizeof buffer, {});
      if (!got || *got == 0) break;
      heard.append(buffer, *got);
    }
    (void)send_all(connection.get(), reply, {});
  });
  // Only the per-step limit is set here; no deadline is given.
  const SocketLimits limits{30s};
  auto stream = connect_stream(loopback_socket_addr(mirevo_test::local_port(listener)), limits);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(send_all(stream->get(), request, limits));
  std::string answer;
  char buffer[65536];
  for (;;) {
    auto got = receive_some(stream->get(), buffer, sizeof buffer, limits);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    answer.append(buffer, *got);
  }
  // The join must come before checking heard, because the peer thread writes it.
  peer.join();
  EXPECT_EQ(heard.size(), request.size());
  EXPECT_EQ(heard, request);
  EXPECT_EQ(answer.size(), reply.size());
  EXPECT_EQ(answer, reply);
}

// A peer that accepts and never says anything: the wait ends with the limit that came first.
TEST(SocketLimits, TheLimitThatComesFirstEndsTheWait) {
  struct Case {
    const char* name;
    std::optional<Clock::duration> step;
    Clock::duration deadline_in;
    SocketFailure expected;
  };
  // Each case sets one limit at 20 ms and the other at an hour, and the short one decides which
  // failure is reported. Without a step limit, the deadline alone ends the wait.
  const Case cases[] = {
      {"step first", 20ms, 1h, SocketFailure::StepTimedOut},
      {"deadline first", 1h, 20ms, SocketFailure::DeadlinePassed},
      {"no step of its own", std::nullopt, 20ms, SocketFailure::DeadlinePassed},
  };
  mirevo_web::UniqueFd listener = mirevo_test::listen_on(0);
  ASSERT_TRUE(listener);
  // Nothing is ever accepted from the listener. The kernel still completes each connect into the
  // listen backlog, so connects succeed, but no byte ever arrives.
  for (const Case& c : cases) {
    const SocketLimits limits{c.step, Clock::now() + c.deadline_in};
    auto stream = connect_stream(loopback_socket_addr(mirevo_test::local_port(listener)), limits);
    ASSERT_TRUE(stream) << c.name;
    char byte;
    auto got = receive_some(stream->get(), &byte, 1, limits);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
}

// MSG_NOSIGNAL: without it the write would end this process with SIGPIPE.
TEST(SendAll, APeerThatHasGoneIsAnErrorNotASignal) {
  mirevo_web::UniqueFd listener = mirevo_test::listen_on(0);
  ASSERT_TRUE(listener);
  auto stream = connect_stream(loopback_socket_addr(mirevo_test::local_port(listener)), {30s});
  ASSERT_TRUE(stream);
  { UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  const std::string chunk(1 << 20, 'x');
  Result<void, SocketFailure> sent;
  // This sends at most 64 chunks of 1 MiB and stops at the first failure. sent starts out
  // successful, so the loop runs at least once.
  for (int i = 0; i < 64 && sent; ++i) sent = send_all(stream->get(), chunk, {30s});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SocketFailure::Failed);
}

}  // namespace
}  // namespace mirevo_web
