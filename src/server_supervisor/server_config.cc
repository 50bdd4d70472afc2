/*
 * Builds the environment and command line for the local node server and starts it with its output
 * drained. build_server_config gathers settings from the shell's environment and the stored
 * credential. spawn_server adds per-launch variables, spawns the server in its own process group,
 * registers that group with the watchdog until the reap, and starts two detached readers. Both
 * readers notify one shared ProbeWake on each chunk so the readiness wait can retry early; the
 * stderr reader also keeps a bounded UTF-8 tail and marks it ended, which copy_output_tail_at_end
 * waits for.
 */
#include "server_supervisor/server_config.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/eprint.h"
#include "base/fd.h"
#include "base/guarded.h"
#include "base/text.h"
#include "credential_store/credential_store.h"
#include "server_supervisor/testing.h"
#include "shell_token/shell_token.h"
#include "watchdog/watchdog.h"

namespace mirevo_web::server_supervisor {
namespace {

constexpr size_t kStdoutReadSize = 8192;
constexpr size_t kStderrReadSize = 4096;

std::string current_dir_text() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  if (error) return {};
  return utf8_lossy(dir.string());
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// Standard output is read only to keep the pipe from filling and to signal activity; its bytes are
// dropped. The loop ends on end of file or a read error.
void pipe_drain_thread(UniqueFd pipe, std::shared_ptr<ready_probe::ProbeWake> output_seen) {
  std::vector<char> buffer(kStdoutReadSize);
  for (;;) {
    auto got = read_fd(pipe.get(), buffer.data(), buffer.size());
    if (!got || *got == 0) break;
    output_seen->notify();
  }
}

void server_output_tail_reader(ServerOutputTail tail, UniqueFd pipe,
                               std::shared_ptr<ready_probe::ProbeWake> output_seen) {
  std::vector<char> buffer(kStderrReadSize);
  for (;;) {
    auto got = read_fd(pipe.get(), buffer.data(), buffer.size());
    if (!got || *got == 0) break;
    append_output_chunk(*tail, std::string_view(buffer.data(), *got));
    output_seen->notify();
  }
  // ended is set under the mutex and followed by notify_all, so the predicate wait in
  // copy_output_tail_at_end cannot miss it.
  std::lock_guard lock(tail->mutex);
  tail->ended = true;
  tail->ended_changed.notify_all();
}

}  // namespace

// Only decimal digits after trimming and one optional '+' are accepted; an empty value, any other
// character, or a number over 65535 gives kDefaultFirstPort. Examples: " +8080 " gives 8080,
// "70000" falls back at its fifth digit, "80a" falls back. The check after each digit keeps the
// value far inside uint32.
uint16_t first_port_from_env_value(const std::optional<std::string>& value) {
  if (!value) return kDefaultFirstPort;
  std::string_view text = trim_unicode(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultFirstPort;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultFirstPort;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return kDefaultFirstPort;
  }
  return static_cast<uint16_t>(port);
}

ServerConfig build_server_config(const std::filesystem::path& server_js,
                                 const std::filesystem::path& node_bin,
                                 std::optional<std::string> credential) {
  ServerConfig config;
  config.server_js = server_js;
  config.node_bin = node_bin;
  config.first_port = first_port_from_env_value(env_var("MIREVO_WEB_DESKTOP_PORT"));

  config.env.emplace("MIREVO_WEB_DESKTOP_RELEASE", "1");
  // A source of only whitespace is not passed on; a non-blank one is passed untrimmed.
  if (auto source = env_var("MIREVO_WEB_DEFAULT_SOURCE")) {
    if (!trim_unicode(*source).empty()) config.env["MIREVO_WEB_DEFAULT_SOURCE"] = *source;
  }
  // Set but empty: no entry and no fallback, so the child inherits the empty value.
  std::string default_cwd;
  if (auto value = env_var("MIREVO_WEB_DEFAULT_CWD")) {
    default_cwd = *value;
  } else {
    // When the variable is unset, the shell's current directory is used; if that cannot be read
    // the text is empty and no entry is made.
    default_cwd = current_dir_text();
  }
  if (!default_cwd.empty()) config.env["MIREVO_WEB_DEFAULT_CWD"] = default_cwd;
  if (credential && !trim_unicode(*credential).empty()) {
    // Stored before the store refused such lengths, or by another program: in the environment it
    // would fail the spawn, so the server starts without it.
    if (credential->size() > credential_store::kMaxCredentialBytes) {
      eprint_line("[desktop] 已保存的凭据过长，未传给本地服务器");
    } else {
      config.env["MIREVO_WEB_DESKTOP_CREDENTIAL"] = std::move(*credential);
    }
  }
  return config;
}

void trim_output_tail(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  // The scan walks whole UTF-8 sequences from the start, so the cut never splits a character.
  // Example: 10 bytes with limit 4 give from = 6; if a 3-byte character covers bytes 5 to 7, at
  // lands on 8 and only 2 bytes stay. A length of 0 advances one byte.
  const size_t from = text.size() - limit;
  size_t at = 0;
  while (at < from) {
    size_t length = utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  text.erase(0, at);
}

void append_output_chunk(ServerOutputTailState& tail, std::string_view chunk) {
  // The text is converted before the lock is taken, so the lock covers only the append and the
  // trim at its default limit.
  std::string converted = utf8_lossy(chunk);
  std::lock_guard lock(tail.mutex);
  tail.text += converted;
  trim_output_tail(tail.text);
}

std::string copy_output_tail(const ServerOutputTail& tail) {
  std::lock_guard lock(tail->mutex);
  return tail->text;
}

std::string copy_output_tail_at_end(const ServerOutputTail& tail, std::chrono::milliseconds wait) {
  std::unique_lock lock(tail->mutex);
  // The wait lasts at most `wait` for the reader to finish, and whatever text there is comes back
  // either way.
  tail->ended_changed.wait_for(lock, wait, [&] { return tail->ended; });
  return tail->text;
}

std::filesystem::path server_working_dir(const std::filesystem::path& server_js) {
  // Trailing separators name the same file ("/srv/app/" is "/srv/app").
  std::string text = server_js.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path path(text);
  if (path.empty() || !path.has_relative_path()) return ".";
  return path.parent_path();
}

Result<SpawnedServer> spawn_server(const ServerConfig& config, uint16_t port) {
  std::map<std::string, std::string> env = config.env;
  // The variable is dropped both from the map and through env_remove, so an inherited value is
  // removed too.
  env.erase("ELECTRON_RUN_AS_NODE");
  env["PORT"] = std::to_string(port);
  env["HOSTNAME"] = config.host;
  env["MIREVO_WEB_AUTOSTART"] = "1";
  env["MIREVO_WEB_DESKTOP"] = "1";
  env["MIREVO_WEB_SHELL_TOKEN"] = shell_token::get_shell_token();
  env["MIREVO_WEB_SHELL_PID"] = std::to_string(::getpid());
  env["MIREVO_WEB_NODE_BIN"] = utf8_lossy(config.node_bin.string());

  SpawnOptions options;
  options.program = config.node_bin;
  // The .env files are looked for in the default working directory from config.env, not in the
  // server's own directory, and each is passed only if it exists at spawn time.
  if (auto found = config.env.find("MIREVO_WEB_DEFAULT_CWD"); found != config.env.end()) {
    const std::filesystem::path dir(found->second);
    for (const char* name : {".env", ".env.local"}) {
      std::filesystem::path file = dir / name;
      if (path_exists(file))
        options.args.push_back("--env-file-if-exists=" + utf8_lossy(file.string()));
    }
  }
  // The script comes after the node options, so they apply to node rather than to the script.
  options.args.push_back(config.server_js.string());
  options.working_dir = server_working_dir(config.server_js);
  options.env_set = std::move(env);
  options.env_remove = {"ELECTRON_RUN_AS_NODE"};
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  options.new_process_group = true;

  // On failure nothing has been registered with the watchdog and no reader thread has started.
  auto spawned = spawn_process(options);
  if (!spawned) return unexpected(std::move(spawned).error());
  // From now until the reap the watchdog ends the group should the shell die first.
  watchdog::watch_process_group(spawned->child.pid());
  // The watchdog forgets the group in the before-reap hook, while the pid still identifies it.
  spawned->child.set_before_reap(watchdog::forget_process_group);

  // One ProbeWake is shared by both readers and handed to the caller for the readiness wait.
  auto output_seen = std::make_shared<ready_probe::ProbeWake>();
  start_detached_thread("[desktop] 读取服务器输出的线程抛出异常",
                        [pipe = std::move(spawned->stdout_pipe), output_seen]() mutable {
                          pipe_drain_thread(std::move(pipe), std::move(output_seen));
                        });
  auto tail = std::make_shared<ServerOutputTailState>();
  start_detached_thread("[desktop] 读取服务器输出的线程抛出异常",
                        [tail, pipe = std::move(spawned->stderr_pipe), output_seen]() mutable {
                          server_output_tail_reader(std::move(tail), std::move(pipe),
                                                    std::move(output_seen));
                        });
  // The reader threads share the tail and the ProbeWake, which keeps both alive after the
  // SpawnedServer is gone.
  return SpawnedServer{std::move(spawned->child), std::move(tail), std::move(output_seen)};
}

}  // namespace mirevo_web::server_supervisor
