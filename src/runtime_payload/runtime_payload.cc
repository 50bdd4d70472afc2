/*
 * Runs the bundled unpack.mjs under node and turns its one-line JSON answer into an UnpackResult
 * or a RuntimePayloadError whose fields are bounded in size. start_unpacker spawns the unpacker in
 * a process group of its own; when a RunningUnpackers is given, it spawns under that registry's
 * mutex, so end_running_unpackers either sees the new entry or the start is refused through
 * `closed`. finish_unpacker then collects standard output, picks the last non-empty line and
 * checks it. Each registered unpacker's before-reap hook ends what is left of its group and drops
 * its pidfd entry. describe_payload_error maps codes to fixed text, and spawn_runtime_gc starts a
 * detached clean-up run whose failure is only printed.
 */
#include "runtime_payload/runtime_payload.h"

#include <fcntl.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/bench_trace.h"
#include "base/carry_lines.h"
#include "base/eprint.h"
#include "base/process.h"
#include "base/text.h"
#include "runtime_payload/testing.h"

namespace mirevo_web::runtime_payload {
namespace {

using Json = nlohmann::json;

// An error while checking counts as absent, which start_unpacker then reports as payload-missing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// The last line that is not empty after trimming, trimmed; lines split at "\n" with a
// trailing "\r" dropped.
std::string_view answer_line(std::string_view text) {
  // All lines are collected first so they can be scanned from the end. A text ending in "\n" adds
  // no empty last line, because the loop stops once start reaches the size. Example:
  // "log\r\n{\"ok\":true}\n  \n" gives "log\r", "{\"ok\":true}" and "  "; the last trims to empty,
  // so the JSON line is returned.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    // The "\r" is dropped before trimming, so CRLF output reads the same as LF output.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trim_unicode(line);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

// The reader's description without its "[json.exception.parse_error.N] " prefix.
std::string parse_error_description(const Json::parse_error& error) {
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// The OS error text goes into the message under the extract-failed code, and make bounds it.
RuntimePayloadError unpacker_not_run(const std::string& os_error) {
  return RuntimePayloadError::make("extract-failed", "无法执行解包器：" + os_error);
}

// What an ended unpacker left in its group (a `tar` it did not wait for) is ended before its
// reap, while its pid still holds the group's id.
void end_remnants(pid_t group) {
  // With nothing alive in the group there is nothing to end. This runs from the before-reap hook,
  // so the group id, which is the unpacker's pid, still names this group.
  if (!process_group_alive(group)) return;
  // The group is ended through the same end_processes that the exit uses, and its result is
  // discarded.
  EndTarget remnants{group, true};
  (void)end_processes(&remnants, 1);
}

// Enters a just-spawned unpacker, under the lock that the spawn held, until its reap.
void enter_running(const std::shared_ptr<RunningUnpackers>& running, ChildProcess& child) {
  // A missing pidfd is stored as an empty UniqueFd; end_running_unpackers then passes -1 for that
  // group.
  auto pidfd = child.open_pidfd();
  running->pidfds.emplace(child.pid(), pidfd ? std::move(*pidfd) : UniqueFd());
  // on_start runs while start_unpacker still holds running->mutex.
  if (running->on_start) running->on_start(child.pid());
  // The hook captures the shared_ptr, so the registry lives until the reap. The group is ended
  // before the lock is taken, so a slow end does not hold up end_running_unpackers or other
  // starts.
  child.set_before_reap([running](pid_t pid) {
    end_remnants(pid);
    std::lock_guard lock(running->mutex);
    running->pidfds.erase(pid);
    if (running->on_end) running->on_end(pid);
  });
}

// Example: an exit with code 2 gives "Some(2)"; a status without a code gives "None".
std::string exit_code_debug(const ExitStatus& status) {
  if (status.code) return "Some(" + std::to_string(*status.code) + ")";
  return "None";
}

// Only a JSON true counts: "ok": 1 or "ok": "true" read as false.
bool member_is_true(const Json& value, const char* key) {
  if (!value.is_object()) return false;
  auto found = value.find(key);
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

// The pointer points into `value` and is valid only while that Json lives; it is null for a
// non-object, a missing key or a non-string member.
const Json* string_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return nullptr;
  return &*found;
}

}  // namespace

// Only fields over the limit go through bounded_text; shorter ones are moved unchanged.
RuntimePayloadError RuntimePayloadError::make(std::string code, std::string message) {
  if (code.size() > kPayloadErrorFieldLimit) code = bounded_text(code, kPayloadErrorFieldLimit);
  if (message.size() > kPayloadErrorFieldLimit) {
    message = bounded_text(message, kPayloadErrorFieldLimit);
  }
  return RuntimePayloadError{std::move(code), std::move(message)};
}

// Both views are always copied through bounded_text, whatever their length.
RuntimePayloadError RuntimePayloadError::from_text(std::string_view code,
                                                   std::string_view message) {
  return RuntimePayloadError{bounded_text(code, kPayloadErrorFieldLimit),
                             bounded_text(message, kPayloadErrorFieldLimit)};
}

Result<std::string, RuntimePayloadError> require_unpack_string_field(const Json& value,
                                                                     std::string_view key) {
  // A non-object answer, a missing key and a non-string member all give the same extract-failed
  // error that names the key.
  if (value.is_object()) {
    auto found = value.find(std::string(key));
    if (found != value.end() && found->is_string()) return found->get<std::string>();
  }
  return unexpected(
      RuntimePayloadError::make("extract-failed", "解包器输出缺少字段 " + std::string(key)));
}

Result<RunningUnpacker, RuntimePayloadError> start_unpacker(
    const std::filesystem::path& node, const std::filesystem::path& payload_dir,
    std::vector<std::string> env_remove, const std::shared_ptr<RunningUnpackers>& running) {
  // This check comes before the lock and the spawn, so a missing unpacker is reported as
  // payload-missing rather than as a failed spawn.
  const std::filesystem::path unpacker = payload_dir / "unpack.mjs";
  if (!path_exists(unpacker)) {
    return unexpected(RuntimePayloadError::make(
        "payload-missing", "随包解包器缺失：" + utf8_lossy(unpacker.string())));
  }

  SpawnOptions options;
  options.program = node;
  options.args = {unpacker.string(), "--payload-dir", payload_dir.string(), "--json"};
  options.env_remove = std::move(env_remove);
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  // A group of its own, so that every way out ends what it started too.
  options.new_process_group = true;
  // The spawn and the entry under one lock: an exit that ends the unpackers sees this one, or
  // this one sees that the shell is leaving.
  std::unique_lock<std::mutex> lock;
  // Without a registry no lock is taken and `closed` is not consulted.
  if (running) {
    lock = std::unique_lock(running->mutex);
    // The start is refused while the lock is held, so nothing is spawned after
    // end_running_unpackers has set closed.
    if (running->closed) return unexpected(unpacker_not_run("桌面壳正在退出"));
  }
  bench_trace("unpacker_spawn");
  auto spawned = spawn_process(options);
  if (!spawned) return unexpected(unpacker_not_run(spawned.error()));
  // Standard error goes to its carrier right after the spawn; the stdout pipe stays in the
  // SpawnedProcess for finish_unpacker.
  carry_lines_to_stderr(std::move(spawned->stderr_pipe));
  // The entry is made while `lock` is still held; the lock is released when the function returns.
  if (running) enter_running(running, spawned->child);
  return RunningUnpacker{std::move(*spawned)};
}

Result<UnpackResult, RuntimePayloadError> finish_unpacker(RunningUnpacker running) {
  // This reads standard output up to kMaxUnpackerOutput bytes and waits for the exit; a failure
  // here is reported like a failed start.
  auto output = collect_process_output(std::move(running.process), kMaxUnpackerOutput);
  bench_trace("unpacker_exit");
  if (!output) return unexpected(unpacker_not_run(output.error()));
  if (output->stdout_cut) {
    // The answer is the last line, and the last line is past what was kept.
    return unexpected(RuntimePayloadError::make(
        "extract-failed", "解包器输出不是合法 JSON：标准输出超过 " +
                              std::to_string(kMaxUnpackerOutput) + " 字节，应答应为一行 JSON"));
  }

  // Invalid UTF-8 is replaced rather than refused, so the JSON reader sees any output.
  const std::string text = utf8_lossy(output->stdout_bytes);
  const std::string_view line = answer_line(text);
  if (line.empty()) {
    return unexpected(RuntimePayloadError::from_text("extract-failed", "解包器无任何输出"));
  }

  Json answer;
  try {
    // Only the answer line is parsed; earlier lines, such as log output, are ignored.
    answer = Json::parse(line.begin(), line.end());
  } catch (const Json::parse_error& error) {
    return unexpected(RuntimePayloadError::make(
        "extract-failed", "解包器输出不是合法 JSON：" + parse_error_description(error)));
  } catch (const Json::exception& error) {
    // Library errors other than parse_error keep their full what() text, prefix included.
    return unexpected(RuntimePayloadError::make(
        "extract-failed", std::string("解包器输出不是合法 JSON：") + error.what()));
  }

  // Success requires ok to be JSON true; anything else, including a non-object answer, is handled
  // as a failure below.
  if (member_is_true(answer, "ok")) {
    UnpackResult result;
    // The fields are read in this order, and the first one that is missing or not a string ends
    // the check, naming its key.
    for (auto [key, field] :
         {std::pair{"serverJs", &result.server_js}, std::pair{"runtimeRoot", &result.runtime_root},
          std::pair{"runtimeDir", &result.runtime_dir}}) {
      auto text_field = require_unpack_string_field(answer, key);
      if (!text_field) return unexpected(std::move(text_field).error());
      *field = std::move(text_field).value();
    }
    // A missing or non-boolean "unpacked" reads as false.
    result.unpacked = member_is_true(answer, "unpacked");
    // The exit status is checked only after the fields, so a bad field is reported ahead of a bad
    // exit code.
    if (!output->status.success()) {
      return unexpected(RuntimePayloadError::make(
          "extract-failed", "解包器报告成功但退出码为 " + exit_code_debug(output->status)));
    }
    return result;
  }

  // Any other value is a failure object; the exit status does not matter then.
  const Json* code = string_member(answer, "code");
  // A failure answer without a string code or message gets the fallback text; from_text bounds
  // whatever the unpacker sent. Example: {"ok":false,"code":"disk-full"} yields code disk-full
  // with the generic message.
  const Json* message = string_member(answer, "message");
  return unexpected(RuntimePayloadError::from_text(
      code ? code->get_ref<const std::string&>() : std::string("extract-failed"),
      message ? message->get_ref<const std::string&>() : std::string("解包运行时失败")));
}

Result<UnpackResult, RuntimePayloadError> unpack_runtime_payload(
    const std::filesystem::path& node, const std::filesystem::path& payload_dir,
    const std::shared_ptr<RunningUnpackers>& running) {
  // This path removes no environment variables.
  auto started = start_unpacker(node, payload_dir, {}, running);
  if (!started) return unexpected(std::move(started).error());
  return finish_unpacker(std::move(*started));
}

void end_running_unpackers(RunningUnpackers& running) {
  std::vector<UniqueFd> leaders;  // our own copies: an entry may go while we wait
  std::vector<EndTarget> groups;
  {
    std::lock_guard lock(running.mutex);
    // This is set first, so any start_unpacker that takes the lock afterwards refuses to spawn.
    running.closed = true;
    for (const auto& [group, pidfd] : running.pidfds) {
      // Each pidfd is duplicated under the lock, because the before-reap hook may erase and close
      // the original during the wait. A missing pidfd or a failed duplicate gives -1.
      leaders.emplace_back(pidfd ? ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
      groups.push_back(EndTarget{group, true, leaders.back().get()});
    }
  }
  // Abandoned, without a message, when the give-up mark passes.
  (void)end_processes(groups.data(), groups.size());
}

namespace {

// The code's fixed explanation ("解包运行时失败。" for unknown codes).
std::string payload_error_explanation(std::string_view code) {
  // Matching is exact. payload-missing and payload-corrupt share one text, and unknown codes fall
  // through to the generic one.
  if (code == "disk-full") return "磁盘空间不足，无法解包运行时。请清理磁盘后重试。";
  if (code == "lock-timeout") {
    return "等待其他进程完成运行时解包超时。请确认没有其他实例卡住，然后重试。";
  }
  if (code == "payload-missing" || code == "payload-corrupt") {
    return "随包运行时载荷缺失或已损坏。请重新安装应用。";
  }
  if (code == "zstd-unsupported") {
    return "随包 Node 运行时不支持 zstd 解压。应用可能已损坏，请重新安装。";
  }
  if (code == "runtime-root-unwritable") {
    return "运行时目录不可写。请检查该路径的权限，或经 MIREVO_WEB_RUNTIME_ROOT 指定其他位置。";
  }
  return "解包运行时失败。";
}

}  // namespace

std::pair<std::string, std::string> describe_payload_error(const RuntimePayloadError& error) {
  // The detail is the fixed explanation, a blank line, then the bounded message followed by the
  // code in full-width brackets.
  return {"无法准备运行时", payload_error_explanation(error.code) + "\n\n详情：" + error.message +
                                "（" + error.code + "）"};
}

void spawn_runtime_gc(const std::filesystem::path& node, const std::filesystem::path& payload_dir,
                      std::string_view runtime_root, std::string_view runtime_dir) {
  SpawnOptions options;
  options.program = node;
  // This uses the same unpacker path as start_unpacker, without the existence check; the
  // runtime_dir in use is passed after --keep.
  options.args = {(payload_dir / "unpack.mjs").string(),
                  "--gc",
                  "--runtime-root",
                  std::string(runtime_root),
                  "--keep",
                  std::string(runtime_dir)};
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  // The run is detached and entered in no RunningUnpackers, so end_running_unpackers does not end
  // it.
  auto started = spawn_detached(options);
  if (!started) eprint_line("[desktop] 运行时回收未能启动（已忽略）: " + started.error());
}

}  // namespace mirevo_web::runtime_payload
