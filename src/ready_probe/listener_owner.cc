/*
 * Decides whether a socket address is being listened on by a server process or by a process in its
 * group. Listening TCP sockets on the port come from the kernel's socket diagnostics over netlink,
 * or else from the /proc/net/tcp and tcp6 tables. listeners_for narrows them to the inodes that
 * would take a connection to the address. Those inodes are struck off as they are found among the
 * descriptors of the server, then of each process whose group id is the server's pid. The answer
 * is true once none are left.
 */
#include "ready_probe/listener_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/process.h"
#include "ready_probe/testing.h"

namespace mirevo_web::ready_probe {
namespace {

// The /proc tables print the state column as hexadecimal text; this is the listening state's text
// there, compared as text rather than parsed.
constexpr std::string_view kListenState = "0A";

// A /proc file's whole text; none when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    auto got = read_fd(fd.get(), buffer, sizeof buffer);
    // A failed read partway through discards what was read and answers none rather than a partial
    // text.
    if (!got) return std::nullopt;
    if (*got == 0) return text;
    text.append(buffer, *got);
  }
}

// Splits on runs of spaces and tabs and never yields an empty field, so the column padding of
// /proc tables does not shift field indices.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ' || line[at] == '\t') {
      ++at;
      continue;
    }
    size_t end = line.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed, so "1a" in base 10 or an empty text answers none rather than
  // a prefix value or zero.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool parse_hex_address(std::string_view hex, bool ipv6, std::array<uint8_t, 16>& out) {
  const size_t words = ipv6 ? 4 : 1;
  // Eight hex digits per 32-bit word: 8 characters for IPv4 and 32 for IPv6; any other length is
  // rejected.
  if (hex.size() != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    auto word = parse_number<uint32_t>(hex.substr(i * 8, 8), 16);
    if (!word) return false;
    // The kernel prints each 32-bit word as it lies in memory, so storing it back in the host's
    // order gives the address's bytes.
    std::memcpy(out.data() + i * 4, &*word, 4);
  }
  return true;
}

bool all_zero(const uint8_t* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Removes from `wanted` every socket inode that one of `pid`'s descriptors points to.
void drop_held_by(pid_t pid, std::vector<uint64_t>& wanted) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DirPtr dir(::opendir(fd_dir.c_str()));
  if (!dir) return;
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    ssize_t length = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
    // A link that fills the buffer may be cut short, so it is skipped rather than parsed; a socket
    // link fits well within 64 bytes.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
    std::string_view link(target, static_cast<size_t>(length));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    // For "socket:[12345]" the substring starts after the 8-character prefix and drops the closing
    // bracket, leaving "12345".
    auto inode = parse_number<uint64_t>(link.substr(8, link.size() - 9), 10);
    if (!inode) continue;
    std::erase(wanted, *inode);
    if (wanted.empty()) return;
  }
}

// The process group of `pid`, from the fields after the command name in /proc/<pid>/stat.
std::optional<pid_t> process_group_of(pid_t pid) {
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name sits in parentheses and may itself contain spaces or ')', so fields are taken
  // only after the last ')'.
  size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  auto fields = fields_of(std::string_view(*stat).substr(name_end + 1));
  // state, ppid, pgrp
  if (fields.size() < 3) return std::nullopt;
  // With "12 (a b) S 1 12 ..." the fields after ')' are S, 1, 12, so the group is 12.
  return parse_number<pid_t>(fields[2], 10);
}

// The listening sockets of one family on `port`, asked of the kernel's socket diagnostics; none
// when it cannot answer. A request for listeners alone walks only the listening hash, where
// reading /proc/net/tcp walks every connection bucket too.
std::optional<std::vector<ListeningSocket>> diag_listening_sockets(int family, uint16_t port) {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = static_cast<uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // The kernel filters by state bit and source port; the port goes in network byte order, as
  // idiag_sport is a big-endian field.
  request.body.idiag_states = 1U << TCP_LISTEN;
  request.body.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  std::vector<ListeningSocket> sockets;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t got = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    auto left = static_cast<unsigned int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      // A dump can span several recv calls; only NLMSG_DONE ends it and answers the sockets
      // gathered across them.
      if (message->nlmsg_type == NLMSG_DONE) return sockets;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // NLMSG_ERROR among them: no such facility here
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // An entry with inode 0 has no descriptor that could point to it, so it is dropped here as
      // in the /proc parser.
      if (found->idiag_state != TCP_LISTEN || found->idiag_inode == 0) continue;
      ListeningSocket socket;
      socket.ipv6 = found->idiag_family == AF_INET6;
      socket.port = ntohs(found->id.idiag_sport);
      socket.inode = found->idiag_inode;
      std::memcpy(socket.address.data(), found->id.idiag_src, socket.ipv6 ? 16 : 4);
      sockets.push_back(socket);
    }
  }
}

// The sockets in state LISTEN of one such table's text; other lines are skipped.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool ipv6) {
  std::vector<ListeningSocket> sockets;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(at, end - at);
    at = end + 1;
    // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
    auto fields = fields_of(line);
    // The header line and every non-listening socket stop here, because their fourth field is not
    // the listening state text.
    if (fields.size() < 10 || fields[3] != kListenState) continue;
    std::string_view local = fields[1];
    // The port follows the last colon, which works for IPv6's 32-digit address as well as IPv4's
    // 8.
    size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    ListeningSocket socket;
    socket.ipv6 = ipv6;
    auto port = parse_number<uint32_t>(local.substr(colon + 1), 16);
    auto inode = parse_number<uint64_t>(fields[9], 10);
    // The port is parsed as 32 bits and range-checked so a longer hex value cannot wrap into a
    // valid 16-bit port.
    if (!port || *port > 65535 || !inode || *inode == 0 ||
        !parse_hex_address(local.substr(0, colon), ipv6, socket.address)) {
      continue;
    }
    socket.port = static_cast<uint16_t>(*port);
    socket.inode = *inode;
    sockets.push_back(socket);
  }
  return sockets;
}

}  // namespace

std::vector<uint64_t> listeners_for(const std::vector<ListeningSocket>& sockets,
                                    const SocketAddr& address) {
  // An IPv4 address is compared in two forms: its four bytes against IPv4 listeners and its
  // ::ffff:a.b.c.d form against IPv6 listeners; an IPv6 address gets an IPv4 form only when it is
  // v4-mapped.
  std::optional<std::array<uint8_t, 4>> ipv4;
  std::array<uint8_t, 16> ipv6{};
  uint16_t port = 0;
  if (address.storage.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in4->sin_addr, 4);
    ipv4 = bytes;
    // The same address as a dual-stack socket sees it: ::ffff:a.b.c.d.
    ipv6[10] = 0xff;
    ipv6[11] = 0xff;
    std::memcpy(ipv6.data() + 12, bytes.data(), 4);
    port = ntohs(in4->sin_port);
  } else if (address.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    std::memcpy(ipv6.data(), &in6->sin6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      std::array<uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), ipv6.data() + 12, 4);
      ipv4 = bytes;
    }
    port = ntohs(in6->sin6_port);
  } else {
    return {};
  }

  std::vector<uint64_t> exact;
  std::vector<uint64_t> wildcard;
  for (const ListeningSocket& socket : sockets) {
    if (socket.port != port) continue;
    if (!socket.ipv6) {
      if (!ipv4) continue;
      if (std::memcmp(socket.address.data(), ipv4->data(), 4) == 0) {
        exact.push_back(socket.inode);
      } else if (all_zero(socket.address.data(), 4)) {
        wildcard.push_back(socket.inode);
      }
    } else if (socket.address == ipv6) {
      exact.push_back(socket.inode);
    } else if (all_zero(socket.address.data(), 16)) {
      wildcard.push_back(socket.inode);
    }
  }
  return exact.empty() ? wildcard : exact;
}

std::optional<std::vector<ListeningSocket>> query_listening_sockets(uint16_t port) {
  auto sockets = diag_listening_sockets(AF_INET, port);
  auto more = diag_listening_sockets(AF_INET6, port);
  // Both families must answer; if either query fails the result is none, and the caller then reads
  // /proc for both.
  if (!sockets || !more) return std::nullopt;
  sockets->insert(sockets->end(), more->begin(), more->end());
  return sockets;
}

std::vector<ListeningSocket> read_listening_sockets() {
  std::vector<ListeningSocket> sockets;
  // A table that cannot be read adds nothing, so this can answer an empty list but never none.
  if (auto table = read_proc_file("/proc/net/tcp")) {
    sockets = parse_listening_sockets(*table, false);
  }
  if (auto table = read_proc_file("/proc/net/tcp6")) {
    auto more = parse_listening_sockets(*table, true);
    sockets.insert(sockets.end(), more.begin(), more.end());
  }
  return sockets;
}

bool listener_held_by_server(const SocketAddr& address, pid_t server) {
  // Any family other than IPv6 is read as IPv4 here; listeners_for then answers no inodes for a
  // family it does not know.
  const uint16_t port =
      address.storage.ss_family == AF_INET6
          ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port)
          : ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
  auto sockets = query_listening_sockets(port);
  if (!sockets) sockets = read_listening_sockets();
  std::vector<uint64_t> wanted = listeners_for(*sockets, address);
  if (wanted.empty()) return false;
  // The server itself usually listens; the rest of its group is looked for only when not.
  drop_held_by(server, wanted);
  if (wanted.empty()) return true;
  DirPtr proc(::opendir("/proc"));
  if (!proc) return false;
  while (dirent* entry = ::readdir(proc.get())) {
    auto pid = parse_number<pid_t>(entry->d_name, 10);
    // A process is in the group when its group id equals the server's pid; processes whose stat
    // cannot be read give none and are skipped.
    if (!pid || *pid == server || process_group_of(*pid) != server) continue;
    drop_held_by(*pid, wanted);
    if (wanted.empty()) return true;
  }
  // Inodes still wanted after every process was checked are not held by the server or its group,
  // so the answer is false.
  return false;
}

}  // namespace mirevo_web::ready_probe
