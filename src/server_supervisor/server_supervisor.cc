#include "server_supervisor/server_supervisor.h"

#include <utility>

#include "base/bench_trace.h"
#include "ready_probe/ready_probe.h"
#include "watchdog/watchdog.h"

namespace mirevo_web::server_supervisor {

ServerSupervisor::ServerSupervisor(ServerSupervisor&& other) noexcept
    : child(std::exchange(other.child, std::nullopt)),
      port(std::exchange(other.port, std::nullopt)),
      tail(std::exchange(other.tail, nullptr)) {}

ServerSupervisor& ServerSupervisor::operator=(ServerSupervisor&& other) noexcept {
  if (this != &other) {
    stop_server(*this);
    child = std::exchange(other.child, std::nullopt);
    port = std::exchange(other.port, std::nullopt);
    tail = std::exchange(other.tail, nullptr);
  }
  return *this;
}

ServerSupervisor::~ServerSupervisor() { stop_server(*this); }

namespace {

// Ends the group as every road does (end_processes). `leader` is the group's leader while it may
// still run; none once it was reaped. Answers whether the leader has ended (always, without one).
bool end_server_group(pid_t pid, ChildProcess* leader) {
  UniqueFd leader_fd;
  if (leader != nullptr) {
    auto opened = leader->open_pidfd();
    if (opened) leader_fd = std::move(*opened);
  }
  EndTarget group{pid, true, leader_fd.get()};
  (void)end_processes(&group, 1);
  if (leader == nullptr) return true;
  // Reaped only now: until then the leader's pid, and with it the group's id, is nobody else's.
  auto polled = leader->try_wait();
  return !polled || *polled;
}

}  // namespace

void stop_server(ServerSupervisor& supervisor) {
  std::optional<ChildProcess> child = std::exchange(supervisor.child, std::nullopt);
  supervisor.port.reset();
  supervisor.tail.reset();
  if (!child) return;
  auto first = child->try_wait();
  if (first && *first) return;

  const pid_t pid = child->pid();
  // The group, not only its leader, is what the watchdog must go on watching: a member that
  // ignores SIGTERM can outlive a leader that obeys it. Forgotten below, once it is empty.
  child->set_before_reap(nullptr);
  if (end_server_group(pid, &*child)) {
    watchdog::forget_process_group(pid);
  } else {
    // Abandoned without a message; the watchdog lets go of it when it is reaped at last.
    child->set_before_reap(watchdog::forget_process_group);
  }
}

std::optional<ServerExit> take_ended_server(ServerSupervisor& supervisor) {
  if (!supervisor.child) return std::nullopt;
  // The watchdog keeps the group until its members are ended too (end_server_remnants).
  supervisor.child->set_before_reap(nullptr);
  auto polled = supervisor.child->try_wait();
  // A failed poll counts as still running, as everywhere else.
  if (!polled || !*polled) {
    supervisor.child->set_before_reap(watchdog::forget_process_group);
    return std::nullopt;
  }
  ServerExit ended{**polled, std::exchange(supervisor.tail, nullptr), supervisor.child->pid()};
  supervisor.child.reset();
  supervisor.port.reset();
  return ended;
}

void end_server_remnants(pid_t group) {
  if (group <= 0) return;
  if (process_group_alive(group)) (void)end_server_group(group, nullptr);
  watchdog::forget_process_group(group);
}

Result<std::string, ServerStartError> start_server(ServerSupervisor& supervisor,
                                                   const ServerConfig& config) {
  stop_server(supervisor);

  auto port = ready_probe::choose_free_port(config.host, config.first_port, config.port_span);
  if (!port) return unexpected(ServerStartError(PortUnavailable{config.first_port}));
  supervisor.port = *port;

  bench_trace("server_spawn");
  auto spawned = spawn_server(config, *port);
  if (!spawned) {
    supervisor.port.reset();
    return unexpected(
        ServerStartError(ExitedEarly{std::nullopt, "[spawn error] " + spawned.error()}));
  }
  ServerOutputTail tail = std::move(spawned->tail);
  ChildProcess child = std::move(spawned->child);

  // The server's first words (such as its "listening" line) bring the next probe forward.
  const auto outcome = ready_probe::wait_until_ready(
      child, config.host, *port, config.ready_timeout_ms, spawned->output_seen.get());
  bench_trace("server_ready");
  auto final_poll = child.try_wait();
  std::optional<ExitStatus> exit_status;
  if (final_poll && *final_poll) exit_status = **final_poll;
  supervisor.child = std::move(child);

  if (outcome == ready_probe::ReadyOutcome::Ready) {
    supervisor.tail = tail;
    return "http://" + ready_probe::probe_connect_host(config.host) + ":" + std::to_string(*port);
  }

  stop_server(supervisor);
  // A server that writes its reason and exits at once may be seen ended before its reader has
  // the words.
  std::string tail_text = copy_output_tail_at_end(tail, kLastWordsWait);
  if (exit_status) {
    return unexpected(ServerStartError(ExitedEarly{exit_status->code, std::move(tail_text)}));
  }
  if (outcome == ready_probe::ReadyOutcome::TimedOut) {
    return unexpected(ServerStartError(NotReady{config.ready_timeout_ms}));
  }
  return unexpected(ServerStartError(ExitedEarly{std::nullopt, std::move(tail_text)}));
}

}  // namespace mirevo_web::server_supervisor
