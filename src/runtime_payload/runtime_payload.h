// The shell's side of the product's unpacker: run "unpack.mjs", read its one-line JSON answer,
// and start the detached clean-up run after a good start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace mirevo_web::runtime_payload {

// The most of a code or a message that an error keeps, as of a server's standard error: an
// unpacker's fields reach the start page and standard error, whatever their size.
inline constexpr size_t kPayloadErrorFieldLimit = 4096;

struct RuntimePayloadError {
  std::string code;
  std::string message;

  // Both keep at most kPayloadErrorFieldLimit bytes of each field, cut at a character boundary
  // and marked. For a message that was just formatted (a reader's error text may quote the
  // answer at length).
  static RuntimePayloadError make(std::string code, std::string message);
  // For a fixed message or one taken from the unpacker's answer.
  static RuntimePayloadError from_text(std::string_view code, std::string_view message);
};

struct UnpackResult {
  std::string server_js;
  std::string runtime_root;
  std::string runtime_dir;
  bool unpacked = false;
};

// The answer is one short JSON line; more standard output than this is not read into memory and
// is refused as not JSON.
inline constexpr size_t kMaxUnpackerOutput = 1024 * 1024;

// The unpackers of this process, each the leader of a process group of its own, from their start
// until nothing of their group is left, so that every way out of the shell can end them with
// whatever they started. Shared by the threads that start them and the exit.
struct RunningUnpackers {
  // Told of each unpacker's group (its pid) right after the spawn, and just before the reap once
  // nothing else of the group is left, under `mutex` (the watchdog watches them as it watches a
  // server's group).
  std::function<void(pid_t)> on_start;
  std::function<void(pid_t)> on_end;

  std::mutex mutex;
  std::map<pid_t, UniqueFd> pidfds;  // by group: the unpacker's, readable once it has ended
  bool closed = false;               // the shell is leaving: no unpacker starts any more
};

// An unpacker that has been started and whose answer has not been read yet.
struct RunningUnpacker {
  SpawnedProcess process;
};

// Starts the unpacker with the shell's working directory and environment, less `env_remove`,
// in a process group of its own, and enters it in `running` (when given) until its reap. Its
// standard error is carried to the shell's line by line, so it never writes to the terminal
// (where, outside the terminal's foreground group, `stty tostop` would stop it). Once it has
// ended, what it left in its group is ended as the exit ends it, before the reap.
Result<RunningUnpacker, RuntimePayloadError> start_unpacker(
    const std::filesystem::path& node, const std::filesystem::path& payload_dir,
    std::vector<std::string> env_remove = {},
    const std::shared_ptr<RunningUnpackers>& running = nullptr);

// Reads the answer to its end, waits for the unpacker and accepts or refuses the answer.
Result<UnpackResult, RuntimePayloadError> finish_unpacker(RunningUnpacker running);

// Runs the unpacker to its end and accepts or refuses its answer.
Result<UnpackResult, RuntimePayloadError> unpack_runtime_payload(
    const std::filesystem::path& node, const std::filesystem::path& payload_dir,
    const std::shared_ptr<RunningUnpackers>& running = nullptr);

// Ends every unpacker's group in `running` as a server's group is stopped (end_processes):
// SIGTERM (the product's graceful road, it holds the product's lock), SIGKILL 3 s later to a
// group with anyone still in it, and no further wait 2 s after that. From then on no unpacker
// starts. Blocks; reports nothing.
void end_running_unpackers(RunningUnpackers& running);

// (title, detail) of the start-up failure.
std::pair<std::string, std::string> describe_payload_error(const RuntimePayloadError& error);

// Starts "unpack.mjs --gc" detached with null standard streams; a failure is only printed.
void spawn_runtime_gc(const std::filesystem::path& node, const std::filesystem::path& payload_dir,
                      std::string_view runtime_root, std::string_view runtime_dir);

}  // namespace mirevo_web::runtime_payload
