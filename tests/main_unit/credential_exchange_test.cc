// The credential pull against real loopback servers, one per reply, with the store injected.
#include "main/credential_exchange.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "main/http_response.h"
#include "support/loopback.h"

namespace mirevo_web {
namespace {

using namespace std::chrono_literals;

// The bearer token that is sent; the request tests compare the request text against it byte for
// byte.
const std::string kToken(64, 'a');

// A listener on a port the kernel picks on 127.0.0.1, which it stores in `port`.
UniqueFd listen_on_any_loopback_port(uint16_t& port) {
  // Port 0 makes the kernel choose a free port, so parallel tests never collide; a backlog of 4
  // queues the client's connection even before the server thread reaches accept.
  UniqueFd listener = mirevo_test::listen_on(0, {.backlog = 4});
  EXPECT_TRUE(listener);
  // The chosen port is read back from the bound listener, so it is known before any thread starts.
  port = mirevo_test::local_port(listener);
  return listener;
}

// Accepts one connection, reads the request head, writes `reply` and then either closes or, when
// `hold_open`, waits until the client gives up and closes its end.
struct FixtureServer {
  // Created in the constructor before the thread starts, so a client that connects right after
  // construction is queued rather than refused.
  UniqueFd listener;
  uint16_t port = 0;
  std::thread thread;
  // Written only by the server thread; read it only after joining the thread, since the join is
  // what makes that write visible to the test thread.
  std::string request;

  // With `hold_open` false the connection closes when the thread's UniqueFd goes out of scope, and
  // that close is what ends a reply that carries no Content-Length.
  FixtureServer(std::string reply, bool hold_open = false) {
    listener = listen_on_any_loopback_port(port);
    thread = std::thread([this, reply = std::move(reply), hold_open] {
      pollfd watch{listener.get(), POLLIN, 0};
      // The 20 s cap keeps a test whose client never connects from hanging; the thread then
      // returns with `request` left empty.
      if (::poll(&watch, 1, 20000) != 1) return;
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      request = mirevo_test::read_request_head(connection.get());
      std::string_view rest = reply;
      // send may write only part of the buffer, so it loops until the whole reply is out or send
      // fails.
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a client that has already closed into an error return
        // instead of a SIGPIPE that would end the test process.
        ssize_t sent = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<size_t>(sent));
      }
      // The reply is fully sent, but with no Content-Length the client cannot tell the body has
      // ended; it waits for a close that never comes until its own read gives up, and recv then
      // returns 0.
      if (hold_open) {
        char buffer[256];
        while (::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
        }
      }
    });
  }
  // Tests that join the thread themselves leave it unjoinable, so the destructor joins only when
  // they did not.
  ~FixtureServer() {
    if (thread.joinable()) thread.join();
  }
};

// The store as the test sees it: what was written and how often it was cleared.
struct FakeStore {
  // One entry per successful write, so a second write in a single exchange would show up as two
  // entries.
  std::vector<std::string> written;
  int deletions = 0;
  // When set, the writer fails with exactly this text and records nothing; delete_error does the
  // same for the deleter.
  std::optional<std::string> write_error;
  std::optional<std::string> delete_error;

  // The lambda captures `this`, so the store must outlive every use of the callback; each test
  // keeps it as a local across the call.
  WriteCredential writer() {
    return [this](std::string_view credential) -> Status {
      if (write_error) return unexpected(*write_error);
      written.emplace_back(credential);
      return {};
    };
  }
  DeleteCredential deleter() {
    return [this]() -> Status {
      if (delete_error) return unexpected(*delete_error);
      ++deletions;
      return {};
    };
  }
};

// What a reply leads to: stored credential (true), cleared (false), or an error text.
struct ReplyCase {
  std::string name;
  std::string reply;
  // Set only for a failing reply; the store must then stay untouched.
  std::optional<std::string> error;   // expected error text
  // Empty together with `error` means the reply clears the credential and the deleter must run
  // once.
  std::optional<std::string> stored;  // expected written credential when it answers true
};

// No Content-Length is given, so the body runs until the server closes the connection.
std::string ok(std::string body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

// An empty optional, used to mark "cleared", and also the value parse_credential_response returns
// for such replies.
const std::optional<std::string> kCleared;
const std::string kNotJson = "凭据端点响应不是 JSON";
const std::string kNoStatus = "响应缺少状态行";

// The same table drives both the pure parser test and the networked test, so the two paths must
// agree case by case: status codes from 200 to 299 succeed, a "+" sign, leading zeros and any run
// of white space are tolerated in the status line, numbers above 65535 are not, bare line feeds
// leave no body to read, and a chunked Transfer-Encoding takes precedence over Content-Length.
std::vector<ReplyCase> reply_cases() {
  return {
      {"padded credential", ok(R"({"credential":"  secret-1 \t"})"), std::nullopt, "secret-1"},
      {"unicode padding", ok(R"({"credential":"\u00a0\u3000tok en\u2028"})"), std::nullopt,
       "tok en"},
      {"other members ignored", ok(R"({"other":1,"credential":"x","z":[1]})"), std::nullopt, "x"},
      {"surrounding white space", ok(" \r\n\t{\"credential\":\"w\"}\r\n\r\n  "), std::nullopt, "w"},
      {"blank credential", ok(R"({"credential":"   "})"), std::nullopt, kCleared},
      {"empty credential", ok(R"({"credential":""})"), std::nullopt, kCleared},
      {"null credential", ok(R"({"credential":null})"), std::nullopt, kCleared},
      {"number credential", ok(R"({"credential":42})"), std::nullopt, kCleared},
      {"object credential", ok(R"({"credential":{"v":"x"}})"), std::nullopt, kCleared},
      {"empty object", ok("{}"), std::nullopt, kCleared},
      {"array", ok(R"(["credential","x"])"), std::nullopt, kCleared},
      {"string body", ok(R"("x")"), std::nullopt, kCleared},
      {"null body", ok("null"), std::nullopt, kCleared},
      {"201 counts as success", "HTTP/1.1 201 Created\r\n\r\n{\"credential\":\"c\"}", std::nullopt,
       "c"},
      {"299 counts as success", "HTTP/1.1 299 X\r\n\r\n{}", std::nullopt, kCleared},
      {"plus sign status", "HTTP/1.1 +200 OK\r\n\r\n{\"credential\":\"p\"}", std::nullopt, "p"},
      {"leading zeros", "HTTP/1.1 0200 OK\r\n\r\n{}", std::nullopt, kCleared},
      {"white space runs", "  HTTP/1.1 \t 200   OK\r\n\r\n{}", std::nullopt, kCleared},
      {"unicode white space",
       "HTTP/1.1\xE3\x80\x80"
       "200\xC2\xA0OK\r\n\r\n{}",
       std::nullopt, kCleared},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n{}", std::nullopt, kCleared},
      {"204 empty", "HTTP/1.1 204 No Content\r\n\r\n", kNotJson, std::nullopt},
      {"empty body", ok(""), kNotJson, std::nullopt},
      {"bare line feeds",
       "HTTP/1.1 200 OK\nContent-Type: application/json\n\n{\"credential\":\"a\"}", kNotJson,
       std::nullopt},
      {"head only", "HTTP/1.1 200 OK", kNotJson, std::nullopt},
      {"chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n12\r\n{\"credential\":\"a\"}\r\n0\r\n\r\n",
       std::nullopt, "a"},
      {"chunked in pieces with extensions and trailers",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n"
       "5;name=value\r\n{\"cre\r\nC ; a ; b=\"c\"\r\ndential\":\" b\r\n"
       "3\r\n \"}\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n",
       std::nullopt, "b"},
      {"chunked after another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       std::nullopt, kCleared},
      {"transfer-encoding overrides content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "12\r\n{\"credential\":\"c\"}\r\n0\r\n\r\n",
       std::nullopt, "c"},
      {"chunked without the zero chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12\r\n{\"credential\":\"a\"}\r\n",
       kNotJson, std::nullopt},
      {"chunked size that is not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nx2\r\n{}\r\n0\r\n\r\n", kNotJson,
       std::nullopt},
      {"content-length cuts the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"credential\":\"d\"} and more", std::nullopt,
       "d"},
      {"content-length repeated alike",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2, 2\r\n\r\n{}", std::nullopt,
       kCleared},
      {"content-length past the end", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{}", kNotJson,
       std::nullopt},
      {"content-length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}",
       kNotJson, std::nullopt},
      {"content-lengths that disagree",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", kNotJson,
       std::nullopt},
      {"content-length empty", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n{}", kNotJson,
       std::nullopt},
      {"trailing text", ok(R"({"credential":"a"} trailing)"), kNotJson, std::nullopt},
      {"two values", ok(R"({"credential":"a"}{})"), kNotJson, std::nullopt},
      {"byte order mark", ok("\xEF\xBB\xBF{\"credential\":\"a\"}"), kNotJson, std::nullopt},
      {"broken json", ok(R"({"credential":)"), kNotJson, std::nullopt},
      {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"credential\":\"a\"}", "凭据端点拒绝了壳 token",
       std::nullopt},
      {"199", "HTTP/1.1 199 X\r\n\r\n{}", "凭据端点返回 199", std::nullopt},
      {"300", "HTTP/1.1 300 Multiple\r\n\r\n{}", "凭据端点返回 300", std::nullopt},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n{}", "凭据端点返回 404", std::nullopt},
      {"500", "HTTP/1.1 500 Internal\r\n\r\n{}", "凭据端点返回 500", std::nullopt},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "凭据端点返回 403", std::nullopt},
      {"65535", "HTTP/1.1 65535 X\r\n\r\n{}", "凭据端点返回 65535", std::nullopt},
      {"status 0", "HTTP/1.1 0 X\r\n\r\n{}", "凭据端点返回 0", std::nullopt},
      {"word status", "HTTP/1.1 OK\r\n\r\n{}", kNoStatus, std::nullopt},
      {"negative status", "HTTP/1.1 -1 X\r\n\r\n{}", kNoStatus, std::nullopt},
      {"status above 65535", "HTTP/1.1 70000 X\r\n\r\n{}", kNoStatus, std::nullopt},
      {"status 65536", "HTTP/1.1 65536 X\r\n\r\n{}", kNoStatus, std::nullopt},
      {"lone plus", "HTTP/1.1 + X\r\n\r\n{}", kNoStatus, std::nullopt},
      {"double plus", "HTTP/1.1 ++200 X\r\n\r\n{}", kNoStatus, std::nullopt},
      {"digits and letters", "HTTP/1.1 200OK\r\n\r\n{}", kNoStatus, std::nullopt},
      {"single piece", "HTTP/1.1\r\n\r\n{}", kNoStatus, std::nullopt},
      {"status on second line", "HTTP/1.1\n200 OK\r\n\r\n{}", kNoStatus, std::nullopt},
      {"blank first line", "\r\nHTTP/1.1 200 OK\r\n\r\n{}", kNoStatus, std::nullopt},
      {"empty response", "", kNoStatus, std::nullopt},
  };
}

// Checks the store together with the answer, so a failing reply that still wrote or cleared
// something fails the test.
void expect_outcome(const ReplyCase& test_case, const Result<bool>& answer,
                    const FakeStore& store) {
  if (test_case.error) {
    ASSERT_FALSE(answer) << test_case.name;
    EXPECT_EQ(answer.error(), *test_case.error) << test_case.name;
    EXPECT_TRUE(store.written.empty()) << test_case.name;
    EXPECT_EQ(store.deletions, 0) << test_case.name;
  } else if (test_case.stored) {
    // gtest evaluates the streamed message only when the assertion fails, which is exactly when
    // `answer` holds an error, so calling error() here is fine.
    ASSERT_TRUE(answer) << test_case.name << ": " << answer.error();
    EXPECT_TRUE(*answer) << test_case.name;
    // Exactly one write, holding the trimmed value, and no clear alongside it.
    EXPECT_EQ(store.written, std::vector<std::string>{*test_case.stored}) << test_case.name;
    EXPECT_EQ(store.deletions, 0) << test_case.name;
  } else {
    ASSERT_TRUE(answer) << test_case.name << ": " << answer.error();
    EXPECT_FALSE(*answer) << test_case.name;
    EXPECT_TRUE(store.written.empty()) << test_case.name;
    // A reply with no usable string credential clears the store exactly once and writes nothing.
    EXPECT_EQ(store.deletions, 1) << test_case.name;
  }
}

// Parses raw reply text with no socket; the result is the trimmed credential or an empty optional
// for a clear.
TEST(ParseCredentialResponse, EveryReply) {
  for (const auto& test_case : reply_cases()) {
    auto parsed = parse_credential_response(test_case.reply);
    if (test_case.error) {
      ASSERT_FALSE(parsed) << test_case.name;
      EXPECT_EQ(parsed.error(), *test_case.error) << test_case.name;
    } else {
      ASSERT_TRUE(parsed) << test_case.name << ": " << parsed.error();
      // For cleared cases `stored` is kCleared, so this checks that the parse returned an empty
      // optional.
      EXPECT_EQ(*parsed, test_case.stored) << test_case.name;
    }
  }
}

// Each case gets a fresh server, because a FixtureServer accepts a single connection.
TEST(SyncCredentialFromPort, EveryReplyFromARealServer) {
  for (const auto& test_case : reply_cases()) {
    FixtureServer server(test_case.reply);
    FakeStore store;
    auto answer = sync_credential_from_port(server.port, kToken, store.writer(), store.deleter());
    // The join comes before the checks so that `request` has been fully written by the server
    // thread.
    server.thread.join();
    expect_outcome(test_case, answer, store);
    // Whatever the reply, the request sent must equal credential_request_text for the same port
    // and token.
    EXPECT_EQ(server.request, credential_request_text(server.port, kToken)) << test_case.name;
  }
}

// Spells the request out in literal bytes, pinning the path, the Host port, the bearer header,
// Accept and Connection: close that credential_request_text produces.
TEST(SyncCredentialFromPort, SendsExactlyTheRequest) {
  FixtureServer server(ok("{}"));
  FakeStore store;
  auto answer = sync_credential_from_port(server.port, kToken, store.writer(), store.deleter());
  server.thread.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(server.request, "GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(server.port) + "\r\nAuthorization: Bearer " +
                                kToken +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

// Without a port the call fails before opening any connection, and the store is not touched.
TEST(SyncCredentialFromPort, NoPortMeansNoServer) {
  FakeStore store;
  auto answer = sync_credential_from_port(std::nullopt, kToken, store.writer(), store.deleter());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "server 尚未就绪");
  EXPECT_TRUE(store.written.empty());
  EXPECT_EQ(store.deletions, 0);
}

TEST(SyncCredentialFromPort, NothingListening) {
  // Nothing is opened on this port here, so the connect is expected to be refused; a 0 would mean
  // no port was found, hence the assert.
  const uint16_t port = mirevo_test::free_port();
  ASSERT_NE(port, 0);
  FakeStore store;
  auto answer = sync_credential_from_port(port, kToken, store.writer(), store.deleter());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "无法连接本地 server");
  EXPECT_TRUE(store.written.empty());
  EXPECT_EQ(store.deletions, 0);
}

// Each read waits at most 5 s, well within the exchange's deadline.
TEST(SyncCredentialFromPort, ConnectionKeptOpenTimesOut) {
  // The JSON is sent in full, but since ok() gives no Content-Length the client can only finish on
  // a close, which this server withholds.
  FixtureServer server(ok(R"({"credential":"never"})"), /*hold_open=*/true);
  FakeStore store;
  auto started = std::chrono::steady_clock::now();
  auto answer = sync_credential_from_port(server.port, kToken, store.writer(), store.deleter());
  auto waited = std::chrono::steady_clock::now() - started;
  server.thread.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "读取凭据响应失败");
  // 4900 ms rather than 5 s leaves a margin for timer granularity while still proving the read
  // waited instead of failing early.
  EXPECT_GE(waited, 4900ms);
  EXPECT_TRUE(store.written.empty());
  EXPECT_EQ(store.deletions, 0);
}

// Sends `reply` a byte every `pause`, then closes: a server that is never silent for long.
struct TrickleServer {
  UniqueFd listener;
  uint16_t port = 0;
  std::thread thread;

  // Same setup as FixtureServer, but the reply goes out one byte at a time with a pause after
  // each.
  TrickleServer(std::string reply, std::chrono::milliseconds pause) {
    listener = listen_on_any_loopback_port(port);
    thread = std::thread([this, reply = std::move(reply), pause] {
      pollfd watch{listener.get(), POLLIN, 0};
      if (::poll(&watch, 1, 20000) != 1) return;
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The request first: closing with it unread would reset the connection.
      (void)mirevo_test::read_request_head(connection.get());
      for (char c : reply) {
        // The send fails once the client has given up and closed, which ends the thread early
        // instead of trickling on for seconds.
        if (::send(connection.get(), &c, 1, MSG_NOSIGNAL) != 1) return;  // the client gave up
        // Each pause is far shorter than any single read timeout, so only a deadline on the whole
        // exchange can stop this reply.
        std::this_thread::sleep_for(pause);
      }
    });
  }
  ~TrickleServer() {
    if (thread.joinable()) thread.join();
  }
};

// One deadline for the whole exchange: a reply that keeps coming, a byte at a time, is cut off
// there and nothing is stored; one that ends in time is read as usual.
TEST(SyncCredentialFromPort, TheWholeExchangeHasOneDeadline) {
  struct Case {
    const char* name;
    std::string reply;
    std::chrono::milliseconds pause;
    std::optional<std::string> error;
  };
  // 80 bytes at 100 ms: 8 s, where the deadline is 1 s.
  const std::string slow = "HTTP/1.1 200 OK\r\n" + std::string(60, 'X') + "\r\n\r\n{}";
  const std::vector<Case> cases = {
      {"slower than the deadline", slow, 100ms, "凭据同步超时（上限 1 秒）"},
      {"done in time", ok(R"({"credential":"in time"})"), 0ms, std::nullopt},
  };
  // The second value, 1000 ms, is the deadline the first case runs into; 65536 matches the
  // response limit the other tests meet with the default limits.
  const ExchangeLimits limits{65536, 1000ms};
  for (const auto& c : cases) {
    // A new server for each case; its destructor joins the thread, which returns once the client
    // closes or the reply is done.
    TrickleServer server(c.reply, c.pause);
    FakeStore store;
    const auto started = std::chrono::steady_clock::now();
    auto answer =
        sync_credential_from_port(server.port, kToken, store.writer(), store.deleter(), limits);
    const auto waited = std::chrono::steady_clock::now() - started;
    if (c.error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), *c.error) << c.name;
      // Waiting at least the full second shows the exchange ran into the deadline rather than
      // failing early for some other reason.
      EXPECT_GE(waited, 1000ms) << c.name;
      EXPECT_TRUE(store.written.empty()) << c.name;
      EXPECT_EQ(store.deletions, 0) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      // A 0 ms pause sends the whole reply quickly, well inside the deadline, so it is parsed and
      // stored as usual.
      EXPECT_EQ(store.written, std::vector<std::string>{"in time"}) << c.name;
    }
  }
}

TEST(SyncCredentialFromPort, ResponseThatIsNotUtf8) {
  // 0xFF can never appear in UTF-8, so the bytes are refused while being read, giving the
  // read-failure text rather than the not-JSON one, and nothing is cleared.
  FixtureServer server(ok("{\"credential\":\"\xFF\"}"));
  FakeStore store;
  auto answer = sync_credential_from_port(server.port, kToken, store.writer(), store.deleter());
  server.thread.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "读取凭据响应失败");
  EXPECT_EQ(store.deletions, 0);
}

// The whole response counts, head included; one byte over the limit is refused before it is all
// read, and nothing is stored or cleared.
TEST(SyncCredentialFromPort, AResponseOverTheLimitIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const std::string value = R"({"credential":"big"})";
  // Pads with spaces after the JSON to reach `total` bytes counting the head; trailing white space
  // is accepted, so only the size decides each case.
  auto padded_to = [&](size_t total) {
    return head + value + std::string(total - head.size() - value.size(), ' ');
  };
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> error;
  };
  const std::string too_large = "凭据响应过大（上限 65536 字节）";
  // 65536 bytes are accepted and 65537 are refused; 4 << 20 is 4 MiB, far past the limit.
  const std::vector<Case> cases = {
      {"at the limit", padded_to(65536), std::nullopt},
      {"one byte over", padded_to(65537), too_large},
      {"far over", padded_to(4 << 20), too_large},
  };
  for (const auto& c : cases) {
    // For the oversized cases the client stops reading early; the server's send then fails and its
    // loop breaks, so the join below does not hang.
    FixtureServer server(c.reply);
    FakeStore store;
    auto answer = sync_credential_from_port(server.port, kToken, store.writer(), store.deleter());
    server.thread.join();
    if (c.error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), *c.error) << c.name;
      EXPECT_TRUE(store.written.empty()) << c.name;
      EXPECT_EQ(store.deletions, 0) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(store.written, std::vector<std::string>{"big"}) << c.name;
    }
  }
}

TEST(SyncSlots, TakenUpToTheLimitAndFreeAgainWhenGivenBack) {
  // Four slots; try_take hands out a Held while one is free and an empty optional otherwise.
  SyncSlots slots(4);
  std::vector<SyncSlots::Held> held;
  for (int i = 0; i < 4; ++i) {
    auto slot = slots.try_take();
    ASSERT_TRUE(slot) << "slot " << i;
    // Each Held is moved into the vector so that its slot stays taken.
    held.push_back(std::move(*slot));
  }
  // A fifth take fails while all four are held.
  EXPECT_FALSE(slots.try_take());
  // Destroying the last Held gives its slot back, so exactly one more take succeeds afterwards.
  held.pop_back();
  auto again = slots.try_take();
  EXPECT_TRUE(again);
  EXPECT_FALSE(slots.try_take());
  // too_many_syncs_text puts the number given by limit() into the refusal text.
  EXPECT_EQ(too_many_syncs_text(slots.limit()), "同时进行的凭据同步过多（上限 4 个）");
}

TEST(SyncCredentialFromPort, StoreFailuresAreAnswered) {
  {
    FixtureServer server(ok(R"({"credential":"c"})"));
    FakeStore store;
    // The writer's error text comes back as the answer unchanged, with nothing added.
    store.write_error = "写入 keychain 失败: denied";
    auto answer = sync_credential_from_port(server.port, kToken, store.writer(), store.deleter());
    server.thread.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "写入 keychain 失败: denied");
  }
  {
    // A reply of "{}" leads to a clear, so it is the deleter whose failure becomes the answer.
    FixtureServer server(ok("{}"));
    FakeStore store;
    store.delete_error = "清除 keychain 失败: denied";
    auto answer = sync_credential_from_port(server.port, kToken, store.writer(), store.deleter());
    server.thread.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "清除 keychain 失败: denied");
  }
}

struct ChunkedCase {
  const char* name;
  std::string raw;
  std::optional<std::string> decoded;  // none: malformed
};

// The input is the body after the head: hex sizes in either case with leading zeros, extensions
// after ';' with blanks before them, trailers, and bytes after the final blank line are all
// accepted; a sign, a blank before the size, a blank after it without an extension, bare line
// feeds, data of the wrong length, and sizes past the body or beyond 64 bits are all refused.
TEST(DecodeChunkedBody, GoodAndMalformedBodies) {
  const std::vector<ChunkedCase> cases = {
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"no chunk but the last", "0\r\n\r\n", ""},
      {"several chunks", "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n", "abc"},
      {"upper and lower case hex", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       "01234567890123456789"},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc"},
      {"extensions", "3;a=1;b=\"x y\"\r\nabc\r\n0;last\r\n\r\n", "abc"},
      {"blanks before an extension", "3 \t;a\r\nabc\r\n0\r\n\r\n", "abc"},
      {"trailers", "3\r\nabc\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", "abc"},
      {"CRLF inside the data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
      {"bytes after the end", "3\r\nabc\r\n0\r\n\r\nleft over", "abc"},
      {"empty", "", std::nullopt},
      {"no size", "\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"sign before the size", "+3\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"blank before the size", " 3\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"blank after the size", "3 \r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"junk after the size", "3x\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"bare line feeds", "3\nabc\n0\n\n", std::nullopt},
      {"bare line feed in an extension", "3;a\nb\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"data shorter than its size", "5\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"no CRLF after the data", "3\r\nabc0\r\n\r\n", std::nullopt},
      {"no last chunk", "3\r\nabc\r\n", std::nullopt},
      {"no blank line after the last chunk", "3\r\nabc\r\n0\r\n", std::nullopt},
      {"trailer without its CRLF", "3\r\nabc\r\n0\r\nA: 1", std::nullopt},
      {"size past the body", "ffffffff\r\nabc\r\n0\r\n\r\n", std::nullopt},
      {"size that overflows 64 bits", "10000000000000003\r\nabc\r\n0\r\n\r\n", std::nullopt},
  };
  for (const auto& test_case : cases) {
    // Data is taken by its declared size, not by looking for CRLF, which the "CRLF inside the
    // data" case needs.
    EXPECT_EQ(decode_chunked_body(test_case.raw), test_case.decoded) << test_case.name;
  }
}

// A real Node.js server (tests/main_unit/credential_server.mjs) in one reply shape.
class NodeCredentialServer {
 public:
  // The script path, the reply shape and the credential are passed as arguments; stdout is piped
  // so that the port can be read from it.
  NodeCredentialServer(const std::string& shape, const std::string& credential) {
    SpawnOptions options;
    options.program = MIREVO_NODE_BIN;
    options.args = {MIREVO_TEST_DIR "/main_unit/credential_server.mjs", shape, credential};
    options.stdout_mode = StdioMode::Pipe;
    auto spawned = spawn_process(options);
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return;
    child_ = std::move(spawned->child);
    // The first line is the port it listens on.
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the first newline, stopping on end of file or a read error.
    while (line.find('\n') == std::string::npos) {
      auto got = read_fd(spawned->stdout_pipe.get(), &c, 1);
      if (!got || *got == 0) break;
      line += c;
    }
    // atoi stops at the newline and gives 0 when there are no digits, which the next check
    // reports.
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    EXPECT_NE(port_, 0) << "the server did not say its port";
  }
  ~NodeCredentialServer() {
    // If the spawn failed there is no child to kill or reap.
    if (!child_.valid()) return;
    ::kill(child_.pid(), SIGKILL);
    (void)child_.wait();
  }
  uint16_t port() const { return port_; }

 private:
  ChildProcess child_;
  uint16_t port_ = 0;
};

TEST(SyncCredentialFromPort, EveryReplyShapeOfAPlainNodeServer) {
  // Surrounding blanks and non-ASCII text, so the stored value shows trimming that keeps the UTF-8
  // intact.
  const std::string credential = "  凭据 from node \t";
  // With no padding it is stored exactly as sent; at 20000 bytes it is large yet still under the
  // response limit.
  const std::string long_credential = std::string(20000, 'n');
  struct ShapeCase {
    const char* shape;
    // A reference, valid because both strings outlive the vector that points at them.
    const std::string& sent;
    std::string stored;
  };
  const std::vector<ShapeCase> cases = {
      {"chunked", credential, "凭据 from node"},
      {"chunked-pieces", credential, "凭据 from node"},
      {"chunked-pieces", long_credential, long_credential},
      {"content-length", credential, "凭据 from node"},
      {"close-delimited", credential, "凭据 from node"},
  };
  for (const auto& test_case : cases) {
    NodeCredentialServer server(test_case.shape, test_case.sent);
    FakeStore store;
    auto answer = sync_credential_from_port(server.port(), kToken, store.writer(), store.deleter());
    ASSERT_TRUE(answer) << test_case.shape << ": " << answer.error();
    EXPECT_TRUE(*answer) << test_case.shape;
    EXPECT_EQ(store.written, std::vector<std::string>{test_case.stored}) << test_case.shape;
  }
}

// A reply that never ends is cut off at the limit instead of filling the shell's memory.
TEST(SyncCredentialFromPort, AnEndlessReplyOfANodeServerIsCutAtTheLimit) {
  NodeCredentialServer server("endless", "");
  FakeStore store;
  auto answer = sync_credential_from_port(server.port(), kToken, store.writer(), store.deleter());
  ASSERT_FALSE(answer);
  // Refused with the size-limit text under the default limits, before anything reaches the store.
  EXPECT_EQ(answer.error(), "凭据响应过大（上限 65536 字节）");
  EXPECT_TRUE(store.written.empty());
  EXPECT_EQ(store.deletions, 0);
}

}  // namespace
}  // namespace mirevo_web
